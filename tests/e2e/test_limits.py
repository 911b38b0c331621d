"""The client within a router's limits: a small address space, few
descriptors, and an inspector that a peer floods with connections."""

import os
import resource
import socket
import threading
import time

import pytest

from conftest import E2E_TOKEN, free_port, velmor_config
from fixtures import LocalListener, read_line, wait_for
from tools.tunnel_service import Account, Tunnel

MiB = 1024 * 1024
IO_TIMEOUT = 30


class EchoService(LocalListener):
    """A TCP service that answers each line with the same line."""

    def __init__(self):
        super().__init__(backlog=512)

    def serve(self, c):
        c.settimeout(IO_TIMEOUT)
        with c:
            try:
                data = b""
                while True:
                    piece = c.recv(4096)
                    if not piece:
                        return
                    data += piece
                    while b"\n" in data:
                        line, data = data.split(b"\n", 1)
                        c.sendall(line + b"\n")
            except OSError:
                return


def tcp_port(svc):
    return next(t for t in svc.info["tunnels"] if t["name"] == "raw")["port"]


def echoes(svc, text):
    """One visit through the tcp tunnel: the line comes back."""
    with socket.create_connection(("127.0.0.1", tcp_port(svc)), timeout=IO_TIMEOUT) as s:
        s.sendall(text + b"\n")
        return read_line(s) == text + b"\n"


@pytest.fixture
def many_descriptors():
    """Room in this process for hundreds of sockets at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def vm_size_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    return 0


# ---- a small address space ----

@pytest.mark.native_only("an address limit would bound the emulator itself")
@pytest.mark.parametrize("mib", [48, 64, 96])
def test_starts_logs_in_and_carries_a_tunnel_in_a_small_address_space(start_service, start_velmor, tmp_path,
                                                                      asan, mib):
    if asan:
        pytest.skip("AddressSanitizer reserves terabytes of address space")
    local = EchoService()
    try:
        svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", local.addr)])])
        log = tmp_path / f"velmor-{mib}.log"
        p = start_velmor(velmor_config(svc, logto=str(log)), rlimits={resource.RLIMIT_AS: mib * MiB})

        def logged(text):
            return log.exists() and text in log.read_text(errors="replace")
        wait_for(lambda: logged("Tunnel established at "), p, "the tunnel", timeout=30)
        for i in range(5):
            assert echoes(svc, f"visit {i} under {mib} MiB".encode()), i
        assert p.proc.poll() is None, p.output()
        text = log.read_text(errors="replace")
        assert "Resource temporarily unavailable" not in text
        assert "terminate called" not in p.output()
    finally:
        local.close()


# ---- out of descriptors ----

def test_out_of_descriptors_the_log_names_the_cause_and_the_client_recovers(start_service, start_velmor,
                                                                             many_descriptors, asan):
    if asan:
        # Its runtime opens a pipe to check each pointer it follows, and with
        # no descriptor left reports sound objects as broken.
        pytest.skip("the sanitizers need descriptors of their own")
    local = EchoService()
    try:
        svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", local.addr)])],
                            proxy_wait=5.0)
        p = start_velmor(velmor_config(svc), rlimits={resource.RLIMIT_NOFILE: 256})
        p.wait_output("Tunnel established at ")
        results = {}
        start = threading.Barrier(500)

        def visitor(i):
            try:
                with socket.create_connection(("127.0.0.1", tcp_port(svc)), timeout=IO_TIMEOUT) as s:
                    start.wait(IO_TIMEOUT)
                    s.sendall(b"x" * 100 + b"\n")
                    # Held until all have asked, so that they overlap.
                    results[i] = read_line(s)
            except Exception as e:  # noqa: BLE001 - counted below
                results[i] = repr(e)

        threads = [threading.Thread(target=visitor, args=(i,)) for i in range(500)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(2 * IO_TIMEOUT)
        out = p.output()
        # The C library's text for EMFILE: glibc's, or musl's on the router.
        assert any(t in out.lower() for t in ("too many open files", "no file descriptors available")), out[-3000:]
        # Named where the client failed: its dials or sockets, not "canceled".
        assert "Failed to establish proxy connection: dial tcp " in out
        assert "connect: Operation canceled" not in out
        assert p.proc.poll() is None
        # Once the load is gone, visits work again.
        wait_for(lambda: fds(p.proc.pid) < 200, p, "the load's sockets to close", timeout=60)
        for i in range(20):
            assert echoes(svc, f"after {i}".encode()), i
    finally:
        local.close()


# ---- the inspector's connections ----

@pytest.fixture
def inspector(start_service, start_velmor, web_app):
    app = f"127.0.0.1:{web_app.server_address[1]}"
    inspect = f"127.0.0.1:{free_port()}"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, inspect_addr=inspect,
                                          tunnels=[Tunnel("web", "http", app)])])
    p = start_velmor(velmor_config(svc))
    p.wait_output("Tunnel established at ")
    p.wait_output("Serving web interface on ")
    return p, inspect


def get(addr, target, headers=()):
    """One request on a new connection: (status, body)."""
    h, port = addr.rsplit(":", 1)
    with socket.create_connection((h, int(port)), timeout=IO_TIMEOUT) as s:
        lines = [f"GET {target} HTTP/1.1", f"Host: {addr}", *headers]
        if not any(x.lower().startswith("connection:") for x in headers):
            lines.append("Connection: close")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def test_half_sent_requests_leave_the_descriptors_bounded_and_pages_answered(inspector, many_descriptors):
    p, inspect = inspector
    h, port = inspect.rsplit(":", 1)
    assert get(inspect, "/http/in")[0] == 200
    baseline = fds(p.proc.pid)
    held = []
    try:
        for _ in range(500):
            s = socket.create_connection((h, int(port)), timeout=IO_TIMEOUT)
            s.sendall(f"GET /http/in HTTP/1.1\r\nHost: {inspect}\r\nX-Slow: ".encode())
            held.append(s)
        # Each new connection past the cap pushed out the one that had waited
        # longest.
        wait_for(lambda: fds(p.proc.pid) <= baseline + 64, p, "the inspector's cap", timeout=10)
        status, body = get(inspect, "/http/in")
        assert status == 200 and b"<html" in body.lower()
        assert fds(p.proc.pid) <= baseline + 64
        # The rest end at the head limit.
        wait_for(lambda: fds(p.proc.pid) <= baseline, p, "the half-sent requests to time out", timeout=20)
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("origin", ["http://{hp}.evil.example", "http://{hp}x", "ftp://{hp}"])
def test_an_origin_that_is_not_the_inspectors_gets_400(inspector, origin):
    p, inspect = inspector
    status, body = get(inspect, "/_ws", ["Upgrade: websocket", "Connection: Upgrade, close",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                         "Sec-WebSocket-Version: 13", "Origin: " + origin.format(hp=inspect)])
    assert (status, body) == (400, b"Failed websocket upgrade\n")
    p.wait_output("Failed websocket upgrade: websocket: origin ")
