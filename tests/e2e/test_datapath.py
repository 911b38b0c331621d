"""The data path of the real client against the local tunnel service: visitors'
bytes through HTTP, HTTPS, TCP and TLS tunnels and back, many at once, the 502
page of an HTTP tunnel whose local service is down, StartProxy variants and the
idle limit of a joined pair."""

import hashlib
import os
import re
import resource
import socket
import ssl
import threading
import time

import pytest

from conftest import E2E_TOKEN, velmor_config
from fixtures import LocalListener, read_line, read_until, recv_all
from tools.tunnel_service import Account, Tunnel
from tools.tunnel_service import service as service_module

MiB = 1 << 20
BIG = 64 * MiB
SITE_URL = "https://velmor.example.net/"  # version/service.h
IO_TIMEOUT = 60


# ---- local services and visitors ----

class LocalService(LocalListener):
    """A TCP service on a free port; handler(sock) runs per connection in a thread."""

    def __init__(self, handler, tls=None):
        self.handler, self.tls = handler, tls
        self.accepted = 0
        self.errors = []
        super().__init__(backlog=512)

    def on_accept(self, c):
        self.accepted += 1
        super().on_accept(c)

    def serve(self, c):
        c.settimeout(IO_TIMEOUT)
        try:
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            with c:
                self.handler(c)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))


def stream(n, seed):
    """n bytes of a pattern that differs per seed, in 1 MiB pieces."""
    block = hashlib.sha256(seed.encode()).digest() * (MiB // 32)
    while n > 0:
        piece = block[:min(n, MiB)]
        n -= len(piece)
        yield piece


def digest_of(n, seed):
    h = hashlib.sha256()
    for piece in stream(n, seed):
        h.update(piece)
    return h.hexdigest()


def send_stream(sock, n, seed):
    for piece in stream(n, seed):
        sock.sendall(piece)


def recv_digest(sock, n, reader=None):
    """Reads exactly n bytes; returns their sha256 (and what was left over)."""
    h = hashlib.sha256()
    got = 0
    while got < n:
        data = sock.recv(min(MiB, n - got))
        if not data:
            break
        h.update(data)
        got += len(data)
    return h.hexdigest(), got


def read_head(sock):
    """Reads up to the end of an HTTP head, one byte at a time (heads are small)."""
    return read_until(sock, b"\r\n\r\n", 1)


def client_tls(service):
    ctx = ssl.create_default_context(cafile=service.info["ca_file"])
    return ctx


def server_tls(service_certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(service_certs.cert_file, service_certs.key_file)
    return ctx


def route(svc, name):
    return next(t for t in svc.info["tunnels"] if t["name"] == name)


def velmor_online(svc, start_velmor, n, **overrides):
    velmor = start_velmor(velmor_config(svc, **overrides))
    svc.record.wait_for("new_tunnel", count=n, timeout=20)
    deadline = time.monotonic() + 20
    while velmor.output().count("Tunnel established at ") < n:
        assert time.monotonic() < deadline, "tunnels did not come up"
        assert velmor.proc.poll() is None, "the client ended"
        time.sleep(0.05)
    return velmor


def visit(svc, name):
    """A visitor's socket on the tunnel's public side (TLS for https)."""
    r = route(svc, name)
    if r["proto"] in ("http", "https"):
        port = svc.info["http_port" if r["proto"] == "http" else "https_port"]
        s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        if r["proto"] == "https":
            s = client_tls(svc).wrap_socket(s, server_hostname=r["host"])
        return s
    return socket.create_connection(("127.0.0.1", r["port"]), timeout=IO_TIMEOUT)


@pytest.fixture(autouse=True)
def enough_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def copied(velmor):
    """The byte counts of the join's two directions, as the client logged them."""
    return [int(n) for n in re.findall(r"Copied (\d+) bytes to ", velmor.output())]


# ---- 64 MiB both ways ----

@pytest.mark.parametrize("proto", ["http", "https", "tcp", "tls"])
def test_64_mib_each_way_byte_for_byte(start_service, start_velmor, service_certs, proto):
    head = b""
    answer_head = b""
    if proto in ("http", "https"):
        host = "web.localhost" if proto == "http" else "secure.localhost"
        head = (f"POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Length: {BIG}\r\n\r\n").encode()
        answer_head = f"HTTP/1.1 200 OK\r\nContent-Length: {BIG}\r\n\r\n".encode()
    got = {}

    # A Python TLS socket must not be read and written from two threads at
    # once, so where TLS ends in this process the directions take turns.
    both_at_once = proto in ("http", "tcp")

    def answer(c):
        c.sendall(answer_head)
        send_stream(c, BIG, "down")

    def handler(c):
        if head:
            got["head"] = read_head(c)
        writer = threading.Thread(target=answer, args=(c,))
        if both_at_once:
            writer.start()
        got["up"] = recv_digest(c, BIG)
        if not both_at_once:
            writer.start()
        writer.join()
        # Nothing more: the visitor has what it asked for and closes.
        got["rest"] = c.recv(1)

    tls = server_tls(service_certs) if proto == "tls" else None
    local = LocalService(handler, tls=tls)
    name = {"http": "web", "https": "secure", "tcp": "raw", "tls": "sealed"}[proto]
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel(name, proto, local.addr)])])
    velmor = velmor_online(svc, start_velmor, 1)

    s = visit(svc, name)
    if proto == "tls":
        s = client_tls(svc).wrap_socket(s, server_hostname="localhost")
    with s:
        sender = threading.Thread(target=lambda: (s.sendall(head), send_stream(s, BIG, "up")))
        sender.start()
        if not both_at_once:
            sender.join()
        if answer_head:
            assert read_head(s) == answer_head
        down = recv_digest(s, BIG)
        sender.join()
    assert down == (digest_of(BIG, "down"), BIG)
    deadline = time.monotonic() + 20
    while "rest" not in got and not local.errors:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert not local.errors
    assert got["up"] == (digest_of(BIG, "up"), BIG)
    if head:
        assert got["head"] == head
    # What the join counted in each direction is exactly what passed (a TLS
    # tunnel adds the records' overhead on both legs alike).
    deadline = time.monotonic() + 10
    while len(copied(velmor)) < 2:
        assert time.monotonic() < deadline, "the join did not end"
        time.sleep(0.05)
    counts = sorted(copied(velmor))
    if proto == "tls":
        assert all(n >= BIG for n in counts), counts
    else:
        assert counts == sorted([len(head) + BIG, len(answer_head) + BIG]), counts


