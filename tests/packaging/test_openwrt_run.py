"""The package on an OpenWrt-shaped root, end to end: the mipsel program
installed from the .ipk, started under the emulator the way the init
script's procd instance says, logs in over https trusting only the roots
OpenWrt's ca-bundle installs, and carries traffic through an HTTP, a TCP and
a UDP tunnel. Loopback only."""

import http.client
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from openwrt_root import OpenWrtRoot, instance_params, namespaces_unavailable
from test_packaging import EMULATOR

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
# The end-to-end tests' local services.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from tools.tunnel_service import Account, ServiceConfig, Tunnel, TunnelService  # noqa: E402
from tools.tunnel_service import certs, webapp  # noqa: E402
from fixtures import UdpService  # noqa: E402

TOKEN = "5b7d02e4f69b8d2c"
NAMES = ["127.0.0.1", "localhost", "web.localhost"]
# Emulated TLS handshakes and start-up are slow.
UP_TIMEOUT = 90
IO_TIMEOUT = 20


@pytest.fixture
def services(tmp_path):
    """(account API, tunnel server, web app): two services with roots of
    their own. The API's certificate comes from a root that only the
    router's ca-bundle holds, the tunnel server's from the private
    service's root, which the router owner puts in ca_file; so the login
    succeeds only through the host's roots."""
    app = webapp.start_in_thread(log_file=str(tmp_path / "webapp.log"))
    udp = UdpService()
    local = f"127.0.0.1:{app.server_address[1]}"
    tunnels = [Tunnel("web", "http", local), Tunnel("raw", "tcp", local), Tunnel("dgram", "udp", udp.addr)]
    public = certs.make_certs(str(tmp_path / "public"), NAMES, ca_name="public test root")
    private = certs.make_certs(str(tmp_path / "private"), NAMES, ca_name="private service root")
    server = TunnelService(ServiceConfig(
        ca_file=private.ca_file, cert_file=private.cert_file, key_file=private.key_file,
        log_file=str(tmp_path / "server.log"), accounts=[Account(authtoken=TOKEN, tunnels=tunnels)]))
    server.start()
    # The API's service also runs the https proxy, with the same certificate.
    api = TunnelService(ServiceConfig(
        ca_file=public.ca_file, cert_file=public.cert_file, key_file=public.key_file,
        log_file=str(tmp_path / "api.log"), proxy=True,
        accounts=[Account(authtoken=TOKEN, tunnels=tunnels, server_addr=server.info["server_addr"],
                          inspect_addr="disabled")]))
    api.start()
    yield api, server, public, private
    api.stop()
    server.stop()
    app.shutdown()
    app.server_close()
    udp.sock.close()


def openwrt_router(tmp_path, unpacked, public, private, api, https_proxy, cert_pem):
    why = namespaces_unavailable()
    if why:
        pytest.skip(why)
    _, _, _, data = unpacked
    router = OpenWrtRoot(tmp_path / "root", data, emulator=EMULATOR[0])
    # OpenWrt's ca-bundle: the bundle, and cert.pem a link to it.
    router.copy_in(public.ca_file, "/etc/ssl/certs/ca-certificates.crt")
    if cert_pem:
        os.symlink("certs/ca-certificates.crt", router.at("/etc/ssl/cert.pem"))
    # The private service's root beside the configuration, named relatively.
    router.copy_in(private.ca_file, "/etc/velmor/ca.pem")
    text = router.read("/etc/config/velmor")
    # The account keeps the inspector off; the router's owner turns it on.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        router.inspect = f"127.0.0.1:{s.getsockname()[1]}"
    options = {"authtoken": TOKEN, "api_url": api.info["api_url"], "api_key": api.info["api_key"],
               "api_secret": api.info["api_secret"], "ca_file": "ca.pem", "inspect_addr": router.inspect}
    if https_proxy:
        options["http_proxy"] = f"https://127.0.0.1:{api.info['proxy_tls_port']}"
    for k, v in options.items():
        text += f"\toption {k} '{v}'\n"
    router.write("/etc/config/velmor", text)
    return router


