"""The local tunnel service velmor is tested and demonstrated against."""

from .config import Account, ServiceConfig, Tunnel
from .record import Record
from .service import TunnelService
from .sign import check_upt, make_upt

__all__ = ["Account", "Record", "ServiceConfig", "Tunnel", "TunnelService", "check_upt",
           "make_upt"]
