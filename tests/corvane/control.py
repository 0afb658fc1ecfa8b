"""The plain-HTTP control port: what tests set, and what they read back (see corvane.py)."""

import copy
import http.server
import json
import urllib.parse

import agents_consent
import ai_runs
import browser
import desktop_pair
import desktop_session
import host_trust
import machine
import terminal
import vault_files
import oauth
import relay
import sealing
import signing
import ssh_access
import terminal
import vault_items
from encoding import b64std_decode

DOOR_ROUTES = ("issue", "release", "execute", "secret-to-server", "extension-fill")
SCRIPT_KEYS = {"host", "method", "path", "times", "status", "reason", "headers", "body", "body_b64", "body_json",
               "body_size", "content_length", "chunked", "chunk_size", "cut_after", "stall_before",
               "stall_after_head", "drop", "process"}


class ControlError(Exception):
    pass


def need(body, name, kind=str):
    value = body.get(name)
    if not isinstance(value, kind) or (kind is str and not value):
        raise ControlError(f"{name} is required")
    return value


def handler_for(cv):
    routes = {}

    def route(method, path):
        def register(function):
            routes[(method, path)] = function
            return function
        return register

    @route("GET", "/state")
    def state(body, query):
        return cv.state()

    @route("POST", "/reset")
    def reset(body, query):
        cv.reset()
        return {"ok": True}

    @route("POST", "/clock")
    def clock(body, query):
        cv.offset = int(body.get("offset", 0))
        return {"now": cv.now()}

    @route("POST", "/devices")
    def devices(body, query):
        device_id = need(body, "device_id")
        try:
            key = signing.device_public_key(body.get("public_key"), body.get("public_key_pem"))
        except ValueError as e:
            raise ControlError(f"public_key: {e}") from None
        cv.devices[device_id] = key
        return {"ok": True}

    @route("POST", "/devices/forget")
    def devices_forget(body, query):
        cv.devices.pop(need(body, "device_id"), None)
        return {"ok": True}

    @route("POST", "/desktop/items")
    def desktop_items(body, query):
        answer = body.get("answer")
        if not isinstance(answer, dict):
            raise ControlError("answer is required (an object)")
        cv.vault_answer = answer
        return {"ok": True}

    @route("POST", "/items")
    def items(body, query):
        item_id = need(body, "item_id")
        item = {"item_id": item_id, "title": body.get("title", item_id), "kind": body.get("kind", "login"),
                "describe": body.get("describe") or {"kind": body.get("kind", "login"), "title": body.get("title", item_id)},
                "key": None, "key_kind": None}
        answer = {"item_id": item_id}
        listed = body.get("list", {})
        if not isinstance(listed, dict):
            raise ControlError("list is an object")
        item["list"] = copy.deepcopy(listed)
        if body.get("key") is not None or body.get("key_pem") is not None:
            try:
                if body.get("key_pem") is not None:
                    item["key"], item["key_kind"] = signing.load_signing_key(need(body, "key_pem"))
                else:
                    item["key"] = signing.make_signing_key(body["key"], int(body.get("rsa_bits", 2048)))
                    item["key_kind"] = body["key"]
            except ValueError as e:
                raise ControlError(str(e)) from None
            item["kind"] = body.get("kind", "signing_key")
            answer["public_key_pem"] = signing.public_pem(item["key"])
            answer["public_key_openssh"] = signing.public_openssh(item["key"])
        cv.items[item_id] = item
        return answer

    @route("POST", "/tools")
    def tools(body, query):
        tool = need(body, "tool", dict)
        need(tool, "name")
        cv.tools[tool["name"]] = copy.deepcopy(tool)
        return {"ok": True}

    @route("POST", "/tools/remove")
    def tools_remove(body, query):
        cv.tools.pop(need(body, "name"), None)
        return {"ok": True}

    @route("POST", "/tools/answer")
    def tools_answer(body, query):
        name = need(body, "name")
        kinds = [k for k in ("structured", "error_text", "result") if k in body]
        if len(kinds) != 1:
            raise ControlError("give one of structured, error_text, result")
        cv.tool_answers[name] = {kinds[0]: copy.deepcopy(body[kinds[0]])}
        return {"ok": True}

    @route("POST", "/doors/answer")
    def doors_answer(body, query):
        door = need(body, "door")
        if door not in DOOR_ROUTES + ("sign-in-refused",):
            raise ControlError(f"no door {door}")
        seal = body.get("seal")
        if seal is not None and (not isinstance(seal.get("aad"), str) or not ("plaintext" in seal or "plaintext_b64" in seal)):
            raise ControlError("seal needs aad and plaintext (or plaintext_b64)")
        # With "item_id" the answer holds only for requests about that item.
        key = f"{door}@{body['item_id']}" if isinstance(body.get("item_id"), str) else door
        cv.door_answers[key] = {"answer": copy.deepcopy(body.get("answer", {})), "seal": copy.deepcopy(seal)}
        return {"ok": True}

    @route("POST", "/secret-to-server")
    def secret_to_server(body, query):
        if not isinstance(body.get("values"), dict) or not isinstance(body.get("login"), dict):
            raise ControlError("give values (secret item id -> value) and login")
        cv.secret_release = copy.deepcopy(body)
        return {"ok": True}

    @route("POST", "/seal")
    def seal(body, query):
        try:
            key = sealing.client_key(need(body, "public_key"))
            if not isinstance(body.get("aad"), str):
                raise ControlError("aad is required")
            return {"sealed": sealing.seal(key, cv.plaintext_of(body), body["aad"])}
        except (ValueError, KeyError) as e:
            raise ControlError(f"cannot seal: {e}") from None

    @route("POST", "/policy")
    def policy(body, query):
        name = need(body, "route")
        if name not in DOOR_ROUTES and not name.startswith("tool:"):
            raise ControlError(f"no route {name} (a door, or tool:<name>)")
        mode = body.get("mode", "ask")
        if mode not in ("ask", "allow"):
            raise ControlError("mode is ask or allow")
        auto = body.get("auto")
        if auto is not None and auto.get("outcome") not in ("approve", "decline", "expire"):
            raise ControlError("auto.outcome is approve, decline or expire")
        cv.policies[name] = {k: v for k, v in body.items() if k != "route"} | {"mode": mode}
        return {"ok": True}

    @route("GET", "/approvals")
    def approvals(body, query):
        for approval in cv.approvals.values():
            cv.settle_approval(approval, polled=False)
        return {"approvals": [{"approval_id": a["approval_id"], "route": a["route"], "state": a["state"],
                               "polls": a["polls"], "display_number": a["display_number"],
                               "body": json.loads(a["bound"])} for a in cv.approvals.values()]}

    def answer_approval(approval_id, action):
        if approval_id == "latest" and cv.approvals:
            approval_id = list(cv.approvals)[-1]
        approval = cv.approvals.get(approval_id)
        if approval is None:
            raise ControlError(f"no approval {approval_id}")
        cv.settle_approval(approval, polled=False)
        if approval["state"] != "pending":
            raise ControlError(f"approval {approval_id} is {approval['state']}, not pending")
        approval["state"] = {"approve": "approved", "decline": "declined", "expire": "expired"}[action]
        return {"approval_id": approval_id, "state": approval["state"]}

    @route("POST", "/standing")
    def standing(body, query):
        value = need(body, "standing")
        if "sid" in body:
            cv.standing[need(body, "sid")] = value
        else:
            cv.standing_default = value
        return {"ok": True}

    @route("POST", "/oauth")
    def oauth_config(body, query):
        unknown = set(body) - set(cv.oauth)
        if unknown:
            raise ControlError(f"no setting {sorted(unknown)}")
        for name, allowed in (("authorize_host", oauth.AUTHORIZE_HOSTS), ("request_id_at", oauth.REQUEST_ID_AT),
                              ("consent", oauth.CONSENT)):
            if name in body and body[name] not in allowed:
                raise ControlError(f"{name} is one of {', '.join(allowed)}")
        cv.oauth.update(copy.deepcopy(body))
        return dict(cv.oauth)

    @route("GET", "/oauth/redirect_to")
    def oauth_redirect_to(body, query):
        found = oauth.redirect_to(cv, query.get("oauth_request_id", ""))
        if found is None:
            raise ControlError(f"no OAuth request {query.get('oauth_request_id', '')!r}")
        return {"redirect_to": found}

    @route("POST", "/tokens/mint")
    def tokens_mint(body, query):
        client_id = body.get("client_id") or cv.add_client("minted by a test", ["http://127.0.0.1:1/callback"])
        if client_id not in cv.clients:
            raise ControlError(f"no client {client_id}")
        sid = cv.new_chain(client_id, body.get("sub", cv.oauth["sub"]), body.get("email", cv.oauth["email"]),
                           " ".join(cv.oauth["scopes"]))
        return {"access_token": cv.issue_access(sid), "refresh_token": cv.issue_refresh(sid), "sid": sid,
                "client_id": client_id, "expires_in": cv.oauth["expires_in"]}

    @route("POST", "/tokens/revoke")
    def tokens_revoke(body, query):
        what = body.get("what", "all")
        if what not in ("access", "refresh", "all"):
            raise ControlError("what is access, refresh or all")
        sids = [need(body, "sid")] if "sid" in body else list(cv.chains)
        for sid in sids:
            if sid not in cv.chains:
                raise ControlError(f"no sign-in {sid}")
            cv.revoke_chain(sid, what)
        return {"revoked": sids}

    @route("GET", "/tokens")
    def tokens(body, query):
        now = cv.now()
        return {"sids": [{
            "sid": sid, "client_id": chain["client_id"], "revoked": chain["revoked"],
            "access": sum(1 for a in cv.access.values() if a["sid"] == sid and not a["revoked"] and a["expires"] > now),
            "refresh": sum(1 for r in cv.refresh.values() if r["sid"] == sid and r["state"] == "live"),
        } for sid, chain in cv.chains.items()]}

    @route("POST", "/script")
    def script(body, query):
        unknown = set(body) - SCRIPT_KEYS
        if unknown:
            raise ControlError(f"unknown script members {sorted(unknown)}")
        path = need(body, "path")
        if not path.startswith("/"):
            raise ControlError("path begins with /")
        if "body_b64" in body:
            b64std_decode(body["body_b64"])
        cv.script_seq = getattr(cv, "script_seq", 0) + 1
        cv.scripts.append(dict(copy.deepcopy(body), id=cv.script_seq))
        return {"id": cv.script_seq}

    @route("POST", "/script/clear")
    def script_clear(body, query):
        cv.scripts.clear()
        return {"ok": True}

    @route("GET", "/log")
    def log(body, query):
        since = int(query.get("since", "0"))
        return {"entries": [copy.deepcopy(e) for e in cv.log if e["seq"] > since]}

    @route("POST", "/log/clear")
    def log_clear(body, query):
        cv.log.clear()
        return {"ok": True}

    @route("GET", "/effects")
    def effects(body, query):
        return {"effects": copy.deepcopy(cv.effects)}

    routes_of_modules = (agents_consent.CONTROL_ROUTES | host_trust.CONTROL_ROUTES | machine.CONTROL_ROUTES
                         | terminal.CONTROL_ROUTES | ai_runs.CONTROL_ROUTES | browser.CONTROL_ROUTES
                         | relay.CONTROL_ROUTES | ssh_access.CONTROL_ROUTES | vault_files.CONTROL_ROUTES
                         | desktop_pair.CONTROL_ROUTES | desktop_session.CONTROL_ROUTES
                         | vault_items.CONTROL_ROUTES)
    for key, function in routes_of_modules.items():
        routes[key] = lambda body, query, function=function: function(cv, body)

    class ControlHandler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def answer(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def serve(self):
            path, _, query_text = self.path.partition("?")
            query = dict(urllib.parse.parse_qsl(query_text))
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw.strip() else {}
                if not isinstance(body, dict):
                    raise ControlError("the body is a JSON object")
                parts = path.strip("/").split("/")
                with cv.lock:
                    if self.command == "POST" and len(parts) == 3 and parts[0] == "approvals" \
                            and parts[2] in ("approve", "decline", "expire"):
                        value = answer_approval(parts[1], parts[2])
                    elif (self.command, path) in routes:
                        value = routes[(self.command, path)](body, query)
                    else:
                        return self.answer(404, {"error": f"no control endpoint {self.command} {path}"})
            except (ControlError, ValueError) as e:
                return self.answer(400, {"error": str(e)})
            self.answer(200, value)

        do_GET = do_POST = serve

    return ControlHandler
