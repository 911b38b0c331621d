"""The local tunnel service, driven by a hand-written fake client.

These cover what the client alone cannot exercise: the service's own checks,
its visitor side and its fault controls.
"""

import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

import fakeclient as fc
from conftest import ROOT, velmor_config

TOKEN = "e2e-authtoken"
SECRET = "Vm0rSignK3y1"
API_KEY = "velmor-client-token-2026"


def login_body(**over):
    body = {"Authtoken": TOKEN, "Clienttoken": "", "Token": API_KEY}
    body.update(over)
    return body


def url_of(svc, name, proto=None):
    return next(t["url"] for t in svc.info["tunnels"]
                if t["name"] == name and (proto is None or t["proto"] == proto))


def port_of(svc, name):
    return next(t["port"] for t in svc.info["tunnels"] if t["name"] == name)


def logged_in(svc, **kw):
    c = fc.FakeClient(svc.info["server_addr"], svc.info["ca_file"])
    resp = c.login(authtoken=kw.pop("authtoken", TOKEN), **kw)
    return c, resp


def recv_all(sock):
    out = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


# ---- account API ----

def test_login_success_carries_the_accounts_tunnels(tunnel_service, web_app, udp_echo):
    svc = tunnel_service
    status, body = fc.api_login(svc.info["api_url"], svc.info["ca_file"], login_body(),
                                fc.upt(SECRET, int(time.time()) + 300))
    assert status == 200
    reply = json.loads(body)
    assert reply["success"] is True
    data = reply["data"]
    app = f"127.0.0.1:{web_app.server_address[1]}"
    assert data["ServerAddr"] == svc.info["server_addr"]
    assert data["InspectAddr"] == svc.cfg.accounts[0].inspect_addr
    assert data["UserId"] == 42
    assert data["Version"] == "2.3.4"
    assert data["Tunnels"]["web"]["Protocols"] == {"http": app}
    assert data["Tunnels"]["web"]["Subdomain"] == "web"
    assert data["Tunnels"]["secure"]["Protocols"] == {"https": app}
    assert data["Tunnels"]["secure"]["Https"] is True
    assert data["Tunnels"]["raw"]["Protocols"] == {"tcp": app}
    assert data["Tunnels"]["raw"]["RemotePort"] == port_of(svc, "raw")
    assert data["Tunnels"]["dgram"]["Protocols"] == {"udp": f"127.0.0.1:{udp_echo[1]}"}
    ev = svc.record.wait_for("api_request")
    assert ev["check"] == "ok"
    assert ev["json"] == login_body()
    assert ("User-Agent", "Velmor Client") in ev["headers"]


def _digits_other_window(expiry):
    return fc.upt(SECRET, expiry, offset=0)


def _flip_first_digit(expiry):
    v = fc.upt(SECRET, expiry)
    return ("1" if v[0] != "1" else "2") + v[1:]


@pytest.mark.parametrize("make_upt,body,code,check", [
    (_digits_other_window, {}, 1001, "bad_signature"),
    (_flip_first_digit, {}, 1001, "bad_signature"),
    (lambda e: fc.upt("WrongSecret1", e), {}, 1001, "bad_signature"),
    (lambda e: fc.upt(SECRET, e)[:8], {}, 1001, "bad_signature"),
    (lambda e: fc.upt(SECRET, int(time.time()) - 2), {}, 1002, "expired"),
    (lambda e: fc.upt(SECRET, e), {"Token": "not-the-client-constant!"}, 1003, "bad_token"),
    (lambda e: fc.upt(SECRET, e), {"Authtoken": "nobody"}, 1004, "unknown_account"),
], ids=["other-window", "wrong-digit", "wrong-secret", "no-expiry", "expired", "wrong-token",
        "unknown-account"])
