"""What the service serves: accounts, their tunnels, addresses and constants."""

from dataclasses import dataclass, field, fields

from . import sign

PROTOCOLS = ("http", "https", "http+https", "tcp", "tls", "udp")


@dataclass
class Tunnel:
    name: str
    proto: str                 # one of PROTOCOLS
    local_addr: str            # what the client dials; echoed in NewTunnel
    subdomain: str = ""        # defaults to name
    hostname: str = ""         # HTTP(S) host; defaults to <subdomain>.<domain>
    http_auth: str = ""
    remote_port: int = 0       # TCP, TLS, UDP listener port; 0 picks a free one
    tunnel_id: int = 0
    online_elsewhere: bool = False   # NewTunnel carries an Error for it
    url: str = ""              # TCP, TLS: the announced URL instead of the made one; raw
                               # bytes may ride in it as surrogate escapes


@dataclass
class Account:
    authtoken: str = ""
    clienttoken: str = ""
    user_id: int = 1
    user_level: int = 1
    user_expire: int = 0
    server_type: str = "local"
    inspect_addr: str = ""     # empty: the client falls back to its own default
    tunnels: list = field(default_factory=list)
    # A login refusal for this account: (errorCode, msg), or None.
    refusal: tuple = None
    # The login reply's ServerAddr; empty: this service's tunnel server.
    server_addr: str = ""

    def matches(self, authtoken, clienttoken):
        return bool((self.authtoken and authtoken == self.authtoken)
                    or (self.clienttoken and clienttoken == self.clienttoken))


@dataclass
class ServiceConfig:
    host: str = "127.0.0.1"          # every listener binds here
    public_host: str = "127.0.0.1"   # host of ServerAddr and of TCP/TLS/UDP URLs
    domain: str = "localhost"        # HTTP(S) tunnels live at <subdomain>.<domain>
    api_port: int = 0
    server_port: int = 0
    http_port: int = 0
    https_port: int = 0
    proxy: bool = False              # start the HTTP CONNECT proxy (plain and TLS)
    proxy_port: int = 0
    proxy_tls_port: int = 0
    proxy_auth: str = ""             # "user:password" to demand, as it arrives in base64
    admin_port: int = None           # JSON control port; None: none
    cert_dir: str = None             # where certificates are made; None: a temp dir
    ca_file: str = None              # given certificate files instead of made ones
    cert_file: str = None
    key_file: str = None
    api_key: str = sign.DEFAULT_API_KEY
    api_secret: str = sign.DEFAULT_API_SECRET
    sign_offset: int = sign.DEFAULT_SIGN_OFFSET
    version: str = "2.3.4"           # the login reply's Version
    accounts: list = field(default_factory=list)
    log_file: str = None             # a path, "-" for standard error, None for no log
    proxy_wait: float = 10.0         # how long a visitor waits for its proxy connection
    first_frame_timeout: float = 30.0
    # The one key exchange group every TLS listener offers (an OpenSSL curve
    # name such as "secp384r1"); None: the library's defaults.
    tls_group: str = None

    @classmethod
    def from_dict(cls, data):
        data = dict(data)
        accounts = []
        for a in data.pop("accounts", []):
            a = dict(a)
            tunnels = [_make(Tunnel, t) for t in a.pop("tunnels", [])]
            if a.get("refusal") is not None:
                a["refusal"] = tuple(a["refusal"])
            accounts.append(_make(Account, a, tunnels=tunnels))
        return _make(cls, data, accounts=accounts)

    def check(self):
        hosts = set()
        for a in self.accounts:
            for t in a.tunnels:
                if t.proto not in PROTOCOLS:
                    raise ValueError(f"tunnel {t.name}: unknown protocol {t.proto!r}")
                if t.proto.startswith("http"):
                    h = host_of(self, t)
                    if h in hosts:
                        raise ValueError(f"tunnel {t.name}: host {h} used twice")
                    hosts.add(h)


def host_of(cfg, tunnel):
    return (tunnel.hostname or f"{tunnel.subdomain or tunnel.name}.{cfg.domain}").lower()


def _make(cls, data, **extra):
    known = {f.name for f in fields(cls)}
    unknown = set(data) - known
    if unknown:
        raise ValueError(f"{cls.__name__}: unknown keys {sorted(unknown)}")
    return cls(**{**data, **extra})


def parse_tunnel_flag(text):
    """NAME=PROTO:HOST:PORT[,key=value...] as given on the command line."""
    name, sep, rest = text.partition("=")
    proto, sep2, rest = rest.partition(":")
    if not sep or not sep2 or not name:
        raise ValueError(f"tunnel {text!r}: want NAME=PROTO:LOCALADDR[,key=value...]")
    local, *opts = rest.split(",")
    t = Tunnel(name=name, proto=proto, local_addr=local)
    for o in opts:
        k, _, v = o.partition("=")
        if k in ("remote_port", "tunnel_id"):
            setattr(t, k, int(v))
        elif k in ("subdomain", "hostname", "http_auth"):
            setattr(t, k, v)
        elif k == "online_elsewhere":
            t.online_elsewhere = v.lower() in ("1", "true", "yes", "")
        else:
            raise ValueError(f"tunnel {name}: unknown option {k!r}")
    if t.proto not in PROTOCOLS:
        raise ValueError(f"tunnel {name}: unknown protocol {proto!r}")
    return t
