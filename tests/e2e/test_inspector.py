"""The web inspector of the real client: the page, its files and the feed
on the inspect address, and the way from a visitor's request to a pushed
transaction and a replay."""

import base64
import hashlib
import json
import os
import re
import socket
import struct
import time

import pytest

from conftest import E2E_TOKEN, free_port, velmor_config
from fixtures import wait_for
from tools.tunnel_service import Account, Tunnel

# ---- a small client for the inspector, over raw sockets, so that every
# byte the server sends can be checked ----

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed in the response head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, rest


def request(addr, method, target, host=None, headers=(), body=b""):
    """One request on a new connection: (status, headers by lower-case name, body)."""
    host = host if host is not None else addr
    h, p = addr.rsplit(":", 1)
    with socket.create_connection((h, int(p)), timeout=10) as s:
        lines = [f"{method} {target} HTTP/1.1", "Connection: close"]
        if host:
            lines.append(f"Host: {host}")
        lines += [f"{k}: {v}" for k, v in headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        status, hdrs, rest = _read_head(s)
        n = int(hdrs.get("content-length", ["-1"])[0])
        while n < 0 or len(rest) < n:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, hdrs, rest


def page_payload(html):
    """The built-in data of the inspector page: the JSON inside its one script string."""
    m = re.search(rb'window\.data = JSON\.parse\(("(?:[^"\\]|\\.)*")\);', html)
    assert m, html[:2000]
    return json.loads(json.loads(m.group(1)))


class Feed:
    """The inspector's WebSocket feed, as a browser page opens it."""

    def __init__(self, addr, origin=True):
        h, p = addr.rsplit(":", 1)
        self.sock = socket.create_connection((h, int(p)), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET /_ws HTTP/1.1", f"Host: {addr}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append(f"Origin: http://{addr}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        status, headers, self.buf = _read_head(self.sock)
        assert status == 101, (status, headers)
        want = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        assert headers["sec-websocket-accept"] == [want]

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("feed closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        """The next text message, whole."""
        parts = []
        while True:
            b0, b1 = self._take(2)
            assert b1 & 0x80 == 0, "server frames are not masked"
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            parts.append(self._take(n))
            if b0 & 0x80:
                assert (b0 & 0x0F) in (0, 1), b0
                return b"".join(parts).decode("utf-8")

    def close(self):
        self.sock.close()


# ---- the client under test ----


def _carries(binary, text):
    with open(binary, "rb") as f:
        return text.encode() in f.read()


@pytest.fixture
def inspector_velmor(velmor_bin, velmor_image):
    # The inspector's own log line is in the binary once the controller makes it.
    if not _carries(velmor_image, "Serving web interface on %s"):
        pytest.fail("this velmor is built without the web inspector")
    return velmor_bin


@pytest.fixture
def inspected(start_service, web_app, start_velmor, inspector_velmor):
    """A running client whose inspector listens on a free port; yields (velmor, service, inspect addr)."""
    inspect = f"127.0.0.1:{free_port()}"
    app = f"127.0.0.1:{web_app.server_address[1]}"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, user_id=7, inspect_addr=inspect,
                                          tunnels=[Tunnel("web", "http", app)])])
    p = start_velmor(velmor_config(svc))
    wait_for(lambda: f"Serving web interface on {inspect}" in p.output(), p, "the inspector line")
    wait_for(lambda: _answers(inspect), p, "the inspector to listen")
    return p, svc, inspect


def _answers(addr):
    h, port = addr.rsplit(":", 1)
    try:
        socket.create_connection((h, int(port)), timeout=1).close()
        return True
    except OSError:
        return False


def test_inspector_routes(inspected):
    p, _, inspect = inspected
    status, headers, _ = request(inspect, "GET", "/")
    assert (status, headers["location"]) == (302, ["/http/in"])
    status, headers, body = request(inspect, "GET", "/http/in")
    assert (status, headers["content-type"]) == (200, ["text/html; charset=utf-8"])
    assert body.startswith(b"<html>")
    data = page_payload(body)
    assert data["Txns"] == []
    for t in data["UiState"]["Tunnels"]:
        assert t["Protocol"] == {"Txns": {}} and t["PublicUrl"].startswith("http://web.localhost:"), t
    status, headers, body = request(inspect, "GET", "/static/img/glyphicons-halflings.png")
    assert (status, headers["content-type"]) == (200, ["image/png"])
    assert body.startswith(b"\x89PNG")
    status, headers, body = request(inspect, "GET", "/static/js/orvex.js")
    assert (status, headers["content-type"]) == (200, ["text/plain; charset=utf-8"])
    status, _, body = request(inspect, "GET", "/static/nothing.js")
    assert (status, body) == (404, b"404 page not found\n")
    status, _, body = request(inspect, "GET", "/_ws")
    assert (status, body) == (400, b"Failed websocket upgrade\n")
    status, _, body = request(inspect, "POST", "/http/in/replay", body=b"txnid=0123456789abcdef",
                              headers=[("Content-Type", "application/x-www-form-urlencoded")])
    assert (status, body) == (400, b"Bad Request\n")
    # A name that is not this machine's (DNS rebinding) is refused everywhere.
    port = inspect.rsplit(":", 1)[1]
    for target in ["/", "/http/in", "/_ws", "/static/js/orvex.js"]:
        status, _, _ = request(inspect, "GET", target, host=f"rebind.example:{port}")
        assert status == 403, target
    wait_for(lambda: "Error serving static file: Asset assets/client/static/nothing.js not found" in p.output(),
             p, "the warning")


@pytest.fixture
def capturing(inspector_velmor, velmor_image):
    # The capture's own log line is in the binary once it records transactions.
    if not _carries(velmor_image, "Upgrading to websocket"):
        pytest.fail("this velmor is built without the HTTP capture")


def _visit(svc, body=b"hello <inspector>"):
    port = svc.info["http_port"]
    status, _, _ = request(f"127.0.0.1:{port}", "POST", "/echo?x=1", host=f"web.localhost:{port}", body=body,
                           headers=[("Content-Type", "text/plain")])
    assert status == 200
    return port


def _replay(inspect, txn_id):
    return request(inspect, "POST", "/http/in/replay", body=f"txnid={txn_id}".encode(),
                   headers=[("Content-Type", "application/x-www-form-urlencoded")])


def _open_feed(p, inspect):
    wait_for(lambda: page_payload(request(inspect, "GET", "/http/in")[2])["UiState"]["Tunnels"], p, "the tunnel")
    return Feed(inspect)


def test_a_visit_is_pushed_listed_and_replayable(inspected, capturing):
    p, svc, inspect = inspected
    feed = _open_feed(p, inspect)
    try:
        port = _visit(svc)
        txn = json.loads(feed.message())
        assert txn["Req"]["MethodPath"] == "POST /echo"
        assert txn["Req"]["Params"] == {"x": ["1"]}
        assert base64.b64decode(txn["Req"]["Body"]["Text"]) == b"hello <inspector>"
        assert txn["Resp"]["Status"] == "200 OK"
        assert txn["Duration"] > 0
        assert re.fullmatch(r"[0-9a-f]{16}", txn["Id"])
        raw = base64.b64decode(txn["Req"]["Raw"])
        assert raw.startswith(b"POST /echo?x=1 HTTP/1.1\r\nHost: web.localhost:%d\r\n" % port), raw

        listed = page_payload(request(inspect, "GET", "/http/in")[2])["Txns"]
        assert [t["Id"] for t in listed] == [txn["Id"]]
        assert _replay(inspect, txn["Id"])[::2] == (200, b"OK")
        assert _replay(inspect, "0" * 16)[::2] == (400, b"Bad Request\n")
    finally:
        feed.close()


@pytest.fixture
def replaying(inspector_velmor, velmor_image):
    # The model's stand-in for the replay leg says so in its log.
    if _carries(velmor_image, "Replay is not built yet"):
        pytest.fail("this velmor is built without the replay leg")


def test_a_replayed_request_comes_back_as_a_new_transaction(inspected, capturing, replaying):
    p, svc, inspect = inspected
    feed = _open_feed(p, inspect)
    try:
        _visit(svc)
        txn = json.loads(feed.message())
        assert _replay(inspect, txn["Id"])[::2] == (200, b"OK")
        again = json.loads(feed.message())
        assert again["Id"] != txn["Id"]
        assert again["Req"]["MethodPath"] == "POST /echo"
        assert base64.b64decode(again["Req"]["Body"]["Text"]) == b"hello <inspector>"
        assert again["ConnCtx"]["ClientAddr"] == "127.0.0.1"
        assert again["Resp"]["Status"] == "200 OK"
    finally:
        feed.close()


def test_static_files_only_from_the_static_tree(inspected):
    p, _, inspect = inspected
    for target in ["/static/../page.html", "/static/%2e%2e/page.html", "/static/../tls/orvexroot.crt",
                   "/static/js/../../tls/orvexroot.crt", "/static/%2E%2E/%2E%2E/etc/passwd"]:
        status, _, body = request(inspect, "GET", target)
        assert (status, body) == (404, b"404 page not found\n"), target
    status, headers, _ = request(inspect, "GET", "/static/./js/../js/orvex.js")
    assert (status, headers["content-type"]) == (200, ["text/plain; charset=utf-8"])


def test_host_header_is_parsed_whole(inspected):
    _, _, inspect = inspected
    port = inspect.rsplit(":", 1)[1]
    for host in ["localhost:1@evil.example", f"127.0.0.1:{port}@evil.example", "localhost:x",
                 f"[::1]:{port}@evil.example", "evil.example@localhost", f"localhost:{port}:1"]:
        status, _, body = request(inspect, "GET", "/http/in", host=host)
        assert (status, body) == (403, b"Forbidden\n"), host
    for host in [f"localhost:{port}", f"127.0.0.1:{port}", f"[::1]:{port}", "LOCALHOST"]:
        assert request(inspect, "GET", "/http/in", host=host)[0] == 200, host
    # Two Host headers, the first allowed: which one is meant is unclear.
    status, _, body = request(inspect, "GET", "/http/in", headers=[("Host", "evil.example")])
    assert (status, body) == (400, b"Bad Request\n")


def _fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def _steady_fds(pid, hold=1.0, timeout=15):
    """The fd count once it has held for a while: the socket of a request just
    answered may still be closing on a loaded machine."""
    deadline = time.monotonic() + timeout
    n, since = _fds(pid), time.monotonic()
    while time.monotonic() - since < hold:
        assert time.monotonic() < deadline, "the client's fd count never settled"
        time.sleep(0.05)
        m = _fds(pid)
        if m != n:
            n, since = m, time.monotonic()
    return n


def test_closed_pages_are_dropped_at_once(inspected):
    p, _, inspect = inspected
    wait_for(lambda: page_payload(request(inspect, "GET", "/http/in")[2])["UiState"]["Tunnels"], p, "the tunnel")
    baseline = _steady_fds(p.proc.pid)
    feeds = [Feed(inspect) for _ in range(200)]
    wait_for(lambda: _fds(p.proc.pid) >= baseline + 200, p, "200 open pages")
    # Half leave with the end of the stream, half with a close frame (masked,
    # as a browser sends it: code 1001).
    for i, f in enumerate(feeds):
        if i % 2:
            f.sock.sendall(bytes([0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE9 ^ 2]))
        f.close()
    start = time.monotonic()
    wait_for(lambda: _fds(p.proc.pid) <= baseline, p, "the pages' sockets to close", timeout=5)
    assert time.monotonic() - start < 5


def test_feed_lists_paths_decoded_leniently(inspected, capturing):
    p, svc, inspect = inspected
    feed = _open_feed(p, inspect)
    port = svc.info["http_port"]
    table = [("/a%20b|c", "GET /a b|c"), ("/x%20y^z?q=1", "GET /x y^z"),
             ("/v1/{id}/caf%C3%A9", "GET /v1/{id}/café"), ("/back\\slash%20x", "GET /back\\slash x"),
             ("/plain%20space", "GET /plain space")]
    try:
        for target, want in table:
            # The web app has no such pages: answered 404, captured all the same.
            assert request(f"127.0.0.1:{port}", "GET", target, host=f"web.localhost:{port}")[0] == 404, target
            assert json.loads(feed.message())["Req"]["MethodPath"] == want, target
        # A malformed escape cannot be written out again, so it is not listed.
        assert request(f"127.0.0.1:{port}", "GET", "/bad%zz", host=f"web.localhost:{port}")[0] == 404
        wait_for(lambda: 'Failed to dump request: invalid URL escape "%zz"' in p.output(), p, "the dump failure")
        assert request(f"127.0.0.1:{port}", "GET", "/after", host=f"web.localhost:{port}")[0] == 404
        assert json.loads(feed.message())["Req"]["MethodPath"] == "GET /after"
    finally:
        feed.close()


def test_an_xml_body_with_text_before_the_root_shows_no_error(inspected, capturing):
    p, svc, inspect = inspected
    feed = _open_feed(p, inspect)
    port = svc.info["http_port"]
    try:
        cases = [(b"hello <order id='7'><item/></order>", "", -1),
                 # A lone CR ends no line: the fault is on line 2, which starts after the "\n".
                 (b"<a>\r<b>\r\n</c>", "XML syntax error on line 2: mismatched tag", 9)]
        for body, error, offset in cases:
            status, _, _ = request(f"127.0.0.1:{port}", "POST", "/echo", host=f"web.localhost:{port}",
                                   body=body, headers=[("Content-Type", "application/xml")])
            assert status == 200
            got = json.loads(feed.message())["Req"]["Body"]
            assert (got["ContentType"], got["Error"], got["ErrorOffset"]) == ("application/xml", error, offset), body
    finally:
        feed.close()
