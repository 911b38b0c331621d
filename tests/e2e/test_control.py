"""The real client's control connection against the local tunnel service:
authentication, reconnects, tunnel announcements, bad frames, crashes and
signals. The heartbeat on its real timeline is in test_control_heartbeat.py.
"""

import os
import signal
import time

import pytest

from conftest import E2E_TOKEN, skip_rss_bound_under_asan, velmor_config
from tools.tunnel_service import Account, Tunnel

TEST_SETTINGS = "VELMOR_TEST_SETTINGS"
REFUSED = "错误:已有相同隧道正在运行,请检查是否在其他地方有运行velmor"
SITE_URL = "https://velmor.example.net/"  # version/service.h


def lines(velmor):
    return velmor.output().splitlines()


def count(velmor, text):
    return sum(text in line for line in lines(velmor))


def wait_output(velmor, text, n=1, timeout=10):
    """Waits until n lines of the client's output hold text."""
    deadline = time.monotonic() + timeout
    while count(velmor, text) < n:
        assert time.monotonic() < deadline, f"no {n} lines with {text!r} in the output"
        time.sleep(0.05)


@pytest.fixture
def account_service(start_service, web_app):
    """start(tunnels=[...]): a service with one account (authtoken E2E_TOKEN,
    user id 42) whose tunnels all lead to the web app unless given otherwise."""
    app = f"127.0.0.1:{web_app.server_address[1]}"

    def start(tunnels=None, **kwargs):
        tunnels = tunnels or [Tunnel("web", "http", app)]
        return start_service(accounts=[Account(authtoken=E2E_TOKEN, user_id=42, tunnels=tunnels)],
                             **kwargs)
    start.app = app
    return start


def test_auth_carries_every_value_and_the_previous_client_id(account_service, start_velmor):
    svc = account_service()
    velmor = start_velmor(velmor_config(svc))
    first = svc.record.wait_for("auth", timeout=20)
    f = first["fields"]
    assert (f["Version"], f["MmVersion"], f["OS"], f["Arch"], f["ClientId"]) == \
        ("4", "2.1", "linux", "mipsle", "")
    assert (f["User"], f["Password"], f["AuthToken"], f["ClientToken"], f["UserId"]) == \
        (E2E_TOKEN, "", E2E_TOKEN, "", 42)
    assert first["client_id"]

    svc.record.wait_for("new_tunnel")
    assert svc.close_control() == 1
    second = svc.record.wait_for("auth", count=2, timeout=10)
    assert second["fields"]["ClientId"] == first["client_id"]
    assert second["client_id"] == first["client_id"]
    # The connection had a tunnel, so the wait before the retry was 1 s.
    closed = svc.record.wait_for("control_closed", by="service")
    # (The upper bound leaves room for a slow reconnect and still tells 1 s from 2 s.)
    assert 1.0 <= second["t"] - closed["t"] < 1.9
    wait_output(velmor, f"Authenticated with server, client id: {first['client_id']}", 2)
    assert velmor.proc.poll() is None


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_control_connection_through_the_proxy(account_service, start_velmor, scheme):
    svc = account_service(proxy=True)
    port = svc.info["proxy_tls_port" if scheme == "https" else "proxy_port"]
    # An https proxy is checked against the host's roots and ca_file's.
    velmor = start_velmor(velmor_config(svc, http_proxy=f"{scheme}://127.0.0.1:{port}"))
    svc.record.wait_for("new_tunnel", timeout=20)
    connect = svc.record.wait_for("connect", target=svc.info["server_addr"])
    assert (connect["status"], connect["tls"]) == (200, scheme == "https")
    assert velmor.proc.poll() is None


def test_server_error_retries_after_1_2_and_4_seconds(account_service, start_velmor):
    svc = account_service()
    svc.set_auth_reply("server_error", times=3)
    velmor = start_velmor(velmor_config(svc))
    auths = [svc.record.wait_for("auth", count=n, timeout=20) for n in range(1, 5)]
    assert [a["error"] for a in auths] == ["Server Error"] * 3 + [""]
    gaps = [b["t"] - a["t"] for a, b in zip(auths, auths[1:])]
    for gap, want in zip(gaps, (1, 2, 4)):
        assert want <= gap < want + 0.9, gaps
    wait_output(velmor, "Authenticated with server")
    assert count(velmor, "control recovering from failure 服务器错误") == 3
    for wait in (1, 2, 4):
        assert count(velmor, f"Waiting {wait} seconds before reconnecting") == 1
    assert velmor.proc.poll() is None


def test_other_auth_error_ends_the_program(account_service, start_velmor):
    svc = account_service()
    svc.set_auth_reply("refuse", text="账户已停用")
    velmor = start_velmor(velmor_config(svc))
    assert velmor.wait(20) == 1
    assert lines(velmor)[-1] == "失败: 账户已停用"
    assert len(svc.record.events("auth")) == 1


