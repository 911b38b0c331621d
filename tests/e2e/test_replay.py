"""A replay from the web inspector, end to end: the captured request goes to the
tunnel's local service again on a connection of its own, and comes back to the
inspector as a new transaction from 127.0.0.1."""

import base64
import json
import threading
import time

import pytest

from conftest import E2E_TOKEN, free_port, velmor_config
from fixtures import LocalListener
from fixtures import wait_for
from test_inspector import Feed, page_payload, request
from tools.tunnel_service import Account, Tunnel

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"


class Recorder(LocalListener):
    """A local service that keeps every request it is sent, byte for byte, and
    answers each with a short page. keep=True leaves the connection open after
    the answer, as a service with keep-alive does, and notes when the client
    closed it."""

    def __init__(self, keep=False):
        self.keep = keep
        self.requests = []  # the bytes of each connection, in accept order
        self.closed_at = []  # monotonic time at which the client ended each kept connection
        self.cond = threading.Condition()
        super().__init__(backlog=16)

    def serve(self, c):
        with c:
            c.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(65536)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            n = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    n = int(value)
            while len(data) < len(head) + 4 + n:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            with self.cond:
                self.requests.append(data)
                index = len(self.requests) - 1
                self.cond.notify_all()
            c.sendall(ANSWER)
            if not self.keep:
                return
            # Anything more the client sends belongs to this connection's record.
            while True:
                try:
                    chunk = c.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                with self.cond:
                    self.requests[index] += chunk
            with self.cond:
                self.closed_at.append(time.monotonic())
                self.cond.notify_all()

    def wait(self, cond, what, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: cond(self), timeout), f"timed out waiting for {what}"

    def stop(self):
        self.close()
        assert not self.thread.is_alive(), "the recorder still accepts"


@pytest.fixture
def replay_rig(start_service, start_velmor, monkeypatch):
    """start(keep=False, tee_timeout_ms=None): a recorder as the local service of an
    http tunnel "web", and a client with its inspector on a free port; returns
    (velmor, service, inspect address, recorder)."""
    recorders = []

    def start(keep=False, tee_timeout_ms=None):
        if tee_timeout_ms is not None:
            monkeypatch.setenv("VELMOR_TEST_TEE_TIMEOUT_MS", str(tee_timeout_ms))
        rec = Recorder(keep=keep)
        recorders.append(rec)
        inspect = f"127.0.0.1:{free_port()}"
        svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, user_id=7, inspect_addr=inspect,
                                              tunnels=[Tunnel("web", "http", rec.addr)])])
        p = start_velmor(velmor_config(svc))
        wait_for(lambda: f"Serving web interface on {inspect}" in p.output(), p, "the inspector line")
        wait_for(lambda: _tunnels(inspect), p, "the tunnel")
        return p, svc, inspect, rec

    yield start
    for rec in recorders:
        rec.stop()


def _tunnels(inspect):
    try:
        return page_payload(request(inspect, "GET", "/http/in")[2])["UiState"]["Tunnels"]
    except OSError:
        return []


def _visit(svc, body=b"name=first&n=1"):
    port = svc.info["http_port"]
    status, _, answer = request(f"127.0.0.1:{port}", "POST", "/form?x=1", host=f"web.localhost:{port}",
                                body=body, headers=[("Content-Type", "application/x-www-form-urlencoded")])
    assert (status, answer) == (200, b"ok")


def _replay(inspect, txn_id):
    return request(inspect, "POST", "/http/in/replay", body=f"txnid={txn_id}".encode(),
                   headers=[("Content-Type", "application/x-www-form-urlencoded")])[::2]


def _listed_ids(inspect):
    return [t["Id"] for t in page_payload(request(inspect, "GET", "/http/in")[2])["Txns"]]


