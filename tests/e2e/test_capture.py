"""HTTP capture end to end: visitors reach a local service through an HTTP tunnel of
the real client, and what the capture saw is read back from the web inspector's page
(window.data), from the terminal request list and from the client's log.

"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import (E2E_TOKEN, VelmorProcess, free_port, skip_rss_bound_under_asan, velmor_config,
                      write_config_ini)
from fixtures import LocalListener
from tools.tunnel_service import Account, Tunnel

# A connection whose traffic stalls in the capture waits for the tee's timer (two
# minutes by default); everything here must happen far sooner.
IO_TIMEOUT = 15


# ---- the local service ----

class LocalService(LocalListener):
    """A service on a free port of 127.0.0.1; each connection runs handler(sock, reader)
    in a thread of its own. `reader` is the socket's buffered reader."""

    def __init__(self, handler):
        self.handler = handler
        self.errors = []
        super().__init__(backlog=16)

    def serve(self, c):
        c.settimeout(60)
        try:
            with c, c.makefile("rb") as reader:
                self.handler(c, reader)
        except Exception as e:  # reported by the test that expects an answer
            self.errors.append(repr(e))


def read_head(reader):
    """The start line and the fields (names lower case) of one message; None at the end."""
    line = reader.readline()
    if not line:
        return None
    fields = {}
    while True:
        h = reader.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        fields[k.strip().lower()] = v.strip()
    return line.decode("latin-1").rstrip("\r\n"), fields


def read_body(reader, fields, no_body=False):
    if no_body:
        return b""
    if fields.get("transfer-encoding", "").lower() == "chunked":
        out = b""
        while True:
            size = int(reader.readline().split(b";")[0], 16)
            if size == 0:
                reader.readline()
                return out
            out += reader.read(size)
            reader.readline()
    return reader.read(int(fields.get("content-length", "0")))


def read_request(reader):
    head = read_head(reader)
    if head is None:
        return None
    line, fields = head
    return line, fields, read_body(reader, fields)


def read_response(reader, head_request=False):
    line, fields = read_head(reader)
    return line, fields, read_body(reader, fields, head_request)


def respond(sock, body, status="200 OK", extra=""):
    sock.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n{extra}\r\n".encode() + body)


def echo_service(sock, reader):
    """Answers each request with its target as the body."""
    while (req := read_request(reader)) is not None:
        method, target, _ = req[0].split(" ")
        respond(sock, target.encode(), extra="X-Method: " + method + "\r\n")


# ---- the client, a tunnel to the local service and its visitors ----

class Rig:
    def __init__(self, svc, proc, inspect_addr):
        self.svc, self.proc, self.inspect_addr = svc, proc, inspect_addr
        self.http_port = svc.info["http_port"]
        self.host = f"h:{self.http_port}"

    def visitor(self):
        """A visitor's connection to the tunnel's public address."""
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=IO_TIMEOUT)
        return s, s.makefile("rb")

    def request(self, target="/", method="GET", body=b"", extra=""):
        length = f"Content-Length: {len(body)}\r\n" if body else ""
        return (f"{method} {target} HTTP/1.1\r\nHost: {self.host}\r\n{length}{extra}\r\n").encode() + body

    def first_exchange(self, sock, data):
        """Sends the first request of a connection and waits for its proxy connection."""
        count = len(self.svc.record.events("reg_proxy"))
        sock.sendall(data)
        try:
            self.svc.record.wait_for("reg_proxy", timeout=10, count=count + 1)
        except TimeoutError:
            raise AssertionError("no proxy connection for the request; output:\n"
                                 + self.proc.output()[-4000:])

    def txns(self):
        """The transactions built into the inspector's page, newest first."""
        try:
            with urllib.request.urlopen(f"http://{self.inspect_addr}/http/in", timeout=5) as r:
                page = r.read().decode()
        except (urllib.error.URLError, ConnectionError) as e:
            raise AssertionError(f"the web inspector does not serve its page ({e})")
        m = re.search(r"window\.data = JSON\.parse\((\".*?\")\);", page, re.S)
        assert m, page[:2000]
        return json.loads(json.loads(m.group(1)))["Txns"]

    def wait_txns(self, pred, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            txns = self.txns()
            if pred(txns):
                return txns
            if time.monotonic() > deadline:
                raise AssertionError(f"inspector lists: {json.dumps(txns, indent=1)[:4000]}")
            time.sleep(0.05)

    def wait_log(self, text, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.proc.output():
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not logged; output:\n{self.proc.output()[-4000:]}")
            time.sleep(0.05)


def body_text(part):
    # The feed carries bodies as base64.
    return base64.b64decode(part["Body"]["Text"]).decode("utf-8", "replace")


def raw(part):
    return base64.b64decode(part["Raw"])


class TmuxProcess:
    """The client run in a detached tmux session, so that it has a terminal for its
    dashboard; its log goes to a file. The pane outlives the client, so that what it
    printed last stays readable."""

    EXITED = "[velmor exited]"

    def __init__(self, directory, log_file, session):
        self.dir, self.log_file, self.session = directory, log_file, session
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", "40",
                        f"cd {directory} && TERM=xterm ./velmor; echo '{self.EXITED}'; cat"],
                       check=True)

    def output(self):
        try:
            with open(self.log_file, errors="replace") as f:
                log = f.read()
        except FileNotFoundError:
            log = ""
        return log + (self.screen() if self.ended() else "")

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-p", "-t", self.session],
                              capture_output=True, text=True).stdout

    def ended(self):
        return self.EXITED in self.screen()

    def stop(self):
        subprocess.run(["tmux", "kill-session", "-t", self.session], capture_output=True)


