"""The visitor side: HTTP(S) visitors routed by Host, TCP/TLS listeners, UDP sockets,
and the relay between a visitor and a proxy connection."""

import asyncio
import collections
import ssl
from dataclasses import dataclass

from . import httpmini, wire
from .limits import CHUNK, HTTP_HEAD_LIMIT, UDP_BACKLOG, UDP_QUEUE, UDP_SOURCES


@dataclass
class Route:
    """One public address of a tunnel (an http+https tunnel has two)."""
    url: str
    proto: str            # http, https, tcp, tls, udp
    tunnel: object        # config.Tunnel
    account: object       # config.Account
    port: int
    host: str = ""        # HTTP(S) routing host
    udp: object = None    # UdpSide for UDP routes

    @property
    def protocol_field(self):
        # A TLS tunnel is announced as tcp with IsTls set.
        return "tcp" if self.proto == "tls" else self.proto

    def info(self):
        return {"name": self.tunnel.name, "proto": self.proto, "url": self.url,
                "port": self.port, "host": self.host, "local_addr": self.tunnel.local_addr}


class Visitors:
    """Public listeners: each visitor connection asks its tunnel's client for a proxy connection."""

    async def _tcp_visitor(self, route, reader, writer):
        client_addr = wire.addr_text(writer.get_extra_info("peername"))
        self.record.add("visitor", url=route.url, client_addr=client_addr)
        pxy = await self._get_proxy(route, client_addr)
        if isinstance(pxy, str):
            writer.close()
            return
        await self._relay(reader, writer, *pxy, drop=self._take_drop(), label=route.url)

    async def _http_visitor(self, scheme, reader, writer):
        client_addr = wire.addr_text(writer.get_extra_info("peername"))
        try:
            head = await httpmini.read_head(reader, HTTP_HEAD_LIMIT)
            if head is None:
                writer.close()
                return
            req = httpmini.parse_head(head)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason, e.reason + "\n"))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        host = (req.header("Host") or "").strip().lower()
        if host.startswith("["):
            host = host[:host.find("]") + 1]
        elif ":" in host:
            host = host.rsplit(":", 1)[0]
        route = self._http_routes.get((scheme, host))
        self.record.add("visitor", url=route.url if route else None, host=host,
                        client_addr=client_addr, request=req.method + " " + req.target)
        if route is None:
            page = f"Tunnel {host} not found\n"
            writer.write(httpmini.response(404, "Not Found", page))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        pxy = await self._get_proxy(route, client_addr)
        if isinstance(pxy, str):
            if pxy == "timeout":
                page = f"Tunnel {route.url} did not answer in time\n"
                writer.write(httpmini.response(504, "Gateway Timeout", page))
            else:
                page = f"Tunnel {route.url} is not online\n"
                writer.write(httpmini.response(502, "Bad Gateway", page))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        await self._relay(reader, writer, *pxy, head=head, drop=self._take_drop(),
                          label=route.url)

    def _take_drop(self):
        f = self.faults
        if f.drop_after is None or f.drop_times <= 0:
            return None
        f.drop_times -= 1
        n = f.drop_after
        if f.drop_times <= 0:
            f.drop_after = None
        return n

    async def _relay(self, a_reader, a_writer, b_reader, b_writer, head=b"", drop=None,
                     label=""):
        """Copies both ways until either side ends, then closes both. With drop set,
        aborts both after that many bytes in total (the injected mid-stream drop)."""
        left = [drop]
        counts = [0, 0]

        class Dropped(Exception):
            pass

        def admit(data):
            if left[0] is None:
                return data
            if len(data) >= left[0]:
                cut = data[:left[0]]
                left[0] = 0
                raise Dropped(cut)
            left[0] -= len(data)
            return data

        async def pump(src, dst, i, first=b""):
            try:
                data = first
                while True:
                    if data:
                        try:
                            data = admit(data)
                        except Dropped as d:
                            dst.write(d.args[0])
                            counts[i] += len(d.args[0])
                            await dst.drain()
                            raise
                        dst.write(data)
                        counts[i] += len(data)
                        await dst.drain()
                    data = await src.read(CHUNK)
                    if not data:
                        return "eof"
            except (ConnectionError, OSError, ssl.SSLError) as e:
                return repr(e)

        t1 = asyncio.ensure_future(pump(a_reader, b_writer, 0, head))
        t2 = asyncio.ensure_future(pump(b_reader, a_writer, 1))
        self._conns.add(b_writer)
        try:
            done, pending = await asyncio.wait({t1, t2}, return_when=asyncio.FIRST_COMPLETED)
            dropped = any(isinstance(t.exception(), Dropped) for t in done)
            for t in pending:
                t.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
            if dropped:
                a_writer.transport.abort()
                b_writer.transport.abort()
                self.record.add("proxy_dropped", url=label, after=drop,
                                visitor_to_client=counts[0], client_to_visitor=counts[1])
            else:
                a_writer.close()
                b_writer.close()
            self.log.debug("relay %s ended: %d bytes in, %d out", label, *counts)
        finally:
            self._conns.discard(b_writer)


