import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


def test_demo_prints_addresses_and_serves_the_page(tmp_path, e2e_logs):
    # A build directory whose velmor is the stand-in client, which can already log in.
    binary = tmp_path / "main" / "orvex" / "velmor"
    binary.parent.mkdir(parents=True)
    binary.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {HERE!r})\n"
                      f"import stub_velmor\nsys.exit(stub_velmor.main())\n")
    binary.chmod(binary.stat().st_mode | stat.S_IXUSR)
    e2e_logs.append(("demo service", str(tmp_path / "demo" / "service.log")))

    proc = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        lines = []
        while not any(line.startswith("Tunnel established") for line in lines):
            line = proc.stdout.readline()
            assert line, "demo ended early:\n" + "".join(lines)
            lines.append(line)
        text = "".join(lines)
        public = re.search(r"public URL:\s+http://(demo\.localhost):(\d+)", text)
        assert public, text
        assert re.search(r"inspector:\s+http://127\.0\.0\.1:\d+", text), text

        v = socket.create_connection(("127.0.0.1", int(public.group(2))), timeout=10)
        v.sendall(f"GET / HTTP/1.1\r\nHost: {public.group(1)}:{public.group(2)}\r\n"
                  "Connection: close\r\n\r\n".encode())
        page = b""
        while chunk := v.recv(65536):
            page += chunk
        v.close()
        assert page.startswith(b"HTTP/1.0 200") or page.startswith(b"HTTP/1.1 200"), page
        assert b"<title>velmor demo</title>" in page
    finally:
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl+C does
        out, _ = proc.communicate(timeout=15)
    assert "demo: stopped" in out
    ps = subprocess.run(["pgrep", "-s", str(proc.pid)], capture_output=True, text=True)
    assert ps.stdout == "", "processes left behind: " + ps.stdout


def test_demo_in_a_terminal_shows_the_dashboard_and_ctrl_c_stops_it(tmp_path, velmor_bin, e2e_logs):
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    build = tmp_path / "build"
    (build / "main" / "orvex").mkdir(parents=True)
    os.symlink(os.path.abspath(velmor_bin), build / "main" / "orvex" / "velmor")
    log = build / "demo" / "velmor.log"
    e2e_logs.append(("demo client", str(log)))
    e2e_logs.append(("demo service", str(build / "demo" / "service.log")))
    sock = str(tmp_path / "tmux.sock")
    conf = tmp_path / "tmux.conf"
    conf.write_text("set -g status off\n")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, *args], capture_output=True, text=True, env=env).stdout

    def shown():
        # Wrapped lines joined, trailing blanks dropped.
        return "\n".join(line.rstrip() for line in tmux("capture-pane", "-p", "-J", "-t", "demo").split("\n"))

    tmux("-f", str(conf), "new-session", "-d", "-s", "demo", "-x", "100", "-y", "40",
         f"DEMO_PAUSE=0 {os.path.join(ROOT, 'scripts', 'demo')} {build}; echo DEMO-ENDED $?; exec cat")
    try:
        deadline = time.monotonic() + 30
        screen = ""
        while not re.search(r"^Tunnel Status {11}Online$", screen, re.M):
            assert time.monotonic() < deadline, f"no dashboard with the tunnel online:\n{screen}"
            time.sleep(0.1)
            screen = shown()
        assert re.search(r"^Forwarding {14}http://demo\.localhost:\d+ -> 127\.0\.0\.1:\d+$", screen, re.M), screen
        assert re.search(r"^Web Interface {11}http://127\.0\.0\.1:\d+$", screen, re.M), screen
        # The log went to the file the demo named, not over the dashboard.
        assert "Tunnel established at http://demo.localhost" in log.read_text()
        assert "[INFO]" not in screen
        tmux("send-keys", "-t", "demo", "C-c")
        while "DEMO-ENDED" not in screen:
            assert time.monotonic() < deadline + 15, f"the demo did not end:\n{screen}"
            time.sleep(0.1)
            screen = shown()
        assert "demo: stopped" in screen and "DEMO-ENDED 0" in screen, screen
        assert f"client log:     {log}" in screen, screen
        pane = tmux("display-message", "-p", "-t", "demo", "#{pane_pid}").strip()
        left = subprocess.run(["pgrep", "-s", pane], capture_output=True, text=True).stdout.split()
        assert left in ([pane], []), f"processes left behind: {left}"
    finally:
        tmux("kill-server")


def test_demo_under_make_ends_quietly_on_ctrl_c(tmp_path, e2e_logs):
    # make runs the demo as the Makefile does; the client here ends at once,
    # so the demo waits with the service up until Ctrl+C. make must not take
    # the interrupt for a failed recipe.
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    build = tmp_path / "build"
    binary = build / "main" / "orvex" / "velmor"
    binary.parent.mkdir(parents=True)
    binary.write_text("#!/bin/sh\nexit 1\n")
    binary.chmod(binary.stat().st_mode | stat.S_IXUSR)
    e2e_logs.append(("demo service", str(build / "demo" / "service.log")))
    (tmp_path / "Makefile").write_text(f"demo:\n\t{os.path.join(ROOT, 'scripts', 'demo')} {build}\n")
    sock = str(tmp_path / "tmux.sock")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, *args], capture_output=True, text=True, env=env).stdout

    def shown():
        return "\n".join(line.rstrip() for line in tmux("capture-pane", "-p", "-J", "-t", "demo").split("\n"))

    tmux("new-session", "-d", "-s", "demo", "-x", "120", "-y", "40",
         f"DEMO_PAUSE=0 make -C {tmp_path} demo; echo MAKE-ENDED $?; exec cat")
    try:
        deadline = time.monotonic() + 30
        while "Ctrl+C stops them." not in shown():
            assert time.monotonic() < deadline, f"the demo did not come up:\n{shown()}"
            time.sleep(0.1)
        tmux("send-keys", "-t", "demo", "C-c")
        while "MAKE-ENDED" not in shown():
            assert time.monotonic() < deadline + 15, f"the demo did not end:\n{shown()}"
            time.sleep(0.1)
        screen = shown()
        assert "demo: stopped" in screen and "MAKE-ENDED 0" in screen, screen
        assert "make: ***" not in screen, screen
        pane = tmux("display-message", "-p", "-t", "demo", "#{pane_pid}").strip()
        left = subprocess.run(["pgrep", "-s", pane], capture_output=True, text=True).stdout.split()
        assert left in ([pane], []), f"processes left behind: {left}"
    finally:
        tmux("kill-server")
