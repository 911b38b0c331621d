"""The local tunnel service: account API, tunnel server, visitor side, CONNECT proxy.

Everything runs on one asyncio loop. TunnelService.start() runs that loop in a
background thread (for pytest); the command line runs it in the main thread.
Fault controls are plain methods, safe to call from any thread.
"""

import asyncio
import base64
import binascii
import collections
import concurrent.futures
import ipaddress
import json
import logging
import secrets
import ssl
import tempfile
import threading
from dataclasses import dataclass

from . import certs, httpmini, sign, wire
from .config import ServiceConfig, host_of
from .record import Record

# Relay read size: large reads keep Python's per-chunk cost off the data path.
CHUNK = 256 * 1024
# StreamReader buffer limit; also bounds a visitor's HTTP request head.
STREAM_LIMIT = 64 * 1024
# Datagrams kept while a UDP tunnel's proxy connection is being set up.
UDP_QUEUE = 256
# Remote UDP sources remembered per tunnel (answers may go only to these).
UDP_SOURCES = 4096
# A UDP tunnel drops datagrams while this much is waiting to be written.
UDP_BACKLOG = 4 * 1024 * 1024
# Client ids remembered for reconnecting clients; the oldest are forgotten.
ISSUED_IDS = 10_000
# Bytes of a visitor's first request kept for routing by Host.
HTTP_HEAD_LIMIT = STREAM_LIMIT

PROTOCOL_VERSION = "4"
MM_VERSION = "2.1"

_instances = 0


@dataclass
class Route:
    """One public address of a tunnel (an http+https tunnel has two)."""
    url: str
    proto: str            # http, https, tcp, tls, udp
    tunnel: object        # config.Tunnel
    account: object       # config.Account
    port: int
    host: str = ""        # HTTP(S) routing host
    udp: object = None    # _UdpSide for UDP routes

    @property
    def protocol_field(self):
        # A TLS tunnel is announced as tcp with IsTls set.
        return "tcp" if self.proto == "tls" else self.proto

    def info(self):
        return {"name": self.tunnel.name, "proto": self.proto, "url": self.url,
                "port": self.port, "host": self.host, "local_addr": self.tunnel.local_addr}


@dataclass
class _Pending:
    route: Route
    client_addr: str
    future: asyncio.Future


class _Session:
    """One authenticated control connection."""

    def __init__(self, conn, client_id, account, reader, writer):
        self.conn, self.client_id, self.account = conn, client_id, account
        self.reader, self.writer = reader, writer
        self.pending = collections.deque()
        self.urls = set()
        self.closed = False
        self.udp_announced = 0

    def write(self, data):
        if self.closed or self.writer.is_closing():
            raise ConnectionError("control connection closed")
        self.writer.write(data)

    async def send(self, msg_type, payload):
        self.write(wire.pack(msg_type, payload))
        await self.writer.drain()

    def close(self):
        self.closed = True
        self.writer.close()


class _Faults:
    def __init__(self, cfg):
        self.ping_mode, self.ping_delay = "answer", 0.0
        self.auth_mode, self.auth_text, self.auth_times = "ok", "", None
        self.refuse_tunnels = 0
        self.drop_after, self.drop_times = None, 0
        self.api_mode, self.api_times = "ok", None
        self.api_code, self.api_msg, self.api_status, self.api_delay = 1, "", 500, 0.0
        self.proxy_mode, self.proxy_times = "ok", None
        self.proxy_auth = cfg.proxy_auth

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


async def _drain_quietly(writer):
    try:
        await writer.drain()
    except (ConnectionError, OSError, RuntimeError):
        pass


