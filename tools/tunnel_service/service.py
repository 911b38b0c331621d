"""The local tunnel service: account API, tunnel server, visitor side, CONNECT proxy.

Everything runs on one asyncio loop. TunnelService.start() runs that loop in a
background thread (for pytest); the command line runs it in the main thread.
Fault controls are plain methods, safe to call from any thread. Each role lives in
its own module; TunnelService puts them together and owns the listeners.
"""

import asyncio
import collections
import concurrent.futures
import json
import logging
import ssl
import tempfile
import threading

from . import certs, wire  # noqa: F401 - wire: tests patch what the roles send
from .api import AccountApi
from .config import ServiceConfig, host_of
from .connect_proxy import ConnectProxy
from .controls import Controls, Faults
from .limits import STREAM_LIMIT
from .record import Record
from .server import TunnelServer
from .visitors import Route, UdpSide, Visitors

_instances = 0


class TunnelService(AccountApi, TunnelServer, Visitors, ConnectProxy, Controls):
    def __init__(self, config=None, **kwargs):
        global _instances
        cfg = config or ServiceConfig(**kwargs)
        cfg.check()
        self.cfg = cfg
        self.record = Record()
        self.faults = Faults(cfg)
        _instances += 1
        self.log = logging.getLogger(f"tunnel_service.{_instances}")
        self.log.propagate = False
        self.log.setLevel(logging.DEBUG)
        self._log_handler = None
        if cfg.log_file:
            # Peers' bytes reach the log as surrogate escapes (of text decoded
            # with surrogateescape): written as \udcXX, not dropped with the line.
            h = logging.StreamHandler() if cfg.log_file == "-" else \
                logging.FileHandler(cfg.log_file, encoding="utf-8", errors="backslashreplace")
            h.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
            self.log.addHandler(h)
            self._log_handler = h
        self.info = None
        self.routes = []
        self._http_routes = {}
        self.sessions = {}          # client id -> live Session
        self._issued = collections.OrderedDict()   # client id -> account it was issued to
        self.online = {}            # url -> Session serving it
        self._servers = []
        self._conns = set()
        self._conn_seq = 0
        self._tasks = set()
        self._tmpdir = None
        self.loop = None
        self._thread = None
        self._stopped = None

    # ---- running ----

    def start(self, timeout=30.0):
        """Runs the service in a background thread; returns the info dict when ready."""
        ready = concurrent.futures.Future()

        def run():
            loop = asyncio.new_event_loop()
            self.loop = loop
            try:
                loop.run_until_complete(self.open())
            except BaseException as e:  # noqa: BLE001 - handed to the starter
                ready.set_exception(e)
                loop.close()
                return
            ready.set_result(self.info)
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._cancel_all())
                loop.close()

        self._thread = threading.Thread(target=run, name="tunnel-service", daemon=True)
        self._thread.start()
        return ready.result(timeout)

    def stop(self):
        if self._thread is None:
            return
        if self.loop.is_running():
            asyncio.run_coroutine_threadsafe(self.close(), self.loop).result(15)
            self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(15)
        self._thread = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    async def open(self):
        cfg = self.cfg
        self.loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        files = self._certificates()
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.server_ctx.load_cert_chain(files.cert_file, files.key_file)
        if cfg.tls_group:
            self.server_ctx.set_ecdh_curve(cfg.tls_group)

        server_port = await self._listen(self._server_conn, cfg.server_port, tls=True)
        api_port = await self._listen(self._api_conn, cfg.api_port, tls=True)
        http_port = await self._listen(lambda r, w: self._http_visitor("http", r, w),
                                       cfg.http_port)
        https_port = await self._listen(lambda r, w: self._http_visitor("https", r, w),
                                        cfg.https_port, tls=True)
        proxy_port = proxy_tls_port = None
        if cfg.proxy:
            proxy_port = await self._listen(lambda r, w: self._proxy_conn(False, r, w),
                                            cfg.proxy_port)
            proxy_tls_port = await self._listen(lambda r, w: self._proxy_conn(True, r, w),
                                                cfg.proxy_tls_port, tls=True)
        admin_port = None
        if cfg.admin_port is not None:
            admin_port = await self._listen(self._admin_conn, cfg.admin_port)

        for acc in cfg.accounts:
            for t in acc.tunnels:
                await self._add_tunnel(acc, t, http_port, https_port)

        host = cfg.public_host
        self.info = {
            "api_url": f"https://{host}:{api_port}", "api_port": api_port,
            "server_addr": f"{host}:{server_port}", "server_port": server_port,
            "http_port": http_port, "https_port": https_port,
            "proxy_port": proxy_port, "proxy_tls_port": proxy_tls_port,
            "admin_port": admin_port,
            "ca_file": files.ca_file, "cert_file": files.cert_file, "key_file": files.key_file,
            "log_file": cfg.log_file,
            "api_key": cfg.api_key, "api_secret": cfg.api_secret,
            "sign_offset": cfg.sign_offset,
            "tunnels": [r.info() for r in self.routes],
        }
        self.log.info("ready: %s", json.dumps(self.info))
        return self.info

    async def close(self):
        for s in self._servers:
            s.close()
        for r in self.routes:
            if r.udp and r.udp.transport:
                r.udp.transport.close()
        for w in list(self._conns):
            w.transport.abort()
        self._stopped.set()
        self.log.info("stopped")
        if self._log_handler:
            self.log.removeHandler(self._log_handler)
            self._log_handler.close()
        if self._tmpdir:
            self._tmpdir.cleanup()
            self._tmpdir = None

    async def wait_closed(self):
        await self._stopped.wait()

    async def _cancel_all(self):
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _certificates(self):
        cfg = self.cfg
        if cfg.cert_file:
            return certs.CertFiles(cfg.ca_file or cfg.cert_file, cfg.cert_file, cfg.key_file)
        directory = cfg.cert_dir
        if not directory:
            self._tmpdir = tempfile.TemporaryDirectory(prefix="tunnel-service-")
            directory = self._tmpdir.name
        names = [cfg.public_host, cfg.host, "localhost"]
        for acc in cfg.accounts:
            names += [host_of(cfg, t) for t in acc.tunnels if t.proto.startswith("http")]
        return certs.make_certs(directory, names)

    async def _listen(self, handler, port, tls=False):
        async def wrapped(reader, writer):
            self._conns.add(writer)
            try:
                await handler(reader, writer)
            except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
                self.log.debug("connection ended: %r", e)
            except Exception:  # noqa: BLE001 - one connection's fault ends that connection
                self.log.exception("connection handler failed")
                writer.transport.abort()
            finally:
                self._conns.discard(writer)

        kw = {"ssl": self.server_ctx, "ssl_shutdown_timeout": 5} if tls else {}
        server = await asyncio.start_server(wrapped, self.cfg.host, port,
                                            limit=STREAM_LIMIT, **kw)
        self._servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def _add_tunnel(self, acc, t, http_port, https_port):
        cfg = self.cfg
        if t.proto in ("http", "https", "http+https"):
            host = host_of(cfg, t)
            schemes = ["http", "https"] if t.proto == "http+https" else [t.proto]
            for scheme in schemes:
                port = http_port if scheme == "http" else https_port
                r = Route(f"{scheme}://{host}:{port}", scheme, t, acc, port, host)
                self.routes.append(r)
                self._http_routes[(scheme, host)] = r
            return
        if t.proto == "udp":
            side = UdpSide(self)
            transport, _ = await self.loop.create_datagram_endpoint(
                lambda: side, local_addr=(cfg.host, t.remote_port))
            port = transport.get_extra_info("sockname")[1]
            r = Route(f"udp://{cfg.public_host}:{port}", "udp", t, acc, port, udp=side)
            side.route = r
            self.routes.append(r)
            return
        r = Route("", t.proto, t, acc, 0)
        r.port = await self._listen(lambda rd, wr: self._tcp_visitor(r, rd, wr), t.remote_port)
        r.url = t.url or f"{t.proto}://{cfg.public_host}:{r.port}"
        self.routes.append(r)

    def spawn(self, coro):
        # Background tasks are kept here so they are not collected while they run.
        task = self.loop.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def route(self, name, proto=None):
        """The route of a tunnel by name (and protocol, for http+https tunnels)."""
        for r in self.routes:
            if r.tunnel.name == name and (proto is None or r.proto == proto):
                return r
        raise KeyError(name)
