"""The heartbeat of the real client. One test runs on the real timeline (a
Ping after 20 s, 15 s of grace); the other shortens it with the test-only
setting."""

import re
import threading

from conftest import E2E_TOKEN, velmor_config
from tools.tunnel_service import Account, Tunnel

TEST_SETTINGS = "VELMOR_TEST_SETTINGS"


def one_tunnel_service(start_service):
    return start_service(accounts=[Account(authtoken=E2E_TOKEN, user_id=42,
                                           tunnels=[Tunnel("web", "http", "127.0.0.1:1")])])


def test_silent_service_is_found_stale_after_35_to_36_seconds(start_service, start_velmor):
    svc = one_tunnel_service(start_service)
    svc.set_ping("ignore")
    velmor = start_velmor(velmor_config(svc))
    auth = svc.record.wait_for("auth", timeout=20)
    ping = svc.record.wait_for("ping", timeout=30)
    closed = svc.record.wait_for("control_closed", timeout=45)
    assert closed["by"] != "service", "the service closed nothing itself"
    # The upper bounds leave a slow machine a second for the answer to reach
    # the client, and still tell the 20 s interval and the 15 s grace apart
    # from their neighbours.
    assert 19.5 <= ping["t"] - auth["t"] < 22
    assert 35 <= closed["t"] - auth["t"] <= 37.5, closed["t"] - auth["t"]
    again = svc.record.wait_for("auth", count=2, timeout=10)
    assert again["fields"]["ClientId"] == auth["client_id"]
    out = velmor.output()
    assert "[INFO] [client] Last ping: " in out
    # The check that finds it stale runs every second; on a loaded machine
    # it may run late, when a whole 16 seconds have passed.
    assert re.search(r"\[INFO\] \[client\] Connection stale, haven't gotten PongMsg in 1[56] seconds", out), out
    assert out.count("control recovering from failure ") == 1
    assert len(svc.record.events("ping")) == 1


def test_pongs_sent_unasked_keep_the_connection(start_service, start_velmor, monkeypatch):
    monkeypatch.setenv(TEST_SETTINGS, "ping_interval=1s pong_check=100ms pong_grace=500ms")
    svc = one_tunnel_service(start_service)
    svc.set_ping("ignore")
    velmor = start_velmor(velmor_config(svc))
    svc.record.wait_for("new_tunnel", timeout=20)
    stop = threading.Event()

    def pong_every_200ms():
        while not stop.wait(0.2):
            svc.send_frame("Pong")

    t = threading.Thread(target=pong_every_200ms, daemon=True)
    t.start()
    try:
        svc.record.wait_for("ping", count=4, timeout=10)
    finally:
        stop.set()
        t.join(5)
    assert not svc.record.events("control_closed")
    assert len(svc.record.events("auth")) == 1
    # Without them the next Ping goes unanswered and the client starts over.
    svc.record.wait_for("auth", count=2, timeout=10)
    assert "Connection stale" in velmor.output()
