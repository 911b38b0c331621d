import os
import re
import signal
import socket
import stat
import subprocess
import sys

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
