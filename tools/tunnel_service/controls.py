"""Fault controls and the admin port: the same operations from Python (any thread) and
over HTTP."""

import asyncio
import base64
import binascii
import concurrent.futures
import json

from . import httpmini, wire


class Faults:
    def __init__(self, cfg):
        self.ping_mode, self.ping_delay = "answer", 0.0
        self.auth_mode, self.auth_text, self.auth_times = "ok", "", None
        self.refuse_tunnels = 0
        self.drop_after, self.drop_times = None, 0
        self.api_mode, self.api_times = "ok", None
        self.api_code, self.api_msg, self.api_status, self.api_delay = 1, "", 500, 0.0
        self.proxy_mode, self.proxy_times = "ok", None
        self.proxy_auth = cfg.proxy_auth
        # Raw JSON members added to every NewTunnel payload and to the login
        # reply's object and its "data" (text, e.g. '"Ext":1e99999999999').
        self.new_tunnel_extra, self.api_extra = "", ""

    def take(self, name):
        """The mode of name ("auth", "api", "proxy") for one use; a mode given for a
        number of times falls back to ok once they are used up."""
        mode, times = getattr(self, name + "_mode"), getattr(self, name + "_times")
        if times is None:
            return mode
        if times <= 0:
            mode = "ok"
        elif times == 1:
            setattr(self, name + "_mode", "ok")
            setattr(self, name + "_times", None)
        else:
            setattr(self, name + "_times", times - 1)
        return mode


ADMIN_OPS = ("set_ping", "set_auth_reply", "refuse_tunnels", "drop_proxy_after",
             "set_api_reply", "set_extra_members", "set_proxy", "close_control", "send_raw", "send_frame",
             "send_fault_frame")


