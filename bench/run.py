"""The data path benchmark: figures, not a test.

1 GiB from a local service to a TLS endpoint through three relays, each measured
in the same run on the same endpoint (bench_sink, a C++ TLS reader that costs
little):

  velmor        the real client, a TCP tunnel: the local service's bytes are read
                256 at a time and written to its proxy connection over TLS
  stunnel4      in client mode, what a user would put in front of the endpoint
  bench_relay   the least this design must do: a 256-byte read, one TLS write

For each: wall time, throughput, and the relay's CPU seconds per GiB (user +
system, from /proc). Then the client's resident memory with 0, 100 and 1000 idle
tunnelled connections open. The tunnel service (tools/tunnel_service) serves the
login only; bench_sink plays the tunnel server.
"""

import argparse
import os
import queue
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tools.tunnel_service import Account, ServiceConfig, Tunnel, TunnelService  # noqa: E402
from tools.tunnel_service import certs  # noqa: E402

GiB = 1 << 30
CHUNK = 1 << 20
TOKEN = "bench-authtoken"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def send_bytes(sock, total):
    block = bytes(range(256)) * (CHUNK // 256)
    left = total
    while left > 0:
        n = min(left, CHUNK)
        sock.sendall(block[:n])
        left -= n


class Source:
    """The local service: each accepted connection either receives `total` bytes
    and is closed ("stream"), or is held open and silent ("hold")."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.addr = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.mode, self.total = "hold", 0
        self.held = []
        self.accepted = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                mode = self.mode
            if mode == "stream":
                threading.Thread(target=self._stream, args=(c,), daemon=True).start()
            else:
                self.held.append(c)

    def _stream(self, c):
        with c:
            send_bytes(c, self.total)

    def close_held(self):
        for c in self.held:
            c.close()
        self.held.clear()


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

    def expect(self, prefix, timeout=120):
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


def done_figures(line):
    nbytes, nanos = (int(x) for x in line.split())
    return nbytes, nanos / 1e9


def through_relay(name, relay, relay_port, sink, total):
    """Sends total bytes to the relay's port; returns the figures."""
    cpu0 = cpu_seconds(relay.p.pid)
    with socket.create_connection(("127.0.0.1", relay_port)) as s:
        send_bytes(s, total)
    nbytes, secs = done_figures(sink.expect("done"))
    cpu = cpu_seconds(relay.p.pid) - cpu0
    return name, nbytes, secs, cpu


def start_velmor(build, work, svc, name):
    d = os.path.join(work, name)
    os.makedirs(d)
    binary = os.path.join(d, "velmor")
    os.symlink(os.path.join(build, "main", "orvex", "velmor"), binary)
    info = svc.info
    keys = {"api_url": info["api_url"], "ca_file": info["ca_file"], "api_key": info["api_key"],
            "api_secret": info["api_secret"], "authtoken": TOKEN, "logto": "stdout",
            "loglevel": "WARNING"}
    with open(os.path.join(d, "config.ini"), "w") as f:
        f.write("[default]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()))
    out = open(os.path.join(d, "output.log"), "wb")
    return subprocess.Popen([binary], cwd=d, stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--bytes", type=int, default=GiB)
    ap.add_argument("--idle", default="0,100,1000")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    # 1000 idle tunnelled connections take two descriptors each in the client.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="velmor-bench-")
    procs = []
    try:
        c = certs.make_certs(os.path.join(work, "certs"), ["127.0.0.1", "localhost"])
        source = Source()
        sink_log = open(os.path.join(work, "sink.log"), "w")

        def sink(*mode):
            p = Proc([os.path.join(build, "bench", "bench_sink"), "--cert", c.cert_file,
                      "--key", c.key_file, *mode], stdin=True, log=sink_log)
            procs.append(p)
            return p, int(p.expect("port"))

        results = []
        # Baselines: the same endpoint, the same bytes.
        plain, plain_port = sink("plain")
        relay = Proc([os.path.join(build, "bench", "bench_relay"), "--connect", str(plain_port),
                      "--ca", c.ca_file])
        procs.append(relay)
        relay_port = int(relay.expect("port"))

        stunnel_port = socket.socket()
        stunnel_port.bind(("127.0.0.1", 0))
        sport = stunnel_port.getsockname()[1]
        stunnel_port.close()
        conf = os.path.join(work, "stunnel.conf")
        with open(conf, "w") as f:
            f.write(f"foreground = yes\npid =\ndebug = 3\noutput = {work}/stunnel.log\n"
                    f"[bench]\nclient = yes\naccept = 127.0.0.1:{sport}\n"
                    f"connect = 127.0.0.1:{plain_port}\nCAfile = {c.ca_file}\n"
                    "verifyChain = yes\ncheckIP = 127.0.0.1\n")
        stunnel = Proc([shutil.which("stunnel4") or "stunnel4", conf])
        procs.append(stunnel)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", sport), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe above was a connection too: its empty end.
        plain.expect("done")

        # The client, with bench_sink as its tunnel server.
        tunnel_url = "tcp://127.0.0.1:10001"
        svc = TunnelService(ServiceConfig(
            accounts=[Account(authtoken=TOKEN, inspect_addr="disabled",
                              tunnels=[Tunnel("bench", "tcp", source.addr)])],
            ca_file=c.ca_file, cert_file=c.cert_file, key_file=c.key_file,
            log_file=os.path.join(work, "service.log")))
        svc.start()
        tun, tun_port = sink("tunnel", "--url", tunnel_url, "--local", source.addr)
        svc.info["server_addr"] = f"127.0.0.1:{tun_port}"
        velmor = start_velmor(build, work, svc, "velmor-throughput")
        tun.expect("control")
        # Let the client bring its tunnel up before asking for a connection.
        time.sleep(0.5)
        source.mode, source.total = "stream", args.bytes
        cpu0 = cpu_seconds(velmor.pid)
        tun.send("reqproxy 1")
        tun.expect("started")
        nbytes, secs = done_figures(tun.expect("done"))
        results.append(("velmor (TCP tunnel, TLS)", nbytes, secs, cpu_seconds(velmor.pid) - cpu0))
        stop(velmor)

        results.append(through_relay("stunnel4 client mode", stunnel, sport, plain, args.bytes))
        results.append(through_relay("bench_relay (256 B read, 1 TLS write)", relay, relay_port,
                                     plain, args.bytes))

        # Memory: a fresh client, idle tunnelled connections held open.
        tun.stop()
        procs.remove(tun)
        tun, tun_port = sink("tunnel", "--url", tunnel_url, "--local", source.addr)
        svc.info["server_addr"] = f"127.0.0.1:{tun_port}"
        source.mode = "hold"
        velmor = start_velmor(build, work, svc, "velmor-memory")
        tun.expect("control")
        time.sleep(0.5)
        memory = []
        opened = 0
        for n in (int(x) for x in args.idle.split(",")):
            if n > opened:
                base = source.accepted
                tun.send(f"reqproxy {n - opened}")
                deadline = time.monotonic() + 60
                while source.accepted - base < n - opened and time.monotonic() < deadline:
                    time.sleep(0.05)
                opened = n
            time.sleep(1.0)  # let the joins settle before reading
            memory.append((n, len(source.held), rss_kib(velmor.pid)))
        stop(velmor)
        source.close_held()
        svc.stop()

        ref = results[0]
        print(f"\n{'relay':40} {'bytes':>11} {'seconds':>8} {'MB/s':>8} {'CPU s/GiB':>10} {'CPU vs velmor':>14}")
        for name, nbytes, secs, cpu in results:
            per_gib = cpu * GiB / nbytes if nbytes else float("nan")
            ref_per = ref[3] * GiB / ref[1] if ref[1] else float("nan")
            print(f"{name:40} {nbytes:>11} {secs:>8.2f} {nbytes / secs / 1e6:>8.1f} {per_gib:>10.2f} "
                  f"{per_gib / ref_per if ref_per else float('nan'):>13.2f}x")
        print("\nclient resident memory with idle tunnelled connections")
        print(f"{'connections':>12} {'open':>9} {'RSS KiB':>9} {'KiB/conn':>9}")
        base = memory[0][2]
        for n, acc, kib in memory:
            per = (kib - base) / n if n else 0
            print(f"{n:>12} {acc:>9} {kib:>9} {per:>9.1f}")
    finally:
        for p in procs:
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