class TunnelService:
    def __init__(self, config=None, **kwargs):
        global _instances
        cfg = config or ServiceConfig(**kwargs)
        cfg.check()
        self.cfg = cfg
        self.record = Record()
        self.faults = _Faults(cfg)
        _instances += 1
        self.log = logging.getLogger(f"tunnel_service.{_instances}")
        self.log.propagate = False
        self.log.setLevel(logging.DEBUG)
        self._log_handler = None
        if cfg.log_file:
            h = logging.StreamHandler() if cfg.log_file == "-" else logging.FileHandler(cfg.log_file)
            h.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
            self.log.addHandler(h)
            self._log_handler = h
        self.info = None
        self.routes = []
        self._http_routes = {}
        self.sessions = {}          # client id -> live _Session
        self._issued = collections.OrderedDict()   # client id -> account it was issued to
        self.online = {}            # url -> _Session serving it
        self._servers = []
        self._conns = set()
        self._conn_seq = 0
        self._tasks = set()
        self._tmpdir = None
        self.loop = None
        self._thread = None
        self._stopped = None

    # ---- running ----

    def start(self, timeout=30.0):
        """Runs the service in a background thread; returns the info dict when ready."""
        ready = concurrent.futures.Future()

        def run():
            loop = asyncio.new_event_loop()
            self.loop = loop
            try:
                loop.run_until_complete(self.open())
            except BaseException as e:  # noqa: BLE001 - handed to the starter
                ready.set_exception(e)
                loop.close()
                return
            ready.set_result(self.info)
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._cancel_all())
                loop.close()

        self._thread = threading.Thread(target=run, name="tunnel-service", daemon=True)
        self._thread.start()
        return ready.result(timeout)

    def stop(self):
        if self._thread is None:
            return
        if self.loop.is_running():
            asyncio.run_coroutine_threadsafe(self.close(), self.loop).result(15)
            self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(15)
        self._thread = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    async def open(self):
        cfg = self.cfg
        self.loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        files = self._certificates()
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.server_ctx.load_cert_chain(files.cert_file, files.key_file)

        server_port = await self._listen(self._server_conn, cfg.server_port, tls=True)
        api_port = await self._listen(self._api_conn, cfg.api_port, tls=True)
        http_port = await self._listen(lambda r, w: self._http_visitor("http", r, w),
                                       cfg.http_port)
        https_port = await self._listen(lambda r, w: self._http_visitor("https", r, w),
                                        cfg.https_port, tls=True)
        proxy_port = proxy_tls_port = None
        if cfg.proxy:
            proxy_port = await self._listen(lambda r, w: self._proxy_conn(False, r, w),
                                            cfg.proxy_port)
            proxy_tls_port = await self._listen(lambda r, w: self._proxy_conn(True, r, w),
                                                cfg.proxy_tls_port, tls=True)
        admin_port = None
        if cfg.admin_port is not None:
            admin_port = await self._listen(self._admin_conn, cfg.admin_port)

        for acc in cfg.accounts:
            for t in acc.tunnels:
                await self._add_tunnel(acc, t, http_port, https_port)

        host = cfg.public_host
        self.info = {
            "api_url": f"https://{host}:{api_port}", "api_port": api_port,
            "server_addr": f"{host}:{server_port}", "server_port": server_port,
            "http_port": http_port, "https_port": https_port,
            "proxy_port": proxy_port, "proxy_tls_port": proxy_tls_port,
            "admin_port": admin_port,
            "ca_file": files.ca_file, "cert_file": files.cert_file, "key_file": files.key_file,
            "log_file": cfg.log_file,
            "api_key": cfg.api_key, "api_secret": cfg.api_secret,
            "sign_offset": cfg.sign_offset,
            "tunnels": [r.info() for r in self.routes],
        }
        self.log.info("ready: %s", json.dumps(self.info))
        return self.info

    async def close(self):
        for s in self._servers:
            s.close()
        for r in self.routes:
            if r.udp and r.udp.transport:
                r.udp.transport.close()
        for w in list(self._conns):
            w.transport.abort()
        self._stopped.set()
        self.log.info("stopped")
        if self._log_handler:
            self.log.removeHandler(self._log_handler)
            self._log_handler.close()
        if self._tmpdir:
            self._tmpdir.cleanup()
            self._tmpdir = None

    async def wait_closed(self):
        await self._stopped.wait()

    async def _cancel_all(self):
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _certificates(self):
        cfg = self.cfg
        if cfg.cert_file:
            return certs.CertFiles(cfg.ca_file or cfg.cert_file, cfg.cert_file, cfg.key_file)
        directory = cfg.cert_dir
        if not directory:
            self._tmpdir = tempfile.TemporaryDirectory(prefix="tunnel-service-")
            directory = self._tmpdir.name
        names = [cfg.public_host, cfg.host, "localhost"]
        for acc in cfg.accounts:
            names += [host_of(cfg, t) for t in acc.tunnels if t.proto.startswith("http")]
        return certs.make_certs(directory, names)

    async def _listen(self, handler, port, tls=False):
        async def wrapped(reader, writer):
            self._conns.add(writer)
            try:
                await handler(reader, writer)
            except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
                self.log.debug("connection ended: %r", e)
            except Exception:  # noqa: BLE001 - one connection's fault ends that connection
                self.log.exception("connection handler failed")
                writer.transport.abort()
            finally:
                self._conns.discard(writer)

        kw = {"ssl": self.server_ctx, "ssl_shutdown_timeout": 5} if tls else {}
        server = await asyncio.start_server(wrapped, self.cfg.host, port,
                                            limit=STREAM_LIMIT, **kw)
        self._servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def _add_tunnel(self, acc, t, http_port, https_port):
        cfg = self.cfg
        if t.proto in ("http", "https", "http+https"):
            host = host_of(cfg, t)
            schemes = ["http", "https"] if t.proto == "http+https" else [t.proto]
            for scheme in schemes:
                port = http_port if scheme == "http" else https_port
                r = Route(f"{scheme}://{host}:{port}", scheme, t, acc, port, host)
                self.routes.append(r)
                self._http_routes[(scheme, host)] = r
            return
        if t.proto == "udp":
            side = _UdpSide(self)
            transport, _ = await self.loop.create_datagram_endpoint(
                lambda: side, local_addr=(cfg.host, t.remote_port))
            port = transport.get_extra_info("sockname")[1]
            r = Route(f"udp://{cfg.public_host}:{port}", "udp", t, acc, port, udp=side)
            side.route = r
            self.routes.append(r)
            return
        r = Route("", t.proto, t, acc, 0)
        r.port = await self._listen(lambda rd, wr: self._tcp_visitor(r, rd, wr), t.remote_port)
        r.url = f"{t.proto}://{cfg.public_host}:{r.port}"
        self.routes.append(r)

    def spawn(self, coro):
        # Background tasks are kept here so they are not collected while they run.
        task = self.loop.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def route(self, name, proto=None):
        """The route of a tunnel by name (and protocol, for http+https tunnels)."""
        for r in self.routes:
            if r.tunnel.name == name and (proto is None or r.proto == proto):
                return r
        raise KeyError(name)

    # ---- account API ----

    async def _api_conn(self, reader, writer):
        try:
            req = await httpmini.read_request(reader)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason, e.reason + "\n"))
            await _drain_quietly(writer)
            writer.close()
            return
        if req is None:
            writer.close()
            return
        reply = await self._api_reply(req, reader)
        if reply is not None:
            writer.write(reply)
            await _drain_quietly(writer)
        writer.close()

    def _refusal(self, status, code, msg):
        return httpmini.json_response(status, "OK" if status == 200 else "Forbidden",
                                      {"success": False, "errorCode": code, "msg": msg,
                                       "data": None})

    async def _api_reply(self, req, reader):
        cfg, f = self.cfg, self.faults
        body_text = req.body.decode("utf-8", "replace")
        ev = {"method": req.method, "target": req.target, "path": req.path, "query": req.query,
              "headers": req.headers, "body": body_text}
        if req.path != "/auth":
            self.record.add("api_request", **ev, result="not_found")
            return httpmini.json_response(404, "Not Found", {"success": False,
                                          "errorCode": 404, "msg": "not found", "data": None})
        check = None
        if req.method != "POST":
            check = "bad_method"
        if check is None:
            check = sign.check_upt(req.query.get("_upt", ""), cfg.api_secret, "/auth",
                                   cfg.sign_offset)
        body = None
        try:
            body = json.loads(req.body.decode("utf-8"))
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except (UnicodeDecodeError, ValueError):
            body = None
            check = check or "bad_body"
        if check is None and wire.field(body, "Token") != cfg.api_key:
            check = "bad_token"
        account = None
        if check is None:
            account = self._find_account(str(wire.field(body, "Authtoken") or ""),
                                         str(wire.field(body, "Clienttoken") or ""))
            if account is None:
                check = "unknown_account"
            elif account.refusal:
                check = "account_refused"

        mode = f.take("api")
        self.record.add("api_request", **ev, json=body, check=check or "ok", reply=mode)
        self.log.info("api %s %s: check %s, reply %s", req.method, req.target,
                      check or "ok", mode)
        if f.api_delay:
            await asyncio.sleep(f.api_delay)
        if mode == "hang":
            await reader.read()  # until the client gives up
            return None
        if mode == "http_error":
            page = (f"<html><head><title>{f.api_status} Error</title></head><body>"
                    f"<h1>{f.api_status} Error</h1></body></html>\n")
            return httpmini.response(f.api_status, "Error", page, "text/html")
        if mode == "malformed":
            return httpmini.response(200, "OK", '{"success": true, "data": {',
                                     "application/json; charset=utf-8")
        if mode == "refuse":
            return self._refusal(200, f.api_code, f.api_msg)
        if check == "bad_method":
            return httpmini.json_response(405, "Method Not Allowed", {
                "success": False, "errorCode": 405, "msg": "method not allowed", "data": None})
        if check == "bad_signature":
            return self._refusal(403, 1001, "invalid signature")
        if check == "expired":
            return self._refusal(403, 1002, "signature expired")
        if check == "bad_body":
            return self._refusal(400, 1005, "malformed request body")
        if check == "bad_token":
            return self._refusal(403, 1003, "unknown client")
        if check == "unknown_account":
            return self._refusal(200, 1004, "invalid authtoken or clienttoken")
        if check == "account_refused":
            return self._refusal(200, *account.refusal)
        return httpmini.json_response(200, "OK", {"success": True, "errorCode": 0, "msg": "",
                                                  "data": self._auth_data(account)})

    def _auth_data(self, acc):
        tunnels = {}
        for t in acc.tunnels:
            http = t.proto.startswith("http")
            port = 0
            if not http:
                port = next(r.port for r in self.routes if r.tunnel is t)
            tunnels[t.name] = {
                "Subdomain": t.subdomain or (t.name if http else ""),
                "Hostname": t.hostname,
                "Protocols": {"tcp" if t.proto == "tls" else t.proto: t.local_addr},
                "HttpAuth": t.http_auth,
                "RemotePort": port,
                "TunnelId": t.tunnel_id,
                "Https": t.proto in ("https", "http+https"),
            }
        return {"ServerAddr": self.info["server_addr"], "InspectAddr": acc.inspect_addr,
                "UserId": acc.user_id, "UserLevel": acc.user_level,
                "UserExpire": acc.user_expire, "Tunnels": tunnels,
                "ServerType": acc.server_type, "Version": self.cfg.version}

    def _find_account(self, authtoken, clienttoken):
        for acc in self.cfg.accounts:
            if acc.matches(authtoken, clienttoken):
                return acc
        return None

    # ---- tunnel server ----

    async def _server_conn(self, reader, writer):
        self._conn_seq += 1
        conn = self._conn_seq
        peer = wire.addr_text(writer.get_extra_info("peername"))
        try:
            msg_type, payload, _ = await asyncio.wait_for(
                wire.read_frame(reader), self.cfg.first_frame_timeout)
        except (wire.FrameError, EOFError, asyncio.TimeoutError) as e:
            self.record.add("frame_error", conn=conn, peer=peer, where="first", error=str(e))
            self.log.info("conn %d from %s: bad first frame: %s", conn, peer, e)
            writer.close()
            return
        if msg_type == "Auth":
            await self._control(conn, peer, reader, writer, payload)
        elif msg_type == "RegProxy":
            await self._proxy(conn, peer, reader, writer, payload)
        else:
            self.record.add("frame_error", conn=conn, peer=peer, where="first",
                            error=f"unexpected first message {msg_type}", payload=payload)
            writer.close()

    async def _control(self, conn, peer, reader, writer, payload):
        f = self.faults
        mode = f.take("auth")
        account, error = None, ""
        if mode == "server_error":
            error = "Server Error"
        elif mode == "refuse":
            error = f.auth_text or "Authentication refused"
        else:
            account = self._find_account(str(wire.field(payload, "AuthToken") or ""),
                                         str(wire.field(payload, "ClientToken") or ""))
            if account is None:
                error = "Invalid authtoken or clienttoken"
        presented = wire.field(payload, "ClientId")
        client_id = ""
        if not error:
            if isinstance(presented, str) and self._issued.get(presented) is account:
                client_id = presented
            else:
                client_id = secrets.token_hex(8)
                self._issued[client_id] = account
                while len(self._issued) > ISSUED_IDS:
                    self._issued.popitem(last=False)
        self.record.add("auth", conn=conn, peer=peer, fields=payload, client_id=client_id,
                        error=error)
        self.log.info("conn %d: Auth %s -> client id %r, error %r", conn,
                      json.dumps(_masked(payload)), client_id, error)
        writer.write(wire.pack("AuthResp", {"Version": PROTOCOL_VERSION,
                                            "MmVersion": MM_VERSION,
                                            "ClientId": client_id, "Error": error}))
        await writer.drain()
        if error:
            writer.close()
            return

        old = self.sessions.get(client_id)
        if old:
            old.close()
        session = _Session(conn, client_id, account, reader, writer)
        self.sessions[client_id] = session
        try:
            await self._announce(session)
            await self._control_loop(session)
        finally:
            self._end_session(session)

    async def _announce(self, session):
        f = self.faults
        for r in self.routes:
            if r.account is not session.account:
                continue
            error = ""
            other = self.online.get(r.url)
            if r.tunnel.online_elsewhere or (other and other is not session and not other.closed):
                error = f"Tunnel {r.url} is already online elsewhere"
            elif f.refuse_tunnels > 0:
                f.refuse_tunnels -= 1
                error = f"Tunnel {r.url} is already online elsewhere"
            msg = {"ReqId": secrets.token_hex(4), "Url": r.url, "Protocol": r.protocol_field,
                   "LocalAddr": r.tunnel.local_addr, "Error": error, "IsTls": r.proto == "tls"}
            await session.send("NewTunnel", msg)
            self.record.add("new_tunnel", conn=session.conn, client_id=session.client_id,
                            url=r.url, error=error, message=msg)
            if not error:
                self.online[r.url] = session
                session.urls.add(r.url)
                if r.proto == "udp":
                    session.udp_announced += 1

    async def _control_loop(self, session):
        f = self.faults
        while True:
            try:
                msg_type, payload, _ = await wire.read_frame(session.reader)
            except EOFError:
                if not session.closed:  # else the service closed it and said so
                    self.record.add("control_closed", conn=session.conn,
                                    client_id=session.client_id, by="client")
                return
            except wire.FrameError as e:
                self.record.add("frame_error", conn=session.conn, client_id=session.client_id,
                                where="control", error=str(e))
                return
            except (ConnectionError, OSError, ssl.SSLError) as e:
                if not session.closed:
                    self.record.add("control_closed", conn=session.conn,
                                    client_id=session.client_id, by=repr(e))
                return
            if msg_type == "Ping":
                self.record.add("ping", conn=session.conn, client_id=session.client_id,
                                answered=f.ping_mode)
                if f.ping_mode == "answer":
                    await session.send("Pong", {})
                elif f.ping_mode == "delay":
                    self.loop.call_later(f.ping_delay, self._late_pong, session)
            elif msg_type == "TunnelAlready":
                self.record.add("tunnel_already", conn=session.conn,
                                client_id=session.client_id,
                                after_udp=session.udp_announced > 0, payload=payload)
            else:
                self.record.add("message", conn=session.conn, client_id=session.client_id,
                                type=msg_type, payload=payload)
                self.log.info("conn %d: ignoring %s %s", session.conn, msg_type,
                              json.dumps(payload))

    def _late_pong(self, session):
        try:
            session.write(wire.pack("Pong", {}))
        except ConnectionError:
            pass

    def _end_session(self, session):
        session.close()
        if self.sessions.get(session.client_id) is session:
            del self.sessions[session.client_id]
        for url in session.urls:
            if self.online.get(url) is session:
                del self.online[url]
        while session.pending:
            p = session.pending.popleft()
            if not p.future.done():
                p.future.set_result(None)
        for r in self.routes:
            if r.udp and r.udp.session is session:
                r.udp.drop_proxy()
        self.log.info("conn %d: control connection of %s ended", session.conn,
                      session.client_id)

    async def _proxy(self, conn, peer, reader, writer, payload):
        cid = wire.field(payload, "ClientId")
        session = self.sessions.get(cid) if isinstance(cid, str) else None
        pend = None
        if session and not session.closed:
            while session.pending and pend is None:
                p = session.pending.popleft()
                if not p.future.done():
                    pend = p
        if pend is None:
            reason = "unknown client id" if session is None else "no waiting visitor"
            self.record.add("reg_proxy", conn=conn, peer=peer, client_id=cid, fields=payload,
                            matched=False, reason=reason)
            self.log.info("conn %d: RegProxy %r refused: %s", conn, cid, reason)
            writer.close()
            return
        start = {"Url": pend.route.url, "ClientAddr": pend.client_addr,
                 "ConnectionProtocol": pend.route.proto}
        writer.write(wire.pack("StartProxy", start))
        await writer.drain()
        self.record.add("reg_proxy", conn=conn, peer=peer, client_id=cid, fields=payload,
                        matched=True, url=pend.route.url, start=start)
        if pend.future.done():  # the visitor gave up meanwhile
            writer.close()
            return
        pend.future.set_result((reader, writer))

    async def _get_proxy(self, route, client_addr):
        """Asks the route's client for a proxy connection; returns (reader, writer)
        with StartProxy already sent, or a reason text when there is none."""
        session = self.online.get(route.url)
        if session is None or session.closed:
            return "offline"
        fut = self.loop.create_future()
        session.pending.append(_Pending(route, client_addr, fut))
        try:
            await session.send("ReqProxy", {})
        except (ConnectionError, OSError):
            return "offline"
        self.record.add("req_proxy", conn=session.conn, client_id=session.client_id,
                        url=route.url, client_addr=client_addr)
        try:
            pxy = await asyncio.wait_for(fut, self.cfg.proxy_wait)
        except asyncio.TimeoutError:
            self.record.add("proxy_timeout", url=route.url, client_addr=client_addr)
            return "timeout"
        return pxy if pxy is not None else "offline"

    # ---- visitors ----

    async def _tcp_visitor(self, route, reader, writer):
        client_addr = wire.addr_text(writer.get_extra_info("peername"))
        self.record.add("visitor", url=route.url, client_addr=client_addr)
        pxy = await self._get_proxy(route, client_addr)
        if isinstance(pxy, str):
            writer.close()
            return
        await self._relay(reader, writer, *pxy, drop=self._take_drop(), label=route.url)

    async def _http_visitor(self, scheme, reader, writer):
        client_addr = wire.addr_text(writer.get_extra_info("peername"))
        try:
            head = await httpmini.read_head(reader, HTTP_HEAD_LIMIT)
            if head is None:
                writer.close()
                return
            req = httpmini.parse_head(head)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason, e.reason + "\n"))
            await _drain_quietly(writer)
            writer.close()
            return
        host = (req.header("Host") or "").strip().lower()
        if host.startswith("["):
            host = host[:host.find("]") + 1]
        elif ":" in host:
            host = host.rsplit(":", 1)[0]
        route = self._http_routes.get((scheme, host))
        self.record.add("visitor", url=route.url if route else None, host=host,
                        client_addr=client_addr, request=req.method + " " + req.target)
        if route is None:
            page = f"Tunnel {host} not found\n"
            writer.write(httpmini.response(404, "Not Found", page))
            await _drain_quietly(writer)
            writer.close()
            return
        pxy = await self._get_proxy(route, client_addr)
        if isinstance(pxy, str):
            if pxy == "timeout":
                page = f"Tunnel {route.url} did not answer in time\n"
                writer.write(httpmini.response(504, "Gateway Timeout", page))
            else:
                page = f"Tunnel {route.url} is not online\n"
                writer.write(httpmini.response(502, "Bad Gateway", page))
            await _drain_quietly(writer)
            writer.close()
            return
        await self._relay(reader, writer, *pxy, head=head, drop=self._take_drop(),
                          label=route.url)

    def _take_drop(self):
        f = self.faults
        if f.drop_after is None or f.drop_times <= 0:
            return None
        f.drop_times -= 1
        n = f.drop_after
        if f.drop_times <= 0:
            f.drop_after = None
        return n

    async def _relay(self, a_reader, a_writer, b_reader, b_writer, head=b"", drop=None,
                     label=""):
        """Copies both ways until either side ends, then closes both. With drop set,
        aborts both after that many bytes in total (the injected mid-stream drop)."""
        left = [drop]
        counts = [0, 0]

        class Dropped(Exception):
            pass

        def admit(data):
            if left[0] is None:
                return data
            if len(data) >= left[0]:
                cut = data[:left[0]]
                left[0] = 0
                raise Dropped(cut)
            left[0] -= len(data)
            return data

        async def pump(src, dst, i, first=b""):
            try:
                data = first
                while True:
                    if data:
                        try:
                            data = admit(data)
                        except Dropped as d:
                            dst.write(d.args[0])
                            counts[i] += len(d.args[0])
                            await dst.drain()
                            raise
                        dst.write(data)
                        counts[i] += len(data)
                        await dst.drain()
                    data = await src.read(CHUNK)
                    if not data:
                        return "eof"
            except (ConnectionError, OSError, ssl.SSLError) as e:
                return repr(e)

        t1 = asyncio.ensure_future(pump(a_reader, b_writer, 0, head))
        t2 = asyncio.ensure_future(pump(b_reader, a_writer, 1))
        self._conns.add(b_writer)
        try:
            done, pending = await asyncio.wait({t1, t2}, return_when=asyncio.FIRST_COMPLETED)
            dropped = any(isinstance(t.exception(), Dropped) for t in done)
            for t in pending:
                t.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
            if dropped:
                a_writer.transport.abort()
                b_writer.transport.abort()
                self.record.add("proxy_dropped", url=label, after=drop,
                                visitor_to_client=counts[0], client_to_visitor=counts[1])
            else:
                a_writer.close()
                b_writer.close()
            self.log.debug("relay %s ended: %d bytes in, %d out", label, *counts)
        finally:
            self._conns.discard(b_writer)

    # ---- HTTP CONNECT proxy ----

    async def _proxy_conn(self, tls, reader, writer):
        f = self.faults
        try:
            head = await httpmini.read_head(reader)
            if head is None:
                writer.close()
                return
            req = httpmini.parse_head(head)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason))
            await _drain_quietly(writer)
            writer.close()
            return
        mode = f.take("proxy")
        auth = req.header("Proxy-Authorization")
        status, upstream = 200, None
        if req.method != "CONNECT":
            status = 405
        elif mode != "ok":
            status = int(mode)
        elif f.proxy_auth and not _basic_matches(auth, f.proxy_auth):
            status = 407
        else:
            target = _loopback_target(req.target)
            if target is None:
                status = 403
            else:
                try:
                    upstream = await asyncio.open_connection(*target, limit=STREAM_LIMIT)
                except OSError:
                    status = 502
        self.record.add("connect", tls=tls, method=req.method, target=req.target,
                        headers=req.headers, authorization=auth,
                        user_agent=req.header("User-Agent"), host=req.header("Host"),
                        head=head.decode("latin-1"), status=status)
        self.log.info("proxy %s %s -> %d", req.method, req.target, status)
        if status != 200:
            reasons = {403: "Forbidden", 405: "Method Not Allowed", 502: "Bad Gateway",
                       407: "Proxy Authentication Required"}
            extra = [("Proxy-Authenticate", 'Basic realm="velmor"')] if status == 407 else []
            writer.write(httpmini.response(status, reasons.get(status, "Error"), extra=extra))
            await _drain_quietly(writer)
            writer.close()
            return
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await self._relay(reader, writer, *upstream, label="connect " + req.target)

    # ---- admin port ----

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
        await _drain_quietly(writer)
        writer.close()

    # ---- fault controls (on the loop) ----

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
        if mode not in ("ok", "server_error", "refuse"):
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
        if mode not in ("ok", "refuse", "http_error", "malformed", "hang"):
            raise ValueError(f"api mode {mode!r}")
        f = self.faults
        f.api_mode, f.api_code, f.api_msg, f.api_status = mode, int(error_code), msg, int(status)
        f.api_delay, f.api_times = float(delay), times
        return True

    def _op_set_proxy(self, mode="ok", auth=None, times=None):
        if mode not in ("ok", "403", "407", "502"):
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
        """ok, server_error ("Server Error") or refuse (text); times: for the next N Auths."""
        return self._call(self._op_set_auth_reply, mode, text, times)

    def refuse_tunnels(self, n=1):
        """The next n NewTunnel messages carry an Error."""
        return self._call(self._op_refuse_tunnels, n)

    def drop_proxy_after(self, nbytes, times=1):
        """The next `times` relayed visitor connections are cut after nbytes in total."""
        return self._call(self._op_drop_proxy_after, nbytes, times)

    def set_api_reply(self, mode="ok", error_code=1, msg="", status=500, delay=0.0, times=None):
        """ok, refuse (errorCode, msg), http_error (status page), malformed, hang."""
        return self._call(self._op_set_api_reply, mode, error_code, msg, status, delay, times)

    def set_proxy(self, mode="ok", auth=None, times=None):
        """CONNECT proxy: ok, or always answer 403, 407 or 502; auth "user:pass" to demand."""
        return self._call(self._op_set_proxy, mode, auth, times)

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