def test_200_simultaneous_visitors_all_complete(start_service, start_velmor):
    def echo(c):
        data = b""
        while not data.endswith(b"\n"):
            piece = c.recv(4096)
            if not piece:
                return
            data += piece
        c.sendall(data)

    local = LocalService(echo)
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", local.addr)])],
                        proxy_wait=60.0)
    velmor_online(svc, start_velmor, 1)
    results = {}
    start = threading.Barrier(200)

    def visitor(i):
        msg = f"visitor {i} ".encode() * 50 + b"\n"
        try:
            with visit(svc, "raw") as s:
                start.wait()
                s.sendall(msg)
                results[i] = read_line(s) == msg
        except Exception as e:  # noqa: BLE001
            results[i] = repr(e)

    threads = [threading.Thread(target=visitor, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(IO_TIMEOUT)
    assert [i for i in range(200) if results.get(i) is not True] == []
    assert local.accepted == 200


# ---- the local service is down ----

# The page written out by hand from its description, the two slots filled.
PAGE = """<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Web服务错误</title>
<meta name="viewport" content="initial-scale=1,maximum-scale=1,user-scalable=no">
<meta http-equiv="X-UA-Compatible" content="IE=edge,chrome=1">
<style>
html, body { height: 100%%; }
body { margin: 0; padding: 0; width: 100%%; display: table; font-weight: 100; font-family: "Microsoft YaHei",Arial,Helvetica,sans-serif; }
.container { text-align: center; display: table-cell; vertical-align: middle; }
.content { border: 1px solid #ebccd1; text-align: center; display: inline-block; background-color: #f2dede; color: #a94442; padding: 30px; }
.title { font-size: 18px; }
.credit { margin-top: 30px; text-align: right; color: #000; }
</style>
</head>
<body>
<div class="container">
<div class="content">
<div class="title">隧道 %s 无效<br>无法连接到<strong>%s</strong>. 此端口尚未提供Web服务</div>
<div class="credit">Powered By %s</div>
</div>
</div>
</body>
</html>
"""


def escaped(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;").replace("'", "&#39;"))


@pytest.mark.parametrize("proto,host", [("http", "x&y<z.localhost"), ("https", "secure.localhost")])
def test_local_service_down_gives_http_visitors_the_502_page(start_service, start_velmor, proto, host):
    # A service name that names nothing: the dial fails without any lookup
    # leaving the machine, and the address carries a < and an &.
    local_addr = "127.0.0.1:no<such&service"
    name = "web" if proto == "http" else "secure"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[
        Tunnel(name, proto, local_addr, hostname=host)])])
    velmor = velmor_online(svc, start_velmor, 1)
    public = route(svc, name)["url"]
    with visit(svc, name) as s:
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        reply = recv_all(s)
    page = (PAGE % (escaped(public), escaped(local_addr), SITE_URL)).encode()
    assert reply.split(b"\n", 1)[0] == b"HTTP/1.0 502 Bad Gateway"
    assert reply == (b"HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: "
                     + str(len(page)).encode() + b"\n\n" + page)
    velmor.wait_output(f"Failed to open private leg {local_addr}: ")


