"""The credential side: bearer checks, the JSON-RPC endpoint with its tools and the standing
question, the door requests with Idempotency-Key and approvals, and the desktop API."""

import copy
import datetime
import hashlib
import json
import os
import re
import secrets
import subprocess
import tempfile

import oauth
import sealing
import signing
from answers import Answer, oauth_error, tool_error, tool_result
from encoding import b64std, compact, parse_json

PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26")
DOORS = ("issue", "release", "execute", "secret-to-server", "extension-fill", "sign-in-refused")
KEYED_DOORS = DOORS[:5]
SIGNED_REQUIRED_DOORS = ("sign-in-refused",)
IDEMPOTENCY_KEY = re.compile(r"[\x21-\x7e]{1,255}")
STANDING_ID = re.compile(r"[0-9a-f]{32}")
NATIVE_TOOLS = ("describe_credential", "list_credentials", "sign_digest", "withdraw_approval", "issue_ssh_certificate")
CERTIFICATE_LIFETIME = 300


def default_tools():
    def schema(properties, required):
        return {"type": "object", "properties": properties, "required": required, "additionalProperties": False}
    text = {"type": "string"}
    optional_text = {"type": ["string", "null"]}
    tools = [
        {"name": "describe_credential", "description": "Describe a vault item the agent may use.",
         "inputSchema": schema({"item_id": text, "login_id": text}, ["item_id"])},
        {"name": "list_credentials", "description": "List the vault items shared with the agent.",
         "inputSchema": schema({"type": text, "query": text}, [])},
        {"name": "sign_digest", "description": "Sign digests with a vault signing key.",
         "inputSchema": schema({"item_id": text, "algorithm": text, "digests": {"type": "array"}, "label": text,
                                "approval_id": optional_text}, ["item_id", "algorithm", "digests"])},
        {"name": "withdraw_approval", "description": "Withdraw an approval ask that is no longer wanted.",
         "inputSchema": schema({"approval_id": text, "reason": text}, ["approval_id"])},
        {"name": "issue_ssh_certificate", "description": "Issue a short-lived SSH certificate for a one-time key.",
         "inputSchema": schema({"item_id": text, "public_key": text, "approval_id": optional_text},
                               ["item_id", "public_key"])},
    ]
    return {tool["name"]: tool for tool in tools}


# ---- Shared checks -----------------------------------------------------------------------------

def bearer(cv, request):
    """(claims, None) for a live access token of this stand-in, else (None, the 401)."""
    metadata = f"https://{cv.hosts['api']}/.well-known/oauth-protected-resource/mcp/credentials"
    values = request.header_all("Authorization")
    if not values:
        return None, oauth_error(401, "invalid_request", "an access token is required",
                                 [("WWW-Authenticate", f'Bearer resource_metadata="{metadata}"')])
    scheme, _, token = values[0].partition(" ")
    problem = None
    if len(values) != 1 or scheme != "Bearer" or not token:
        problem = "not one Bearer token"
    else:
        claims = cv.tokens.claims(token)
        held = cv.access.get(claims.get("jti")) if claims else None
        if held is None:
            problem = "not a token of this server"
        elif held["revoked"] or cv.chains[held["sid"]]["revoked"]:
            problem = "the token was revoked"
        elif cv.now() >= held["expires"]:
            problem = "the token expired"
        elif claims.get("aud") != oauth.resource(cv):
            problem = "the token is for another resource"
    if problem:
        return None, oauth_error(401, "invalid_token", problem, [(
            "WWW-Authenticate", f'Bearer error="invalid_token", error_description="{problem}", '
                                f'resource_metadata="{metadata}"')])
    return claims, None


def device_refusal(request, required):
    """The refusal for a request whose device signature is missing (when required) or does not hold."""
    if request.signature == "absent":
        if required:
            return Answer.detail(401, "device_signature_required", "this request must be signed by a paired device")
        return None
    if request.signature != "ok":
        return Answer.detail(403, "device_signature_invalid", f"the device signature does not hold ({request.signature})")
    return None


def json_object_body(request):
    if request.content_type() != "application/json":
        return None, Answer.detail(415, "json_required", "the body is application/json")
    try:
        body = parse_json(request.body)
    except ValueError as e:
        return None, Answer.detail(400, "invalid_json", f"the body is not JSON: {e}")
    if not isinstance(body, dict):
        return None, Answer.detail(400, "invalid_json", "the body is a JSON object")
    return body, None


