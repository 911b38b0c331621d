"""Peers that take a connection and then say nothing: the tunnel server after the
Auth, a tunnel server frozen in the TLS handshake, an HTTP proxy that never answers
CONNECT. Each step has a limit, and the client logs the failure and tries again
instead of waiting for ever. The control-connection cases run on the real
timeline; the proxy connection's case shortens its limit with the test-only
setting."""

import socket
import time

from conftest import E2E_TOKEN, velmor_config
from fixtures import LocalListener
from tools.tunnel_service import Account, Tunnel

TEST_SETTINGS = "VELMOR_TEST_SETTINGS"
# The longest a stalled attempt may hold the client before the next one: the
# largest limit (30 s for the AuthResp) and the first reconnect wait, with room.
RECONNECT_BOUND = 45


def failures(velmor, text):
    return [line for line in velmor.output().splitlines()
            if "control recovering from failure " in line and text in line]


def wait_output(velmor, text, timeout):
    deadline = time.monotonic() + timeout
    while text not in velmor.output():
        assert time.monotonic() < deadline, f"no {text!r} in the output"
        assert velmor.proc.poll() is None, "the client ended"
        time.sleep(0.05)


class FrozenServer(LocalListener):
    """Accepts connections, reads what comes (the client's TLS hello) and answers
    nothing; records when each connection came."""

    def __init__(self):
        self.accepted = []  # monotonic times
        self.held = []
        super().__init__(backlog=8)

    def on_accept(self, c):
        self.accepted.append(time.monotonic())
        self.held.append(c)

    def wait_accepted(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.accepted) < n:
            assert time.monotonic() < deadline, f"{len(self.accepted)} of {n} connections came"
            time.sleep(0.05)
        return self.accepted[n - 1]

    def close(self):
        super().close()
        for c in self.held:
            c.close()


def test_a_server_that_never_answers_the_auth_is_left_after_30_seconds(start_service, start_velmor):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("web", "http", "127.0.0.1:1")])])
    svc.set_auth_reply("hang", times=1)
    velmor = start_velmor(velmor_config(svc))
    first = svc.record.wait_for("auth", timeout=20)
    again = svc.record.wait_for("auth", count=2, timeout=RECONNECT_BOUND + 5)
    assert first.get("answered") is False and "answered" not in again
    took = again["t"] - first["t"]
    assert 30 <= took <= RECONNECT_BOUND, took
    assert len(failures(velmor, "i/o timeout")) == 1, velmor.output()
    assert "Waiting 1 seconds before reconnecting" in velmor.output()
    # The answered attempt goes on as any other.
    svc.record.wait_for("new_tunnel", timeout=10)
    wait_output(velmor, "Tunnel established at ", timeout=10)


def test_a_server_frozen_in_the_tls_handshake_is_left_after_10_seconds(start_service, start_velmor):
    frozen = FrozenServer()
    try:
        svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, server_addr=frozen.addr)])
        velmor = start_velmor(velmor_config(svc))
        first = frozen.wait_accepted(1, timeout=20)
        again = frozen.wait_accepted(2, timeout=RECONNECT_BOUND + 5)
        assert 10 <= again - first <= RECONNECT_BOUND, again - first
        wait_output(velmor, "control recovering from failure i/o timeout", timeout=5)
        assert len(failures(velmor, "i/o timeout")) >= 1
        assert svc.record.events("auth") == []
    finally:
        frozen.close()


def online_through_the_proxy(start_service, start_velmor, echo_addr):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", echo_addr)])],
                        proxy=True, proxy_wait=3.0)
    velmor = start_velmor(velmor_config(svc, http_proxy=f"http://127.0.0.1:{svc.info['proxy_port']}"))
    svc.record.wait_for("new_tunnel", timeout=20)
    wait_output(velmor, "Tunnel established at ", timeout=20)
    return svc, velmor


def test_a_proxy_that_never_answers_connect_fails_the_control_connection(start_service, start_velmor):
    svc, velmor = online_through_the_proxy(start_service, start_velmor, "127.0.0.1:1")
    svc.set_proxy(mode="hang", times=1)
    svc.close_control()
    hung = svc.record.wait_for("connect", timeout=20, status=None)
    assert hung["target"] == svc.info["server_addr"]
    again = svc.record.wait_for("auth", count=2, timeout=RECONNECT_BOUND + 5)
    took = again["t"] - hung["t"]
    assert 10 <= took <= RECONNECT_BOUND, took
    assert len(failures(velmor, "i/o timeout")) == 1, velmor.output()


def test_a_proxy_that_never_answers_connect_fails_the_proxy_connection(start_service, start_velmor,
                                                                       monkeypatch):
    monkeypatch.setenv(TEST_SETTINGS, "connect_answer_timeout=1s")
    svc, velmor = online_through_the_proxy(start_service, start_velmor, "127.0.0.1:1")
    svc.set_proxy(mode="hang", times=1)
    port = next(t["port"] for t in svc.info["tunnels"] if t["name"] == "raw")
    with socket.create_connection(("127.0.0.1", port), timeout=15) as visitor:
        hung = svc.record.wait_for("connect", timeout=10, status=None)
        text = "Failed to establish proxy connection: i/o timeout"
        wait_output(velmor, text, timeout=10)
        line = next(line for line in velmor.output().splitlines() if text in line)
        assert line.endswith("] [EROR] " + text)
        visitor.close()
    assert hung["target"] == svc.info["server_addr"]
    # The control connection it came through stays up.
    assert velmor.proc.poll() is None
    assert len(svc.record.events("auth")) == 1
    assert failures(velmor, "") == []
