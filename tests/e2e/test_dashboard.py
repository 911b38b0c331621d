"""The terminal dashboard and its request list end to end: the real client runs in a
tmux pane against the local tunnel service and is read back with capture-pane (-e for
the colours), at 100x40 and at 60x20.
"""

import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import E2E_TOKEN, free_port, velmor_config, write_config_ini
from tools.tunnel_service import Account, Tunnel

TIMEOUT = 15
EXITED = "[velmor exited]"
SIZES = [(100, 40), (60, 20)]

# The texts as the dashboard writes them; every label column is 24 wide.
BANNER = "Powered By VELMOR       Please visit https://velmor.example.net/"
HINT = "(Ctrl+C to Quit)"
# Shortened settings so that reconnecting does not take seconds.
FAST_RECONNECT = "reconnect_first=200ms reconnect_max=400ms"

# ANSI colour numbers as capture-pane -e writes them.
CYAN, RED, GREEN, YELLOW, WHITE = 6, 1, 2, 3, 7

pytestmark = pytest.mark.skipif(not shutil.which("tmux"), reason="tmux is not installed")


def row(label, value):
    return f"{label:<24}{value}"


# ---- reading the pane ----

SGR = re.compile(r"\x1b\[([0-9;]*)m")


def cells(lines):
    """Captured lines as rows of [(char, fg, bold)]; fg is an ANSI colour number or None.
    capture-pane writes only the changes of attributes, also across lines, so the
    lines are read in order."""
    fg, bold, rows = None, False, []
    for line in lines:
        out, i = [], 0
        while i < len(line):
            m = SGR.match(line, i)
            if m:
                params = [int(p) if p else 0 for p in m.group(1).split(";")]
                j = 0
                while j < len(params):
                    p = params[j]
                    if p == 0:
                        fg, bold = None, False
                    elif p == 1:
                        bold = True
                    elif p == 22:
                        bold = False
                    elif 30 <= p <= 37:
                        fg = p - 30
                    elif p == 39:
                        fg = None
                    elif p in (38, 48):
                        j += 2 if params[j + 1:j + 2] == [5] else 4
                    j += 1
                i = m.end()
                continue
            out.append((line[i], fg, bold))
            i += 1
        rows.append(out)
    return rows


class Pane:
    """A tmux server of its own with one pane running the client in its directory.
    The shell keeps the pane after the client has ended, with the exit status and
    `stty -a` written to files beside it."""

    def __init__(self, tmp_path, directory, size, env=""):
        self.dir = directory
        self.sock = str(tmp_path / "tmux.sock")
        conf = tmp_path / "tmux.conf"
        conf.write_text("set -g status off\n")
        cmd = (f"cd {directory} && {env} ./velmor; echo $? > status.txt; "
               f"stty -a > stty.txt; echo '{EXITED}'; exec cat")
        self.tmux("-f", str(conf), "new-session", "-d", "-s", "dash",
                  "-x", str(size[0]), "-y", str(size[1]), cmd)
        # If this test process is killed before its teardown, the server (and with
        # its terminal the client, by SIGHUP) must not live on.
        self.watchdog = subprocess.Popen(
            ["sh", "-c", f'while kill -0 {os.getpid()} 2>/dev/null && tmux -S "{self.sock}" has-session '
                         f'2>/dev/null; do sleep 1; done; tmux -S "{self.sock}" kill-server 2>/dev/null'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def tmux(self, *args):
        # A server of our own, also when the tests themselves run inside tmux.
        env = {k: v for k, v in os.environ.items() if k != "TMUX"}
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True,
                              text=True, check=True, env=env).stdout

    def lines(self, colours=False):
        args = ["capture-pane", "-p", "-t", "dash"] + (["-e"] if colours else [])
        return self.tmux(*args).split("\n")

    def rows(self):
        return [line.rstrip() for line in self.lines()]

    def cells(self, y):
        return cells(self.lines(colours=True))[y]

    def screen(self):
        return "\n".join(self.rows())

    def ended(self):
        return EXITED in self.screen()

    def resize(self, w, h):
        self.tmux("resize-window", "-t", "dash", "-x", str(w), "-y", str(h))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "dash", *keys)

    def velmor_pid(self):
        shell = self.tmux("display-message", "-p", "-t", "dash", "#{pane_pid}").strip()
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)
        if self.watchdog.poll() is None:
            self.watchdog.kill()
            self.watchdog.wait()