def bound_body(body):
    """What an approval is bound to: the request without its "approval_id"."""
    return compact({k: v for k, v in body.items() if k != "approval_id"})


# ---- Approvals ----------------------------------------------------------------------------------

def approval_gate(cv, route, body, policy=None):
    """("go", approval or None), ("answer", status, object) for an ask, a pending answer or a refusal.
    The route's policy is the one set by /policy unless the caller gives its own."""
    approval_id = body.get("approval_id")
    if policy is None:
        policy = cv.policies.get(route, {"mode": "allow"})
    if approval_id is None:
        if policy["mode"] != "ask":
            return "go", None
        approval = cv.new_approval(route, bound_body(body), policy)
        ask = {"approval_required": True, "approval_id": approval["approval_id"],
               "display_number": approval["display_number"]}
        if approval["expires_at"] is not None:
            ask["expires_at"] = approval["expires_at"]
        return "answer", 200, ask
    approval = cv.approvals.get(approval_id) if isinstance(approval_id, str) else None
    if approval is None:
        return "answer", 400, {"detail": {"code": "approval_unknown", "message": "no such approval"}}
    if approval["route"] != route or approval["bound"] != bound_body(body):
        return "answer", 400, {"detail": {"code": "approval_mismatch",
                                          "message": "this approval was asked for another request"}}
    cv.settle_approval(approval, polled=True)
    state = approval["state"]
    if state == "pending":
        return "answer", 200, {"approval_pending": True, "approval_id": approval_id,
                               "retry_after_seconds": approval["retry_after_seconds"]}
    if state == "approved":
        return "go", approval
    status, message = {"declined": (403, "the person declined this request"),
                       "expired": (403, "the approval expired before the person answered"),
                       "withdrawn": (403, "the approval was withdrawn"),
                       "used": (409, "this approval was already used")}[state]
    return "answer", status, {"detail": {"code": f"approval_{state}", "message": message}}


# ---- JSON-RPC endpoint ----------------------------------------------------------------------------

def rpc_error(status, request_id, code, message):
    answer = Answer.json(status, {"error": {"code": code, "message": message}, "id": request_id, "jsonrpc": "2.0"})
    answer.note = message
    return answer


def mcp(cv, request):
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    claims, refusal = bearer(cv, request)
    if refusal:
        return refusal
    version = request.header_all("MCP-Protocol-Version")
    if len(version) != 1 or version[0] not in PROTOCOL_VERSIONS:
        return rpc_error(400, None, -32600, f"MCP-Protocol-Version must be one of {', '.join(PROTOCOL_VERSIONS)}")
    refusal = device_refusal(request, required=False)
    if refusal:
        return refusal
    if request.content_type() != "application/json":
        return rpc_error(415, None, -32700, "the body is application/json")
    try:
        message = parse_json(request.body)
    except ValueError as e:
        return rpc_error(400, None, -32700, f"parse error: {e}")
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or not isinstance(message.get("method"), str):
        return rpc_error(400, None, -32600, "not a JSON-RPC 2.0 request")
    request_id = message.get("id")
    if not (isinstance(request_id, str) or type(request_id) is int):
        return rpc_error(400, None, -32600, "a request carries an integer or text id")
    method, params = message["method"], message.get("params")

    if method == "tavlin/agent_standing":
        if not isinstance(request_id, str) or not STANDING_ID.fullmatch(request_id):
            return rpc_error(200, request_id, -32602, "the standing id is 32 lowercase hexadecimal digits")
        if params != {"version": 1} or type(params.get("version")) is not int:
            return rpc_error(200, request_id, -32602, "params is {\"version\": 1}")
        standing = cv.standing.get(claims["sid"], cv.standing_default)
        return Answer.json(200, {"id": request_id, "jsonrpc": "2.0", "result": {"standing": standing, "version": 1}})
    if method == "tools/list":
        return Answer.json(200, {"id": request_id, "jsonrpc": "2.0",
                                 "result": {"tools": copy.deepcopy(list(cv.tools.values()))}})
    if method == "tools/call":
        if not isinstance(params, dict) or set(params) - {"name", "arguments", "_meta"} \
                or not isinstance(params.get("name"), str) or not isinstance(params.get("arguments"), dict):
            return rpc_error(200, request_id, -32602, "tools/call params are {\"arguments\": {...}, \"name\": text}")
        name = params["name"]
        if name not in cv.tools:
            return rpc_error(200, request_id, -32602, f"Unknown tool: {name}")
        result = call_tool(cv, request, claims, name, params["arguments"])
        answer = Answer.json(200, {"id": request_id, "jsonrpc": "2.0", "result": result})
        if result.get("isError"):
            answer.note = result["content"][0]["text"]
        return answer
    return rpc_error(200, request_id, -32601, f"Method not found: {method}")


