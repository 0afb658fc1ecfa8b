"""Host trust, Corvane's side: a paired computer asks to make one of the person's servers trust the
vault's SSH user certificate authority (or to stop trusting it), the person taps the number on
the phone, Corvane answers with the plan and the server login sealed for that computer, and the
computer reports what happened on the server.

Desktop API (device-signed, a non-empty "session", like every /vault/desktop/ call):

  POST /vault/desktop/ssh/host-trust
    {"step": "claim", "action": "install" | "remove", "item_id", "public_key": base64url X25519,
     "mode"?: "user"}
        -> 200 {"approval_required": true, "approval_id", "display_number", "expires_at"?, "words"?,
                "show"?}   (every claim is asked on the phone)
    the same with "approval_id"
        -> 200 {"approval_pending": true, "approval_id", "retry_after_seconds"} while pending;
           403 approval_declined | approval_expired | approval_withdrawn, 409 approval_used,
           400 approval_unknown | approval_mismatch (another body);
           once approved, the plan (the approval is used up):
           {"action", "item_id", "claim_id", "server": title, "ca_public_key", "principal",
            "ssh_host", "host_fingerprint"? , "sealed": sealed answer, and in user mode
            "mode": "user", "user_line"}
           sealed: {"login": {...}} as registered, for the request's public_key, with the
           associated data "v1|ssh_host_trust|<claim_id>|<item_id>|<action>"
    {"step": "result", "action", "item_id", "claim_id", "outcome": "installed" | "removed" |
     "failed", "reason"?, "mode"?: "user"}
        -> 200 {"recorded": true, "claim_id"}; 404 claim_unknown; 400 claim_mismatch (another
           item, action or mode), invalid_request (an outcome the action cannot have);
           409 claim_closed (a second result); 503 not_recorded when the server says so
  POST /vault/desktop/ssh/withdraw {"approval_id", "reason"}
        -> 200 {"withdrawn": true, "approval_id"} for a pending ask (it can no longer be
           approved); 409 approval_answered when the person approved it first (asking again gets
           the plan); 200 {"withdrawn": false, "state"} when it had already ended otherwise;
           400 approval_unknown

Control (plain HTTP):

  POST /host-trust/servers  {"item_id", "title"?, "ssh_host", "host_fingerprint"?, "principal"?
                             ("tavlin-<item_id>"), "login": {"username", "password"?, "key"?,
                             "methods"?}, "words"?, "show"?,
                             "approval"?: {"display_number"?, "expires_in"?, "expires_at"?,
                                           "retry_after_seconds"?, "auto"?},
                             "plan"?: {member: value | null}  merged over the approved plan
                                      (null removes the member): the plan variants,
                             "seal"?: {"aad"?, "plaintext"?}  what is sealed instead,
                             "record"?: false  (results answered 503 not_recorded)}
                            -> {"item_id", "principal"}
  GET  /host-trust          {"ca_public_key", "servers": [{"item_id", "trusted": null | "sshd" |
                             "user"}], "claims": [{"claim_id", "item_id", "action", "mode",
                             "approval_id", "outcome", "reason"}], "withdrawals": [{"approval_id",
                             "reason", "state"}]}
  POST /host-trust/certificate {"public_key": OpenSSH line, "principal", "valid"?: "-1m:+5m"}
                            -> {"certificate": line} signed by the user CA with ssh-keygen -s

The user CA is an ECDSA P-256 key made on first use in the stand-in's work folder; like the TLS
CA it stays across /reset. Servers, claims and withdrawals are forgotten by /reset.
"""

import copy
import json
import os
import re
import secrets
import subprocess
import tempfile
import threading

import credentials
import sealing
from answers import Answer

PATH = "/vault/desktop/ssh/host-trust"
WITHDRAW_PATH = "/vault/desktop/ssh/withdraw"
PATHS = (PATH, WITHDRAW_PATH)
ROUTE = "desktop:ssh/host-trust"
AAD = "v1|ssh_host_trust|{}|{}|{}"
CA_COMMENT = "tavlin-ca.corvane"
ITEM_ID = re.compile(r"[A-Za-z0-9-]{1,64}")
PRINCIPAL = re.compile(r"tavlin-[A-Za-z0-9-]{1,57}")
OUTCOMES = {"install": ("installed", "failed"), "remove": ("removed", "failed")}

_ca_lock = threading.Lock()


class ControlError(ValueError):
    """A control call that cannot be done; the control port answers it 400."""


def fresh_state():
    return {"servers": {}, "claims": {}, "withdrawals": []}


# ---- the user certificate authority ------------------------------------------------------------

def ca_key(cv):
    """The CA's private key file, made on first use; it stays across /reset."""
    with _ca_lock:
        path = os.path.join(cv.work, "host-trust-ca")
        if not os.path.exists(path):
            subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C", CA_COMMENT, "-f", path],
                           check=True, capture_output=True)
        return path


