import os
import random
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tools.tunnel_service import Account, ServiceConfig, Tunnel, TunnelService  # noqa: E402
from tools.tunnel_service import certs, webapp  # noqa: E402

E2E_TOKEN = "e2e-authtoken"
LOG_TAIL_LINES = 40
_logs_key = pytest.StashKey()


def pytest_addoption(parser):
    parser.addoption("--velmor", action="store", default=None,
                     help="path of the velmor binary under test")
    parser.addoption("--emulator", action="store", default=None,
                     help="run the binary under this user-mode emulator (qemu-mipsel)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "native_only(reason): cannot hold under an emulator; skipped with --emulator")
    config.addinivalue_line("markers", "memory: bounds the client's resident size (skipped under ASan)")


def pytest_collection_modifyitems(config, items):
    if not config.getoption("--emulator"):
        return
    for item in items:
        mark = item.get_closest_marker("native_only")
        if mark:
            reason = mark.args[0] if mark.args else "native only"
            item.add_marker(pytest.mark.skip(reason=f"under {config.getoption('--emulator')}: {reason}"))


@pytest.fixture(scope="session")
def velmor_image(request):
    """The velmor binary itself (for looking into its bytes)."""
    path = request.config.getoption("--velmor") or os.environ.get("VELMOR_BIN")
    if not path or not os.path.exists(path):
        pytest.fail(f"velmor binary not found: {path!r} (pass --velmor=PATH)")
    return path


@pytest.fixture(scope="session")
def velmor_bin(request, velmor_image, tmp_path_factory):
    """What the tests run: the binary, or with --emulator a script that starts it
    under the emulator with the name it was invoked by (config.ini is found
    beside that name)."""
    emulator = request.config.getoption("--emulator")
    if not emulator:
        return velmor_image
    wrapper = tmp_path_factory.mktemp("emulated") / "velmor"
    wrapper.write_text('#!/bin/sh\nexec %s -0 "$0" %s "$@"\n'
                       % (shlex.quote(emulator), shlex.quote(os.path.abspath(velmor_image))))
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.fixture(scope="session")
def asan(velmor_image):
    """Whether the binary under test is an AddressSanitizer build."""
    with open(velmor_image, "rb") as f:
        return b"__asan_init" in f.read()


def skip_rss_bound_under_asan(asan):
    """ASan's shadow memory and quarantine make a resident-size bound meaningless."""
    if asan:
        pytest.skip("resident size is not bounded under AddressSanitizer")


# ---- log files, shown when a test fails ----

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if not rep.failed:
        return
    for label, path in item.stash.get(_logs_key, []):
        try:
            with open(path, errors="replace") as f:
                lines = f.readlines()[-LOG_TAIL_LINES:]
        except OSError as e:
            lines = [f"({e})\n"]
        rep.sections.append((f"{label}: {path} (last {LOG_TAIL_LINES} lines)", "".join(lines)))


@pytest.fixture
def e2e_logs(request):
    """A list of (label, path) whose tails are printed when the test fails."""
    logs = []
    request.node.stash[_logs_key] = logs
    return logs


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port of 127.0.0.1 that was free a moment ago, for listeners we do not bind.

    Drawn from below the kernel's ephemeral range: a port the kernel hands out
    for bind(0) or connect() could be given to another listener of the test
    (the tunnel service binds its ports that way) before ours takes it."""
    top = max(_ephemeral_start(), 2048)
    for _ in range(1000):
        port = random.randrange(1024 + (top - 1024) // 2, top)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


# ---- local services ----

@pytest.fixture
def web_app(tmp_path, e2e_logs):
    """The local web app: a page at / and an echo at /echo; .server_address[1] is its port."""
    log = tmp_path / "webapp.log"
    e2e_logs.append(("web app", str(log)))
    srv = webapp.start_in_thread(log_file=str(log))
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def udp_echo():
    """A local UDP service that answers every datagram with "echo:" and the datagram."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    stop = threading.Event()

    def run():
        while not stop.is_set():
            try:
                data, addr = sock.recvfrom(65535)
            except OSError:
                return
            if data != b"\0stop":
                sock.sendto(b"echo:" + data, addr)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    yield sock.getsockname()
    stop.set()
    sock.sendto(b"\0stop", sock.getsockname())
    t.join(5)
    sock.close()


@pytest.fixture(scope="session")
def service_certs(tmp_path_factory):
    """One CA and server certificate for the session, valid for the hosts the shared
    tunnel_service serves. A service with other HTTPS hosts passes cert_dir instead."""
    return certs.make_certs(str(tmp_path_factory.mktemp("certs")),
                            ["127.0.0.1", "localhost", "web.localhost", "secure.localhost"])


@pytest.fixture
def start_service(tmp_path, e2e_logs, service_certs):
    """Starts a TunnelService in this process: start_service(accounts=[...], **config).

    Every listener is on a free port of 127.0.0.1 and each service logs to its own
    file. All are stopped at teardown.
    """
    started = []

    def start(**kwargs):
        n = len(started) + 1
        kwargs.setdefault("log_file", str(tmp_path / f"service-{n}.log"))
        if "cert_dir" not in kwargs and "cert_file" not in kwargs:
            kwargs.update(ca_file=service_certs.ca_file, cert_file=service_certs.cert_file,
                          key_file=service_certs.key_file)
        e2e_logs.append((f"tunnel service {n}", kwargs["log_file"]))
        svc = TunnelService(ServiceConfig(**kwargs))
        started.append(svc)
        svc.start()
        return svc

    yield start
    for svc in started:
        svc.stop()


@pytest.fixture
def tunnel_service(start_service, web_app, udp_echo):
    """A service with one account (authtoken E2E_TOKEN) and a tunnel of each kind:
    web (http), secure (https), raw (tcp) to the web app, and dgram (udp) to udp_echo."""
    app = f"127.0.0.1:{web_app.server_address[1]}"
    udp = f"{udp_echo[0]}:{udp_echo[1]}"
    account = Account(authtoken=E2E_TOKEN, user_id=42, inspect_addr=f"127.0.0.1:{free_port()}",
                      tunnels=[Tunnel("web", "http", app), Tunnel("secure", "https", app),
                               Tunnel("raw", "tcp", app), Tunnel("dgram", "udp", udp)])
    return start_service(accounts=[account], proxy=True)


# ---- the velmor client ----

def write_config_ini(directory, keys):
    """Writes directory/config.ini with keys in section default; returns its path."""
    path = os.path.join(directory, "config.ini")
    with open(path, "w") as f:
        f.write("[default]\n")
        for k, v in keys.items():
            f.write(f"{k} = {v}\n")
    return path


def velmor_config(service, **overrides):
    """config.ini keys that point the client at a service, overridable per test."""
    info = service.info
    keys = {"api_url": info["api_url"], "ca_file": info["ca_file"],
            "api_key": info["api_key"], "api_secret": info["api_secret"],
            "authtoken": E2E_TOKEN, "logto": "stdout", "loglevel": "DEBUG"}
    keys.update(overrides)
    return {k: v for k, v in keys.items() if v is not None}


class VelmorProcess:
    def __init__(self, proc, directory, out_path):
        self.proc, self.dir, self.out_path = proc, directory, out_path

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_output(self, text, timeout=20):
        """The output once it holds text: log lines are written by the
        client's log thread, a moment after what they report."""
        deadline = time.monotonic() + timeout
        while text not in (out := self.output()):
            assert time.monotonic() < deadline, f"no {text!r} in the output"
            time.sleep(0.05)
        return out

    def wait(self, timeout=10):
        return self.proc.wait(timeout)

    def stop(self, grace=5):
        """SIGTERM, then SIGKILL when it has not ended within grace seconds."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def _limiter(rlimits):
    """A preexec_fn that sets the soft and hard limits given, or None."""
    if not rlimits:
        return None

    def apply():
        import resource
        for which, value in rlimits.items():
            resource.setrlimit(which, (value, value))
    return apply


@pytest.fixture
def start_velmor(tmp_path, velmor_bin, e2e_logs):
    """start_velmor(keys, args=(), name="velmor", rlimits=None): runs a link to the binary
    in its own directory of tmp_path with config.ini (section default, the given keys)
    beside it, under the resource limits given as {resource.RLIMIT_...: value}. Output
    goes to <dir>/output.log. Every process is stopped at teardown."""
    procs = []

    def start(keys, args=(), name="velmor", rlimits=None):
        directory = tmp_path / f"{name}-{len(procs) + 1}"
        directory.mkdir()
        # A link is enough: the client looks for config.ini beside its invocation name.
        binary = directory / "velmor"
        os.symlink(os.path.abspath(velmor_bin), binary)
        write_config_ini(str(directory), keys)
        out_path = directory / "output.log"
        e2e_logs.append((f"{name} output", str(out_path)))
        out = open(out_path, "wb")
        try:
            proc = subprocess.Popen([str(binary), *args], cwd=str(directory), stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    preexec_fn=_limiter(rlimits))
        finally:
            out.close()
        p = VelmorProcess(proc, str(directory), str(out_path))
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.stop()
