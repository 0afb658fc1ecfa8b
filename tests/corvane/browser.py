"""The agent browser, Corvane's side: a receipt that a release for a site's sign-in carried is
redeemed once, for its host, before the computer starts its own agent browser for an agent.

Desktop API (device-signed, like every /vault/desktop/ call, but its body is exactly the two
members below and carries no session):

  POST /vault/desktop/agent-browser/redeem  {"host", "receipt"}
        -> {"redeemed": true, "host": host} the first time for a receipt given out for that host;
           409 receipt_used after that; 403 receipt_unknown for a receipt never given out or given
           out for another host. A scripted answer (control below) replaces the next one.

Control (plain HTTP):

  POST /agent-browser  {"receipt", "host"}  gives out a receipt for a host;
                       {"answer": {"status", "body"}} scripts the next redeem's answer
  GET  /agent-browser  {"receipts": {receipt: host}, "redeems": [the bodies received, in order]}

/reset forgets all of it.
"""

import copy

import credentials
from answers import Answer

REDEEM = "/vault/desktop/agent-browser/redeem"


def fresh_state():
    return {"receipts": {}, "used": [], "redeems": [], "answer": None}


def handles(path):
    return path == REDEEM


def desktop(cv, request):
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    refusal = credentials.device_refusal(request, required=True)
    if refusal:
        return refusal
    body, refusal = credentials.json_object_body(request)
    if refusal:
        return refusal
    if set(body) != {"host", "receipt"} or not all(isinstance(body[k], str) for k in body):
        return Answer.detail(400, "body_invalid", "a redeem names the host and the receipt, nothing else")
    state = cv.agent_browser
    state["redeems"].append(copy.deepcopy(body))
    if state["answer"] is not None:
        scripted, state["answer"] = state["answer"], None
        return Answer.json(scripted.get("status", 200), scripted.get("body", {}))
    if state["receipts"].get(body["receipt"]) != body["host"]:
        return Answer.detail(403, "receipt_unknown", "no receipt was given out for this host")
    if body["receipt"] in state["used"]:
        return Answer.detail(409, "receipt_used", "this receipt was redeemed already")
    state["used"].append(body["receipt"])
    cv.record_effect(REDEEM, body, None)
    return Answer.json(200, {"redeemed": True, "host": body["host"]})


def control_set(cv, body):
    state = cv.agent_browser
    if "answer" in body:
        state["answer"] = copy.deepcopy(body["answer"])
    if isinstance(body.get("receipt"), str) and isinstance(body.get("host"), str):
        state["receipts"][body["receipt"]] = body["host"]
    return {"ok": True}


def control_read(cv, body):
    state = cv.agent_browser
    return {"receipts": copy.deepcopy(state["receipts"]), "redeems": copy.deepcopy(state["redeems"])}


CONTROL_ROUTES = {("POST", "/agent-browser"): control_set, ("GET", "/agent-browser"): control_read}
