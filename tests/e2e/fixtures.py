"""Pieces the end-to-end tests and the benchmark share: a local service's
listening socket with its accept loop, echo services (TCP and UDP), a round trip through
a tcp tunnel, reading a line or to the end, and waiting on the client."""

import socket
import threading
import time


class LocalListener:
    """A socket listening on a free port of 127.0.0.1 whose accept loop, on a
    thread of its own, hands every connection to on_accept(c) until the socket is
    closed. on_accept starts serve(c) on a thread per connection; a subclass sets
    its own state before calling this __init__ and overrides either."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def _accept_loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.on_accept(c)

    def on_accept(self, c):
        threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        raise NotImplementedError

    def close(self):
        # The accept loop is woken and waited for before the descriptor is let
        # go: a thread still on its way into accept() would otherwise land on
        # the next socket to get the same number and take its connections.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=10)
        self.sock.close()


class EchoService(LocalListener):
    """Sends back whatever each connection brings."""

    def serve(self, c):
        with c:
            while data := c.recv(4096):
                c.sendall(data)


class UdpService:
    """A local UDP service that records (sender, datagram) and answers "echo:"
    and the datagram, unless silent."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.addr = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.got = []
        self.silent = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            self.got.append((addr, data))
            if not self.silent:
                self.sock.sendto(b"echo:" + data, addr)

    def wait(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.got) < n:
            assert time.monotonic() < deadline, f"the local service got {len(self.got)} of {n}"
            time.sleep(0.02)

    def close(self):
        self.sock.close()


def round_trip(svc, text, tunnel="raw"):
    """What comes back of text sent to the public port of the service's tcp
    tunnel (an echo behind it sends it all back)."""
    port = next(t["port"] for t in svc.info["tunnels"] if t["name"] == tunnel)
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(text)
        got = b""
        while len(got) < len(text):
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
    return got


def read_until(sock, end, piece=4096):
    """What the peer sends until it ends with end (less if the stream ends
    first), read piece bytes at a time: 1 to read nothing past it."""
    data = b""
    while not data.endswith(end):
        got = sock.recv(piece)
        if not got:
            break
        data += got
    return data


def read_line(sock):
    """One line from the peer, its newline included (less if the stream
    ends first)."""
    return read_until(sock, b"\n")


def recv_all(sock):
    """Everything the peer sends until it ends the stream."""
    out = b""
    while True:
        data = sock.recv(65536)
        if not data:
            return out
        out += data


def wait_for(cond, velmor, what, timeout=20):
    """Until cond() holds, while the client runs."""
    deadline = time.monotonic() + timeout
    while not cond():
        assert velmor.proc.poll() is None, f"velmor ended while waiting for {what}"
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)
