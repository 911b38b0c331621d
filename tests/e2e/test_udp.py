"""UDP tunnels of the real client: datagrams from the service's public UDP port
reach the local service from one local port per remote source, and the answers
return to their own source."""

import socket
import time

import pytest

from conftest import E2E_TOKEN, velmor_config
from fixtures import UdpService
from tools.tunnel_service import Account, Tunnel

IDLE_MS = 500


@pytest.fixture
def udp_tunnel(start_service, start_velmor):
    """(service, local UDP service, public port, client): a UDP tunnel online."""
    local = UdpService()
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("dgram", "udp", local.addr)])])
    velmor = start_velmor(velmor_config(svc))
    svc.record.wait_for("tunnel_already", timeout=20)
    port = next(t["port"] for t in svc.info["tunnels"] if t["name"] == "dgram")
    yield svc, local, port, velmor
    local.close()


def source():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    return s


def test_each_source_gets_its_own_local_port_and_its_own_answers(udp_tunnel):
    svc, local, port, _ = udp_tunnel
    a, b = source(), source()
    with a, b:
        a.sendto(b"from a", ("127.0.0.1", port))
        assert a.recvfrom(65535)[0] == b"echo:from a"
        b.sendto(b"from b", ("127.0.0.1", port))
        assert b.recvfrom(65535)[0] == b"echo:from b"
        a.sendto(b"again a", ("127.0.0.1", port))
        assert a.recvfrom(65535)[0] == b"echo:again a"
        a_addr = f"127.0.0.1:{a.getsockname()[1]}"
        b_addr = f"127.0.0.1:{b.getsockname()[1]}"
    ports = [addr[1] for addr, _ in local.got]
    assert [d for _, d in local.got] == [b"from a", b"from b", b"again a"]
    # Two sources, two local ports; a's second datagram reuses its socket.
    assert ports[0] != ports[1] and ports[2] == ports[0]
    # The service records a reply just after passing it on.
    svc.record.wait_for("udp_reply", count=3, accepted=True, timeout=5)
    replies = svc.record.events("udp_reply", accepted=True)
    assert [(r["src"], r["dst"]) for r in replies] == [(local.addr, a_addr), (local.addr, b_addr),
                                                       (local.addr, a_addr)]
    # One proxy connection carried them all.
    assert len(svc.record.events("reg_proxy")) == 1


def test_a_silent_local_service_times_the_socket_out(start_service, start_velmor, monkeypatch):
    monkeypatch.setenv("VELMOR_TEST_UDP_IDLE_MS", str(IDLE_MS))
    local = UdpService()
    local.silent = True
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("dgram", "udp", local.addr)])])
    start_velmor(velmor_config(svc))
    svc.record.wait_for("tunnel_already", timeout=20)
    port = next(t["port"] for t in svc.info["tunnels"] if t["name"] == "dgram")
    with source() as a:
        a.sendto(b"one", ("127.0.0.1", port))
        local.wait(1)
        a.sendto(b"two", ("127.0.0.1", port))
        local.wait(2)
        # Nothing marks the socket's end outside the client: wait past it.
        time.sleep(3 * IDLE_MS / 1000)
        a.sendto(b"three", ("127.0.0.1", port))
        local.wait(3)
    ports = [addr[1] for addr, _ in local.got]
    assert ports[0] == ports[1], "a datagram within the limit reuses the socket"
    assert ports[2] != ports[0], "after the limit the source gets a new socket"
    local.close()