def test_a_replay_reaches_the_service_byte_for_byte_and_comes_back_from_loopback(replay_rig):
    p, svc, inspect, rec = replay_rig()
    feed = Feed(inspect)
    try:
        _visit(svc)
        first = json.loads(feed.message())
        # The visitor's address as the server saw it, port included.
        assert first["ConnCtx"]["ClientAddr"].startswith("127.0.0.1:")
        raw = base64.b64decode(first["Req"]["Raw"])

        assert _replay(inspect, first["Id"]) == (200, b"OK")
        rec.wait(lambda r: len(r.requests) == 2, "the replayed request")
        assert rec.requests[1] == raw

        again = json.loads(feed.message())
        assert again["Id"] != first["Id"]
        assert again["ConnCtx"]["ClientAddr"] == "127.0.0.1"
        assert again["ConnCtx"]["Tunnel"]["PublicUrl"] == first["ConnCtx"]["Tunnel"]["PublicUrl"]
        assert again["ConnCtx"]["Tunnel"]["LocalAddr"] == rec.addr
        assert again["Req"]["MethodPath"] == "POST /form"
        assert again["Req"]["Body"]["Form"] == {"name": ["first"], "n": ["1"]}
        assert again["Resp"]["Status"] == "200 OK"
        assert base64.b64decode(again["Resp"]["Body"]["Text"]) == b"ok"
        assert _listed_ids(inspect) == [again["Id"], first["Id"]]

        # A replayed transaction can be replayed in turn: what is sent is its
        # own raw form (the dump of a dump need not be the same bytes).
        assert _replay(inspect, again["Id"]) == (200, b"OK")
        rec.wait(lambda r: len(r.requests) == 3, "the second replay")
        assert rec.requests[2] == base64.b64decode(again["Req"]["Raw"])
        third = json.loads(feed.message())
        assert third["ConnCtx"]["ClientAddr"] == "127.0.0.1"
    finally:
        feed.close()


def test_a_service_that_keeps_the_leg_open_is_left_at_the_limit(replay_rig):
    # The replay's limit is the capture's own, shortened here with it.
    limit_ms = 1500
    p, svc, inspect, rec = replay_rig(keep=True, tee_timeout_ms=limit_ms)
    feed = Feed(inspect)
    try:
        _visit(svc)
        first = json.loads(feed.message())
        # The visitor has gone; its leg ends with it.
        rec.wait(lambda r: len(r.closed_at) == 1, "the visit's leg to end")

        asked = time.monotonic()
        assert _replay(inspect, first["Id"]) == (200, b"OK")
        # The answer is captured at once, before the leg is given up.
        again = json.loads(feed.message())
        assert (again["ConnCtx"]["ClientAddr"], again["Resp"]["Status"]) == ("127.0.0.1", "200 OK")
        assert len(rec.closed_at) == 1, "the leg was closed before the answer was captured"
        rec.wait(lambda r: len(r.closed_at) == 2, "the replay leg to be closed", timeout=limit_ms / 1000 + 20)
        assert rec.closed_at[1] - asked >= limit_ms / 1000, "closed before the limit"
        assert rec.requests[1] == base64.b64decode(first["Req"]["Raw"]), "nothing more was sent"
        wait_for(lambda: f"did not end its answer within {limit_ms} ms; closing the replay leg" in p.output(),
                 p, "the limit's log line")
    finally:
        feed.close()


def test_a_replay_while_the_service_is_down_is_logged_and_lists_nothing(replay_rig):
    p, svc, inspect, rec = replay_rig()
    feed = Feed(inspect)
    try:
        _visit(svc)
        first = json.loads(feed.message())
        rec.stop()  # nothing listens at the local address now
        assert _replay(inspect, first["Id"]) == (200, b"OK")
        wait_for(lambda: f"[client] Failed to open private leg to {rec.addr}: " in p.output(), p,
                 "the warning")
        assert _listed_ids(inspect) == [first["Id"]]
        assert p.proc.poll() is None
    finally:
        feed.close()
