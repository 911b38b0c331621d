"""Frames of the control and proxy connections, and UdpPacket payloads.

A frame is an 8-byte little-endian signed length followed by a compact JSON
envelope {"Type": ..., "Payload": {...}}.
"""

import asyncio
import base64
import ipaddress
import json
import struct

# Largest body read from a peer. A UdpPacket of the client's largest reply
# datagram (32767 bytes) is about 44 KB once base64-encoded; control messages
# are far smaller.
MAX_FRAME = 1 << 20

_LENGTH = struct.Struct("<q")


class FrameError(Exception):
    """A frame that cannot be read: bad length, short body, or bad JSON."""


def encode_json(value):
    # Compact, UTF-8, with <, > and & escaped the way the client's writer does.
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def pack(msg_type, payload, extra=""):
    """Returns the whole frame (length and body) for one message. extra: raw JSON
    members (text such as '"Ext":1e99999999999') added at the end of the payload,
    for what Python's json cannot write."""
    # Surrogate escapes stand for raw bytes, so a frame can hold bytes that are
    # not UTF-8 where a test wants them.
    text = encode_json({"Type": msg_type, "Payload": payload})
    if extra:
        text = text[:-2] + ("," if payload else "") + extra + "}}"
    body = text.encode("utf-8", "surrogateescape")
    return _LENGTH.pack(len(body)) + body


def raw_frame(body, length=None):
    """A frame with an arbitrary body and, if given, a length that lies."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return _LENGTH.pack(len(body) if length is None else length) + body


def unpack(body):
    """Returns (type, payload) of a frame body; payload is a dict."""
    try:
        env = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise FrameError(f"bad JSON: {e}") from None
    if not isinstance(env, dict):
        raise FrameError("envelope is not an object")
    msg_type = field(env, "Type")
    payload = field(env, "Payload")
    if not isinstance(msg_type, str):
        raise FrameError("envelope without a Type string")
    if not isinstance(payload, dict):
        raise FrameError(f"{msg_type}: payload is not an object")
    return msg_type, payload


async def read_frame(reader, max_len=MAX_FRAME):
    """Reads one frame; returns (type, payload, body bytes).

    Raises EOFError on a clean end before a frame, FrameError on a bad frame.
    """
    try:
        head = await reader.readexactly(8)
    except asyncio.IncompleteReadError as e:
        if not e.partial:
            raise EOFError("connection closed") from None
        raise FrameError(f"short length: {len(e.partial)} bytes") from None
    (length,) = _LENGTH.unpack(head)
    if length < 0 or length > max_len:
        raise FrameError(f"length {length} out of range 0..{max_len}")
    try:
        body = await reader.readexactly(length)
    except asyncio.IncompleteReadError as e:
        raise FrameError(f"expected {length} bytes, got {len(e.partial)}") from None
    msg_type, payload = unpack(body)
    return msg_type, payload, body


def field(obj, name, default=None):
    """Looks a key up the way the client's decoder does: exact, else ignoring case."""
    if name in obj:
        return obj[name]
    low = name.lower()
    for k, v in obj.items():
        if isinstance(k, str) and k.lower() == low:
            return v
    return default


def addr_text(addr):
    """Text form of a socket address: 1.2.3.4:5, [::1]:5."""
    host, port = addr[0], addr[1]
    if ":" in host:
        return f"[{host}]:{port}"
    return f"{host}:{port}"


def parse_addr(text):
    """Parses 'ip:port' or '[ip6]:port' into a normalised (ip, port); ValueError if bad."""
    if text.startswith("["):
        end = text.find("]")
        if end < 0 or text[end + 1:end + 2] != ":":
            raise ValueError(f"bad address {text!r}")
        host, port = text[1:end], text[end + 2:]
    else:
        host, sep, port = text.rpartition(":")
        if not sep or ":" in host:
            raise ValueError(f"bad address {text!r}")
    host = host.split("%", 1)[0]
    ip = ipaddress.ip_address(host)
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"bad port in {text!r}")
    return str(ip), int(port)


def udp_packet(content, src, dst):
    return {"content": base64.b64encode(content).decode("ascii"), "src": src, "dst": dst}


def udp_unpack(payload):
    """Returns (content bytes, src text, dst text) of a UdpPacket payload."""
    enc, src, dst = field(payload, "content"), field(payload, "src"), field(payload, "dst")
    if not all(isinstance(v, str) for v in (enc, src, dst)):
        raise FrameError("UdpPacket needs string content, src and dst")
    try:
        content = base64.b64decode(enc.replace("\r", "").replace("\n", ""), validate=True)
    except ValueError as e:
        raise FrameError(f"bad base64 content: {e}") from None
    return content, src, dst
