"""A CA and a server certificate made per run with the openssl CLI."""

import ipaddress
import os
import subprocess
from dataclasses import dataclass


@dataclass
class CertFiles:
    ca_file: str      # PEM root the client trusts (ca_file in its config.ini)
    cert_file: str    # server certificate, used by every TLS listener
    key_file: str


def _openssl(*args, cwd):
    out = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {out.stderr.strip()}")


def make_certs(directory, names, ca_name="velmor local test root"):
    """Writes ca.crt, ca.key, server.crt and server.key into directory.

    names: host names and IP addresses the server certificate is valid for;
    ca_name: the root's common name (two roots of one test need two names).
    """
    os.makedirs(directory, exist_ok=True)
    sans = []
    for n in dict.fromkeys(names):
        try:
            ipaddress.ip_address(n)
            sans.append(f"IP:{n}")
        except ValueError:
            sans.append(f"DNS:{n}")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "7",
             "-subj", f"/O=velmor local/CN={ca_name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", f"/O=velmor local/CN={names[0]}", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={','.join(sans)}\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.crt", "-days", "7", "-sha256",
             "-extfile", "server.ext", cwd=directory)
    return CertFiles(os.path.join(directory, "ca.crt"), os.path.join(directory, "server.crt"),
                     os.path.join(directory, "server.key"))
