"""The data path benchmark: figures, not a test.

Bytes from a local service to a TLS endpoint through these relays, each measured
in the same run on the same endpoint (bench_sink, a C++ TLS endpoint that costs
little), one way and both ways at once:

  velmor        the real client, a TCP tunnel: the local service's bytes go to
                its proxy connection over TLS, the endpoint's bytes back
  velmor_core0  the same client started under taskset -c 0: one core only
  stunnel       stunnel4 in client mode, what a user would put in front of the
                endpoint
  relay256      bench_relay, a minimal relay: reads of 256 bytes, one TLS write
                each
  relay16k      the same with reads of 16 KiB

For each: the relay's CPU seconds (user + system, from /proc) and wall seconds
per GiB moved, and MiB/s; both ways counts the bytes of both directions. The
cases run interleaved for --rounds rounds; the medians are reported, with their
min-max under "spread". In the same rounds: aggregate throughput and CPU per GiB
at 1, 10, 100 and 300 concurrent transfers through velmor ("scale") and
through stunnel ("scale_stunnel"); "churn", each small request (1 KiB each
way) on a new tunnelled connection, 8 and 100 at a time, through velmor and
stunnel: connections per second and CPU milliseconds per connection; the
latency of small keep-alive HTTP requests through an http tunnel. Then
velmor's resident memory (its web inspector on) idle, with 100 and 1000 idle
tunnelled connections open, and 5 s after those closed. "cores" is how many cores velmor could
use. The table is printed and the figures are
written to BUILD/bench/results.json. --strace counts velmor's system calls per
MiB of one transfer each way instead (strace -c -f; its CPU figures are not
reported then). BENCH_BYTES (default 1 GiB) sets the bytes per transfer.

The tunnel service (tools/tunnel_service) serves the login only; bench_sink
plays the tunnel server; bench_source is the local service behind the tunnel
and the visitor of the concurrent transfers through stunnel.
"""

import argparse
import json
import os
import queue
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from tools.tunnel_service import Account, ServiceConfig, Tunnel, TunnelService  # noqa: E402
from tools.tunnel_service import certs  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20
CHUNK = 1 << 20
TOKEN = "bench-authtoken"
INSPECTED_TOKEN = "bench-inspected"  # the same tunnels, with the web inspector on
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
BLOCK = bytes(range(256)) * (CHUNK // 256)
CHURN_BYTES = 1024  # each way, per churned connection
SCALE = (1, 10, 100, 300)
CHURN = (8, 100)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def vm_kib(pid):
    """Address space (VmSize): what a strict overcommit or ulimit -v counts."""
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[0]) * PAGE // 1024


def send_bytes(sock, total):
    left = total
    while left > 0:
        n = min(left, CHUNK)
        sock.sendall(BLOCK[:n])
        left -= n


def recv_bytes(sock, total):
    buf = bytearray(CHUNK)
    got = 0
    while got < total:
        n = sock.recv_into(buf)
        if n == 0:
            break
        got += n
    return got


def exchange(sock, total, back):
    """Sends total bytes while receiving back bytes; returns what came back."""
    sender = threading.Thread(target=send_bytes, args=(sock, total), daemon=True)
    sender.start()
    got = recv_bytes(sock, back) if back else 0
    sender.join()
    return got


