"""The account API: the login request, its checks and its reply."""

import asyncio
import json

from . import httpmini, sign, wire


class AccountApi:
    """POST /auth: checks the signature, the body and the account; answers the login data."""

    async def _api_conn(self, reader, writer):
        try:
            req = await httpmini.read_request(reader)
        except httpmini.HttpError as e:
            writer.write(httpmini.response(e.status, e.reason, e.reason + "\n"))
            await httpmini.drain_quietly(writer)
            writer.close()
            return
        if req is None:
            writer.close()
            return
        reply = await self._api_reply(req, reader)
        if reply is not None:
            writer.write(reply)
            await httpmini.drain_quietly(writer)
        writer.close()

    def _refusal(self, status, code, msg):
        return httpmini.json_response(status, "OK" if status == 200 else "Forbidden",
                                      {"success": False, "errorCode": code, "msg": msg,
                                       "data": None})

    async def _api_reply(self, req, reader):
        cfg, f = self.cfg, self.faults
        body_text = req.body.decode("utf-8", "replace")
        ev = {"method": req.method, "target": req.target, "path": req.path, "query": req.query,
              "headers": req.headers, "body": body_text}
        if req.path != "/auth":
            self.record.add("api_request", **ev, result="not_found")
            return httpmini.json_response(404, "Not Found", {"success": False,
                                          "errorCode": 404, "msg": "not found", "data": None})
        check = None
        if req.method != "POST":
            check = "bad_method"
        if check is None:
            check = sign.check_upt(req.query.get("_upt", ""), cfg.api_secret, "/auth",
                                   cfg.sign_offset)
        body = None
        try:
            body = json.loads(req.body.decode("utf-8"))
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except (UnicodeDecodeError, ValueError):
            body = None
            check = check or "bad_body"
        if check is None and wire.field(body, "Token") != cfg.api_key:
            check = "bad_token"
        account = None
        if check is None:
            account = self._find_account(str(wire.field(body, "Authtoken") or ""),
                                         str(wire.field(body, "Clienttoken") or ""))
            if account is None:
                check = "unknown_account"
            elif account.refusal:
                check = "account_refused"

        mode = f.take("api")
        self.record.add("api_request", **ev, json=body, check=check or "ok", reply=mode)
        self.log.info("api %s %s: check %s, reply %s", req.method, req.target,
                      check or "ok", mode)
        if f.api_delay:
            await asyncio.sleep(f.api_delay)
        if mode == "hang":
            await reader.read()  # until the client gives up
            return None
        if mode == "http_error":
            page = (f"<html><head><title>{f.api_status} Error</title></head><body>"
                    f"<h1>{f.api_status} Error</h1></body></html>\n")
            return httpmini.response(f.api_status, "Error", page, "text/html")
        if mode == "malformed":
            return httpmini.response(200, "OK", '{"success": true, "data": {',
                                     "application/json; charset=utf-8")
        if mode == "refuse":
            return self._refusal(200, f.api_code, f.api_msg)
        if check == "bad_method":
            return httpmini.json_response(405, "Method Not Allowed", {
                "success": False, "errorCode": 405, "msg": "method not allowed", "data": None})
        if check == "bad_signature":
            return self._refusal(403, 1001, "invalid signature")
        if check == "expired":
            return self._refusal(403, 1002, "signature expired")
        if check == "bad_body":
            return self._refusal(400, 1005, "malformed request body")
        if check == "bad_token":
            return self._refusal(403, 1003, "unknown client")
        if check == "unknown_account":
            return self._refusal(200, 1004, "invalid authtoken or clienttoken")
        if check == "account_refused":
            return self._refusal(200, *account.refusal)
        reply = {"success": True, "errorCode": 0, "msg": "", "data": self._auth_data(account)}
        interim = b"HTTP/1.1 100 Continue\r\n\r\n" if mode == "continue" else b""
        if not f.api_extra:
            return interim + httpmini.json_response(200, "OK", reply)
        text = json.dumps(reply)
        text = "{" + f.api_extra + "," + text[1:]
        text = text.replace('"data": {', '"data": {' + f.api_extra + ",", 1)
        return interim + httpmini.response(200, "OK", text, "application/json; charset=utf-8")

    def _auth_data(self, acc):
        tunnels = {}
        for t in acc.tunnels:
            http = t.proto.startswith("http")
            port = 0
            if not http:
                port = next(r.port for r in self.routes if r.tunnel is t)
            tunnels[t.name] = {
                "Subdomain": t.subdomain or (t.name if http else ""),
                "Hostname": t.hostname,
                "Protocols": {"tcp" if t.proto == "tls" else t.proto: t.local_addr},
                "HttpAuth": t.http_auth,
                "RemotePort": port,
                "TunnelId": t.tunnel_id,
                "Https": t.proto in ("https", "http+https"),
            }
        return {"ServerAddr": acc.server_addr or self.info["server_addr"],
                "InspectAddr": acc.inspect_addr,
                "UserId": acc.user_id, "UserLevel": acc.user_level,
                "UserExpire": acc.user_expire, "Tunnels": tunnels,
                "ServerType": acc.server_type, "Version": self.cfg.version}

    def _find_account(self, authtoken, clienttoken):
        for acc in self.cfg.accounts:
            if acc.matches(authtoken, clienttoken):
                return acc
        return None
