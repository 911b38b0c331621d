"""The account API's signed "_upt" query value.

The client signs "<secret>&<expiry>&<path>" with MD5 and sends 8 hex digits
of the digest, taken at a fixed offset, followed directly by the expiry
(decimal seconds since the epoch, 300 seconds ahead).
"""

import hashlib
import hmac
import time

DEFAULT_API_KEY = "velmor-client-token-2026"
DEFAULT_API_SECRET = "Vm0rSignK3y1"
DEFAULT_SIGN_OFFSET = 8
WINDOW = 8
LIFETIME = 300


def window(secret, expiry_text, path, offset=DEFAULT_SIGN_OFFSET):
    digest = hashlib.md5(f"{secret}&{expiry_text}&{path}".encode("utf-8")).hexdigest()
    return digest[offset:offset + WINDOW]


def make_upt(secret=DEFAULT_API_SECRET, path="/auth", offset=DEFAULT_SIGN_OFFSET,
             expiry=None, now=None):
    if expiry is None:
        expiry = int(time.time() if now is None else now) + LIFETIME
    text = str(expiry)
    return window(secret, text, path, offset) + text


def check_upt(value, secret=DEFAULT_API_SECRET, path="/auth", offset=DEFAULT_SIGN_OFFSET,
              now=None):
    """Returns None when the value is good, else "bad_signature" or "expired"."""
    if not value or len(value) <= WINDOW:
        return "bad_signature"
    got, expiry_text = value[:WINDOW], value[WINDOW:]
    if not expiry_text.isascii() or not expiry_text.isdigit():
        return "bad_signature"
    if not hmac.compare_digest(got.encode("ascii", "replace"),
                               window(secret, expiry_text, path, offset).encode("ascii")):
        return "bad_signature"
    if int(expiry_text) < int(time.time() if now is None else now):
        return "expired"
    return None