class UdpSide(asyncio.DatagramProtocol):
    """The public UDP socket of one UDP tunnel."""

    def __init__(self, service):
        self.svc = service
        self.route = None
        self.transport = None
        self.writer = None
        self.session = None
        self.requesting = False
        self.queue = collections.deque(maxlen=UDP_QUEUE)
        self.sources = collections.OrderedDict()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        src = wire.addr_text(addr)
        self.sources[src] = addr
        self.sources.move_to_end(src)
        while len(self.sources) > UDP_SOURCES:
            self.sources.popitem(last=False)
        frame = wire.pack("UdpPacket", wire.udp_packet(data, src, self.route.url[6:]))
        self.svc.record.add("udp_in", url=self.route.url, src=src, size=len(data))
        if self.writer is not None and not self.writer.is_closing():
            if self.writer.transport.get_write_buffer_size() > UDP_BACKLOG:
                self.svc.record.add("udp_dropped", url=self.route.url, src=src)
                return
            self.writer.write(frame)
            return
        self.queue.append(frame)
        if not self.requesting:
            self.requesting = True
            self.svc.spawn(self._connect(src))

    async def _connect(self, src):
        try:
            session = self.svc.online.get(self.route.url)
            pxy = await self.svc._get_proxy(self.route, src)
        finally:
            self.requesting = False
        if isinstance(pxy, str):
            self.queue.clear()
            return
        reader, writer = pxy
        self.writer, self.session = writer, session
        while self.queue:
            writer.write(self.queue.popleft())
        self.svc._conns.add(writer)
        try:
            await self._read_replies(reader)
        finally:
            self.svc._conns.discard(writer)
            if self.writer is writer:
                self.writer, self.session = None, None
            writer.close()
            self.svc.record.add("udp_proxy_closed", url=self.route.url)

    async def _read_replies(self, reader):
        rec = self.svc.record
        while True:
            try:
                msg_type, payload, _ = await wire.read_frame(reader)
            except (EOFError, ConnectionError, OSError, ssl.SSLError):
                return
            except wire.FrameError as e:
                rec.add("frame_error", url=self.route.url, where="udp", error=str(e))
                return
            if msg_type != "UdpPacket":
                rec.add("udp_reply", url=self.route.url, accepted=False,
                        reason=f"type {msg_type}", payload=payload)
                continue
            try:
                content, src, dst = wire.udp_unpack(payload)
                key = wire.addr_text(wire.parse_addr(dst))
            except (wire.FrameError, ValueError) as e:
                rec.add("udp_reply", url=self.route.url, accepted=False, reason=str(e),
                        payload=payload)
                continue
            addr = self.sources.get(key)
            if addr is None:
                # Answers go only to sources seen on this tunnel, never elsewhere.
                rec.add("udp_reply", url=self.route.url, accepted=False, src=src, dst=dst,
                        reason="unknown destination", size=len(content))
                continue
            self.transport.sendto(content, addr)
            rec.add("udp_reply", url=self.route.url, accepted=True, src=src, dst=dst,
                    size=len(content))

    def drop_proxy(self):
        if self.writer is not None:
            self.writer.close()