class Controls:
    """The fault controls; each runs on the service's loop."""

    async def _admin_conn(self, reader, writer):
        try:
            req = await httpmini.read_request(reader)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason))
            writer.close()
            return
        if req is None:
            writer.close()
            return
        try:
            if req.method == "GET" and req.path == "/info":
                out = self.info
            elif req.method == "GET" and req.path == "/record":
                q = req.query
                kind = q.pop("kind", None)
                out = self.record.events(kind, **q)
            elif req.method == "POST" and req.path == "/clear":
                self.record.clear()
                out = True
            elif req.method == "POST" and req.path.startswith("/op/"):
                name = req.path[len("/op/"):]
                if name not in ADMIN_OPS:
                    raise KeyError(f"unknown op {name}")
                kwargs = json.loads(req.body or b"{}")
                if "data_b64" in kwargs:
                    kwargs["data"] = base64.b64decode(kwargs.pop("data_b64"))
                out = getattr(self, "_op_" + name)(**kwargs)
            else:
                raise KeyError(f"no {req.method} {req.path}")
            writer.write(httpmini.json_response(200, "OK", out))
        except (KeyError, TypeError, ValueError) as e:
            writer.write(httpmini.json_response(400, "Bad Request", {"error": str(e)}))
        await httpmini.drain_quietly(writer)
        writer.close()

    def _targets(self, client_id):
        if client_id is None:
            return [s for s in self.sessions.values() if not s.closed]
        s = self.sessions.get(client_id)
        return [s] if s and not s.closed else []

    def _op_set_ping(self, mode="answer", delay=0.0):
        if mode not in ("answer", "ignore", "delay"):
            raise ValueError(f"ping mode {mode!r}")
        self.faults.ping_mode, self.faults.ping_delay = mode, float(delay)
        return True

    def _op_set_auth_reply(self, mode="ok", text="", times=None):
        if mode not in ("ok", "server_error", "refuse", "hang"):
            raise ValueError(f"auth mode {mode!r}")
        self.faults.auth_mode, self.faults.auth_text, self.faults.auth_times = mode, text, times
        return True

    def _op_refuse_tunnels(self, n=1):
        self.faults.refuse_tunnels = int(n)
        return True

    def _op_drop_proxy_after(self, nbytes, times=1):
        self.faults.drop_after, self.faults.drop_times = int(nbytes), int(times)
        return True

    def _op_set_api_reply(self, mode="ok", error_code=1, msg="", status=500, delay=0.0,
                          times=None):
        if mode not in ("ok", "refuse", "http_error", "malformed", "hang", "continue"):
            raise ValueError(f"api mode {mode!r}")
        f = self.faults
        f.api_mode, f.api_code, f.api_msg, f.api_status = mode, int(error_code), msg, int(status)
        f.api_delay, f.api_times = float(delay), times
        return True

    def _op_set_extra_members(self, new_tunnel="", api=""):
        self.faults.new_tunnel_extra, self.faults.api_extra = new_tunnel, api
        return True

    def _op_set_proxy(self, mode="ok", auth=None, times=None):
        if mode not in ("ok", "403", "407", "502", "hang"):
            raise ValueError(f"proxy mode {mode!r}")
        self.faults.proxy_mode, self.faults.proxy_times = mode, times
        if auth is not None:
            self.faults.proxy_auth = auth
        return True

    def _op_close_control(self, client_id=None):
        targets = self._targets(client_id)
        for s in targets:
            self.record.add("control_closed", conn=s.conn, client_id=s.client_id, by="service")
            s.close()
        return len(targets)

    def _op_send_raw(self, data, client_id=None):
        targets = self._targets(client_id)
        for s in targets:
            s.write(bytes(data))
            self.record.add("sent_raw", conn=s.conn, client_id=s.client_id,
                            data=binascii.hexlify(bytes(data)[:64]).decode())
        return len(targets)

    def _op_send_frame(self, type, payload=None, client_id=None):  # noqa: A002 - wire name
        return self._op_send_raw(wire.pack(type, payload or {}), client_id)

    def _op_send_fault_frame(self, kind, client_id=None):
        frames = {
            "bad_json": wire.raw_frame('{"Type":"Pong","Payload":{'),
            "unknown_type": wire.pack("Foo", {}),
            "negative_length": wire.raw_frame(b"", length=-1),
            "huge_length": wire.raw_frame(b"", length=1 << 62),
            "zero_length": wire.raw_frame(b""),
            "short_body": wire.raw_frame('{"Type":"Pong"', length=64),
        }
        if kind not in frames:
            raise ValueError(f"fault frame {kind!r}; one of {sorted(frames)}")
        return self._op_send_raw(frames[kind], client_id)

    def _call(self, fn, *args, **kwargs):
        if self.loop is None:
            raise RuntimeError("service not started")
        try:
            if asyncio.get_running_loop() is self.loop:
                return fn(*args, **kwargs)
        except RuntimeError:
            pass
        fut = concurrent.futures.Future()

        def run():
            try:
                fut.set_result(fn(*args, **kwargs))
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                fut.set_exception(e)

        self.loop.call_soon_threadsafe(run)
        return fut.result(10)

    # Public fault controls; each runs on the service's loop.
    def set_ping(self, mode="answer", delay=0.0):
        """answer (default), ignore, or delay Pongs by delay seconds."""
        return self._call(self._op_set_ping, mode, delay)

    def set_auth_reply(self, mode="ok", text="", times=None):
        """ok, server_error ("Server Error"), refuse (text) or hang (never answered); times:
        for the next N Auths."""
        return self._call(self._op_set_auth_reply, mode, text, times)

    def refuse_tunnels(self, n=1):
        """The next n NewTunnel messages carry an Error."""
        return self._call(self._op_refuse_tunnels, n)

    def drop_proxy_after(self, nbytes, times=1):
        """The next `times` relayed visitor connections are cut after nbytes in total."""
        return self._call(self._op_drop_proxy_after, nbytes, times)

    def set_api_reply(self, mode="ok", error_code=1, msg="", status=500, delay=0.0, times=None):
        """ok, refuse (errorCode, msg), http_error (status page), malformed, hang, or
        continue (an interim "100 Continue" reply, then the usual one)."""
        return self._call(self._op_set_api_reply, mode, error_code, msg, status, delay, times)

    def set_proxy(self, mode="ok", auth=None, times=None):
        """CONNECT proxy: ok, always answer 403, 407 or 502, or hang (never answer); auth
        "user:pass" to demand."""
        return self._call(self._op_set_proxy, mode, auth, times)

    def set_extra_members(self, new_tunnel="", api=""):
        """Raw JSON members (text) added to each NewTunnel payload, and to the login
        reply and its data."""
        return self._call(self._op_set_extra_members, new_tunnel, api)

    def close_control(self, client_id=None):
        """Closes the control connection(s); returns how many."""
        return self._call(self._op_close_control, client_id)

    def send_raw(self, data, client_id=None):
        return self._call(self._op_send_raw, data, client_id)

    def send_frame(self, msg_type, payload=None, client_id=None):
        return self._call(self._op_send_frame, msg_type, payload, client_id)

    def send_fault_frame(self, kind, client_id=None):
        """bad_json, unknown_type, negative_length, huge_length, zero_length, short_body."""
        return self._call(self._op_send_fault_frame, kind, client_id)

    def live_client_ids(self):
        return self._call(lambda: [s.client_id for s in self._targets(None)])