def test_local_service_down_closes_a_tcp_visitor(start_service, start_velmor):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    addr = f"127.0.0.1:{closed.getsockname()[1]}"
    closed.close()
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", addr)])])
    velmor = velmor_online(svc, start_velmor, 1)
    with visit(svc, "raw") as s:
        s.sendall(b"hello\n")
        assert recv_all(s) == b""
    velmor.wait_output(f"Failed to open private leg {addr}: ")


def test_tunnel_whose_url_is_not_utf8_comes_up_and_carries_traffic(start_service, start_velmor):
    def echo(c):
        c.sendall(c.recv(4096))

    local = LocalService(echo)
    # A raw 0xFF in NewTunnel's Url (and in StartProxy's): read as U+FFFD both
    # times, so the proxy connection still finds its tunnel.
    url = "tcp://127.0.0.1:1/a\udcffb"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN,
                                          tunnels=[Tunnel("raw", "tcp", local.addr, url=url)])])
    velmor = velmor_online(svc, start_velmor, 1)
    assert "Tunnel established at tcp://127.0.0.1:1/a\ufffdb" in velmor.output()
    assert len(svc.record.events("auth")) == 1, "the control connection was dropped"
    with visit(svc, "raw") as s:
        s.sendall(b"hello\n")
        assert s.recv(4096) == b"hello\n"
    assert "invalid JSON" not in velmor.output()


# ---- StartProxy as the client reads it ----

@pytest.mark.parametrize("override,opens_leg,logged", [
    ({"ConnectionProtocol": "UDP"}, True, None),
    ({"ConnectionProtocol": "udp"}, False, None),
    ({"Url": "tcp://127.0.0.1:1", "ConnectionProtocol": "udp"}, False,
     "Couldn't find tunnel for proxy: tcp://127.0.0.1:1"),
])
def test_start_proxy_variants(start_service, start_velmor, monkeypatch, override, opens_leg, logged):
    def echo(c):
        while True:
            data = c.recv(4096)
            if not data:
                return
            c.sendall(data)

    local = LocalService(echo)
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", local.addr)])])
    velmor = velmor_online(svc, start_velmor, 1)
    pack = service_module.wire.pack

    def rewritten(msg_type, payload):
        if msg_type == "StartProxy":
            payload = {**payload, **override}
        return pack(msg_type, payload)

    monkeypatch.setattr(service_module.wire, "pack", rewritten)
    # Read as a frame, the first 8 bytes announce a negative length.
    probe = b"\xff" * 8 + b"ping\n"
    with visit(svc, "raw") as s:
        svc.record.wait_for("reg_proxy", timeout=10)
        s.sendall(probe)
        if opens_leg:
            assert read_line(s) == probe
        else:
            # Not a private leg: the bytes are no UdpPacket (or there is no
            # tunnel), and the proxy connection ends. The service may reset
            # the visitor when the probe reaches it after that end.
            try:
                assert recv_all(s) == b""
            except ConnectionResetError:
                pass
    assert local.accepted == (1 if opens_leg else 0)
    if logged:
        deadline = time.monotonic() + 5
        while logged not in velmor.output():
            assert time.monotonic() < deadline, "no refusal logged"
            time.sleep(0.05)
        line = next(line for line in velmor.output().splitlines() if logged in line)
        assert "[EROR] [pxy:" in line


# ---- the idle limit ----

IDLE_MS = 1000


def test_silent_pair_is_cut_and_one_way_traffic_is_not(start_service, start_velmor, monkeypatch):
    monkeypatch.setenv("VELMOR_TEST_JOIN_IDLE_MS", str(IDLE_MS))
    received = []

    def sink(c):
        while True:
            data = c.recv(4096)
            if not data:
                return
            received.append(data)

    local = LocalService(sink)
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", local.addr)])])
    velmor = velmor_online(svc, start_velmor, 1)

    # Silent both ways: cut once the limit has passed. The limit starts
    # after the visit, so a time taken before it bounds the cut from below.
    t0 = time.monotonic()
    with visit(svc, "raw") as s:
        svc.record.wait_for("reg_proxy", timeout=10)
        assert recv_all(s) == b""
        took = time.monotonic() - t0
    assert IDLE_MS / 1000 <= took < IDLE_MS / 1000 + 4, took
    # The visitor may see the end before the client has written its line.
    deadline = time.monotonic() + 5
    while "before failing with error i/o timeout" not in velmor.output():
        assert time.monotonic() < deadline, "the cut was not logged"
        time.sleep(0.05)

    # Traffic one way only, for three times the limit: still open.
    with visit(svc, "raw") as s:
        svc.record.wait_for("reg_proxy", count=2, timeout=10)
        end = time.monotonic() + 3 * IDLE_MS / 1000
        sent = 0
        while time.monotonic() < end:
            s.sendall(b"x")
            sent += 1
            time.sleep(IDLE_MS / 4000)
        s.settimeout(0.2)
        with pytest.raises(socket.timeout):
            s.recv(1)  # neither data nor the end: the pair is alive
        deadline = time.monotonic() + 5
        while sum(len(d) for d in received) < sent:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    assert sum(len(d) for d in received) == sent