_TYPES = {"string": (str,), "integer": (int,), "number": (int, float), "boolean": (bool,), "array": (list,),
          "object": (dict,), "null": (type(None),)}


def schema_problem(schema, arguments):
    """What makes `arguments` miss the tool's input schema (its top level), or None."""
    properties = schema.get("properties", {})
    for name in schema.get("required", []):
        if name not in arguments:
            return f"{name} is required"
    for name, value in arguments.items():
        if name not in properties:
            if schema.get("additionalProperties") is False:
                return f"{name} is not an argument of this tool"
            continue
        kinds = properties[name].get("type")
        if kinds is None:
            continue
        kinds = kinds if isinstance(kinds, list) else [kinds]
        fits = any(isinstance(value, _TYPES.get(kind, ())) and not (isinstance(value, bool) and kind in ("integer", "number"))
                   for kind in kinds)
        if not fits:
            return f"{name} is not of type {' or '.join(kinds)}"
    return None


def call_tool(cv, request, claims, name, arguments):
    problem = schema_problem(cv.tools[name].get("inputSchema", {}), arguments)
    if problem:
        return tool_error(f"invalid_arguments: {problem}")
    if name == "describe_credential":
        item = cv.items.get(arguments["item_id"])
        if item is None:
            return tool_error("item_not_found: no such item")
        described = dict(item["describe"], item_id=item["item_id"])
        if "login_id" in arguments:
            described["login_id"] = arguments["login_id"]
        return tool_result(described)
    if name == "list_credentials":
        return tool_result({"items": [_listed(i) for i in cv.items.values() if _list_matches(i, arguments)]})
    if name == "sign_digest":
        return _sign_digest(cv, arguments)
    if name == "withdraw_approval":
        return _withdraw(cv, arguments)
    if name == "issue_ssh_certificate":
        return _issue_ssh_certificate(cv, arguments)
    gate = approval_gate(cv, f"tool:{name}", arguments)
    if gate[0] == "answer":
        return _gate_result(gate)
    scripted = cv.tool_answers.get(name)
    if scripted is None:
        return tool_error(f"not_scripted: the stand-in has no answer for {name}")
    cv.record_effect(f"tool:{name}", arguments, gate[1])
    if "result" in scripted:
        return copy.deepcopy(scripted["result"])
    if "error_text" in scripted:
        return tool_error(scripted["error_text"])
    return tool_result(copy.deepcopy(scripted["structured"]))


def _listed(item):
    """An item as list_credentials shows it: id, title and type, a signing key's OpenSSH public
    line, then what /items gave as "list"."""
    listed = {"item_id": item["item_id"], "title": item["title"], "type": item["kind"]}
    if item.get("key") is not None:
        listed["public_key_openssh"] = signing.public_openssh(item["key"])
    listed.update(copy.deepcopy(item.get("list", {})))
    return listed


def _list_matches(item, arguments):
    if "type" in arguments and item["kind"] != arguments["type"]:
        return False
    return "query" not in arguments or arguments["query"].lower() in item["title"].lower()


def _issue_ssh_certificate(cv, arguments):
    """Signs the one-time Ed25519 key with the stand-in's SSH certificate authority (ssh-keygen -s),
    for the principal the item's description names as "ssh_user", valid for five minutes."""
    item = cv.items.get(arguments["item_id"])
    if item is None:
        return tool_error("item_not_found: no such item")
    if cv.ssh_ca is None:
        return tool_error("not_enabled: the stand-in was started without --ssh-ca")
    words = arguments["public_key"].split()
    if len(words) < 2 or words[0] != "ssh-ed25519":
        return tool_error("invalid_arguments: public_key is an ssh-ed25519 public key line")
    principal = item["describe"].get("ssh_user")
    if not isinstance(principal, str) or not principal:
        return tool_error("not_enabled: the item's description names no ssh_user")
    gate = approval_gate(cv, "tool:issue_ssh_certificate", arguments)
    if gate[0] == "answer":
        return _gate_result(gate)
    with tempfile.TemporaryDirectory(dir=cv.work) as directory:
        key_file = os.path.join(directory, "one-time.pub")
        with open(key_file, "w") as f:
            f.write(f"{words[0]} {words[1]}\n")
        run = subprocess.run(["ssh-keygen", "-q", "-s", cv.ssh_ca, "-I", f"corvane-{item['item_id']}",
                              "-n", principal, "-V", f"+{CERTIFICATE_LIFETIME // 60}m", key_file],
                             capture_output=True, text=True)
        if run.returncode != 0:
            return tool_error(f"standin_fault: ssh-keygen -s failed: {run.stderr.strip()}")
        with open(os.path.join(directory, "one-time-cert.pub")) as f:
            certificate = " ".join(f.read().split()[:2])
    valid_before = datetime.datetime.fromtimestamp(cv.now() + CERTIFICATE_LIFETIME, datetime.timezone.utc)
    cv.record_effect("tool:issue_ssh_certificate", arguments, gate[1])
    return tool_result({"certificate": certificate, "valid_before": valid_before.strftime("%Y-%m-%dT%H:%M:%SZ")})


