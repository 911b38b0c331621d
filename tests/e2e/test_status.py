"""The status and metrics pages on the inspector's address: what they report
of a running client, how the figures follow traffic and refusals, and the
Host check in front of them."""

import calendar
import http.client
import json
import socket
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import E2E_TOKEN, free_port, velmor_config
from fixtures import recv_all, wait_for
from tools.tunnel_service import Account, Tunnel

TEST_SETTINGS = "VELMOR_TEST_SETTINGS"
REFUSED = "错误:已有相同隧道正在运行,请检查是否在其他地方有运行velmor"


def get(addr, path, host=None):
    h, port = addr.rsplit(":", 1)
    c = http.client.HTTPConnection(h, int(port), timeout=10)
    try:
        c.request("GET", path, headers={"Host": host or addr})
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def status(addr):
    code, ctype, body = get(addr, "/api/status")
    assert (code, ctype) == (200, "application/json; charset=utf-8"), body
    return json.loads(body)


def metrics_page(addr):
    code, ctype, body = get(addr, "/metrics")
    assert (code, ctype) == (200, "text/plain; version=0.0.4; charset=utf-8")
    return body


def samples(addr):
    """The /metrics page as {sample name: value} for samples without labels,
    after the official parser has read all of it, and the family types."""
    return labelled(addr)[:2]