def test_new_tunnels_get_their_handlers(account_service, start_velmor, udp_echo):
    svc = account_service(tunnels=[
        Tunnel("web", "http", "127.0.0.1:1"), Tunnel("secure", "https", "127.0.0.1:2"),
        Tunnel("raw", "tcp", "127.0.0.1:3"), Tunnel("sealed", "tls", "127.0.0.1:4"),
        Tunnel("dgram", "udp", f"127.0.0.1:{udp_echo[1]}")])
    velmor = start_velmor(velmor_config(svc))
    svc.record.wait_for("tunnel_already", timeout=20)
    announced = {ev["message"]["Url"]: ev["message"] for ev in svc.record.events("new_tunnel")}
    assert len(announced) == 5
    sealed = next(m for m in announced.values() if m["IsTls"])
    assert sealed["Protocol"] == "tcp"
    want = {"http": "http", "https": "http", "tcp": "tcp", "udp": "udp"}
    wait_output(velmor, "Tunnel established at ", 5)
    out = velmor.output()
    for url, m in announced.items():
        handler = "tls" if m["IsTls"] else want[m["Protocol"]]
        assert f"Tunnel {url} uses the {handler} handler" in out
        assert f"Tunnel established at {url}" in out
    # Only the UDP tunnel is confirmed.
    assert len(svc.record.events("tunnel_already")) == 1


def test_five_refused_tunnels_across_reconnects_end_the_program(account_service, start_velmor,
                                                                monkeypatch):
    monkeypatch.setenv(TEST_SETTINGS, "reconnect_first=100ms reconnect_max=200ms refusal_pause=100ms")
    svc = account_service(tunnels=[Tunnel("web", "http", "127.0.0.1:1"),
                                   Tunnel("raw", "tcp", "127.0.0.1:2")])
    svc.refuse_tunnels(5)
    velmor = start_velmor(velmor_config(svc))
    for refused in (2, 4):
        svc.record.wait_for("new_tunnel", count=refused, timeout=20)
        # Let the client take both refusals, then make it reconnect.
        wait_output(velmor, REFUSED, refused)
        assert velmor.proc.poll() is None, "ended before the fifth refusal"
        svc.close_control()
    assert velmor.wait(20) == 1
    out = lines(velmor)
    assert out[-1] == REFUSED
    assert sum(REFUSED in line and "[EROR] [client]" in line for line in out) == 5
    assert len(svc.record.events("auth")) == 3


@pytest.mark.parametrize("kind,failure", [
    ("bad_json", ""),
    ("unknown_type", "Unsupported message type Foo"),
    ("negative_length", ""),
    ("huge_length", ""),
])
@pytest.mark.memory
def test_bad_frame_ends_only_the_control_connection(account_service, start_velmor, monkeypatch,
                                                    kind, failure, asan):
    monkeypatch.setenv(TEST_SETTINGS, "reconnect_first=100ms")
    svc = account_service()
    velmor = start_velmor(velmor_config(svc))
    svc.record.wait_for("new_tunnel", timeout=20)
    assert svc.send_fault_frame(kind) == 1
    svc.record.wait_for("auth", count=2, timeout=10)
    wait_output(velmor, "Authenticated with server", 2)
    assert velmor.proc.poll() is None
    recovered = [line for line in lines(velmor) if "control recovering from failure " in line]
    assert len(recovered) == 1
    assert recovered[0].endswith(failure)
    assert "panic:" not in velmor.output()
    # The announced length is never allocated.
    skip_rss_bound_under_asan(asan)
    with open(f"/proc/{velmor.proc.pid}/status") as f:
        peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    assert peak_kb < 64 * 1024


def test_crash_in_a_task_prints_the_crash_text(account_service, start_velmor, monkeypatch):
    monkeypatch.setenv(TEST_SETTINGS, "crash_in_heartbeat=e2e-crash")
    svc = account_service()
    velmor = start_velmor(velmor_config(svc))
    assert velmor.wait(20) == 1
    out = velmor.output()
    assert "panic: e2e-crash\n\n" in out
    tail = ("\n\nOh noes! velmor crashed!\n\n"
            "Please submit the stack trace and any relevant information to:\n" + SITE_URL + "\n")
    assert out.endswith(tail)
    assert "[EROR] [controller] panic: e2e-crash" in out


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_ends_with_an_empty_line(account_service, start_velmor, sig):
    svc = account_service()
    velmor = start_velmor(velmor_config(svc))
    svc.record.wait_for("new_tunnel", timeout=20)
    os.kill(velmor.proc.pid, sig)
    assert velmor.wait(10) == 1
    out = velmor.output()
    assert out.endswith("\n\n")
    assert "Shutting down" in out


# Members NewTunnel does not have: nested 40 deep, or a number too large for
# any type. The client passes over them by their syntax and keeps the tunnel.
UNKNOWN_DEEP = '"Ext":' + '{"a":[' * 40 + '1,"\\ud800"' + ']}' * 40
UNKNOWN_HUGE = '"Ext":1e99999999999'


@pytest.mark.parametrize("extra", [UNKNOWN_DEEP, UNKNOWN_HUGE], ids=["nested-40-deep", "huge-exponent"])
def test_new_tunnel_with_an_unknown_member_establishes_its_tunnel(account_service, start_velmor, extra):
    svc = account_service()
    svc.set_extra_members(new_tunnel=extra)
    velmor = start_velmor(velmor_config(svc))
    ev = svc.record.wait_for("new_tunnel", timeout=20)
    wait_output(velmor, f"Tunnel established at {ev['url']}")
    assert count(velmor, "control recovering from failure") == 0, velmor.output()