def _gate_result(gate):
    _, status, body = gate
    if status == 200:
        return tool_result(body)
    return tool_error(f"{body['detail']['code']}: {body['detail']['message']}")


def _sign_digest(cv, arguments):
    item = cv.items.get(arguments["item_id"])
    if item is None:
        return tool_error("item_not_found: no such item")
    if item.get("key") is None:
        return tool_error("not_a_signing_key: this item holds no signing key")
    digests = arguments["digests"]
    if not digests or not all(isinstance(d, str) and re.fullmatch(r"(?:[0-9a-fA-F]{2})+", d) for d in digests):
        return tool_error("digest_invalid: digests are hexadecimal texts")
    try:
        for digest in digests:  # every digest is checked before anyone is asked
            signing.sign_digest(item["key"], item["key_kind"], arguments["algorithm"], bytes.fromhex(digest))
    except ValueError as e:
        return tool_error(str(e))
    gate = approval_gate(cv, "tool:sign_digest", arguments)
    if gate[0] == "answer":
        return _gate_result(gate)
    signatures = [{"digest": d, "signature": b64std(signing.sign_digest(item["key"], item["key_kind"],
                                                                        arguments["algorithm"], bytes.fromhex(d)))}
                  for d in digests]
    cv.record_effect("tool:sign_digest", arguments, gate[1])
    return tool_result({"algorithm": arguments["algorithm"], "batch_id": secrets.token_hex(8), "key_version": 1,
                        "label": arguments.get("label"), "signatures": signatures})


def _withdraw(cv, arguments):
    approval = cv.approvals.get(arguments["approval_id"])
    if approval is None:
        return tool_error("approval_unknown: no such approval")
    cv.settle_approval(approval, polled=False)
    if approval["state"] in ("pending", "approved"):
        approval["state"] = "withdrawn"
        approval["reason"] = arguments.get("reason")
    cv.record_effect("tool:withdraw_approval", arguments, None)
    return tool_result({"approval_id": approval["approval_id"], "state": approval["state"],
                        "withdrawn": approval["state"] == "withdrawn"})


# ---- Doors ------------------------------------------------------------------------------------------

def door(cv, request, name):
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    claims, refusal = bearer(cv, request)
    if refusal:
        return refusal
    refusal = device_refusal(request, required=name in SIGNED_REQUIRED_DOORS)
    if refusal:
        return refusal
    key = None
    if name in KEYED_DOORS:
        keys = request.header_all("Idempotency-Key")
        if not keys:
            return Answer.detail(400, "idempotency_key_required", "door requests carry an Idempotency-Key")
        if len(keys) != 1 or not IDEMPOTENCY_KEY.fullmatch(keys[0]):
            return Answer.detail(400, "idempotency_key_invalid", "one Idempotency-Key of 1-255 visible characters")
        key = (name, keys[0])
        digest = hashlib.sha256(request.body).hexdigest()
        kept = cv.idempotency.get(key)
        if kept is not None and kept["body"] != digest:
            return Answer.detail(422, "idempotency_key_reused", "this Idempotency-Key was used with another request body")
        if kept is not None and kept["answer"] is not None:
            answer = kept["answer"].copy()
            answer.replayed = True
            answer.note = "replayed"
            return answer
        cv.idempotency[key] = {"body": digest, "answer": None}
    answer = _door_answer(cv, request, name)
    if key is not None and not answer.pending:
        cv.idempotency[key]["answer"] = answer.copy()
    return answer