@pytest.fixture
def capture(start_service, tmp_path, velmor_bin, e2e_logs):
    """capture(handler, inspect=True, env=None, terminal=False) -> Rig: a client with one
    HTTP tunnel (host h) to a LocalService running handler; with terminal, the client
    runs with its dashboard in tmux and logs to a file. Everything started is stopped."""
    started = []

    def start(handler, inspect=True, env=None, terminal=False):
        local = LocalService(handler)
        started.append(local)
        inspect_addr = f"127.0.0.1:{free_port()}" if inspect else "disabled"
        account = Account(authtoken=E2E_TOKEN, inspect_addr=inspect_addr,
                          tunnels=[Tunnel("web", "http", local.addr, hostname="h")])
        svc = start_service(accounts=[account])
        directory = tmp_path / f"velmor-{len(started)}"
        directory.mkdir()
        binary = directory / "velmor"
        os.symlink(os.path.abspath(velmor_bin), binary)
        keys = velmor_config(svc)
        if terminal:
            if not shutil.which("tmux"):
                pytest.skip("tmux is not installed")
            keys["logto"] = str(directory / "velmor.log")
            write_config_ini(str(directory), keys)
            e2e_logs.append(("velmor log", keys["logto"]))
            p = TmuxProcess(str(directory), keys["logto"], f"velmor-capture-{os.getpid()}-{len(started)}")
        else:
            write_config_ini(str(directory), keys)
            out_path = directory / "output.log"
            e2e_logs.append(("velmor output", str(out_path)))
            with open(out_path, "wb") as out:
                proc = subprocess.Popen([str(binary)], cwd=str(directory), stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env={**os.environ, **(env or {})})
            p = VelmorProcess(proc, str(directory), str(out_path))
        started.append(p)
        await_online(svc, p)
        return Rig(svc, p, inspect_addr)

    yield start
    for thing in reversed(started):
        if isinstance(thing, LocalService):
            thing.close()
        else:
            thing.stop()


def await_online(svc, proc, timeout=20):
    """Returns once the service has announced the tunnel to the client."""
    deadline = time.monotonic() + timeout
    while not svc.record.events("new_tunnel"):
        ended = proc.ended() if isinstance(proc, TmuxProcess) else proc.proc.poll() is not None
        if time.monotonic() > deadline or ended:
            raise AssertionError("no NewTunnel after Auth; output:\n" + proc.output()[-4000:])
        time.sleep(0.05)


# ---- the tests ----

