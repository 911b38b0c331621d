"""What the client makes of the files it reads at start and writes while it
runs: a config.ini it cannot use (said on standard error, the defaults run),
one too large to read, a ca_file that cannot be used (a start-up error), and
a log file bounded in size and number under traffic."""

import os
import socket
import subprocess
import time

from conftest import E2E_TOKEN, velmor_config, write_config_ini
from tools.tunnel_service import Account, Tunnel

IO_TIMEOUT = 30


def run_once(velmor_bin, directory, args=(), timeout=20):
    """Runs a link to the binary in directory (config.ini beside it) to its end."""
    binary = os.path.join(directory, "velmor")
    if not os.path.exists(binary):
        os.symlink(os.path.abspath(velmor_bin), binary)
    return subprocess.run([binary, *args], cwd=directory, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def started(velmor, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in velmor.output():
        assert velmor.proc.poll() is None, "the client ended"
        assert time.monotonic() < deadline, f"no {text!r} in the output"
        time.sleep(0.05)


def test_a_bad_line_is_said_and_the_defaults_run(tmp_path, velmor_bin):
    # The token line lacks its '=': the whole file is ignored, so the client
    # runs with the built-in defaults and says why at once.
    path = tmp_path / "config.ini"
    path.write_text("[default]\nauthtoken 5b7d02e4\napi_url = https://127.0.0.1:9\n")
    binary = tmp_path / "velmor"
    os.symlink(os.path.abspath(velmor_bin), binary)
    out_path = tmp_path / "stdout"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([str(binary), "-log=stdout"], cwd=str(tmp_path), stdout=out,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        first = proc.stderr.readline().decode()
        assert first == f"Ignoring options file {path}: could not parse line: authtoken 5b7d02e4\n"
        # The login goes on with the built-in account API, not the file's;
        # an attempt may take its whole 30-second limit to fail.
        deadline = time.monotonic() + 45
        while "连接认证服务器错误" not in out_path.read_text(errors="replace"):
            assert proc.poll() is None, "the client ended"
            assert time.monotonic() < deadline, "no login attempt"
            time.sleep(0.05)
        assert "127.0.0.1:9" not in out_path.read_text(errors="replace")
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=10)
    assert b"Ignoring options file" not in err  # said once


def test_an_unusable_file_keeps_the_status_of_a_command(tmp_path, velmor_bin):
    write = (tmp_path / "config.ini").write_bytes
    write(b"\xef\xbb\xbf[default]\nauthtoken = x\n")
    r = run_once(velmor_bin, str(tmp_path), ["version"])
    assert (r.returncode, r.stdout) == (0, b"2.3.4\n")
    assert r.stderr.decode() == (f"Ignoring options file {tmp_path}/config.ini: could not parse line: "
                                 "\ufeff[default] (the file starts with a byte-order mark)\n")


def test_a_config_ini_over_1_mib_is_refused_before_it_is_read(tmp_path, velmor_bin):
    # 2 MiB of comments around a setting that would end start-up at once if
    # it were read.
    with open(tmp_path / "config.ini", "w") as f:
        f.write("[default]\nhttp_proxy = socks5://h:1\n")
        line = "# " + "c" * 97 + "\n"
        for _ in range(2 * 1024 * 1024 // len(line)):
            f.write(line)
    size = os.path.getsize(tmp_path / "config.ini")
    r = run_once(velmor_bin, str(tmp_path), ["version"])
    assert (r.returncode, r.stdout) == (0, b"2.3.4\n")
    assert r.stderr.decode() == \
        f"Ignoring options file {tmp_path}/config.ini: larger than 1 MiB ({size} bytes)\n"


def test_a_ca_file_that_cannot_be_used_ends_start_up(tmp_path, velmor_bin, tunnel_service):
    cases = [
        ("missing.pem", None, "No such file or directory"),
        ("empty.pem", b"", "no certificate in the file"),
        ("text.pem", b"not a certificate\n", "no certificate in the file"),
    ]
    for name, content, reason in cases:
        d = tmp_path / name.split(".")[0]
        d.mkdir()
        if content is not None:
            (d / name).write_bytes(content)
        write_config_ini(str(d), velmor_config(tunnel_service, ca_file=name))
        r = run_once(velmor_bin, str(d))
        assert r.returncode == 1, name
        assert r.stdout.decode().splitlines()[-1] == f"ca_file {d}/{name}: {reason}", name
        # Ended before the login: the service never saw one.
    assert not tunnel_service.record.events("api_request")


def test_the_log_is_bounded_under_traffic(tmp_path, start_service, web_app, start_velmor):
    app = f"127.0.0.1:{web_app.server_address[1]}"
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", app)])])
    velmor = start_velmor(velmor_config(svc, logto="velmor.log", log_max_size="64K", log_keep="2"),
                          args=["-log-level=DEBUG"])
    log = os.path.join(velmor.dir, "velmor.log")
    route = next(t for t in svc.info["tunnels"] if t["name"] == "raw")

    def log_has(text):
        try:
            with open(log, errors="replace") as f:
                return text in f.read()
        except OSError:
            return False

    deadline = time.monotonic() + 60
    while not log_has("Tunnel established at "):
        assert velmor.proc.poll() is None and time.monotonic() < deadline, "no tunnel"
        time.sleep(0.05)
    # Each visit writes a handful of debug lines; go on until the log has
    # been moved aside more often than files are kept.
    visits = 0
    def size(path):
        # Between moving the log aside and opening the next one, there is none.
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    while not (os.path.exists(log + ".002") and size(log) > 32 * 1024 and visits > 600):
        assert velmor.proc.poll() is None, "the client ended"
        assert time.monotonic() < deadline + 120, f"the log did not grow enough after {visits} visits"
        with socket.create_connection(("127.0.0.1", route["port"]), timeout=IO_TIMEOUT) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
            while s.recv(65536):
                pass
        visits += 1
    velmor.stop()
    names = sorted(n for n in os.listdir(velmor.dir) if n.startswith("velmor.log"))
    assert names == ["velmor.log", "velmor.log.001", "velmor.log.002"]
    longest = 0
    for n in names:
        with open(os.path.join(velmor.dir, n), "rb") as f:
            text = f.read()
        own = max(len(line) + 1 for line in text.split(b"\n"))
        longest = max(longest, own)
        # A file is moved aside once it has passed the size: at most one line over.
        assert len(text) <= 64 * 1024 + own, n
    assert longest < 1024  # so "64 KiB plus one line" is a bound worth the name
