"""Just enough HTTP/1.1 for the account API, the CONNECT proxy and the admin port."""

import asyncio
import json
import urllib.parse
from dataclasses import dataclass, field

MAX_HEAD = 64 * 1024     # request line and headers
MAX_BODY = 1024 * 1024   # request body


class HttpError(Exception):
    def __init__(self, status, reason):
        super().__init__(f"{status} {reason}")
        self.status, self.reason = status, reason


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list = field(default_factory=list)   # (name, value) as received
    body: bytes = b""
    head: bytes = b""                             # raw request line and headers

    def header(self, name, default=None):
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return default

    @property
    def path(self):
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.target).query,
                                           keep_blank_values=True))


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise HttpError(400, "Bad Request")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise HttpError(400, "Bad Request")
        headers.append((name, value.strip()))
    return Request(parts[0], parts[1], parts[2], headers, head=head)


async def read_head(reader, limit=MAX_HEAD):
    """Reads up to and including the blank line; None on a clean end of stream."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial:
            return None
        raise HttpError(400, "Bad Request") from None
    except asyncio.LimitOverrunError:
        raise HttpError(431, "Request Header Fields Too Large") from None
    if len(head) > limit:
        raise HttpError(431, "Request Header Fields Too Large")
    return head


async def read_request(reader, max_body=MAX_BODY):
    head = await read_head(reader)
    if head is None:
        return None
    req = parse_head(head)
    te = (req.header("Transfer-Encoding") or "").lower()
    if "chunked" in te:
        req.body = await _read_chunked(reader, max_body)
    else:
        length = req.header("Content-Length") or "0"
        if not length.isdigit():
            raise HttpError(400, "Bad Request")
        if int(length) > max_body:
            raise HttpError(413, "Payload Too Large")
        try:
            req.body = await reader.readexactly(int(length))
        except asyncio.IncompleteReadError:
            raise HttpError(400, "Bad Request") from None
    return req


async def _read_chunked(reader, max_body):
    body = bytearray()
    try:
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return bytes(body)
            if len(body) + size > max_body:
                raise HttpError(413, "Payload Too Large")
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        raise HttpError(400, "Bad Request") from None


def response(status, reason, body=b"", content_type="text/plain; charset=utf-8",
             extra=(), close=True):
    if isinstance(body, str):
        body = body.encode("utf-8")
    lines = [f"HTTP/1.1 {status} {reason}", f"Content-Type: {content_type}",
             f"Content-Length: {len(body)}"]
    lines += [f"{k}: {v}" for k, v in extra]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def json_response(status, reason, value):
    return response(status, reason, json.dumps(value), "application/json; charset=utf-8")


async def drain_quietly(writer):
    """Flushes a reply the peer may no longer read."""
    try:
        await writer.drain()
    except (ConnectionError, OSError, RuntimeError):
        pass