def _door_answer(cv, request, name):
    body, refusal = json_object_body(request)
    if refusal:
        refusal.pending = False
        return refusal
    problem = _door_body_problem(name, body)
    if problem:
        answer = Answer.detail(400, "invalid_request", problem)
        answer.pending = False
        return answer
    if name == "secret-to-server" and body.get("step") == "result":
        return _secret_report(cv, body)
    # A run's report and a background run's status poll never ask the person (starting it did).
    ungated = name == "sign-in-refused" or (name == "execute" and ("report" in body or "poll" in body))
    gate = approval_gate(cv, name, body) if not ungated else ("go", None)
    if gate[0] == "answer":
        answer = Answer.json(gate[1], gate[2])
        answer.pending = gate[1] == 200
        answer.note = "approval_pending" if gate[2].get("approval_pending") else (
            "approval_required" if gate[1] == 200 else gate[2]["detail"]["code"])
        return answer
    result = _door_default(name, body)
    configured = cv.door_answers.get(f"{name}@{body.get('item_id')}") or cv.door_answers.get(name, {})
    result.update(copy.deepcopy(configured.get("answer", {})))
    if name == "secret-to-server" and cv.secret_release is not None:
        release = _secret_release(cv, body)
        if isinstance(release, Answer):
            return release
        result.update(release)
    if configured.get("seal"):
        seal = configured["seal"]
        try:
            client_key = sealing.client_key(body.get("public_key") if isinstance(body.get("public_key"), str) else "")
            result[seal.get("member", "sealed")] = sealing.seal(client_key, cv.plaintext_of(seal), seal["aad"])
        except ValueError:
            answer = Answer.detail(400, "invalid_public_key", "public_key is a base64url X25519 public key")
            answer.pending = False
            return answer
    cv.record_effect(name, body, gate[1])
    answer = Answer.json(200, result)
    answer.pending = False
    return answer


def _secret_report(cv, body):
    """The one result report of a secret-to-server release: recorded as the effect
    "secret-to-server-result", never gated (the release it reports on was approved)."""
    cv.record_effect("secret-to-server-result", body, None)
    kind = "secret_to_server_run" if body.get("kind") == "run" else "secret_to_env_file"
    answer = Answer.json(200, {"operation": kind, "recorded": True})
    answer.pending = False
    return answer


def _secret_release(cv, body):
    """The release of an approved claim as /secret-to-server set it up: the target the claim names,
    and the values (looked up by secret item id, or by secret title) sealed for its public key under
    the associated data this computer must expect, built here on their own:
      run:      v1|secret_to_server_run|<ref>|<server id>|<ssh host>|<fingerprint or ->|<route or ->|
                <sha256 of the command>|<var>=<secret id>:<field or value>|...
      env file: v1|secret_to_env_file|<ref>|<secret id>|<field>|<server id>|<path>|<var>
    "target" members, "aad" and "plaintext" of the set-up replace what is built (wrong targets,
    wrong aads, values that are not one line)."""
    given = cv.secret_release
    server = cv.items.get(body.get("server_item_id")) or {}
    describe = server.get("describe", {})
    ssh_host = given.get("ssh_host") or describe.get("ssh_host", "")
    reference = given.get("reference", "ref-1")
    login = copy.deepcopy(given.get("login", {}))
    values = given.get("values", {})
    cv.release_seq = getattr(cv, "release_seq", 0) + 1
    release_id = f"rel-{cv.release_seq}"
    if body.get("kind") == "run":
        target_vars = [dict({"var": v.get("var")}, **({"field": v["field"]} if "field" in v else {}))
                       for v in body.get("vars", [])]
        target = {"ssh_host": ssh_host, "command_sha256": hashlib.sha256(body.get("command", "").encode()).hexdigest(),
                  "vars": target_vars}
        vars_text = "|".join(f"{v.get('var')}={v.get('secret_item_id')}:{v.get('field', 'value')}" for v in body.get("vars", []))
        aad = "|".join(["v1", "secret_to_server_run", reference, str(body.get("server_item_id")), ssh_host,
                        describe.get("host_fingerprint") or "-", given.get("route", "-"), target["command_sha256"], vars_text])
        plaintext = {"values": {v.get("var"): values.get(v.get("secret_item_id"), "") for v in body.get("vars", [])},
                     "login": login}
    else:
        secret_id = body.get("secret_item_id")
        title = None
        if secret_id is None:
            found = [i for i in cv.items.values() if i["title"] == body.get("secret_title")]
            secret_id = found[0]["item_id"] if found else ""
        item = cv.items.get(secret_id)
        title = item["title"] if item else body.get("secret_title")
        field = body.get("field") or "value"
        target = {"ssh_host": ssh_host, "path": body.get("path"), "var": body.get("var"), "field": field,
                  "secret": title, "secret_item_id": secret_id}
        aad = "|".join(["v1", "secret_to_env_file", reference, str(secret_id), field, str(body.get("server_item_id")),
                        str(body.get("path")), str(body.get("var"))])
        plaintext = {"value": values.get(secret_id, ""), "login": login}
    target.update(copy.deepcopy(given.get("target", {})))
    aad = given.get("aad", aad)
    text = given["plaintext"] if "plaintext" in given else json.dumps(plaintext)
    try:
        sealed = sealing.seal(sealing.client_key(body.get("public_key") if isinstance(body.get("public_key"), str) else ""),
                              text.encode(), aad)
    except ValueError:
        answer = Answer.detail(400, "invalid_public_key", "public_key is a base64url X25519 public key")
        answer.pending = False
        return answer
    return {"target": target, "sealed": sealed, "release_id": release_id}


