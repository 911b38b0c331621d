"""The account login of the real client against the local tunnel service.
"""

import hashlib
import json
import re
import ssl
import time

import pytest

from conftest import E2E_TOKEN, velmor_config
from fixtures import LocalListener
from tools.tunnel_service import Account

SITE = "https://velmor.example.net/"


def retry_line(seconds):
    return f"连接认证服务器错误 {seconds} 秒后重试...\n"


def await_login(svc, proc, count=1, timeout=15):
    """The count-th api_request the service received."""
    deadline = time.monotonic() + timeout
    while True:
        evs = svc.record.events("api_request")
        if len(evs) >= count:
            return evs[count - 1]
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(evs)} of {count} logins arrived; output:\n{proc.output()}")
        time.sleep(0.05)


def header(ev, name):
    return [v for k, v in ev["headers"] if k.lower() == name.lower()]


def upt_for(secret, expiry, offset):
    digest = hashlib.md5(f"{secret}&{expiry}&/auth".encode()).hexdigest()
    return digest[offset:offset + 8] + str(expiry)


@pytest.mark.parametrize("tokens", [{"authtoken": E2E_TOKEN},
                                    {"authtoken": None, "clienttoken": "e2e-client"}],
                         ids=["authtoken", "clienttoken-only"])
def test_login_request_as_the_service_receives_it(start_service, start_velmor, tokens):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, clienttoken="e2e-client")])
    t0 = int(time.time())
    proc = start_velmor(velmor_config(svc, **tokens))
    ev = await_login(svc, proc)
    t1 = int(time.time())

    assert ev["method"] == "POST"
    assert ev["path"] == "/auth"
    assert list(ev["query"]) == ["_upt"]
    upt = ev["query"]["_upt"]
    m = re.fullmatch(r"[0-9a-f]{8}([0-9]{10})", upt)
    assert m, upt
    expiry = int(m.group(1))
    assert t0 + 300 <= expiry <= t1 + 300
    info = svc.info
    assert upt == upt_for(info["api_secret"], expiry, info["sign_offset"])
    assert ev["check"] == "ok"  # the service's own verdict on _upt, Token and the account

    assert header(ev, "User-Agent") == ["Velmor Client"]
    assert header(ev, "Content-Type") == ["application/json; charset=utf-8"]
    assert header(ev, "Host") == [f"127.0.0.1:{info['api_port']}"]
    want = {"Authtoken": tokens.get("authtoken") or "",
            "Clienttoken": tokens.get("clienttoken") or "", "Token": info["api_key"]}
    # Compact, keys in this order, empty tokens as empty strings.
    assert ev["body"] == json.dumps(want, separators=(",", ":"))
    assert header(ev, "Content-Length") == [str(len(ev["body"].encode()))]
    # Logged in: nothing to retry.
    assert retry_line(1) not in proc.output()


@pytest.mark.native_only("each gap also holds a login's TLS handshake, seconds long when emulated")
def test_reply_that_is_not_json_is_retried_after_1_2_and_4_seconds(start_service, start_velmor):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)])
    svc.set_api_reply("http_error", status=502, times=2)
    proc = start_velmor(velmor_config(svc))
    await_login(svc, proc)
    # The third answer is cut JSON, the fourth a good one.
    svc.record.wait_for("api_request", timeout=5, count=2)
    svc.set_api_reply("malformed", times=1)
    await_login(svc, proc, count=4)
    evs = svc.record.events("api_request")
    assert [e["reply"] for e in evs] == ["http_error", "http_error", "malformed", "ok"]

    gaps = [b["t"] - a["t"] for a, b in zip(evs, evs[1:])]
    for gap, wait in zip(gaps, (1, 2, 4)):
        assert wait - 0.2 <= gap <= wait + 3, gaps
    # Every attempt signs anew.
    assert len({e["query"]["_upt"] for e in evs}) == 4

    out = proc.output()
    lines = [l + "\n" for l in out.splitlines() if "连接认证服务器错误" in l]
    assert lines == [retry_line(1), retry_line(2), retry_line(4)], out
    assert out.count("认证服务器错误:") >= 3, out  # the error record of each failed attempt


def test_refusal_prints_the_refusal_text_and_exits_1(start_service, start_velmor):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)])
    proc = start_velmor(velmor_config(svc, authtoken="not-an-account"))
    await_login(svc, proc)
    assert proc.wait(10) == 1
    out = proc.output()
    # Printed by the entry point: the text (which ends in " \n") and a line feed.
    assert (f"认证错误 请登录 {SITE} 查看相关信息 : errorCode :1004 "
            "Msg:invalid authtoken or clienttoken \n\n") in out, out
    assert retry_line(1) not in out
    assert len(svc.record.events("api_request")) == 1


