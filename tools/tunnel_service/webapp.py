"""A tiny local web app to tunnel to: a page at / and an echo at /echo.

python3 -m tools.tunnel_service.webapp [--port N] prints {"port": N} when ready.
"""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>velmor demo</title></head>
<body><h1>velmor demo</h1>
<p>This page is served by a local web app and reached through the tunnel.</p>
<p>Try <code>curl -d hello URL/echo</code>.</p>
</body></html>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmor-demo-app"

    def _send(self, status, body, ctype):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _route(self):
        body = self._body()
        path = self.path.split("?", 1)[0]
        if path == "/":
            self._send(200, PAGE, "text/html; charset=utf-8")
        elif path == "/echo":
            echo = {"method": self.command, "path": self.path,
                    "headers": dict(self.headers.items()),
                    "body": body.decode("utf-8", "replace")}
            self._send(200, json.dumps(echo), "application/json")
        else:
            self._send(404, "not found\n", "text/plain; charset=utf-8")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _route

    def log_message(self, fmt, *args):
        if self.server.log_file:
            with open(self.server.log_file, "a") as f:
                f.write("%s %s\n" % (self.address_string(), fmt % args))


def make_server(host="127.0.0.1", port=0, log_file=None):
    srv = ThreadingHTTPServer((host, port), Handler)
    srv.daemon_threads = True
    srv.log_file = log_file
    return srv


def start_in_thread(host="127.0.0.1", port=0, log_file=None):
    """Returns the server, serving in a daemon thread; call shutdown() to stop it."""
    srv = make_server(host, port, log_file)
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, name="webapp",
                     daemon=True).start()
    return srv


def main(argv):
    p = argparse.ArgumentParser(prog="webapp")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log")
    args = p.parse_args(argv)
    srv = make_server(args.host, args.port, args.log)
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