def test_login_refuses_bad_signature_time_and_tokens(tunnel_service, make_upt, body, code, check):
    svc = tunnel_service
    _, raw = fc.api_login(svc.info["api_url"], svc.info["ca_file"], login_body(**body),
                          make_upt(int(time.time()) + 300))
    reply = json.loads(raw)
    assert reply["success"] is False
    assert reply["errorCode"] == code
    assert reply["msg"]
    assert svc.record.wait_for("api_request")["check"] == check


def test_login_answers_faults_on_demand(tunnel_service):
    svc = tunnel_service
    api, ca = svc.info["api_url"], svc.info["ca_file"]

    def post():
        return fc.api_login(api, ca, login_body(), fc.upt(SECRET, int(time.time()) + 300))

    svc.set_api_reply("refuse", error_code=7, msg="账户已过期")
    status, raw = post()
    assert json.loads(raw) == {"success": False, "errorCode": 7, "msg": "账户已过期",
                               "data": None}

    svc.set_api_reply("http_error", status=502)
    status, raw = post()
    assert status == 502
    assert raw.startswith(b"<html>")

    svc.set_api_reply("malformed", times=1)
    status, raw = post()
    assert status == 200
    with pytest.raises(ValueError):
        json.loads(raw)
    status, raw = post()  # the counted fault is used up
    assert json.loads(raw)["success"] is True


# ---- control connection ----

def test_control_auth_tunnels_and_ping(tunnel_service, web_app, udp_echo):
    svc = tunnel_service
    c, resp = logged_in(svc, user_id=42)
    assert resp["Error"] == ""
    assert len(resp["ClientId"]) >= 8
    tunnels = c.read_tunnels(4)
    app = f"127.0.0.1:{web_app.server_address[1]}"
    assert [(t["Url"], t["Protocol"], t["LocalAddr"], t["IsTls"], t["Error"]) for t in tunnels] == [
        (f"http://web.localhost:{svc.info['http_port']}", "http", app, False, ""),
        (f"https://secure.localhost:{svc.info['https_port']}", "https", app, False, ""),
        (f"tcp://127.0.0.1:{port_of(svc, 'raw')}", "tcp", app, False, ""),
        (f"udp://127.0.0.1:{port_of(svc, 'dgram')}", "udp", f"127.0.0.1:{udp_echo[1]}", False,
         ""),
    ]
    assert svc.record.wait_for("tunnel_already")["after_udp"] is True

    c.ctl.send("Ping")
    pong = c.ctl.recv_exact(8 + 28)
    assert pong == b"\x1c\x00\x00\x00\x00\x00\x00\x00" + b'{"Type":"Pong","Payload":{}}'

    auth = svc.record.wait_for("auth")
    assert auth["fields"] == fc.auth_fields(TOKEN, "", "", 42)
    assert auth["client_id"] == resp["ClientId"]
    first_id = resp["ClientId"]
    c.close()

    again, resp2 = logged_in(svc, client_id=first_id)
    assert resp2["ClientId"] == first_id  # a reconnecting client keeps its id
    again.close()
    other, resp3 = logged_in(svc, client_id="made-up-id")
    assert resp3["ClientId"] not in ("made-up-id", first_id)
    other.close()


@pytest.mark.parametrize("mode,text,token,want", [
    ("server_error", "", TOKEN, "Server Error"),
    ("refuse", "账户被禁用", TOKEN, "账户被禁用"),
    ("ok", "", "unknown-token", "Invalid authtoken or clienttoken"),
])
def test_control_auth_refusals(tunnel_service, mode, text, token, want):
    svc = tunnel_service
    svc.set_auth_reply(mode, text, times=1)
    c, resp = logged_in(svc, authtoken=token)
    assert resp["Error"] == want
    assert resp["ClientId"] == ""
    with pytest.raises((EOFError, ConnectionError, ssl.SSLError)):
        c.ctl.recv()
    c.close()


