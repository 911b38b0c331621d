"""Command line: serve (default) or ctl, which drives a running service's admin port."""

import argparse
import asyncio
import json
import signal
import sys
import urllib.request

from .config import Account, ServiceConfig, parse_tunnel_flag
from .service import TunnelService
from . import sign

USAGE = """\
python3 -m tools.tunnel_service [options]          run the service
python3 -m tools.tunnel_service ctl --admin-port P OP [key=value ...]
        OP: info, record [kind], clear, or a fault control: set_ping, set_auth_reply,
        refuse_tunnels, drop_proxy_after, set_api_reply, set_proxy, close_control,
        send_frame, send_fault_frame (values are JSON when they parse as JSON)
"""


def serve_parser():
    p = argparse.ArgumentParser(prog="tunnel_service", usage=USAGE)
    a = p.add_argument
    a("--host", default="127.0.0.1", help="address every listener binds")
    a("--public-host", default="127.0.0.1", help="host of ServerAddr and TCP/UDP URLs")
    a("--domain", default="localhost", help="HTTP tunnels are <subdomain>.<domain>")
    for name in ("api", "server", "http", "https", "proxy", "proxy-tls"):
        a(f"--{name}-port", type=int, default=0)
    a("--admin-port", type=int, default=0, help="JSON control port (0: a free one)")
    a("--no-admin", action="store_true")
    a("--proxy", action="store_true", help="also run the HTTP CONNECT proxy")
    a("--proxy-auth", default="", metavar="USER:PASS")
    a("--proxy-mode", default="ok", choices=["ok", "403", "407", "502", "hang"])
    a("--cert-dir", help="where the CA and server certificate are made")
    a("--ca-file")
    a("--cert-file")
    a("--key-file")
    a("--api-key", default=sign.DEFAULT_API_KEY, help="the login's Token constant")
    a("--api-secret", default=sign.DEFAULT_API_SECRET, help="the signing constant")
    a("--sign-offset", type=int, default=sign.DEFAULT_SIGN_OFFSET)
    a("--server-version", default="2.3.4")
    a("--accounts", metavar="FILE", help="JSON: a service configuration or its accounts")
    a("--authtoken", default="", help="token of the account built from --tunnel")
    a("--clienttoken", default="")
    a("--user-id", type=int, default=1)
    a("--inspect-addr", default="")
    a("--tunnel", action="append", default=[], metavar="NAME=PROTO:LOCALADDR[,k=v]")
    a("--log", default="-", help="log file (default: standard error)")
    a("--proxy-wait", type=float, default=10.0)
    a("--ping", default="answer", help="answer, ignore or delay:SECONDS")
    a("--auth-reply", default="ok", help="ok, server_error, refuse[:TEXT] or hang")
    a("--refuse-tunnels", type=int, default=0)
    a("--api-reply", default="ok",
      help="ok, refuse[:CODE:MSG], http_error[:STATUS], malformed or hang")
    a("--drop-proxy-after", type=int, metavar="BYTES")
    a("--tls-group", metavar="CURVE", help="the only key exchange group TLS listeners offer")
    return p


def build_config(args):
    cfg = ServiceConfig()
    if args.accounts:
        with open(args.accounts) as f:
            data = json.load(f)
        cfg = ServiceConfig.from_dict(data if "accounts" in data or not isinstance(data, list)
                                      else {"accounts": data})
    if args.tunnel or args.authtoken or args.clienttoken:
        cfg.accounts.append(Account(authtoken=args.authtoken, clienttoken=args.clienttoken,
                                    user_id=args.user_id, inspect_addr=args.inspect_addr,
                                    tunnels=[parse_tunnel_flag(t) for t in args.tunnel]))
    cfg.host, cfg.public_host, cfg.domain = args.host, args.public_host, args.domain
    cfg.api_port, cfg.server_port = args.api_port, args.server_port
    cfg.http_port, cfg.https_port = args.http_port, args.https_port
    cfg.proxy, cfg.proxy_port, cfg.proxy_tls_port = args.proxy, args.proxy_port, args.proxy_tls_port
    cfg.proxy_auth = args.proxy_auth
    cfg.admin_port = None if args.no_admin else args.admin_port
    cfg.cert_dir, cfg.ca_file = args.cert_dir, args.ca_file
    cfg.cert_file, cfg.key_file = args.cert_file, args.key_file
    cfg.api_key, cfg.api_secret, cfg.sign_offset = args.api_key, args.api_secret, args.sign_offset
    cfg.version, cfg.log_file, cfg.proxy_wait = args.server_version, args.log, args.proxy_wait
    cfg.tls_group = args.tls_group
    return cfg


def apply_faults(svc, args):
    mode, _, arg = args.ping.partition(":")
    svc._op_set_ping(mode, float(arg or 0))
    mode, _, arg = args.auth_reply.partition(":")
    svc._op_set_auth_reply(mode, arg)
    svc._op_refuse_tunnels(args.refuse_tunnels)
    mode, _, arg = args.api_reply.partition(":")
    if mode == "refuse":
        code, _, msg = arg.partition(":")
        svc._op_set_api_reply(mode, int(code or 1), msg)
    elif mode == "http_error":
        svc._op_set_api_reply(mode, status=int(arg or 500))
    else:
        svc._op_set_api_reply(mode)
    svc._op_set_proxy(args.proxy_mode)
    if args.drop_proxy_after is not None:
        svc._op_drop_proxy_after(args.drop_proxy_after, 1 << 30)


async def serve(args):
    svc = TunnelService(build_config(args))
    info = await svc.open()
    apply_faults(svc, args)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    print(json.dumps(info), flush=True)
    await stop.wait()
    await svc.close()


def ctl(argv):
    p = argparse.ArgumentParser(prog="tunnel_service ctl")
    p.add_argument("--admin-port", type=int, required=True)
    p.add_argument("op")
    p.add_argument("params", nargs="*", metavar="key=value")
    args = p.parse_args(argv)
    base = f"http://127.0.0.1:{args.admin_port}"
    if args.op == "info":
        req = urllib.request.Request(base + "/info")
    elif args.op == "record":
        kind = f"?kind={args.params[0]}" if args.params else ""
        req = urllib.request.Request(base + "/record" + kind)
    elif args.op == "clear":
        req = urllib.request.Request(base + "/clear", data=b"", method="POST")
    else:
        kwargs = {}
        for kv in args.params:
            k, _, v = kv.partition("=")
            try:
                kwargs[k] = json.loads(v)
            except ValueError:
                kwargs[k] = v
        req = urllib.request.Request(base + "/op/" + args.op, method="POST",
                                     data=json.dumps(kwargs).encode())
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            print(r.read().decode())
    except urllib.error.HTTPError as e:
        print(e.read().decode(), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv and argv[0] == "ctl":
        return ctl(argv[1:])
    args = serve_parser().parse_args(argv)
    try:
        asyncio.run(serve(args))
    except (ValueError, OSError, RuntimeError) as e:
        print(f"tunnel_service: {e}", file=sys.stderr)
        return 1
    return 0
