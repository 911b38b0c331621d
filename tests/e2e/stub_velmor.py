"""Stands in for velmor where a test needs a client that logs in: reads config.ini
beside itself, logs in to the account API, opens the control connection and joins
every proxy connection to its tunnel's local service, until it is stopped."""

import configparser
import json
import os
import signal
import sys
import threading
import time

import fakeclient as fc


def main():
    ini = configparser.ConfigParser(interpolation=None)
    ini.read(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "config.ini"))
    cfg = ini["default"]
    body = {"Authtoken": cfg.get("authtoken", ""), "Clienttoken": cfg.get("clienttoken", ""),
            "Token": cfg["api_key"]}
    status, raw = fc.api_login(cfg["api_url"], cfg["ca_file"], body,
                               fc.upt(cfg["api_secret"], int(time.time()) + 300))
    reply = json.loads(raw)
    if not reply["success"]:
        print(f"login refused: {reply}", flush=True)
        return 1
    client = fc.FakeClient(reply["data"]["ServerAddr"], cfg["ca_file"])
    resp = client.login(authtoken=body["Authtoken"], clienttoken=body["Clienttoken"])
    if resp["Error"]:
        print(f"auth refused: {resp['Error']}", flush=True)
        return 1
    for t in client.read_tunnels(len(reply["data"]["Tunnels"])):
        print(f"Tunnel established at {t['Url']}", flush=True)

    def on_proxy(conn, start):
        local = next(t["LocalAddr"] for t in client.tunnels if t["Url"] == start["Url"])
        fc.join_to_local(conn, local)

    client.serve(on_proxy)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    client.close()
    return 1


if __name__ == "__main__":
    sys.exit(main())