def labelled(addr):
    """(unlabelled samples, family types, {(name, ((label, value), ...)): value})."""
    out, by_labels = {}, {}
    families = list(text_string_to_metric_families(metrics_page(addr).decode()))
    assert families
    for fam in families:
        assert fam.name.startswith(("velmor_", "process_")), fam.name
        for s in fam.samples:
            if not s.labels:
                out[s.name] = s.value
            by_labels[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out, {f.name: f.type for f in families}, by_labels


@pytest.fixture
def online(start_service, web_app, start_velmor, monkeypatch):
    """A client with one HTTP and one TCP tunnel and its inspector up; yields
    (velmor, service, inspect addr)."""
    monkeypatch.setenv(TEST_SETTINGS, "reconnect_first=100ms refusal_pause=100ms")
    inspect = f"127.0.0.1:{free_port()}"
    app = f"127.0.0.1:{web_app.server_address[1]}"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, user_id=7, inspect_addr=inspect,
                                          tunnels=[Tunnel("web", "http", app), Tunnel("raw", "tcp", app)])])
    velmor = start_velmor(velmor_config(svc))
    wait_for(lambda: velmor.output().count("Tunnel established at ") >= 2, velmor, "the tunnels")

    def answers():
        try:
            socket.create_connection(tuple_of(inspect), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for(answers, velmor, "the inspector")
    return velmor, svc, inspect


def tuple_of(addr):
    h, port = addr.rsplit(":", 1)
    return h, int(port)


def visit_tcp(svc, payload):
    route = next(t for t in svc.info["tunnels"] if t["name"] == "raw")
    with socket.create_connection(("127.0.0.1", route["port"]), timeout=20) as s:
        s.sendall(payload)
        return recv_all(s)


def test_status_reports_the_tunnels_and_follows_traffic_and_refusals(online):
    velmor, svc, inspect = online
    st = status(inspect)
    auth = svc.record.wait_for("auth")
    assert st["version"] == "2.3.4"
    assert st["status"] == "Online"
    assert st["server_addr"] == svc.info["server_addr"]
    assert st["client_id"] == auth["client_id"]
    want = sorted((t["url"], "http" if t["proto"] == "http" else "tcp", t["local_addr"])
                  for t in svc.info["tunnels"])
    assert sorted((t["url"], t["protocol"], t["local_addr"]) for t in st["tunnels"]) == want
    assert st["uptime_seconds"] >= 0
    before = st

    request = b"GET / HTTP/1.0\r\nHost: x\r\n\r\n"
    answers = [visit_tcp(svc, request) for _ in range(3)]
    wait_for(lambda: status(inspect)["connections"]["total"] >= before["connections"]["total"] + 3
             and status(inspect)["connections"]["open"] == 0, velmor, "the three connections")
    after = status(inspect)
    assert after["bytes"]["in"] == before["bytes"]["in"] + 3 * len(request)
    assert after["bytes"]["out"] == before["bytes"]["out"] + sum(len(a) for a in answers)

    # A refused tunnel on the next control connection is the last error.
    svc.refuse_tunnels(1)
    t0 = time.time()
    svc.close_control()
    wait_for(lambda: (status(inspect)["last_error"] or {}).get("message", "").endswith(REFUSED),
             velmor, "the refusal as the last error")
    err = status(inspect)["last_error"]
    assert err["message"] == f"[client] {REFUSED}"
    stamp = calendar.timegm(time.strptime(err["time"], "%Y-%m-%dT%H:%M:%SZ"))
    assert t0 - 1 <= stamp <= time.time() + 1, err


def test_metrics_parse_and_their_counters_grow_with_traffic(online):
    velmor, svc, inspect = online
    first, types = samples(inspect)
    assert types["velmor_received_bytes"] == "counter"  # the parser drops _total from the family
    assert types["velmor_connection_duration_seconds"] == "histogram"
    assert types["velmor_connection_received_bytes"] == "histogram"
    assert types["velmor_http_request_duration_seconds"] == "histogram"
    assert first["velmor_online"] == 1 and first["velmor_tunnels"] == 2

    payload = b"GET / HTTP/1.0\r\nHost: x\r\n\r\n" + b"x" * 1000
    for _ in range(2):
        visit_tcp(svc, payload)
    wait_for(lambda: samples(inspect)[0]["velmor_connection_duration_seconds_count"]
             >= first["velmor_connection_duration_seconds_count"] + 2, velmor, "two finished connections")
    later, _, by_labels = labelled(inspect)
    assert later["velmor_connections_total"] == first["velmor_connections_total"] + 2
    assert later["velmor_received_bytes_total"] == first["velmor_received_bytes_total"] + 2 * len(payload)
    assert later["velmor_sent_bytes_total"] > first["velmor_sent_bytes_total"]
    assert later["velmor_connection_received_bytes_sum"] == \
        first["velmor_connection_received_bytes_sum"] + 2 * len(payload)
    # 1,028 bytes each: both in the 4096 bucket, neither in the 1024 one.
    bucket = lambda le: by_labels[("velmor_connection_received_bytes_bucket", (("le", le),))]  # noqa: E731
    assert bucket("4096") - bucket("1024") >= 2
    assert bucket("+Inf") == later["velmor_connection_received_bytes_count"]
    assert later["velmor_uptime_seconds"] >= first["velmor_uptime_seconds"]

    # Per tunnel, by the public URL's host: the TCP tunnel carried it all.
    raw = next(t for t in svc.info["tunnels"] if t["name"] == "raw")
    host = raw["url"].split("://", 1)[1]
    assert by_labels[("velmor_tunnel_received_bytes_total", (("host", host), ("protocol", "tcp")))] \
        >= 2 * len(payload)
    assert by_labels[("velmor_tunnel_connections_total", (("host", host), ("protocol", "tcp")))] >= 2

    # The process's own figures, as every Prometheus client names them.
    assert later["process_resident_memory_bytes"] > 1 << 20
    assert later["process_open_fds"] >= 3
    assert 0 <= later["process_cpu_seconds_total"] < 3600
    assert time.time() - 3600 < later["process_start_time_seconds"] <= time.time() + 1

    # A dropped control connection counts as a reconnect.
    svc.close_control()
    wait_for(lambda: samples(inspect)[0]["velmor_reconnects_total"] >= first["velmor_reconnects_total"] + 1,
             velmor, "the reconnect counted")


def test_promtool_finds_nothing_to_fix_in_the_metrics(online):
    velmor, svc, inspect = online
    # Some traffic first, so the histograms and labelled series have values.
    visit_tcp(svc, b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    wait_for(lambda: samples(inspect)[0]["velmor_connection_duration_seconds_count"] >= 1, velmor, "a connection")
    body = metrics_page(inspect)
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout + r.stderr) == (0, b""), body.decode()


def test_both_pages_refuse_a_foreign_host(online):
    _, _, inspect = online
    port = inspect.rsplit(":", 1)[1]
    for path in ["/api/status", "/metrics"]:
        code, _, _ = get(inspect, path, host=f"rebind.example:{port}")
        assert code == 403, path
        code, _, _ = get(inspect, path, host=f"localhost:{port}")
        assert code == 200, path