def wait_for(pred, what, dash, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}; screen:\n{dash.pane.screen()}\nlog tail:\n{dash.log()[-3000:]}")
        time.sleep(0.05)


# ---- the local service and the client ----

class StatusHandler(http.server.BaseHTTPRequestHandler):
    """/s/<code>/... answers with that status; anything else 200."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        m = re.match(r"/s/(\d{3})", self.path)
        code = int(m.group(1)) if m else 200
        body = b"ok"
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def status_app():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StatusHandler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


class Dash:
    def __init__(self, svc, pane, directory, log_file):
        self.svc, self.pane, self.dir, self.log_file = svc, pane, directory, log_file

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def rows(self):
        return self.pane.rows()

    def wait_row(self, y, text, timeout=TIMEOUT):
        wait_for(lambda: self.rows()[y] == text, f"row {y} is not {text!r}", self, timeout)

    def wait_text(self, text, timeout=TIMEOUT):
        wait_for(lambda: text in self.pane.screen(), f"{text!r} is not shown", self, timeout)

    def public(self, name):
        return next(t for t in self.svc.info["tunnels"] if t["name"] == name)

    def visit(self, target, name="web"):
        """One HTTP request through the tunnel on a connection of its own; the status."""
        t = self.public(name)
        with socket.create_connection(("127.0.0.1", self.svc.info["http_port"]), timeout=TIMEOUT) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: {t['host']}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        return data.split(b"\r\n", 1)[0].decode()

    def status_text(self):
        with open(os.path.join(self.dir, "status.txt")) as f:
            return f.read().strip()

    def stty(self):
        with open(os.path.join(self.dir, "stty.txt")) as f:
            return f.read()

    def await_dashboard(self):
        """Returns once the banner is on screen."""
        deadline = time.monotonic() + TIMEOUT
        while BANNER[:20] not in self.pane.screen():
            if time.monotonic() > deadline or self.pane.ended():
                raise AssertionError(f"no dashboard; screen:\n{self.pane.screen()}\nlog:\n{self.log()[-3000:]}")
            time.sleep(0.05)


@pytest.fixture
def dashboard(start_service, tmp_path, velmor_bin, e2e_logs):
    """dashboard(tunnels=(), size=(100, 40), inspect=True|"disabled"|addr, version=None,
    env="") -> Dash: the client in a tmux pane of that size, logging to a file."""
    started = []

    def start(tunnels=(), size=(100, 40), inspect=True, version=None, env=""):
        if inspect is True:
            inspect = f"127.0.0.1:{free_port()}"
        account = Account(authtoken=E2E_TOKEN, inspect_addr=inspect, tunnels=list(tunnels))
        kwargs = {"accounts": [account]}
        if version is not None:
            kwargs["version"] = version
        svc = start_service(**kwargs)
        directory = tmp_path / f"velmor-{len(started) + 1}"
        directory.mkdir()
        os.symlink(os.path.abspath(velmor_bin), directory / "velmor")
        log_file = str(directory / "velmor.log")
        write_config_ini(str(directory), velmor_config(svc, logto=log_file))
        e2e_logs.append(("velmor log", log_file))
        pane_dir = tmp_path / f"tmux-{len(started) + 1}"
        pane_dir.mkdir()
        pane = Pane(pane_dir, directory, size, env)
        d = Dash(svc, pane, str(directory), log_file)
        d.inspect = inspect
        started.append(d)
        d.await_dashboard()
        return d

    yield start
    for d in started:
        d.pane.close()


def three_tunnels(app):
    return [Tunnel("web", "http", app), Tunnel("secure", "https", app), Tunnel("raw", "tcp", app)]


def forwarding_rows(d):
    """The forwarding lines, ordered by public address in byte order."""
    ts = sorted(d.svc.info["tunnels"], key=lambda t: t["url"].encode())
    return [row("Forwarding", f"{t['url']} -> {t['local_addr']}") for t in ts]


def cut(lines, width):
    return [line[:width].rstrip() for line in lines]


# ---- the tests ----

@pytest.mark.parametrize("size", SIZES, ids=["100x40", "60x20"])
def test_rows_without_tunnels(dashboard, size):
    d = dashboard(size=size)
    w = size[0]
    first = BANNER + " " * (84 - len(BANNER)) + HINT if w == 100 else BANNER
    want = [first, "", row("Tunnel Status", "Connecting..."), "", row("Version", "2.3.4"), "", "",
            row("Web Interface", f"http://{d.inspect}"), "",
            row("Total Connections", 0), ""]
    d.wait_row(9, row("Total Connections", 0))
    assert d.rows()[:11] == cut(want, w)
    # Banner in bold cyan; the status of a client without tunnels stays Connecting.
    banner = d.pane.cells(0)[:min(w, len(BANNER))]
    assert all(fg == CYAN and bold for _, fg, bold in banner), banner
    assert {fg for _, fg, _ in d.pane.cells(2)[:len(row("Tunnel Status", "Connecting..."))]} == {CYAN}
    assert {fg for _, fg, _ in d.pane.cells(4)[:29]} == {WHITE}
    if w == 100:
        assert {(fg, bold) for _, fg, bold in d.pane.cells(0)[84:100]} == {(WHITE, False)}


@pytest.mark.parametrize("size", SIZES, ids=["100x40", "60x20"])
def test_rows_with_three_tunnels_online(dashboard, status_app, size):
    d = dashboard(tunnels=three_tunnels(status_app), size=size)
    w = size[0]
    d.wait_row(2, row("Tunnel Status", "Online")[:w])
    fwd = forwarding_rows(d)
    d.wait_row(8, cut(fwd, w)[2])
    want = [row("Tunnel Status", "Online"), "", row("Version", "2.3.4"), "", *fwd, "",
            row("Web Interface", f"http://{d.inspect}"), "",
            row("Total Connections", 0), ""]
    d.wait_row(12, row("Total Connections", 0))
    assert d.rows()[2:14] == cut(want, w)
    assert {fg for _, fg, _ in d.pane.cells(2)[:30]} == {GREEN}
    assert {fg for _, fg, _ in d.pane.cells(6)[:min(w, len(fwd[0]))]} == {WHITE}


@pytest.mark.parametrize("version, want", [("2.3.4", "2.3.4"), ("2.4.0", "2.3.4 (New Version 2.4.0)")],
                         ids=["equal", "different"])
def test_version_row(dashboard, version, want):
    d = dashboard(version=version)
    d.wait_row(4, row("Version", want))


def test_inspector_disabled(dashboard):
    d = dashboard(inspect="disabled")
    d.wait_row(7, row("Web Interface", "Disabled"))


def test_status_reconnecting_when_the_control_connection_drops(dashboard, status_app):
    d = dashboard(tunnels=[Tunnel("web", "http", status_app)], env=f"VELMOR_TEST_SETTINGS='{FAST_RECONNECT}'")
    d.wait_row(2, row("Tunnel Status", "Online"))
    # Every new attempt is turned away, so the client stays between attempts.
    d.svc.set_auth_reply("server_error")
    d.svc.close_control()
    d.wait_row(2, row("Tunnel Status", "Reconnecting..."))
    assert {fg for _, fg, _ in d.pane.cells(2)[:39]} == {RED}
    # The table was emptied with the connection; the next drawing blanks its row.
    d.wait_row(6, "")
    d.svc.set_auth_reply("ok")
    d.wait_row(2, row("Tunnel Status", "Online"))
    assert {fg for _, fg, _ in d.pane.cells(2)[:30]} == {GREEN}


def test_total_connections_counts_visitors(dashboard, status_app):
    d = dashboard(tunnels=[Tunnel("web", "http", status_app)])
    d.wait_row(2, row("Tunnel Status", "Online"))
    for i in range(3):
        assert d.visit(f"/visit/{i}") == "HTTP/1.1 200 OK"
    # The count is read when the dashboard draws: a resize redraws it.
    d.pane.resize(99, 40)
    d.wait_row(9 + 1, row("Total Connections", 3))


def test_request_list_newest_first_with_status_colours_and_short_paths(dashboard, status_app):
    d = dashboard(tunnels=[Tunnel("web", "http", status_app)])
    d.wait_row(2, row("Tunnel Status", "Online"))
    host = d.public("web")["host"]
    euro = "%E2%82%AC" * 25
    visits = [  # target, the row's text, the status's colour
        ("/first-one-drops-out", "GET /first-one-drops-out", WHITE),
        ("/" + "a" * 24, "GET /" + "a" * 24, WHITE),            # 25 characters: whole
        ("/" + "b" * 25, "GET /" + "b" * 24, WHITE),            # 26: the last one goes
        ("/" + euro, "GET /" + "€  " * 8, WHITE),               # three-byte characters: 8 fit
        (f"http://{host}", "GET", WHITE),                       # no path at all
        ("/s/301/moved?q=1", "GET /s/301/moved", CYAN),
        ("/s/404/missing", "GET /s/404/missing", YELLOW),
        ("/s/502/gateway", "GET /s/502/gateway", RED),
        ("/s/201/made", "GET /s/201/made", WHITE),
        ("/tenth", "GET /tenth", WHITE),
    ]
    statuses = {200: "200 OK", 201: "201 Created", 301: "301 Moved Permanently",
                404: "404 Not Found", 502: "502 Bad Gateway"}
    want = []
    for target, text, colour in visits:
        status = d.visit(target).split(" ", 1)[1]
        want.insert(0, (text, status, colour))
    d.wait_row(22, "GET /tenth" + " " * 30 + "200 OK")
    rows = d.rows()
    assert rows[19:22] == ["HTTP Requests", "-------------", ""]
    # The tenth request pushed the first out: nine rows, newest first.
    for i, (text, status, colour) in enumerate(want[:9]):
        assert status in statuses.values()
        assert rows[22 + i] == text.rstrip().ljust(40) + status, (i, rows[22 + i])
        line = d.pane.cells(22 + i)
        assert {fg for _, fg, _ in line[40:40 + len(status)]} == {colour}, (i, status)
    assert rows[31] == ""


def test_request_list_below_a_short_terminal(dashboard, status_app):
    d = dashboard(tunnels=[Tunnel("web", "http", status_app)], size=(60, 20))
    d.wait_row(2, row("Tunnel Status", "Online"))
    assert d.visit("/short") == "HTTP/1.1 200 OK"
    # Only the list's title fits on 20 rows; its requests from row 22 are cut off.
    d.wait_row(19, "HTTP Requests")
    assert d.rows()[:9] == cut([BANNER, "", row("Tunnel Status", "Online"), "", row("Version", "2.3.4"), "",
                                 *forwarding_rows(d), "", row("Web Interface", f"http://{d.inspect}")], 60)


def test_resize_redraws_and_the_hint_keeps_its_column(dashboard, status_app):
    d = dashboard(tunnels=three_tunnels(status_app), size=(100, 40))
    fwd = forwarding_rows(d)
    d.wait_row(8, fwd[2])
    d.pane.resize(60, 20)
    d.wait_row(0, BANNER[:60])
    assert d.rows()[6:9] == cut(fwd, 60)
    d.pane.resize(100, 40)
    d.wait_row(0, BANNER + " " * 20 + HINT)
    assert d.rows()[6:9] == fwd
    wait_for(lambda: d.log().count("Resize event, redrawing") >= 2, "resizes not logged", d)


def test_grown_terminal_keeps_the_hint_under_the_banner(dashboard, status_app):
    d = dashboard(tunnels=three_tunnels(status_app), size=(60, 20))
    fwd = forwarding_rows(d)
    d.wait_row(8, cut(fwd, 60)[2])
    d.pane.resize(100, 40)
    # The hint stays at column 44, the start width less 16, where the banner covers it.
    d.wait_row(8, fwd[2])
    assert d.rows()[0] == BANNER
    assert HINT not in d.pane.screen()


def quit_by(d, how):
    if how == "ctrl-c":
        d.pane.keys("C-c")
    else:
        os.kill(d.pane.velmor_pid(), how)


@pytest.mark.parametrize("how", ["ctrl-c", signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=["ctrl-c", "sigterm", "sighup", "sigint"])
@pytest.mark.parametrize("size", SIZES, ids=["100x40", "60x20"])
def test_quit_prints_an_empty_line_ends_with_1_and_restores_the_terminal(dashboard, how, size):
    d = dashboard(size=size)
    d.wait_row(9, row("Total Connections", 0)[:size[0]])
    quit_by(d, how)
    wait_for(d.pane.ended, "the client did not end", d)
    # The dashboard's screen is gone; the exit message, an empty line, comes first.
    assert d.rows()[:2] == ["", EXITED]
    assert d.status_text() == "1"
    modes = d.stty().split()
    for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
        assert mode in modes, d.stty()
    assert "Shutting down" in d.log()
    if how == "ctrl-c":
        assert "Got quit command" in d.log()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_closed_terminal_ends_the_client(dashboard):
    d = dashboard()
    d.wait_row(9, row("Total Connections", 0))
    pid = d.pane.velmor_pid()
    d.pane.close()
    wait_for(lambda: not alive(pid), "the client outlived its terminal", d)
    assert "Shutting down" in d.log()


def test_without_a_terminal_nothing_is_drawn_and_shutdown_completes(start_service, tmp_path, velmor_bin,
                                                                     e2e_logs):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, inspect_addr=f"127.0.0.1:{free_port()}")])
    directory = tmp_path / "velmor"
    directory.mkdir()
    os.symlink(os.path.abspath(velmor_bin), directory / "velmor")
    log_file = str(directory / "velmor.log")
    write_config_ini(str(directory), velmor_config(svc, logto=log_file))
    e2e_logs.append(("velmor log", log_file))
    out_path = directory / "output.log"
    with open(out_path, "wb") as out:
        # A session of its own: no controlling terminal, as under an init system.
        proc = subprocess.Popen([str(directory / "velmor")], cwd=str(directory), stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while "[view] [term]" not in (log := open(log_file).read() if os.path.exists(log_file) else ""):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no dashboard in the log:\n" + log[-3000:]
                                     + out_path.read_text(errors="replace")[-2000:])
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(TIMEOUT) == 1
        assert out_path.read_bytes() == b"\n"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_twelve_tunnels_push_the_request_list_below_them(dashboard, status_app):
    tunnels = [Tunnel("web", "http", status_app)] + [Tunnel(f"t{i:02}", "tcp", status_app) for i in range(11)]
    d = dashboard(tunnels=tunnels, size=(80, 24))
    d.wait_row(2, row("Tunnel Status", "Online"))
    fwd = forwarding_rows(d)
    assert len(fwd) == 12
    d.wait_row(17, cut(fwd, 80)[11])
    assert d.visit("/many") == "HTTP/1.1 200 OK"
    # The list's title is all that fits on 24 rows, one blank row below the
    # last dashboard row; no row is written over another.
    d.wait_row(23, "HTTP Requests")
    want = [BANNER + HINT, "", row("Tunnel Status", "Online"), "", row("Version", "2.3.4"), "", *cut(fwd, 80), "",
            row("Web Interface", f"http://{d.inspect}"), "", row("Total Connections", 1), "", "HTTP Requests"]
    wait_for(lambda: d.rows()[21] == row("Total Connections", 1), "the connection count", d)
    assert d.rows()[:24] == want


def test_three_tunnels_keep_the_list_where_it_was(dashboard, status_app):
    d = dashboard(tunnels=three_tunnels(status_app), size=(100, 40))
    d.wait_row(2, row("Tunnel Status", "Online"))
    fwd = forwarding_rows(d)
    assert d.visit("/few", name="web") == "HTTP/1.1 200 OK"
    d.wait_row(22, "GET /few" + " " * 32 + "200 OK")
    wait_for(lambda: d.rows()[12] == row("Total Connections", 1), "the connection count", d)
    want = [BANNER + " " * (84 - len(BANNER)) + HINT, "", row("Tunnel Status", "Online"), "",
            row("Version", "2.3.4"), "", *fwd, "", row("Web Interface", f"http://{d.inspect}"), "",
            row("Total Connections", 1)] + [""] * 6 + ["HTTP Requests", "-------------", "",
                                                      "GET /few" + " " * 32 + "200 OK"] + [""] * 17
    assert d.rows()[:40] == want


# Targets that strict URI grammar refuses are listed decoded; a malformed
# escape is listed as it came.
LENIENT_PATHS = [
    ("/a%20b|c", "GET /a b|c"),
    ("/x%20y^z?q=1", "GET /x y^z"),
    ("/v1/{id}/caf%C3%A9", "GET /v1/{id}/café"),
    ("/back\\slash%20x", "GET /back\\slash x"),
    ("/plain%20space", "GET /plain space"),
    ("/bad%zzescape", "GET /bad%zzescape"),
]


def test_request_list_decodes_paths_leniently(dashboard, status_app):
    d = dashboard(tunnels=[Tunnel("web", "http", status_app)])
    d.wait_row(2, row("Tunnel Status", "Online"))
    for target, _ in LENIENT_PATHS:
        assert d.visit(target) == "HTTP/1.1 200 OK", target
    d.wait_row(22, LENIENT_PATHS[-1][1].ljust(40) + "200 OK")
    rows = d.rows()
    for i, (target, text) in enumerate(reversed(LENIENT_PATHS)):
        # "é" takes two bytes and so two columns, the second left blank.
        shown = text.replace("é", "é ")
        assert rows[22 + i] == shown.ljust(40) + "200 OK", (target, rows[22 + i])