def _door_body_problem(name, body):
    if name == "secret-to-server":
        if body.get("kind") == "run":
            vars_ = body.get("vars")
            if not isinstance(vars_, list) or not vars_:
                return "a run names its vars"
            return None
        if not any(isinstance(body.get(k), str) and body[k].strip() for k in ("secret_item_id", "secret_title")):
            return "secret_item_id or secret_title is required"
        return None
    if not isinstance(body.get("item_id"), str) or not body["item_id"]:
        return "item_id is required"
    if name == "sign-in-refused" and not isinstance(body.get("code"), str):
        return "code is required"
    return None


def _door_default(name, body):
    item = {"item_id": body["item_id"]} if "item_id" in body else {}
    if name in ("issue", "release"):
        return dict(item, operation=body.get("operation"))
    if name == "execute":
        answer = dict(item, admitted=True, host="127.0.0.1", port=22, operation="ssh_command")
        # An elevated run is admitted as root; a background start gets its run id and the
        # person's limit (an hour), a status poll admits the run it names.
        if isinstance(body.get("elevate"), str):
            answer["elevate"] = body["elevate"]
        if body.get("background") is True:
            answer.update(run_id="r" + secrets.token_hex(21)[:41], limit_seconds=3600)
        if isinstance(body.get("poll"), str):
            answer.update(poll=body["poll"], limit_seconds=3600)
        return answer
    if name == "secret-to-server":
        return {"operation": "secret_to_server_run" if body.get("kind") == "run" else "secret_to_env_file"}
    if name == "extension-fill":
        return dict(item, result="signed_in")
    return dict(item, operation="agent_sign_in_refused", recorded=True)


# ---- Desktop API -------------------------------------------------------------------------------------

DESKTOP_METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
# Calls made before there is a vault session, or to end the connection: their bodies carry none.
SESSIONLESS = ("/unlock", "/disconnect")


def desktop_request(request, methods=("POST",)):
    """(body, None) for a desktop call that holds: one of `methods`, device-signed (over the target
    with its query), no bearer token; a GET without a body (None), any other method a JSON object
    with a non-empty "session" (not the session-less calls); else (None, the refusal)."""
    if request.method not in methods:
        return None, Answer.detail(405, "method_not_allowed", " or ".join(methods) + " only",
                                   [("Allow", ", ".join(methods))])
    refusal = device_refusal(request, required=True)
    if refusal:
        return None, refusal
    if request.header_all("Authorization"):
        return None, Answer.detail(400, "bearer_not_expected", "desktop calls are device-signed and carry no bearer token")
    if request.method == "GET":
        if request.body:
            return None, Answer.detail(400, "body_not_expected", "a GET carries no body")
        return None, None
    body, refusal = json_object_body(request)
    if refusal:
        return None, refusal
    if request.path.endswith(SESSIONLESS):
        return body, None
    if not isinstance(body.get("session"), str) or not body["session"]:
        return None, Answer.detail(400, "session_required", "desktop calls carry the vault session")
    return body, None


def desktop(cv, request):
    body, refusal = desktop_request(request, DESKTOP_METHODS)
    if refusal:
        return refusal
    if request.method == "GET":
        if request.path == "/vault/desktop/items":
            return Answer.json(200, cv.vault_answer)
        return Answer.json(200, {"ok": True})
    cv.record_effect(request.path, body, None)
    return Answer.json(200, {"ok": True})