class Proc:
    """A child whose standard output lines are read as events."""

    def __init__(self, args, stdin=False, log=None):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE,
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stderr=log or subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())

    def expect(self, prefix, timeout=300):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {prefix!r} from {self.p.args[0]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Source:
    """The local service behind the tunnel (bench_source serve): each accepted
    connection either streams (sends total bytes while reading back, then
    closes) or is held open and silent, as the last call said. In C++, a
    thread per connection: in Python, the accepts of 100 transfers at once
    waited on the senders' interpreter lock and spread their starts over
    150 ms."""

    def __init__(self, build):
        self.p = Proc([os.path.join(build, "bench", "bench_source"), "serve"], stdin=True)
        self.addr = f"127.0.0.1:{int(self.p.expect('port'))}"

    def stream(self, total, back):
        self.p.send(f"stream {total} {back}")
        self.p.expect("ok")

    def hold(self):
        self.p.send("hold")
        self.p.expect("ok")

    def accepted(self):
        self.p.send("count")
        return int(self.p.expect("accepted"))

    def close_held(self):
        """Closes the held connections; returns how many there were."""
        self.p.send("close")
        return int(self.p.expect("closed"))


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def figures(moved, wall, cpu):
    return {"cpu_s_per_gib": cpu * GiB / moved, "wall_s_per_gib": wall * GiB / moved,
            "mib_s": moved / wall / MiB}


def median_of(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def spread_of(runs, key):
    vals = [r[key] for r in runs]
    return min(vals), max(vals)


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.build = os.path.abspath(args.build)
        self.binary = os.path.abspath(args.velmor or os.path.join(self.build, "main", "orvex",
                                                                    "velmor"))
        self.procs = []
        self.certs = certs.make_certs(os.path.join(work, "certs"), ["127.0.0.1", "localhost"])
        self.source = Source(self.build)
        self.procs.append(self.source.p)
        self.sink_log = open(os.path.join(work, "sink.log"), "w")
        self.svc = None
        self.memory_prefix = tuple(args.memory_prefix.split()) if args.memory_prefix else ()

    def sink(self, *mode):
        c = self.certs
        p = Proc([os.path.join(self.build, "bench", "bench_sink"), "--cert", c.cert_file,
                  "--key", c.key_file, *mode], stdin=True, log=self.sink_log)
        self.procs.append(p)
        return p, int(p.expect("port"))

    def start_baselines(self):
        c = self.certs
        self.plain, plain_port = self.sink("plain")
        self.relay = Proc([os.path.join(self.build, "bench", "bench_relay"), "--connect",
                           str(plain_port), "--ca", c.ca_file])
        self.procs.append(self.relay)
        self.relay_port = int(self.relay.expect("port"))
        self.relay16k = Proc([os.path.join(self.build, "bench", "bench_relay"), "--connect",
                              str(plain_port), "--ca", c.ca_file, "--read", "16384"])
        self.procs.append(self.relay16k)
        self.relay16k_port = int(self.relay16k.expect("port"))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.stunnel_port = probe.getsockname()[1]
        probe.close()
        conf = os.path.join(self.work, "stunnel.conf")
        with open(conf, "w") as f:
            f.write(f"foreground = yes\npid =\ndebug = 3\noutput = {self.work}/stunnel.log\n"
                    f"[bench]\nclient = yes\naccept = 127.0.0.1:{self.stunnel_port}\n"
                    f"connect = 127.0.0.1:{plain_port}\nCAfile = {c.ca_file}\n"
                    "verifyChain = yes\ncheckIP = 127.0.0.1\n")
        self.stunnel = Proc([shutil.which("stunnel4") or "stunnel4", conf])
        self.procs.append(self.stunnel)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.stunnel_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe above was a connection too: its empty end.
        self.plain.expect("done")
        # The concurrent transfers' visitors, as cheap as the local service.
        self.senders = {}
        for port in (self.stunnel_port,):
            sender = Proc([os.path.join(self.build, "bench", "bench_source"), "send", "--connect",
                           str(port)], stdin=True)
            self.procs.append(sender)
            self.senders[port] = sender

    def start_service(self):
        c = self.certs
        self.http, http_port = self.sink("http")
        self.http_addr = f"127.0.0.1:{http_port}"
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        inspect_port = probe.getsockname()[1]
        probe.close()
        tunnels = [Tunnel("bench", "tcp", self.source.addr), Tunnel("web", "http", self.http_addr)]
        self.svc = TunnelService(ServiceConfig(
            accounts=[Account(authtoken=TOKEN, inspect_addr="disabled", tunnels=tunnels),
                      Account(authtoken=INSPECTED_TOKEN, inspect_addr=f"127.0.0.1:{inspect_port}",
                              tunnels=tunnels[:1])],
            ca_file=c.ca_file, cert_file=c.cert_file, key_file=c.key_file,
            log_file=os.path.join(self.work, "service.log")))
        self.svc.start()

    def start_velmor(self, name, prefix=(), token=TOKEN):
        """A fresh client and its tunnel server; returns (process, server).
        prefix: a command the client is started under (taskset)."""
        tun, tun_port = self.sink("tunnel", "--url", "tcp://127.0.0.1:10001", "--local",
                                  self.source.addr, "--http-url", "http://web.bench.test",
                                  "--http-local", self.http_addr)
        self.svc.info["server_addr"] = f"127.0.0.1:{tun_port}"
        d = os.path.join(self.work, name)
        os.makedirs(d)
        binary = os.path.join(d, "velmor")
        os.symlink(self.binary, binary)
        info = self.svc.info
        keys = {"api_url": info["api_url"], "ca_file": info["ca_file"],
                "api_key": info["api_key"], "api_secret": info["api_secret"],
                "authtoken": token, "logto": "stdout", "loglevel": "WARNING"}
        with open(os.path.join(d, "config.ini"), "w") as f:
            f.write("[default]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()))
        out = open(os.path.join(d, "output.log"), "wb")
        p = subprocess.Popen([*prefix, binary], cwd=d, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        tun.expect("control")
        # Let the client bring its tunnels up before asking for a connection.
        time.sleep(0.5)
        return p, tun

    def set_back(self, sink, back):
        sink.send(f"send {back}")
        sink.expect("ok")

    def through_velmor(self, velmor, tun, total, both):
        back = total if both else 0
        self.set_back(tun, back)
        self.source.stream(total, back)
        cpu0 = cpu_seconds(velmor.pid)
        tun.send("reqproxy 1")
        nbytes, nanos = (int(x) for x in tun.expect("done").split())
        cpu = cpu_seconds(velmor.pid) - cpu0
        if nbytes != total:
            raise RuntimeError(f"velmor moved {nbytes} of {total} bytes")
        return figures(total + back, nanos / 1e9, cpu)

    def through_relay(self, relay, port, total, both):
        back = total if both else 0
        self.set_back(self.plain, back)
        cpu0 = cpu_seconds(relay.p.pid)
        with socket.create_connection(("127.0.0.1", port)) as s:
            got = exchange(s, total, back)
        nbytes, nanos = (int(x) for x in self.plain.expect("done").split())
        cpu = cpu_seconds(relay.p.pid) - cpu0
        if nbytes != total or got != back:
            raise RuntimeError(f"relay moved {nbytes}/{got} of {total}/{back} bytes")
        return figures(total + back, nanos / 1e9, cpu)

    def scale(self, velmor, tun, n, total):
        per = max(total // n, MiB)
        self.set_back(tun, 0)
        self.source.stream(per, 0)
        cpu0 = cpu_seconds(velmor.pid)
        t0 = time.monotonic()
        tun.send(f"reqproxy {n}")
        moved = 0
        for _ in range(n):
            moved += int(tun.expect("done").split()[0])
        wall = time.monotonic() - t0
        cpu = cpu_seconds(velmor.pid) - cpu0
        if moved != per * n:
            raise RuntimeError(f"scale {n}: moved {moved} of {per * n} bytes")
        f = figures(moved, wall, cpu)
        return {"mib_s": f["mib_s"], "cpu_s_per_gib": f["cpu_s_per_gib"]}

    def scale_relay(self, relay, port, n, total):
        """n transfers at once through a relay (stunnel): the same shape as scale."""
        per = max(total // n, MiB)
        self.set_back(self.plain, 0)
        sender = self.senders[port]
        cpu0 = cpu_seconds(relay.p.pid)
        t0 = time.monotonic()
        sender.send(f"send {n} {per}")
        moved = 0
        for _ in range(n):
            moved += int(self.plain.expect("done").split()[0])
        wall = time.monotonic() - t0
        cpu = cpu_seconds(relay.p.pid) - cpu0
        sender.expect("sent")
        if moved != per * n:
            raise RuntimeError(f"scale_stunnel {n}: moved {moved} of {per * n} bytes")
        f = figures(moved, wall, cpu)
        return {"mib_s": f["mib_s"], "cpu_s_per_gib": f["cpu_s_per_gib"]}

    def churn_velmor(self, velmor, tun, at_once, conns, size=CHURN_BYTES):
        """conns small exchanges, each on a new tunnelled connection, at_once
        in flight: a new ReqProxy as each one ends."""
        self.set_back(tun, size)
        self.source.stream(size, size)
        cpu0 = cpu_seconds(velmor.pid)
        t0 = time.monotonic()
        asked = min(at_once, conns)
        tun.send(f"reqproxy {asked}")
        for _ in range(conns):
            nbytes = int(tun.expect("done").split()[0])
            if nbytes != size:
                raise RuntimeError(f"churn: a connection moved {nbytes} of {size} bytes")
            if asked < conns:
                tun.send("reqproxy 1")
                asked += 1
        wall = time.monotonic() - t0
        cpu = cpu_seconds(velmor.pid) - cpu0
        return {"conn_per_s": conns / wall, "cpu_ms_per_conn": cpu * 1000 / conns}

    def churn_relay(self, relay, port, at_once, conns, size=CHURN_BYTES):
        """The same through a relay: at_once visitors, each opening its
        connections one after another."""
        self.set_back(self.plain, size)
        cpu0 = cpu_seconds(relay.p.pid)
        t0 = time.monotonic()
        failures = []

        def visitor(count):
            try:
                for _ in range(count):
                    with socket.create_connection(("127.0.0.1", port)) as s:
                        got = exchange(s, size, size)
                    if got != size:
                        failures.append(got)
            except OSError as e:
                failures.append(repr(e))

        share = [conns // at_once + (1 if i < conns % at_once else 0) for i in range(at_once)]
        visitors = [threading.Thread(target=visitor, args=(k,), daemon=True) for k in share]
        for t in visitors:
            t.start()
        for _ in range(conns):
            nbytes = int(self.plain.expect("done").split()[0])
            if nbytes != size:
                failures.append(nbytes)
        wall = time.monotonic() - t0
        cpu = cpu_seconds(relay.p.pid) - cpu0
        for t in visitors:
            t.join()
        if failures:
            raise RuntimeError(f"churn through a relay: {failures[:5]}")
        return {"conn_per_s": conns / wall, "cpu_ms_per_conn": cpu * 1000 / conns}

    def latency(self, tun, requests):
        p50, p99 = (float(x) / 1000 for x in tun.expect_latency(requests))
        return {"p50": p50, "p99": p99}

    def memory(self):
        velmor, tun = self.start_velmor("velmor-memory", prefix=self.memory_prefix,
                                        token=INSPECTED_TOKEN)
        self.source.hold()
        out = {}
        time.sleep(1.0)
        out["idle"] = rss_kib(velmor.pid)
        out["vm_idle"] = vm_kib(velmor.pid)
        opened = 0
        for n in (100, 1000):
            base = self.source.accepted()
            tun.send(f"reqproxy {n - opened}")
            deadline = time.monotonic() + 60
            while self.source.accepted() - base < n - opened and time.monotonic() < deadline:
                time.sleep(0.05)
            opened = n
            time.sleep(1.0)  # let the joins settle before reading
            out[f"conns_{n}"] = rss_kib(velmor.pid)
            out[f"vm_conns_{n}"] = vm_kib(velmor.pid)
        held = self.source.close_held()
        time.sleep(5.0)
        out["after_close_1000"] = rss_kib(velmor.pid)
        out["vm_after_close_1000"] = vm_kib(velmor.pid)
        stop(velmor)
        tun.stop()
        return out, held

    def syscalls(self, velmor, tun, total):
        """strace -c -f over one transfer each way: calls per MiB moved."""
        out = {}
        for both in (False, True):
            path = os.path.join(self.work, f"strace-{both}.txt")
            st = subprocess.Popen(["strace", "-c", "-f", "-o", path, "-p", str(velmor.pid)],
                                  stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            f = self.through_velmor(velmor, tun, total, both)
            st.send_signal(signal.SIGINT)
            st.wait(30)
            moved = total * (2 if both else 1)
            calls = {}
            with open(path) as fh:
                for line in fh:
                    parts = line.split()
                    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                        calls[parts[-1]] = int(parts[3])
            per = {k: v * MiB / moved for k, v in sorted(calls.items(), key=lambda kv: -kv[1])}
            out["both_ways" if both else "one_way"] = {
                "per_mib": sum(per.values()), "by_call": {k: round(v, 2) for k, v in per.items()
                                                          if v >= 0.5},
                "mib_s": f["mib_s"]}
        return out


def expect_latency(self, requests):
    self.send(f"latency {requests}")
    return self.expect("latency").split()


Proc.expect_latency = expect_latency


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--bytes", type=int, default=int(os.environ.get("BENCH_BYTES", GiB)))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 3)))
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--churn", type=int, default=int(os.environ.get("BENCH_CHURN", 3000)),
                    help="connections per churn case")
    ap.add_argument("--velmor", help="another client binary (a baseline)")
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--memory-only", action="store_true", help="only the resident memory figures")
    ap.add_argument("--latency-only", action="store_true", help="only the latency, each round")
    ap.add_argument("--scale-only", action="store_true", help="only the concurrent transfers")
    ap.add_argument("--out", help="results file (default BUILD/bench/results.json)")
    ap.add_argument("--memory-prefix", help="a command the memory run's client starts under "
                    "(\"taskset -c 0\")")
    args = ap.parse_args()
    # 1000 idle tunnelled connections take two descriptors each in the client.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="velmor-bench-")
    b = Bench(args, work)
    try:
        b.start_service()
        if args.memory_only:
            print(json.dumps(b.memory()[0]))
            return
        velmor, tun = b.start_velmor("velmor-throughput")
        b.procs.append(tun)
        if args.latency_only:
            print(json.dumps([b.latency(tun, args.requests) for _ in range(args.rounds)]))
            stop(velmor)
            return
        if args.scale_only:
            print(json.dumps([{n: b.scale(velmor, tun, n, args.bytes) for n in SCALE}
                              for _ in range(args.rounds)]))
            stop(velmor)
            return
        if args.strace:
            print(json.dumps(b.syscalls(velmor, tun, args.bytes), indent=1))
            stop(velmor)
            return
        cores = len(os.sched_getaffinity(velmor.pid))
        core0, tun0 = b.start_velmor("velmor-core0", prefix=("taskset", "-c", "0"))
        b.procs.append(tun0)
        b.start_baselines()
        runs = {(c, w): [] for c in ("velmor", "velmor_core0", "stunnel", "relay256", "relay16k")
                for w in ("one_way", "both_ways")}
        scale_runs = {(c, n): [] for c in ("scale", "scale_stunnel") for n in SCALE}
        churn_runs = {(n, c): [] for n in CHURN for c in ("velmor", "stunnel")}
        lat_runs = []
        load = []
        for rnd in range(args.rounds):
            load.append(os.getloadavg()[0])
            for both in (False, True):
                w = "both_ways" if both else "one_way"
                runs[("velmor", w)].append(b.through_velmor(velmor, tun, args.bytes, both))
                runs[("velmor_core0", w)].append(b.through_velmor(core0, tun0, args.bytes, both))
                runs[("stunnel", w)].append(b.through_relay(b.stunnel, b.stunnel_port,
                                                            args.bytes, both))
                runs[("relay256", w)].append(b.through_relay(b.relay, b.relay_port,
                                                             args.bytes, both))
                runs[("relay16k", w)].append(b.through_relay(b.relay16k, b.relay16k_port,
                                                             args.bytes, both))
            for n in SCALE:
                scale_runs[("scale", n)].append(b.scale(velmor, tun, n, args.bytes))
                scale_runs[("scale_stunnel", n)].append(
                    b.scale_relay(b.stunnel, b.stunnel_port, n, args.bytes))
            for n in CHURN:
                churn_runs[(n, "velmor")].append(b.churn_velmor(velmor, tun, n, args.churn))
                churn_runs[(n, "stunnel")].append(
                    b.churn_relay(b.stunnel, b.stunnel_port, n, args.churn))
            lat_runs.append(b.latency(tun, args.requests))
            print(f"round {rnd + 1} of {args.rounds} done", file=sys.stderr)
        load.append(os.getloadavg()[0])
        stop(velmor)
        stop(core0)
        memory, held = b.memory()

        results = {"cases": {}, "rss_kib": memory, "scale": {}, "scale_stunnel": {},
                   "churn": {}, "latency_ms": {}, "cores": cores,
                   "rounds": args.rounds, "bytes": args.bytes, "spread": {},
                   "machine_load_1min": {"min": min(load), "max": max(load),
                                         "cpus": os.cpu_count()}}
        for (c, w), rs in runs.items():
            results["cases"].setdefault(c, {})[w] = median_of(rs)
            results["spread"].setdefault(c, {})[w] = {
                k: spread_of(rs, k) for k in ("cpu_s_per_gib", "mib_s")}
        for (c, n), rs in scale_runs.items():
            results[c][str(n)] = median_of(rs)
            results["spread"].setdefault(c, {})[str(n)] = {
                k: spread_of(rs, k) for k in ("cpu_s_per_gib", "mib_s")}
        for (n, c), rs in churn_runs.items():
            results["churn"].setdefault(str(n), {})[c] = median_of(rs)
            results["spread"].setdefault("churn", {}).setdefault(str(n), {})[c] = {
                k: spread_of(rs, k) for k in ("conn_per_s", "cpu_ms_per_conn")}
        results["latency_ms"] = median_of(lat_runs)
        results["spread"]["latency_ms"] = {k: spread_of(lat_runs, k) for k in ("p50", "p99")}

        out = args.out or os.path.join(b.build, "bench", "results.json")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "w") as f:
            json.dump(results, f, indent=1)

        print(f"\nmedians of {args.rounds} interleaved rounds, {args.bytes} bytes per transfer "
              f"(both ways: {args.bytes} each way)")
        print(f"{'case':10} {'way':10} {'CPU s/GiB':>10} {'(min-max)':>15} {'wall s/GiB':>11} "
              f"{'MiB/s':>8} {'(min-max)':>13} {'CPU vs stunnel':>15}")
        for c, ways in results["cases"].items():
            for w, f in ways.items():
                lo, hi = results["spread"][c][w]["cpu_s_per_gib"]
                mlo, mhi = results["spread"][c][w]["mib_s"]
                ref = results["cases"]["stunnel"][w]["cpu_s_per_gib"]
                print(f"{c:10} {w:10} {f['cpu_s_per_gib']:>10.2f} {f'{lo:.2f}-{hi:.2f}':>15} "
                      f"{f['wall_s_per_gib']:>11.2f} {f['mib_s']:>8.1f} {f'{mlo:.0f}-{mhi:.0f}':>13} "
                      f"{f['cpu_s_per_gib'] / ref:>14.2f}x")
        print(f"\nconcurrent transfers (aggregate); velmor could use {cores} cores")
        print(f"{'transfers':>10} {'velmor MiB/s':>13} {'CPU s/GiB':>10} {'stunnel MiB/s':>14} "
              f"{'CPU s/GiB':>10}")
        for n, f in results["scale"].items():
            g = results["scale_stunnel"][n]
            print(f"{n:>10} {f['mib_s']:>13.1f} {f['cpu_s_per_gib']:>10.2f} {g['mib_s']:>14.1f} "
                  f"{g['cpu_s_per_gib']:>10.2f}")
        print(f"\nchurn: {args.churn} connections per case, {CHURN_BYTES} bytes each way on each")
        print(f"{'at once':>8} {'relay':>8} {'conn/s':>8} {'CPU ms/conn':>12} {'(min-max)':>13}")
        for n, by in results["churn"].items():
            for c, f in by.items():
                lo, hi = results["spread"]["churn"][n][c]["cpu_ms_per_conn"]
                print(f"{n:>8} {c:>8} {f['conn_per_s']:>8.0f} {f['cpu_ms_per_conn']:>12.3f} "
                      f"{f'{lo:.3f}-{hi:.3f}':>13}")
        ml = results["machine_load_1min"]
        print(f"\nmachine load (1 min) during the rounds: {ml['min']:.1f}-{ml['max']:.1f} "
              f"on {ml['cpus']} CPUs")
        print("\nvelmor resident memory")
        m = memory
        print(f"  idle {m['idle']} KiB; 100 idle connections {m['conns_100']} KiB "
              f"({(m['conns_100'] - m['idle']) / 100:.1f} KiB each); 1000: {m['conns_1000']} KiB "
              f"({(m['conns_1000'] - m['idle']) / 1000:.1f} KiB each, {held} open); "
              f"5 s after they closed: {m['after_close_1000']} KiB")
        print(f"  address space (VmSize): idle {m['vm_idle']} KiB; 100 idle connections {m['vm_conns_100']} KiB; "
              f"1000: {m['vm_conns_1000']} KiB; 5 s after they closed: {m['vm_after_close_1000']} KiB")
        lat = results["latency_ms"]
        print(f"\n{args.requests} keep-alive HTTP requests through an http tunnel: "
              f"p50 {lat['p50']:.3f} ms, p99 {lat['p99']:.3f} ms")
        print(f"\nwritten to {out}")
    finally:
        for p in b.procs:
            p.stop()
        if b.svc:
            b.svc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