def test_tunnels_refused_on_demand_and_when_online_elsewhere(tunnel_service):
    svc = tunnel_service
    svc.refuse_tunnels(2)
    a, _ = logged_in(svc)
    assert [bool(t["Error"]) for t in a.read_tunnels(4)] == [True, True, False, False]
    # A second client of the same account finds the live tunnels taken.
    b, _ = logged_in(svc)
    assert [bool(t["Error"]) for t in b.read_tunnels(4)] == [False, False, True, True]
    a.close()
    b.close()


def test_ping_controls_and_close(tunnel_service):
    svc = tunnel_service
    c, _ = logged_in(svc)
    c.read_tunnels(4)
    svc.set_ping("ignore")
    c.ctl.send("Ping")
    svc.record.wait_for("ping", answered="ignore")
    svc.set_ping("delay", 0.3)
    sent = time.monotonic()
    c.ctl.send("Ping")
    assert c.ctl.recv() == ("Pong", {})
    assert time.monotonic() - sent >= 0.3
    assert svc.close_control() == 1
    with pytest.raises((EOFError, ConnectionError, ssl.SSLError)):
        c.ctl.recv()  # the ignored Ping got no Pong: nothing more came before the end
    assert svc.record.wait_for("control_closed")["by"] == "service"
    c.close()


@pytest.mark.parametrize("kind,raw", [
    ("negative_length", b"\xff" * 8),
    ("huge_length", b"\x00\x00\x00\x00\x00\x00\x00\x40"),
    ("zero_length", b"\x00" * 8),
    ("unknown_type", b"\x1b\x00\x00\x00\x00\x00\x00\x00" + b'{"Type":"Foo","Payload":{}}'),
    ("bad_json", b"\x1a\x00\x00\x00\x00\x00\x00\x00" + b'{"Type":"Pong","Payload":{'),
])
def test_raw_fault_frames(tunnel_service, kind, raw):
    svc = tunnel_service
    c, _ = logged_in(svc)
    c.read_tunnels(4)
    assert svc.send_fault_frame(kind) == 1
    assert c.ctl.recv_exact(len(raw)) == raw
    c.close()


# ---- visitors ----

def serve_locally(client):
    """Answers every ReqProxy by joining the proxy connection to the tunnel's local service."""
    def on_proxy(conn, start):
        local = next(t["LocalAddr"] for t in client.tunnels if t["Url"] == start["Url"])
        fc.join_to_local(conn, local)
    client.serve(on_proxy)


def test_http_and_https_visitors_reach_the_local_app(tunnel_service):
    svc = tunnel_service
    c, _ = logged_in(svc)
    c.read_tunnels(4)
    serve_locally(c)

    host = f"web.localhost:{svc.info['http_port']}"
    v = socket.create_connection(("127.0.0.1", svc.info["http_port"]), timeout=10)
    v.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    page = recv_all(v)
    visitor_addr = "%s:%d" % v.getsockname()
    v.close()
    assert page.startswith(b"HTTP/1.")
    assert b"<title>velmor demo</title>" in page
    reg = svc.record.wait_for("reg_proxy", matched=True)
    assert reg["fields"] == {"ClientId": c.client_id}
    assert reg["start"] == {"Url": f"http://{host}", "ClientAddr": visitor_addr,
                            "ConnectionProtocol": "http"}

    ctx = ssl.create_default_context(cafile=svc.info["ca_file"])
    raw = socket.create_connection(("127.0.0.1", svc.info["https_port"]), timeout=10)
    s = ctx.wrap_socket(raw, server_hostname="secure.localhost")
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: secure.localhost\r\nContent-Length: 5\r\n"
              b"Connection: close\r\n\r\nhello")
    reply = recv_all(s)
    s.close()
    assert json.loads(reply.split(b"\r\n\r\n", 1)[1])["body"] == "hello"
    assert len(svc.record.events("req_proxy")) == 2  # one per visitor connection
    c.close()


