"""The client offers its own TLS key exchange groups and signature schemes on every
connection (account API, tunnel server, https proxy), whatever the host's OpenSSL
configuration says: a service that offers nothing but P-384 is still reached
when the host's configuration would offer only P-521 and accept only RSA
signatures (the service's certificate is ECDSA)."""

import time

import pytest

from conftest import E2E_TOKEN, velmor_config
from fixtures import EchoService, round_trip
from tools.tunnel_service import Account, Tunnel

# What a host's openssl.cnf can impose on every context of a process.
HOST_CONF = """\
openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = imposed
[imposed]
Groups = P-521
SignatureAlgorithms = RSA+SHA256
"""


@pytest.fixture
def echo():
    e = EchoService()
    yield e
    e.close()


@pytest.mark.parametrize("via", ["direct", "https proxy"])
def test_a_p384_only_service_is_reached_despite_the_host_configuration(
        start_service, start_velmor, echo, tmp_path, monkeypatch, via):
    svc = start_service(accounts=[Account(authtoken=E2E_TOKEN, tunnels=[Tunnel("raw", "tcp", echo.addr)])],
                        proxy=True, tls_group="secp384r1")
    conf = tmp_path / "openssl.cnf"
    conf.write_text(HOST_CONF)
    monkeypatch.setenv("OPENSSL_CONF", str(conf))
    keys = velmor_config(svc)
    if via == "https proxy":
        keys["http_proxy"] = f"https://127.0.0.1:{svc.info['proxy_tls_port']}"
    velmor = start_velmor(keys)
    # The login (account API), then the control connection.
    velmor.wait_output("Tunnel established at ")
    # A proxy connection.
    assert round_trip(svc, b"key shares\n") == b"key shares\n"
    if via == "https proxy":
        connects = svc.record.events("connect", target=svc.info["server_addr"])
        assert connects and all(c["tls"] for c in connects)
    assert "handshake failure" not in velmor.output()