def output_of(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_output(proc, path, text, count=1):
    deadline = time.monotonic() + UP_TIMEOUT
    while output_of(path).count(text) < count:
        assert proc.poll() is None, f"velmor ended ({proc.returncode}):\n{output_of(path)[-4000:]}"
        assert time.monotonic() < deadline, f"no {count} x {text!r}:\n{output_of(path)[-4000:]}"
        time.sleep(0.1)


def route(server, name):
    return next(t for t in server.info["tunnels"] if t["name"] == name)


# The bundle alone (as Debian and Arch keep it, or a router whose cert.pem
# link is gone) is where an OpenSSL built for /etc/ssl does not look by
# itself: only the roots list finds it.
@pytest.mark.parametrize("https_proxy, cert_pem", [(False, True), (True, True), (False, False)],
                         ids=["direct", "through an https proxy", "the bundle alone"])
def test_the_package_on_an_openwrt_root_logs_in_and_carries_http_tcp_and_udp(
        tmp_path, unpacked, services, https_proxy, cert_pem):
    api, server, public, private = services
    router = openwrt_router(tmp_path, unpacked, public, private, api, https_proxy, cert_pem)
    # The command line procd would run, from the init script itself.
    r, calls = router.init_script("start")
    assert r.returncode == 0, r.stderr
    params = instance_params(calls)
    command = params["command"]
    env = router.env(dict(v.split("=", 1) for v in params.get("env", [])))
    assert not any(k.startswith("SSL_") for k in env)
    out_path = tmp_path / "velmor.log"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(
            router.command([router.emulator, *EMULATOR[1:], "-0", command[0], command[0], *command[1:]]),
            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_output(proc, out_path, "Tunnel established at ", 3)

        # HTTP: the visitor's request reaches the local web app and back.
        web = route(server, "web")
        c = http.client.HTTPConnection("127.0.0.1", server.info["http_port"], timeout=IO_TIMEOUT)
        c.request("GET", "/echo?from=visitor", headers={"Host": web["host"]})
        res = c.getresponse()
        body = res.read()
        c.close()
        assert res.status == 200, body
        assert b"from=visitor" in body

        # TCP: raw bytes to the same app.
        with socket.create_connection(("127.0.0.1", route(server, "raw")["port"]), timeout=IO_TIMEOUT) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: raw\r\n\r\n")
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        assert got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200]

        # UDP: a datagram and its answer.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(IO_TIMEOUT)
            u.sendto(b"ping", ("127.0.0.1", route(server, "dgram")["port"]))
            assert u.recvfrom(65535)[0] == b"echo:ping"

        # The status pages, as wget on the router reads them, and metrics
        # that promtool passes.
        host, port = router.inspect.rsplit(":", 1)
        deadline = time.monotonic() + UP_TIMEOUT
        while True:
            try:
                socket.create_connection((host, int(port)), timeout=IO_TIMEOUT).close()
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, \
                    f"no inspector on {router.inspect}:\n{output_of(out_path)[-4000:]}"
                time.sleep(0.1)
        c = http.client.HTTPConnection(host, int(port), timeout=IO_TIMEOUT)
        c.request("GET", "/api/status")
        status = json.loads(c.getresponse().read())
        c.request("GET", "/metrics")
        metrics = c.getresponse().read()
        c.close()
        assert status["status"] == "Online" and len(status["tunnels"]) == 3, status
        r = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, timeout=60)
        assert (r.returncode, r.stdout + r.stderr) == (0, b""), metrics.decode()
        assert b"\nprocess_resident_memory_bytes " in metrics
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log = output_of(out_path)
    # The private root came from /etc/velmor (the relative ca_file), and
    # config.ini from the init script's /var/etc/velmor.
    assert "Trusting root CAs: [/etc/velmor/ca.pem]" in log, log[-4000:]
    if https_proxy:
        # The login, the control and the proxy connections all went through
        # it: its certificate, too, was checked against the host's roots.
        connects = [e["target"] for e in api.record.events("connect", tls=True, status=200)]
        assert api.info["api_url"].split("//", 1)[1] in connects, connects
        assert connects.count(server.info["server_addr"]) >= 3, connects
