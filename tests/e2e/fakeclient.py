"""A minimal tunnel client, written from the wire formats, to drive the service.

It shares no code with the service: frames, the signed login query and the UDP
payloads are built here by hand, so each side checks the other.
"""

import base64
import hashlib
import http.client
import json
import socket
import ssl
import struct
import threading
import time

LENGTH = struct.Struct("<q")


def frame(msg_type, payload):
    body = json.dumps({"Type": msg_type, "Payload": payload}, separators=(",", ":")).encode()
    return LENGTH.pack(len(body)) + body


def upt(secret, expiry, offset=8, path="/auth"):
    digest = hashlib.md5(f"{secret}&{expiry}&{path}".encode()).hexdigest()
    return digest[offset:offset + 8] + str(expiry)


def api_login(api_url, ca_file, body, upt_value, method="POST", path="/auth"):
    """Posts a login; returns (HTTP status, body bytes)."""
    host, port = api_url.split("//", 1)[1].rsplit(":", 1)
    ctx = ssl.create_default_context(cafile=ca_file)
    c = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=10)
    try:
        c.request(method, f"{path}?_upt={upt_value}", body=json.dumps(body).encode(),
                  headers={"User-Agent": "Velmor Client",
                           "Content-Type": "application/json; charset=utf-8"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def split_addr(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def tls_connect(addr, ca_file, timeout=10, sock=None):
    """TLS to addr, over a new connection or over sock (which may itself be TLS)."""
    host, port = split_addr(addr)
    ctx = ssl.create_default_context(cafile=ca_file)
    if isinstance(sock, ssl.SSLSocket):
        return TlsOverStream(sock, ctx, host)
    raw = sock or socket.create_connection((host, port), timeout=timeout)
    raw.settimeout(timeout)
    return ctx.wrap_socket(raw, server_hostname=host)


class TlsOverStream:
    """TLS inside another TLS stream (wrap_socket would bypass the outer layer)."""

    def __init__(self, inner, ctx, server_hostname):
        self.inner = inner
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname=server_hostname)
        self._run(self.obj.do_handshake)

    def _run(self, op, *args):
        while True:
            try:
                result = op(*args)
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                data = self.inner.recv(65536)
                if data:
                    self.incoming.write(data)
                else:
                    self.incoming.write_eof()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.inner.sendall(data)

    def sendall(self, data):
        self._run(self.obj.write, data)

    def recv(self, n):
        try:
            return self._run(self.obj.read, n)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return b""

    def shutdown(self, how):
        self.inner.shutdown(how)

    def close(self):
        self.inner.close()


class MsgConn:
    """Frames over a blocking (TLS) socket."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def send(self, msg_type, payload=None):
        with self.lock:
            self.sock.sendall(frame(msg_type, payload or {}))

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"closed after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def recv_body(self):
        (n,) = LENGTH.unpack(self.recv_exact(8))
        return self.recv_exact(n)

    def recv(self):
        env = json.loads(self.recv_body())
        return env["Type"], env["Payload"]

    def close(self):
        # shutdown first: a recv blocked in another thread would keep the socket open.
        for step in (lambda: self.sock.shutdown(socket.SHUT_RDWR), self.sock.close):
            try:
                step()
            except (OSError, ValueError):
                pass


def auth_fields(authtoken="", clienttoken="", client_id="", user_id=0):
    return {"Version": "4", "MmVersion": "2.1", "User": authtoken, "Password": "",
            "OS": "linux", "Arch": "mipsle", "ClientId": client_id, "UserId": user_id,
            "AuthToken": authtoken, "ClientToken": clienttoken}


class FakeClient:
    """One control connection; serve() answers ReqProxy with proxy connections."""

    def __init__(self, server_addr, ca_file):
        self.server_addr, self.ca_file = server_addr, ca_file
        self.ctl = None
        self.client_id = ""
        self.tunnels = []
        self._thread = None
        self.pongs = []

    def login(self, authtoken="", clienttoken="", client_id="", user_id=0):
        """Sends Auth and returns the AuthResp payload."""
        self.ctl = MsgConn(tls_connect(self.server_addr, self.ca_file))
        self.ctl.send("Auth", auth_fields(authtoken, clienttoken, client_id, user_id))
        t, resp = self.ctl.recv()
        assert t == "AuthResp", t
        self.client_id = resp["ClientId"]
        return resp

    def read_tunnels(self, n):
        """Reads n NewTunnel messages, answering TunnelAlready after UDP ones."""
        for _ in range(n):
            t, m = self.ctl.recv()
            assert t == "NewTunnel", (t, m)
            self.tunnels.append(m)
            if m["Protocol"] == "udp" and not m["Error"]:
                self.ctl.send("TunnelAlready")
        return self.tunnels[-n:]

    def open_proxy(self, client_id=None):
        """Opens a proxy connection, sends RegProxy and returns (conn, StartProxy)."""
        c = MsgConn(tls_connect(self.server_addr, self.ca_file))
        c.send("RegProxy", {"ClientId": self.client_id if client_id is None else client_id})
        t, start = c.recv()
        assert t == "StartProxy", t
        return c, start

    def serve(self, on_proxy):
        """Reads control messages in a thread; each ReqProxy opens a proxy connection
        and calls on_proxy(conn, start) in a thread of its own."""
        def run():
            while True:
                try:
                    t, m = self.ctl.recv()
                except (EOFError, OSError, ValueError, KeyError):
                    return
                if t == "ReqProxy":
                    def one():
                        c, start = self.open_proxy()
                        on_proxy(c, start)
                    threading.Thread(target=one, daemon=True).start()
                elif t == "Pong":
                    self.pongs.append(time.monotonic())

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def close(self):
        if self.ctl:
            self.ctl.close()
        if self._thread:
            self._thread.join(5)


def join_to_local(conn, local_addr):
    """Copies between a proxy connection and a local TCP service until either ends."""
    local = socket.create_connection(split_addr(local_addr), timeout=10)
    done = threading.Event()

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except (OSError, ValueError):
            pass
        done.set()

    threading.Thread(target=pump, args=(conn.sock, local), daemon=True).start()
    threading.Thread(target=pump, args=(local, conn.sock), daemon=True).start()
    done.wait(30)
    try:
        local.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    local.close()
    conn.close()


def udp_payload(content, src, dst):
    return {"content": base64.b64encode(content).decode(), "src": src, "dst": dst}