def ca_public_line(cv):
    with open(ca_key(cv) + ".pub") as f:
        return " ".join(f.read().split()[:3])


def user_line(principal, ca_line):
    return f'cert-authority,principals="{principal}" {ca_line}'


# ---- the desktop API ---------------------------------------------------------------------------

def desktop(cv, request):
    """Answers a request to one of PATHS."""
    body, refusal = credentials.desktop_request(request)
    if refusal:
        return refusal
    if request.path == WITHDRAW_PATH:
        return _withdraw(cv, body)
    step = body.get("step")
    if step == "claim":
        return _claim(cv, body)
    if step == "result":
        return _result(cv, body)
    return Answer.detail(400, "invalid_request", "step is claim or result")


def _bad(message):
    return Answer.detail(400, "invalid_request", message)


def _claim(cv, body):
    item_id, action, mode = body.get("item_id"), body.get("action"), body.get("mode", "sshd")
    if not isinstance(item_id, str) or not ITEM_ID.fullmatch(item_id):
        return _bad("item_id is 1 to 64 letters, digits and -")
    if action not in OUTCOMES:
        return _bad("action is install or remove")
    if mode not in ("sshd", "user") or body.get("mode") == "sshd":
        return _bad('mode is "user" or absent')
    try:
        client_key = sealing.client_key(body.get("public_key") if isinstance(body.get("public_key"), str) else "")
    except ValueError:
        return Answer.detail(400, "invalid_public_key", "public_key is a base64url X25519 public key")
    server = cv.host_trust["servers"].get(item_id)
    if server is None:
        return Answer.detail(404, "item_not_found", "no server with this item id")

    policy = dict(server.get("approval") or {}, mode="ask")
    gate = credentials.approval_gate(cv, ROUTE, body, policy)
    if gate[0] == "answer":
        _, status, value = gate
        if status == 200 and value.get("approval_required"):
            for name in ("words", "show"):
                if name in server:
                    value[name] = server[name]
        answer = Answer.json(status, value)
        answer.note = "approval_pending" if value.get("approval_pending") else (
            "approval_required" if status == 200 else value["detail"]["code"])
        return answer
    approval = gate[1]

    claim_id = "claim-" + secrets.token_hex(8)
    cv.host_trust["claims"][claim_id] = {"claim_id": claim_id, "item_id": item_id, "action": action, "mode": mode,
                                        "approval_id": approval["approval_id"], "outcome": None, "reason": None}
    ca_line = ca_public_line(cv)
    plan = {"action": action, "item_id": item_id, "claim_id": claim_id, "server": server["title"],
            "ca_public_key": ca_line, "principal": server["principal"], "ssh_host": server["ssh_host"]}
    if server.get("host_fingerprint"):
        plan["host_fingerprint"] = server["host_fingerprint"]
    if mode == "user":
        plan["mode"] = "user"
        plan["user_line"] = user_line(server["principal"], ca_line)
    seal = server.get("seal") or {}
    plaintext = seal["plaintext"] if "plaintext" in seal else json.dumps({"login": server["login"]})
    plan["sealed"] = sealing.seal(client_key, plaintext.encode(), seal.get("aad", AAD.format(claim_id, item_id, action)))
    for name, value in (server.get("plan") or {}).items():
        if value is None:
            plan.pop(name, None)
        else:
            plan[name] = copy.deepcopy(value)
    cv.record_effect(ROUTE, {k: v for k, v in body.items() if k != "session"}, approval)
    return Answer.json(200, plan)


def _result(cv, body):
    claim = cv.host_trust["claims"].get(body.get("claim_id")) if isinstance(body.get("claim_id"), str) else None
    if claim is None:
        return Answer.detail(404, "claim_unknown", "no such claim")
    if (body.get("item_id"), body.get("action"), body.get("mode", "sshd")) != \
            (claim["item_id"], claim["action"], claim["mode"]):
        return Answer.detail(400, "claim_mismatch", "this claim was made for another server, action or mode")
    outcome, reason = body.get("outcome"), body.get("reason")
    if outcome not in OUTCOMES[claim["action"]]:
        return _bad(f"the outcome of {claim['action']} is {' or '.join(OUTCOMES[claim['action']])}")
    if reason is not None and (not isinstance(reason, str) or not reason):
        return _bad("reason is a non-empty text")
    if claim["outcome"] is not None:
        return Answer.detail(409, "claim_closed", "this claim's outcome is already recorded")
    server = cv.host_trust["servers"].get(claim["item_id"])
    if server is not None and server.get("record") is False:
        return Answer.detail(503, "not_recorded", "the outcome could not be recorded")
    claim["outcome"], claim["reason"] = outcome, reason
    if server is not None and outcome == "installed":
        server["trusted"] = claim["mode"]
    elif server is not None and outcome == "removed":
        server["trusted"] = None
    cv.record_effect(ROUTE + ":result", {k: v for k, v in body.items() if k != "session"}, None)
    return Answer.json(200, {"claim_id": claim["claim_id"], "recorded": True})