def test_http_visitor_errors(tunnel_service):
    svc = tunnel_service
    port = svc.info["http_port"]
    for host, status in [("nosuch.localhost", b"404"), ("web.localhost", b"502")]:
        v = socket.create_connection(("127.0.0.1", port), timeout=10)
        v.sendall(f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        assert recv_all(v).split(b" ")[1] == status
        v.close()


def test_tcp_visitor_and_proxy_dropped_mid_stream(tunnel_service):
    svc = tunnel_service
    c, _ = logged_in(svc)
    c.read_tunnels(4)
    serve_locally(c)
    port = port_of(svc, "raw")
    body = b"x" * 200_000
    request = (b"POST /echo HTTP/1.1\r\nHost: raw\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body

    v = socket.create_connection(("127.0.0.1", port), timeout=10)
    v.sendall(request)
    whole = recv_all(v)
    v.close()
    assert json.loads(whole.split(b"\r\n\r\n", 1)[1])["body"] == body.decode()

    svc.drop_proxy_after(1000)
    v = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        v.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        pass
    cut = recv_all(v)
    v.close()
    ev = svc.record.wait_for("proxy_dropped")
    assert ev["after"] == 1000
    assert ev["visitor_to_client"] + ev["client_to_visitor"] == 1000
    assert not cut.startswith(b"HTTP/")  # the client never got the whole request
    c.close()


def test_udp_datagrams_and_answers_round_trip(tunnel_service):
    svc = tunnel_service
    c, _ = logged_in(svc)
    c.read_tunnels(4)
    proxies = []
    got_proxy = threading.Event()

    def on_proxy(conn, start):
        proxies.append((conn, start))
        got_proxy.set()
    c.serve(on_proxy)

    udp_addr = ("127.0.0.1", port_of(svc, "dgram"))
    visitors = []
    for _ in range(2):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        visitors.append(s)
    visitors[0].sendto(b"one", udp_addr)
    assert got_proxy.wait(10)
    conn, start = proxies[0]
    assert start["Url"] == url_of(svc, "dgram")
    assert start["ConnectionProtocol"] == "udp"

    t, p = conn.recv()
    src0 = "%s:%d" % visitors[0].getsockname()
    assert (t, p) == ("UdpPacket", {"content": "b25l", "src": src0,
                                    "dst": "127.0.0.1:%d" % udp_addr[1]})
    visitors[1].sendto(b"two", udp_addr)
    t, p = conn.recv()
    src1 = "%s:%d" % visitors[1].getsockname()
    assert base64.b64decode(p["content"]) == b"two" and p["src"] == src1

    local = "127.0.0.1:9"
    conn.send("UdpPacket", fc.udp_payload(b"for two", local, src1))
    conn.send("UdpPacket", fc.udp_payload(b"for nobody", local, "127.0.0.1:1"))
    conn.send("UdpPacket", fc.udp_payload(b"for one", local, src0))
    assert visitors[1].recvfrom(100) == (b"for two", udp_addr)
    assert visitors[0].recvfrom(100) == (b"for one", udp_addr)
    refused = svc.record.wait_for("udp_reply", accepted=False)
    assert refused["reason"] == "unknown destination"
    assert len(proxies) == 1  # one proxy connection carries all the tunnel's datagrams
    for s in visitors:
        s.close()
    conn.close()
    c.close()


# ---- CONNECT proxy ----

def _connect(svc, tls, target, auth_header=None):
    port = svc.info["proxy_tls_port" if tls else "proxy_port"]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        ctx = ssl.create_default_context(cafile=svc.info["ca_file"])
        sock = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
    req = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
    if auth_header:
        req += f"Proxy-Authorization: {auth_header}\r\n"
    sock.sendall((req + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return sock, head


def _basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("need,header,mode,status", [
    ("", None, "ok", 200),
    ("user:p%40ss", None, "ok", 407),
    ("user:p%40ss", _basic("user:wrong"), "ok", 407),
    ("user:p%40ss", _basic("user:p%40ss"), "ok", 200),
    ("", None, "403", 403),
    ("", None, "502", 502),
], ids=["open", "missing-creds", "wrong-creds", "right-creds", "forced-403", "forced-502"])
def test_connect_proxy(tunnel_service, tls, need, header, mode, status):
    svc = tunnel_service
    svc.set_proxy(mode, auth=need)
    target = svc.info["server_addr"]
    sock, head = _connect(svc, tls, target, header)
    assert head.split(b" ")[1] == str(status).encode()
    ev = svc.record.wait_for("connect")
    assert (ev["target"], ev["authorization"], ev["status"], ev["tls"]) == (
        target, header, status, tls)
    if status == 407:
        assert b"Proxy-Authenticate: Basic" in head
    if status == 200:
        # The tunnel reaches the tunnel server: TLS and a login go through it.
        ctl = fc.MsgConn(fc.tls_connect(target, svc.info["ca_file"], sock=sock))
        ctl.send("Auth", fc.auth_fields(TOKEN))
        assert ctl.recv()[0] == "AuthResp"
        ctl.close()
    else:
        sock.close()


def test_connect_proxy_reaches_only_this_machine(tunnel_service):
    sock, head = _connect(tunnel_service, False, "192.0.2.1:443")
    assert head.split(b" ")[1] == b"403"
    sock.close()


# ---- command line ----

def test_cli_prints_ports_and_takes_controls(tmp_path, e2e_logs):
    log = tmp_path / "cli-service.log"
    e2e_logs.append(("service CLI", str(log)))
    serve = os.path.join(ROOT, "tools", "tunnel_service", "serve.py")
    proc = subprocess.Popen([sys.executable, serve, "--authtoken", TOKEN,
                             "--tunnel", "web=http:127.0.0.1:9", "--log", str(log),
                             "--cert-dir", str(tmp_path / "certs"), "--auth-reply", "server_error"],
                            stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        c = fc.FakeClient(info["server_addr"], info["ca_file"])
        assert c.login(authtoken=TOKEN)["Error"] == "Server Error"
        c.close()

        def ctl(*args):
            out = subprocess.run([sys.executable, "-m", "tools.tunnel_service", "ctl",
                                  "--admin-port", str(info["admin_port"]), *args],
                                 cwd=ROOT, capture_output=True, text=True, timeout=20)
            assert out.returncode == 0, out.stderr
            return json.loads(out.stdout)

        assert ctl("set_auth_reply", "mode=ok") is True
        c = fc.FakeClient(info["server_addr"], info["ca_file"])
        assert c.login(authtoken=TOKEN)["Error"] == ""
        assert c.read_tunnels(1)[0]["Url"] == f"http://web.localhost:{info['http_port']}"
        c.close()
        assert [e["error"] for e in ctl("record", "auth")] == ["Server Error", ""]
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0


def test_service_log_keeps_lines_with_surrogate_escapes(tmp_path):
    # A peer's bytes that are not UTF-8 ride in text as surrogate escapes;
    # the line that holds one is written, with the escape spelled out.
    from tools.tunnel_service import TunnelService
    log = tmp_path / "service.log"
    svc = TunnelService(log_file=str(log))
    svc.log.info("dial %s", "tcp://127.0.0.1:1/a\udcffb")
    svc.log.info("next line")
    svc._log_handler.close()
    lines = log.read_text(encoding="utf-8").splitlines()
    assert [line.split(" ", 3)[3] for line in lines] == ["dial tcp://127.0.0.1:1/a\\udcffb", "next line"]


# ---- client fixture ----

def test_velmor_runs_beside_its_config(tunnel_service, start_velmor):
    keys = velmor_config(tunnel_service)
    p = start_velmor(keys, args=["version"])
    assert p.wait(10) == 0
    assert p.output() == "2.3.4\n"
    with open(os.path.join(p.dir, "config.ini")) as f:
        text = f.read()
    assert text.startswith("[default]\n")
    assert f"api_url = {tunnel_service.info['api_url']}\n" in text
    assert f"ca_file = {tunnel_service.info['ca_file']}\n" in text

