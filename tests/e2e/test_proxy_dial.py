"""The real client's connections to the tunnel server through the tunnel service's
HTTP CONNECT proxy: proxy connections go the way the control connection goes,
credentials are sent escaped, and refusals and bad proxy URLs fail as they should."""

import base64
import time

import pytest

from conftest import E2E_TOKEN, velmor_config
import fixtures
from fixtures import EchoService
from tools.tunnel_service import Account, Tunnel


@pytest.fixture
def echo_tunnel(start_service):
    """start(**config): a service with a tcp tunnel "raw" to an echo service, its
    CONNECT proxy on."""
    echo = EchoService()

    def start(**kwargs):
        return start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", echo.addr)])],
                             proxy=True, **kwargs)
    yield start
    echo.close()


def wait_online(svc, velmor):
    svc.record.wait_for("new_tunnel", timeout=20)
    deadline = time.monotonic() + 20
    while "Tunnel established at " not in velmor.output():
        assert time.monotonic() < deadline and velmor.proc.poll() is None
        time.sleep(0.05)


def round_trip(svc, text=b"hello through the proxy\n"):
    return fixtures.round_trip(svc, text)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_proxy_connections_go_through_the_proxy(echo_tunnel, start_velmor, scheme):
    svc = echo_tunnel()
    port = svc.info["proxy_tls_port" if scheme == "https" else "proxy_port"]
    velmor = start_velmor(velmor_config(svc, http_proxy=f"{scheme}://127.0.0.1:{port}"))
    wait_online(svc, velmor)
    assert round_trip(svc) == b"hello through the proxy\n"
    connects = svc.record.events("connect", target=svc.info["server_addr"])
    # The control connection, then the proxy connection, both tunnelled.
    assert len(connects) == 2
    assert all((c["status"], c["tls"]) == (200, scheme == "https") for c in connects)
    pxy = [line for line in velmor.output().splitlines() if "[pxy:" in line and "New connection to: " in line]
    assert pxy and pxy[0].endswith(f"New connection to: 127.0.0.1:{port}")


def test_credentials_reach_the_proxy_escaped(echo_tunnel, start_velmor):
    # The password is p@ss; in the URL its @ is written %40, and so it is sent.
    svc = echo_tunnel(proxy_auth="user:p%40ss")
    port = svc.info["proxy_port"]
    velmor = start_velmor(velmor_config(svc, http_proxy=f"http://user:p%40ss@127.0.0.1:{port}"))
    wait_online(svc, velmor)
    assert round_trip(svc) == b"hello through the proxy\n"
    want = "Basic " + base64.b64encode(b"user:p%40ss").decode()
    connects = svc.record.events("connect", target=svc.info["server_addr"])
    assert [c["authorization"] for c in connects] == [want, want]
    assert all(c["status"] == 200 for c in connects)
    assert "p%40ss" not in velmor.output() and "p@ss" not in velmor.output()


def test_a_407_fails_the_proxy_connection(echo_tunnel, start_velmor):
    svc = echo_tunnel(proxy_wait=1.0)
    port = svc.info["proxy_port"]
    velmor = start_velmor(velmor_config(svc, http_proxy=f"http://127.0.0.1:{port}"))
    wait_online(svc, velmor)
    svc.set_proxy(mode="407")
    assert round_trip(svc) == b""
    text = "Failed to establish proxy connection: Non-200 response from proxy server: 407 Proxy Authentication Required"
    deadline = time.monotonic() + 10
    while text not in velmor.output():
        assert time.monotonic() < deadline, "the failed proxy connection was not logged"
        time.sleep(0.05)
    line = next(line for line in velmor.output().splitlines() if text in line)
    assert line.endswith("] [EROR] " + text)
    # The control connection it came through before stays up.
    assert velmor.proc.poll() is None
    assert len(svc.record.events("auth")) == 1


def test_a_socks5_url_is_refused_before_any_connection(echo_tunnel, start_velmor):
    svc = echo_tunnel()
    url = f"socks5://127.0.0.1:{svc.info['proxy_port']}"
    velmor = start_velmor(velmor_config(svc, http_proxy=url))
    assert velmor.wait(20) == 1
    assert velmor.output().splitlines()[-1] == \
        f"代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy={url}"
    assert svc.record.events("connect") == [] and svc.record.events("api_request") == []


def test_a_url_without_a_port_fails_in_the_dial(echo_tunnel, start_velmor):
    svc = echo_tunnel()
    velmor = start_velmor(velmor_config(svc, http_proxy="http://127.0.0.1"))
    # The account login is the first to go through the proxy; it fails in the
    # dial and is retried, and nothing is connected to.
    deadline = time.monotonic() + 10
    while "dial tcp: address 127.0.0.1: missing port in address" not in velmor.output():
        assert time.monotonic() < deadline, "no failed dial logged"
        time.sleep(0.05)
    assert velmor.proc.poll() is None
    assert svc.record.events("connect") == [] and svc.record.events("auth") == []
