"""The tunnel server: control connections (Auth, NewTunnel, Ping) and proxy connections
(RegProxy, StartProxy) on one TLS port."""

import asyncio
import collections
import json
import secrets
import ssl
from dataclasses import dataclass

from . import wire
from .limits import ISSUED_IDS
from .visitors import Route

PROTOCOL_VERSION = "4"
MM_VERSION = "2.1"


@dataclass
class Pending:
    route: Route
    client_addr: str
    future: asyncio.Future


class Session:
    """One authenticated control connection."""

    def __init__(self, conn, client_id, account, reader, writer):
        self.conn, self.client_id, self.account = conn, client_id, account
        self.reader, self.writer = reader, writer
        self.pending = collections.deque()
        self.urls = set()
        self.closed = False
        self.udp_announced = 0

    def write(self, data):
        if self.closed or self.writer.is_closing():
            raise ConnectionError("control connection closed")
        self.writer.write(data)

    async def send(self, msg_type, payload):
        self.write(wire.pack(msg_type, payload))
        await self.writer.drain()

    def close(self):
        self.closed = True
        self.writer.close()


class TunnelServer:
    """The control and proxy connections of clients; hands proxy connections to visitors."""

    async def _server_conn(self, reader, writer):
        self._conn_seq += 1
        conn = self._conn_seq
        peer = wire.addr_text(writer.get_extra_info("peername"))
        try:
            msg_type, payload, _ = await asyncio.wait_for(
                wire.read_frame(reader), self.cfg.first_frame_timeout)
        except (wire.FrameError, EOFError, asyncio.TimeoutError) as e:
            self.record.add("frame_error", conn=conn, peer=peer, where="first", error=str(e))
            self.log.info("conn %d from %s: bad first frame: %s", conn, peer, e)
            writer.close()
            return
        if msg_type == "Auth":
            await self._control(conn, peer, reader, writer, payload)
        elif msg_type == "RegProxy":
            await self._proxy(conn, peer, reader, writer, payload)
        else:
            self.record.add("frame_error", conn=conn, peer=peer, where="first",
                            error=f"unexpected first message {msg_type}", payload=payload)
            writer.close()

    async def _control(self, conn, peer, reader, writer, payload):
        f = self.faults
        mode = f.take("auth")
        if mode == "hang":
            # The Auth is read and never answered; the client has to give up.
            self.record.add("auth", conn=conn, peer=peer, fields=payload, client_id="",
                            error="", answered=False)
            await reader.read()
            writer.close()
            return
        account, error = None, ""
        if mode == "server_error":
            error = "Server Error"
        elif mode == "refuse":
            error = f.auth_text or "Authentication refused"
        else:
            account = self._find_account(str(wire.field(payload, "AuthToken") or ""),
                                         str(wire.field(payload, "ClientToken") or ""))
            if account is None:
                error = "Invalid authtoken or clienttoken"
        presented = wire.field(payload, "ClientId")
        client_id = ""
        if not error:
            if isinstance(presented, str) and self._issued.get(presented) is account:
                client_id = presented
            else:
                client_id = secrets.token_hex(8)
                self._issued[client_id] = account
                while len(self._issued) > ISSUED_IDS:
                    self._issued.popitem(last=False)
        self.record.add("auth", conn=conn, peer=peer, fields=payload, client_id=client_id,
                        error=error)
        self.log.info("conn %d: Auth %s -> client id %r, error %r", conn,
                      json.dumps(_masked(payload)), client_id, error)
        writer.write(wire.pack("AuthResp", {"Version": PROTOCOL_VERSION,
                                            "MmVersion": MM_VERSION,
                                            "ClientId": client_id, "Error": error}))
        await writer.drain()
        if error:
            writer.close()
            return

        old = self.sessions.get(client_id)
        if old:
            old.close()
        session = Session(conn, client_id, account, reader, writer)
        self.sessions[client_id] = session
        try:
            await self._announce(session)
            await self._control_loop(session)
        finally:
            self._end_session(session)

    async def _announce(self, session):
        f = self.faults
        for r in self.routes:
            if r.account is not session.account:
                continue
            error = ""
            other = self.online.get(r.url)
            if r.tunnel.online_elsewhere or (other and other is not session and not other.closed):
                error = f"Tunnel {r.url} is already online elsewhere"
            elif f.refuse_tunnels > 0:
                f.refuse_tunnels -= 1
                error = f"Tunnel {r.url} is already online elsewhere"
            msg = {"ReqId": secrets.token_hex(4), "Url": r.url, "Protocol": r.protocol_field,
                   "LocalAddr": r.tunnel.local_addr, "Error": error, "IsTls": r.proto == "tls"}
            session.write(wire.pack("NewTunnel", msg, f.new_tunnel_extra))
            await session.writer.drain()
            self.record.add("new_tunnel", conn=session.conn, client_id=session.client_id,
                            url=r.url, error=error, message=msg)
            if not error:
                self.online[r.url] = session
                session.urls.add(r.url)
                if r.proto == "udp":
                    session.udp_announced += 1

    async def _control_loop(self, session):
        f = self.faults
        while True:
            try:
                msg_type, payload, _ = await wire.read_frame(session.reader)
            except EOFError:
                if not session.closed:  # else the service closed it and said so
                    self.record.add("control_closed", conn=session.conn,
                                    client_id=session.client_id, by="client")
                return
            except wire.FrameError as e:
                self.record.add("frame_error", conn=session.conn, client_id=session.client_id,
                                where="control", error=str(e))
                return
            except (ConnectionError, OSError, ssl.SSLError) as e:
                if not session.closed:
                    self.record.add("control_closed", conn=session.conn,
                                    client_id=session.client_id, by=repr(e))
                return
            if msg_type == "Ping":
                self.record.add("ping", conn=session.conn, client_id=session.client_id,
                                answered=f.ping_mode)
                if f.ping_mode == "answer":
                    await session.send("Pong", {})
                elif f.ping_mode == "delay":
                    self.loop.call_later(f.ping_delay, self._late_pong, session)
            elif msg_type == "TunnelAlready":
                self.record.add("tunnel_already", conn=session.conn,
                                client_id=session.client_id,
                                after_udp=session.udp_announced > 0, payload=payload)
            else:
                self.record.add("message", conn=session.conn, client_id=session.client_id,
                                type=msg_type, payload=payload)
                self.log.info("conn %d: ignoring %s %s", session.conn, msg_type,
                              json.dumps(payload))

    def _late_pong(self, session):
        try:
            session.write(wire.pack("Pong", {}))
        except ConnectionError:
            pass

    def _end_session(self, session):
        session.close()
        if self.sessions.get(session.client_id) is session:
            del self.sessions[session.client_id]
        for url in session.urls:
            if self.online.get(url) is session:
                del self.online[url]
        while session.pending:
            p = session.pending.popleft()
            if not p.future.done():
                p.future.set_result(None)
        for r in self.routes:
            if r.udp and r.udp.session is session:
                r.udp.drop_proxy()
        self.log.info("conn %d: control connection of %s ended", session.conn,
                      session.client_id)

    async def _proxy(self, conn, peer, reader, writer, payload):
        cid = wire.field(payload, "ClientId")
        session = self.sessions.get(cid) if isinstance(cid, str) else None
        pend = None
        if session and not session.closed:
            while session.pending and pend is None:
                p = session.pending.popleft()
                if not p.future.done():
                    pend = p
        if pend is None:
            reason = "unknown client id" if session is None else "no waiting visitor"
            self.record.add("reg_proxy", conn=conn, peer=peer, client_id=cid, fields=payload,
                            matched=False, reason=reason)
            self.log.info("conn %d: RegProxy %r refused: %s", conn, cid, reason)
            writer.close()
            return
        start = {"Url": pend.route.url, "ClientAddr": pend.client_addr,
                 "ConnectionProtocol": pend.route.proto}
        writer.write(wire.pack("StartProxy", start))
        await writer.drain()
        self.record.add("reg_proxy", conn=conn, peer=peer, client_id=cid, fields=payload,
                        matched=True, url=pend.route.url, start=start)
        if pend.future.done():  # the visitor gave up meanwhile
            writer.close()
            return
        pend.future.set_result((reader, writer))

    async def _get_proxy(self, route, client_addr):
        """Asks the route's client for a proxy connection; returns (reader, writer)
        with StartProxy already sent, or a reason text when there is none."""
        session = self.online.get(route.url)
        if session is None or session.closed:
            return "offline"
        fut = self.loop.create_future()
        session.pending.append(Pending(route, client_addr, fut))
        try:
            await session.send("ReqProxy", {})
        except (ConnectionError, OSError):
            return "offline"
        self.record.add("req_proxy", conn=session.conn, client_id=session.client_id,
                        url=route.url, client_addr=client_addr)
        try:
            pxy = await asyncio.wait_for(fut, self.cfg.proxy_wait)
        except asyncio.TimeoutError:
            self.record.add("proxy_timeout", url=route.url, client_addr=client_addr)
            return "timeout"
        return pxy if pxy is not None else "offline"


def _masked(payload):
    # Tokens are secrets: the log shows only their length.
    out = dict(payload)
    for k, v in out.items():
        if k.lower() in ("user", "password", "authtoken", "clienttoken") and v:
            out[k] = f"<{len(str(v))} chars>"
    return out