def test_user_expire_beyond_32_bits_is_retried(start_service, start_velmor):
    account = Account(authtoken=E2E_TOKEN, user_expire=2 ** 31)
    svc = start_service(accounts=[account])
    proc = start_velmor(velmor_config(svc))
    await_login(svc, proc)
    deadline = time.monotonic() + 5
    while retry_line(1) not in proc.output():
        assert time.monotonic() < deadline, proc.output()
        time.sleep(0.05)
    account.user_expire = 2 ** 31 - 1  # fits: the next attempt logs in
    await_login(svc, proc, count=2)
    time.sleep(0.5)  # a third attempt would come only after the 2-second wait
    out = proc.output()
    assert "认证服务器错误:" in out and "UserExpire" in out, out
    assert retry_line(2) not in out
    assert len(svc.record.events("api_request")) == 2
    assert proc.proc.poll() is None


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_login_goes_through_the_configured_proxy(start_service, start_velmor, scheme):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)], proxy=True)
    info = svc.info
    port = info["proxy_port"] if scheme == "http" else info["proxy_tls_port"]
    proc = start_velmor(velmor_config(svc, http_proxy=f"{scheme}://127.0.0.1:{port}"))
    ev = await_login(svc, proc)
    assert ev["check"] == "ok"
    connect = svc.record.events("connect")[0]
    assert connect["tls"] == (scheme == "https")
    assert connect["target"] == f"127.0.0.1:{info['api_port']}"
    assert connect["host"] == connect["target"]
    assert connect["status"] == 200


def test_environment_proxy_is_not_used_for_the_login(start_service, start_velmor, monkeypatch):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)], proxy=True)
    # Only http_proxy may become the configured proxy, and only from the options file's
    # absence of one; the others must not route the login.
    bad = f"http://127.0.0.1:{svc.info['proxy_port']}"
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, bad)
    monkeypatch.delenv("http_proxy", raising=False)
    proc = start_velmor(velmor_config(svc))
    ev = await_login(svc, proc)
    assert ev["check"] == "ok"
    assert svc.record.events("connect") == []


# Members of no record of the reply: nested 40 deep, numbers too large for any
# type, a lone surrogate escape. The client passes over them by their syntax.
DEEP_MEMBER = '"Ext":' + '{"a":[' * 40 + '1e99999999999,"\\udc00"' + ']}' * 40
HUGE_MEMBER = '"Big":-1e99999999999'


def test_reply_with_unknown_deep_and_huge_members_logs_in(start_service, start_velmor):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)])
    svc.set_extra_members(api=DEEP_MEMBER + "," + HUGE_MEMBER)
    proc = start_velmor(velmor_config(svc))
    await_login(svc, proc)
    svc.record.wait_for("auth", timeout=15)  # start-up went on to the tunnel server
    assert retry_line(1) not in proc.output()
    assert len(svc.record.events("api_request")) == 1


def test_interim_100_continue_before_the_reply_logs_in_at_the_first_attempt(start_service, start_velmor):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)])
    svc.set_api_reply("continue")
    proc = start_velmor(velmor_config(svc))
    ev = await_login(svc, proc)
    assert ev["reply"] == "continue"
    svc.record.wait_for("auth", timeout=15)
    assert retry_line(1) not in proc.output()
    assert len(svc.record.events("api_request")) == 1


def test_a_login_whose_handshake_never_finishes_is_retried_10_seconds_after_it_began(start_velmor):
    from test_unanswered_peers import FrozenServer
    frozen = FrozenServer()
    try:
        cfg = {"api_url": f"https://{frozen.addr}", "authtoken": E2E_TOKEN, "logto": "stdout",
               "loglevel": "DEBUG"}
        proc = start_velmor(cfg)
        began = frozen.wait_accepted(1, timeout=10)
        deadline = began + 20
        while retry_line(1) not in proc.output():
            assert time.monotonic() < deadline, proc.output()
            time.sleep(0.02)
        reported = time.monotonic()
        # The handshake's limit, not the limit plus the close's linger.
        assert 9.0 <= reported - began <= 11.0, reported - began
        again = frozen.wait_accepted(2, timeout=15)
        assert 10.0 <= again - began <= 12.5, again - began
    finally:
        frozen.close()


class SilentAfterReplyApi(LocalListener):
    """An account API that answers one login and then keeps the connection,
    ignoring the client's close_notify (as a server that reads no more does)."""

    def __init__(self, certs_, reply):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs_.cert_file, certs_.key_file)
        self.reply, self.answered, self.held = reply, [], []
        super().__init__()

    def serve(self, c):
        try:
            t = self.ctx.wrap_socket(c, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                data += t.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += t.recv(65536)
            body = json.dumps(self.reply).encode()
            t.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            self.answered.append(time.monotonic())
            self.held.append(t)  # not read again, not closed until the test ends
        except (OSError, ValueError, AttributeError):
            c.close()

    def close(self):
        super().close()
        for t in self.held:
            t.close()


@pytest.mark.native_only("the bound holds the client's start-up and its TLS dial, seconds long when emulated")
def test_a_good_login_goes_on_without_waiting_for_the_api_to_close(start_service, start_velmor, service_certs):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN)])
    api = SilentAfterReplyApi(service_certs, {"success": True, "data": {
        "ServerAddr": svc.info["server_addr"], "InspectAddr": "disabled"}})
    try:
        proc = start_velmor(velmor_config(svc, api_url=f"https://127.0.0.1:{api.port}"))
        svc.record.wait_for("auth", timeout=15)
        auth_seen = time.monotonic()
        # Not the TLS close's linger (up to 3 s for the API's end).
        assert api.answered and auth_seen - api.answered[0] < 2.0, auth_seen - api.answered[0]
        assert retry_line(1) not in proc.output()
    finally:
        api.close()