def test_transaction_is_listed_first_without_and_then_with_its_response(capture):
    release = threading.Event()

    def service(sock, reader):
        read_request(reader)
        release.wait(IO_TIMEOUT)
        respond(sock, b"hello body", extra="Content-Type: text/plain\r\n")

    rig = capture(service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/a?b=1", extra="x-custom-thing: yes\r\n"))

    # First publication: the request, no response yet.
    txns = rig.wait_txns(lambda t: len(t) == 1)
    t = txns[0]
    assert t["Duration"] == 0
    assert t["Resp"]["Status"] == ""
    assert t["Req"]["MethodPath"] == "GET /a"
    assert t["Req"]["Params"] == {"b": ["1"]}
    assert t["Req"]["Header"]["X-Custom-Thing"] == ["yes"]
    # The absolute URL's host and the target as received, in the raw form.
    assert raw(t["Req"]).startswith(f"GET /a?b=1 HTTP/1.1\r\nHost: {rig.host}\r\n".encode())

    # Second publication: the same transaction with its response.
    release.set()
    assert read_response(vr)[2] == b"hello body"
    txns = rig.wait_txns(lambda t: len(t) == 1 and t[0]["Resp"]["Status"] == "200 OK")
    t2 = txns[0]
    assert t2["Id"] == t["Id"]
    assert t2["Duration"] > 0
    assert body_text(t2["Resp"]) == "hello body"
    v.close()


def test_without_inspector_transactions_still_reach_the_request_list(capture):
    # The request list exists only with the dashboard, which needs a terminal.
    rig = capture(echo_service, inspect=False, terminal=True)
    # The list draws its heading with its first request: wait for the dashboard.
    deadline = time.monotonic() + IO_TIMEOUT
    while "Online" not in rig.proc.screen():
        assert time.monotonic() < deadline, rig.proc.screen()
        time.sleep(0.1)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/listed"))
    assert read_response(vr)[2] == b"/listed"
    deadline = time.monotonic() + IO_TIMEOUT
    while not re.search(r"GET /listed\s+200 OK", rig.proc.screen()):
        assert time.monotonic() < deadline, rig.proc.screen()
        time.sleep(0.1)
    # Both publications reached the list.
    deadline = time.monotonic() + IO_TIMEOUT
    while rig.proc.output().count("Got HTTP update") < 2:
        assert time.monotonic() < deadline, rig.proc.output()[-4000:]
        time.sleep(0.1)
    v.close()


def test_head_answer_and_the_next_request_on_one_connection(capture):
    def service(sock, reader):
        while (req := read_request(reader)) is not None:
            if req[0].startswith("HEAD"):
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n")
            else:
                respond(sock, b"after head")

    rig = capture(service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/big", method="HEAD"))
    assert read_response(vr, head_request=True)[1]["content-length"] == "4096"
    v.sendall(rig.request("/next"))
    assert read_response(vr)[2] == b"after head"
    txns = rig.wait_txns(lambda t: len(t) == 2 and all(x["Resp"]["Status"] for x in t))
    assert [x["Req"]["MethodPath"] for x in txns] == ["GET /next", "HEAD /big"]
    assert body_text(txns[0]["Resp"]) == "after head"
    assert body_text(txns[1]["Resp"]) == ""
    v.close()


def test_pipelined_requests_are_captured_in_order(capture):
    rig = capture(echo_service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/one") + rig.request("/two") + rig.request("/three"))
    assert [read_response(vr)[2] for _ in range(3)] == [b"/one", b"/two", b"/three"]
    txns = rig.wait_txns(lambda t: len(t) == 3 and all(x["Resp"]["Status"] for x in t))
    assert [(x["Req"]["MethodPath"], body_text(x["Resp"])) for x in reversed(txns)] == [
        ("GET /one", "/one"), ("GET /two", "/two"), ("GET /three", "/three")]
    v.close()


@pytest.mark.parametrize("value,upgrades", [("websocket", True), ("WebSocket", False)],
                         ids=["websocket", "capitals-are-not-an-upgrade"])
def test_websocket_upgrade(capture, value, upgrades):
    def service(sock, reader):
        read_request(reader)
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\n\r\n")
        while chunk := reader.read1(65536):
            sock.sendall(chunk)  # frames echoed as they are

    rig = capture(service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/ws", extra=f"Connection: Upgrade\r\nUpgrade: {value}\r\n"))
    assert read_head(vr)[0] == "HTTP/1.1 101 Switching Protocols"
    # A masked frame, then bytes that look like a request: neither is parsed after
    # an upgrade, both come back unchanged.
    frame = bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ k for b, k in zip(b"hello", b"\1\2\3\4\1"))
    lookalike = rig.request("/inside-the-socket")
    v.sendall(frame + lookalike)
    got = b""
    while len(got) < len(frame + lookalike):
        got += vr.read1(65536)
    assert got == frame + lookalike
    if upgrades:
        rig.wait_log("Upgrading to websocket")
    txns = rig.wait_txns(lambda t: any(x["Resp"]["Status"].startswith("101") for x in t))
    assert len(txns) == 1
    if not upgrades:
        assert "Upgrading to websocket" not in rig.proc.output()
    v.close()


def test_service_closing_without_an_answer_is_logged(capture):
    def service(sock, reader):
        read_request(reader)

    rig = capture(service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/nothing"))
    assert vr.read() == b""
    rig.wait_log("Error reading response from server: ")
    txns = rig.wait_txns(lambda t: len(t) == 1)
    assert txns[0]["Resp"]["Status"] == ""
    v.close()


def test_unparsable_answer_is_logged_and_the_connection_goes_on(capture):
    def service(sock, reader):
        read_request(reader)
        sock.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
        while line := reader.readline():
            sock.sendall(b"echo " + line)

    rig = capture(service)
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/"))
    assert vr.readline() == b"SSH-2.0-OpenSSH_9.2\r\n"
    rig.wait_log("Error reading response from server: ")
    # Later traffic flows both ways at once, not after the tee's timer.
    for i in range(50):
        started = time.monotonic()
        v.sendall(f"line {i}\r\n".encode())
        assert vr.readline() == f"echo line {i}\r\n".encode()
        assert time.monotonic() - started < 5
    v.close()


@pytest.mark.memory
def test_large_upload_passes_whole_with_the_client_memory_bounded(capture, asan):
    size = 100 * 1024 * 1024

    def service(sock, reader):
        line, fields = read_head(reader)
        digest, left = hashlib.sha256(), int(fields["content-length"])
        while left:
            chunk = reader.read1(min(left, 1 << 16))
            digest.update(chunk)
            left -= len(chunk)
        respond(sock, digest.hexdigest().encode())

    rig = capture(service)
    v, vr = rig.visitor()
    v.settimeout(300)
    block = bytes(range(256)) * 4096  # 1 MiB
    want = hashlib.sha256()
    rig.first_exchange(v, rig.request("/upload", method="POST",
                                      extra=f"Content-Length: {size}\r\n"))
    for _ in range(size // len(block)):
        v.sendall(block)
        want.update(block)
    assert read_response(vr)[2] == want.hexdigest().encode()
    with open(f"/proc/{rig.proc.proc.pid}/status") as f:
        peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
    # The stored body is bounded (1 MiB), so the request has no whole outgoing
    # form: its dump fails as a body shorter than declared does, and it is
    # not listed. The rest streams through small buffers.
    rig.wait_log(f"Failed to dump request: http: ContentLength={size} with Body length {1 << 20}")
    skip_rss_bound_under_asan(asan)
    assert peak_kib < 48 * 1024, f"peak resident size {peak_kib} KiB"
    v.close()


def test_idle_inspected_connection_is_cut_at_its_next_use(capture):
    timeout_ms = 1500
    rig = capture(echo_service, env={"VELMOR_TEST_TEE_TIMEOUT_MS": str(timeout_ms)})
    v, vr = rig.visitor()
    rig.first_exchange(v, rig.request("/first"))
    assert read_response(vr)[2] == b"/first"
    time.sleep(timeout_ms / 1000 * 2)  # idle beyond the (shortened) timeout
    v.sendall(rig.request("/second"))
    # The next use fails: the connection is closed without an answer.
    assert vr.read() == b""
    rig.wait_log("before failing with error time out")
    v.close()
