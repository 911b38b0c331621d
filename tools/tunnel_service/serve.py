#!/usr/bin/python3
"""Runs the tunnel service; the same as python3 -m tools.tunnel_service."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tools.tunnel_service.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
