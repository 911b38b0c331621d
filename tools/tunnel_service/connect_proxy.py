"""The HTTP CONNECT proxy (plain and TLS), to targets on this machine only."""

import asyncio
import base64
import binascii
import ipaddress
import secrets

from . import httpmini
from .limits import STREAM_LIMIT


class ConnectProxy:
    """CONNECT to a loopback target, with optional basic authentication and forced refusals."""

    async def _proxy_conn(self, tls, reader, writer):
        f = self.faults
        try:
            head = await httpmini.read_head(reader)
            if head is None:
                writer.close()
                return
            req = httpmini.parse_head(head)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        mode = f.take("proxy")
        auth = req.header("Proxy-Authorization")
        if mode == "hang":
            # The request is read and never answered; the client has to give up.
            self.record.add("connect", tls=tls, method=req.method, target=req.target,
                            headers=req.headers, authorization=auth,
                            user_agent=req.header("User-Agent"), host=req.header("Host"),
                            head=head.decode("latin-1"), status=None)
            await reader.read()
            writer.close()
            return
        status, upstream = 200, None
        if req.method != "CONNECT":
            status = 405
        elif mode != "ok":
            status = int(mode)
        elif f.proxy_auth and not _basic_matches(auth, f.proxy_auth):
            status = 407
        else:
            target = _loopback_target(req.target)
            if target is None:
                status = 403
            else:
                try:
                    upstream = await asyncio.open_connection(*target, limit=STREAM_LIMIT)
                except OSError:
                    status = 502
        self.record.add("connect", tls=tls, method=req.method, target=req.target,
                        headers=req.headers, authorization=auth,
                        user_agent=req.header("User-Agent"), host=req.header("Host"),
                        head=head.decode("latin-1"), status=status)
        self.log.info("proxy %s %s -> %d", req.method, req.target, status)
        if status != 200:
            reasons = {403: "Forbidden", 405: "Method Not Allowed", 502: "Bad Gateway",
                       407: "Proxy Authentication Required"}
            extra = [("Proxy-Authenticate", 'Basic realm="velmor"')] if status == 407 else []
            writer.write(httpmini.response(status, reasons.get(status, "Error"), extra=extra))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await self._relay(reader, writer, *upstream, label="connect " + req.target)


def _basic_matches(header, want):
    if not header or not header.startswith("Basic "):
        return False
    try:
        got = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        return False
    return secrets.compare_digest(got.encode(), want.encode())


def _loopback_target(target):
    """(host, port) of a CONNECT target on this machine, else None: the proxy is a
    test fixture and must not reach anywhere else."""
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        return None
    host = host.strip("[]")
    if host != "localhost":
        try:
            if not ipaddress.ip_address(host).is_loopback:
                return None
        except ValueError:
            return None
    return host, int(port)