def _withdraw(cv, body):
    approval_id = body.get("approval_id")
    approval = cv.approvals.get(approval_id) if isinstance(approval_id, str) else None
    if approval is None or not approval["route"].startswith("desktop:"):
        return Answer.detail(400, "approval_unknown", "no such approval")
    reason = body.get("reason")
    if not isinstance(reason, str) or not reason:
        return _bad("reason is a non-empty text")
    cv.settle_approval(approval, polled=False)
    before = approval["state"]
    cv.host_trust["withdrawals"].append({"approval_id": approval_id, "reason": reason, "state": before})
    if before == "approved":
        return Answer.detail(409, "approval_answered", "the person answered this request before it was withdrawn")
    if before != "pending":
        return Answer.json(200, {"state": before, "withdrawn": False})
    approval["state"] = "withdrawn"
    approval["reason"] = reason
    return Answer.json(200, {"approval_id": approval_id, "withdrawn": True})


def server_state(cv, item_id):
    """What the last recorded change left on a server, as the desktop's server list reports it:
    {"status", "reason", "mode"?}, or None before any result was recorded for it."""
    claims = [c for c in cv.host_trust["claims"].values() if c["item_id"] == item_id and c["outcome"] is not None]
    if not claims:
        return None
    last = claims[-1]
    reason = last["reason"] if last["outcome"] == "failed" else None
    trusted = (cv.host_trust["servers"].get(item_id) or {}).get("trusted")
    if trusted is not None:
        return {"status": "installed", "reason": reason, "mode": trusted}
    return {"status": "failed" if last["outcome"] == "failed" else "removed", "reason": reason}


# ---- control ------------------------------------------------------------------------------------

SERVER_KEYS = {"item_id", "title", "ssh_host", "host_fingerprint", "principal", "login", "words", "show", "approval",
               "plan", "seal", "record"}


def control_servers(cv, body):
    unknown = set(body) - SERVER_KEYS
    if unknown:
        raise ControlError(f"unknown server members {sorted(unknown)}")
    item_id = body.get("item_id")
    if not isinstance(item_id, str) or not ITEM_ID.fullmatch(item_id):
        raise ControlError("item_id is 1 to 64 letters, digits and -")
    if not isinstance(body.get("ssh_host"), str) or not body["ssh_host"]:
        raise ControlError("ssh_host is required")
    login = body.get("login")
    if not isinstance(login, dict) or not isinstance(login.get("username"), str):
        raise ControlError("login is an object with a username")
    principal = body.get("principal", f"tavlin-{item_id}")
    if not PRINCIPAL.fullmatch(principal):
        raise ControlError("principal is tavlin- and 1 to 57 letters, digits and -")
    server = copy.deepcopy(body)
    server.setdefault("title", item_id)
    server["principal"] = principal
    server["trusted"] = None
    cv.host_trust["servers"][item_id] = server
    return {"item_id": item_id, "principal": principal}


def control_read(cv, body):
    return {"ca_public_key": ca_public_line(cv),
            "servers": [{"item_id": s["item_id"], "trusted": s["trusted"]} for s in cv.host_trust["servers"].values()],
            "claims": copy.deepcopy(list(cv.host_trust["claims"].values())),
            "withdrawals": copy.deepcopy(cv.host_trust["withdrawals"])}


def control_certificate(cv, body):
    words = body.get("public_key", "").split() if isinstance(body.get("public_key"), str) else []
    principal = body.get("principal")
    if len(words) < 2 or not isinstance(principal, str) or not principal:
        raise ControlError("public_key (an OpenSSH public key line) and principal are required")
    with tempfile.TemporaryDirectory(dir=cv.work) as directory:
        key_file = os.path.join(directory, "user.pub")
        with open(key_file, "w") as f:
            f.write(f"{words[0]} {words[1]}\n")
        run = subprocess.run(["ssh-keygen", "-q", "-s", ca_key(cv), "-I", "corvane-host-trust", "-n", principal,
                              "-V", body.get("valid", "-1m:+5m"), key_file], capture_output=True, text=True)
        if run.returncode != 0:
            raise ControlError(f"ssh-keygen -s failed: {run.stderr.strip()}")
        with open(os.path.join(directory, "user-cert.pub")) as f:
            return {"certificate": " ".join(f.read().split()[:2])}


CONTROL_ROUTES = {("POST", "/host-trust/servers"): control_servers, ("GET", "/host-trust"): control_read,
                  ("POST", "/host-trust/certificate"): control_certificate}
