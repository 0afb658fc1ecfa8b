"""Pairing a computer, Corvane's side: the page, holding an access token of this stand-in, asks to
pair a new device key; the person approves on the phone, which the first request signed with
that key waits for.

Desktop API:

  POST /vault/desktop/pair          "Authorization: Bearer <access token>", not device-signed;
                                    {"name", "public_key" (base64 SPKI DER of a P-256 key),
                                    "key_storage"} -> {"device_id": "dev-<hex>", "approval_id",
                                    "display_number", "expires_at"}; the key is kept for the
                                    device, which is not registered yet
  POST /vault/desktop/pair/confirm  {"approval_id"}, signed by the pending device's own key
                                    (no other device's key counts), no bearer token
        -> {"approval_pending": true, "approval_id", "retry_after_seconds"} until the control port
           approves, declines or expires the approval (/approvals/<id>/..., "latest" works);
           approved -> {"paired": true, "device_id"} and the device joins the registered ones;
           declined/expired -> 403 approval_declined/approval_expired; used -> 409 approval_used

Control (plain HTTP):

  POST /desktop/pair  {"display_number"?, "expires_in"?, "retry_after_seconds"?, "auto"?: as
                      /policy takes, "refuse"?: {"status", "code", "message"} answered to the next
                      pair requests, or null}
  GET  /desktop/pair  the settings and {"requests": the pair bodies received with "authorization"
                      ("bearer" or what was wrong), "confirms": [{"approval_id", "signature",
                      "state"}], "paired": [device ids]}

/reset forgets all of it.
"""

import copy
import json
import secrets

import credentials
import signing
from answers import Answer

PAIR_PATH = "/vault/desktop/pair"
CONFIRM_PATH = "/vault/desktop/pair/confirm"
ROUTE = "desktop:pair"


def fresh_state():
    return {"display_number": None, "expires_in": 300, "retry_after_seconds": 1, "auto": None, "refuse": None,
            "pending": {}, "requests": [], "confirms": [], "paired": []}


def handles(path):
    return path in (PAIR_PATH, CONFIRM_PATH)


def _pair(cv, request):
    state = cv.desktop_pair
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    if request.signature != "absent":
        return Answer.detail(400, "signature_not_expected", "pairing is asked with the access token alone")
    claims, refusal = credentials.bearer(cv, request)
    body, body_refusal = credentials.json_object_body(request)
    state["requests"].append({"body": body, "authorization": "bearer" if refusal is None else "refused"})
    if refusal:
        return refusal
    if body_refusal:
        return body_refusal
    if state["refuse"] is not None:
        r = state["refuse"]
        return Answer.detail(r.get("status", 403), r.get("code", "refused"), r.get("message", "refused"))
    name, key_text, storage = body.get("name"), body.get("public_key"), body.get("key_storage")
    if not isinstance(name, str) or not name or not isinstance(storage, str) or not storage:
        return Answer.detail(400, "invalid_request", "name and key_storage are texts")
    try:
        key = signing.device_public_key(key_text, None)
    except ValueError as e:
        return Answer.detail(400, "invalid_public_key", str(e))
    policy = {"expires_in": state["expires_in"], "retry_after_seconds": state["retry_after_seconds"],
              "auto": state["auto"]}
    if state["display_number"] is not None:
        policy["display_number"] = state["display_number"]
    device_id = "dev-" + secrets.token_hex(6)
    # Bound as JSON text like every approval, so the control port can list it.
    approval = cv.new_approval(ROUTE, json.dumps({"device_id": device_id}), policy)
    state["pending"][approval["approval_id"]] = {"device_id": device_id, "key": key, "sub": claims.get("sub")}
    answer = {"device_id": device_id, "approval_id": approval["approval_id"],
              "display_number": approval["display_number"]}
    if approval["expires_at"] is not None:
        answer["expires_at"] = approval["expires_at"]
    return Answer.json(200, answer)


def _confirm(cv, request):
    state = cv.desktop_pair
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    if request.header_all("Authorization"):
        return Answer.detail(400, "bearer_not_expected", "the confirmation is device-signed and carries no token")
    body, refusal = credentials.json_object_body(request)
    if refusal:
        return refusal
    approval_id = body.get("approval_id")
    pending = state["pending"].get(approval_id) if isinstance(approval_id, str) else None
    if pending is None:
        return Answer.detail(400, "approval_unknown", "no such pairing")
    # Only the key the pair request sent signs its confirmation. Once the device joined, the
    # request was checked against that same key already.
    if request.signature == "ok" and cv.devices.get(request.device_id) is pending["key"]:
        verdict, device_id = "ok", request.device_id
    else:
        verdict, device_id = signing.check_device_signature(
            request.headers, request.method, request.target, request.body, {pending["device_id"]: pending["key"]},
            cv.now(), cv.seen_signatures)
    entry = {"approval_id": approval_id, "signature": verdict if device_id == pending["device_id"] else "other_device"}
    state["confirms"].append(entry)
    if entry["signature"] != "ok":
        return Answer.detail(401 if verdict == "absent" else 403, "device_signature_invalid",
                             f"the confirmation is not signed by the paired key ({entry['signature']})")
    approval = cv.approvals[approval_id]
    cv.settle_approval(approval, polled=True)
    entry["state"] = approval["state"]
    if approval["state"] == "pending":
        return Answer.json(200, {"approval_pending": True, "approval_id": approval_id,
                                 "retry_after_seconds": approval["retry_after_seconds"]})
    if approval["state"] == "approved":
        approval["state"] = "used"
        cv.devices[pending["device_id"]] = pending["key"]
        state["paired"].append(pending["device_id"])
        return Answer.json(200, {"paired": True, "device_id": pending["device_id"]})
    status, message = {"declined": (403, "the person declined this pairing"),
                       "expired": (403, "the pairing expired before the person answered"),
                       "withdrawn": (403, "the pairing was withdrawn"),
                       "used": (409, "this pairing was already confirmed")}[approval["state"]]
    return Answer.detail(status, f"approval_{approval['state']}", message)


def desktop(cv, request):
    return _pair(cv, request) if request.path == PAIR_PATH else _confirm(cv, request)


def control_set(cv, body):
    for name in ("display_number", "expires_in", "retry_after_seconds", "auto", "refuse"):
        if name in body:
            cv.desktop_pair[name] = copy.deepcopy(body[name])
    return control_read(cv, {})


def control_read(cv, body):
    state = cv.desktop_pair
    shown = {k: copy.deepcopy(v) for k, v in state.items() if k != "pending"}
    shown["pending"] = [{"approval_id": a, "device_id": p["device_id"]} for a, p in state["pending"].items()]
    return shown


CONTROL_ROUTES = {("POST", "/desktop/pair"): control_set, ("GET", "/desktop/pair"): control_read}