ADMIN_OPS = ("set_ping", "set_auth_reply", "refuse_tunnels", "drop_proxy_after",
             "set_api_reply", "set_proxy", "close_control", "send_raw", "send_frame",
             "send_fault_frame")


class _UdpSide(asyncio.DatagramProtocol):
    """The public UDP socket of one UDP tunnel."""

    def __init__(self, service):
        self.svc = service
        self.route = None
        self.transport = None
        self.writer = None
        self.session = None
        self.requesting = False
        self.queue = collections.deque(maxlen=UDP_QUEUE)
        self.sources = collections.OrderedDict()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        src = wire.addr_text(addr)
        self.sources[src] = addr
        self.sources.move_to_end(src)
        while len(self.sources) > UDP_SOURCES:
            self.sources.popitem(last=False)
        frame = wire.pack("UdpPacket", wire.udp_packet(data, src, self.route.url[6:]))
        self.svc.record.add("udp_in", url=self.route.url, src=src, size=len(data))
        if self.writer is not None and not self.writer.is_closing():
            if self.writer.transport.get_write_buffer_size() > UDP_BACKLOG:
                self.svc.record.add("udp_dropped", url=self.route.url, src=src)
                return
            self.writer.write(frame)
            return
        self.queue.append(frame)
        if not self.requesting:
            self.requesting = True
            self.svc.spawn(self._connect(src))

    async def _connect(self, src):
        try:
            session = self.svc.online.get(self.route.url)
            pxy = await self.svc._get_proxy(self.route, src)
        finally:
            self.requesting = False
        if isinstance(pxy, str):
            self.queue.clear()
            return
        reader, writer = pxy
        self.writer, self.session = writer, session
        while self.queue:
            writer.write(self.queue.popleft())
        self.svc._conns.add(writer)
        try:
            await self._read_replies(reader)
        finally:
            self.svc._conns.discard(writer)
            if self.writer is writer:
                self.writer, self.session = None, None
            writer.close()
            self.svc.record.add("udp_proxy_closed", url=self.route.url)

    async def _read_replies(self, reader):
        rec = self.svc.record
        while True:
            try:
                msg_type, payload, _ = await wire.read_frame(reader)
            except (EOFError, ConnectionError, OSError, ssl.SSLError):
                return
            except wire.FrameError as e:
                rec.add("frame_error", url=self.route.url, where="udp", error=str(e))
                return
            if msg_type != "UdpPacket":
                rec.add("udp_reply", url=self.route.url, accepted=False,
                        reason=f"type {msg_type}", payload=payload)
                continue
            try:
                content, src, dst = wire.udp_unpack(payload)
                key = wire.addr_text(wire.parse_addr(dst))
            except (wire.FrameError, ValueError) as e:
                rec.add("udp_reply", url=self.route.url, accepted=False, reason=str(e),
                        payload=payload)
                continue
            addr = self.sources.get(key)
            if addr is None:
                # Answers go only to sources seen on this tunnel, never elsewhere.
                rec.add("udp_reply", url=self.route.url, accepted=False, src=src, dst=dst,
                        reason="unknown destination", size=len(content))
                continue
            self.transport.sendto(content, addr)
            rec.add("udp_reply", url=self.route.url, accepted=True, src=src, dst=dst,
                    size=len(content))

    def drop_proxy(self):
        if self.writer is not None:
            self.writer.close()


def _masked(payload):
    # Tokens are secrets: the log shows only their length.
    out = dict(payload)
    for k, v in out.items():
        if k.lower() in ("user", "password", "authtoken", "clienttoken") and v:
            out[k] = f"<{len(str(v))} chars>"
    return out


def _basic_matches(header, want):
    if not header or not header.startswith("Basic "):
        return False
    try:
        got = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        return False
    return secrets.compare_digest(got.encode(), want.encode())


def _loopback_target(target):
    """(host, port) of a CONNECT target on this machine, else None: the proxy is a
    test fixture and must not reach anywhere else."""
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        return None
    host = host.strip("[]")
    if host != "localhost":
        try:
            if not ipaddress.ip_address(host).is_loopback:
                return None
        except ValueError:
            return None
    return host, int(port)

