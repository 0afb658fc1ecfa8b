"""Agents' authorization requests, grants and windows, Corvane's side: the requests an agent's
sign-in leaves for the person's computer, the consent that asks the phone, the grants that
follow, the one-use approvals of the agent channel and the windows in which an agent runs
commands on a server without asking.

Desktop API (device-signed, like every /vault/desktop/ call; the calls about requests and grants
carry no session, the one-use approval and the windows do):

  GET  /vault/desktop/authorizations/pending          {"requests": [request, ...]} still open
  GET  /vault/desktop/authorizations/{id}[?deliver=loopback]
        -> the request; once approved or denied it carries "redirect_to" (for a request with
           "redirect_on": "web" only when asked with deliver=loopback). The redirect of an
           OAuth request the sign-in host holds is the one its consent page gives.
  POST /vault/desktop/authorizations/claim {"oauth_request_id"}
        -> the request of that OAuth request (made from the template set at the control port when
           none is held yet); 404 request_unknown without either
  POST /vault/desktop/authorizations/{id}/consent {"items": [...], "conditions": {...},
                                                   "network_choice"?}
        -> {"approval": {"method": "number_match", "number"}, "approval_id"}; the request waits
           for the phone ("waiting_phone") until the control port answers the approval;
           409 request_not_pending for a request that is not open
  POST /vault/desktop/authorizations/{id}/deny {}      -> {"denied": true, "redirect_to"}
  GET  /vault/desktop/grants                           {"grants": [...], "one_tap_share"}
  POST /vault/desktop/agents/grants/{grant id}/items {"item_id"}
        -> {"approval_required": true, "approval_id", "display_number"}; 404 grant_unknown
  POST /vault/desktop/agents/{oauth client id}/disconnect {}
        -> {"grants": [the grants left]}
  POST /vault/desktop/agent-use/approve {"session", "agent", "operation", "binding"
                                         [, "approval_id"]}
        -> asks the phone; with the approval id, pending until answered, then {"approved": true}
  GET  /vault/desktop/items/{id}/agent-windows         the item's windows (control below)
  PUT  /vault/desktop/agent-window {"session", "item_id", "client_id", "minutes" | "until" |
                                    "until_removed", "root" [, "approval_id"]}
        -> asks the phone like the one-use approval, then {"window": {...}}
  POST /vault/desktop/agent-window/end {"session", "item_id", "client_id"}  -> {"ended": true}

The approvals are the stand-in's own (POST /approvals/{id}/approve and the others answer them);
their number is 42 unless the control port says otherwise.

Control (plain HTTP):

  POST /agents/requests  {"request": {...}} adds a pending request as given ("id" made when
                         missing); {"template": {...}} is what a claim of an unknown OAuth request
                         becomes; "display_number"? sets the approvals' number
  POST /agents/grants    {"grants": [...], "one_tap_share"?}
  POST /agents/windows   {"item_id", "windows": {...}}
  GET  /agents           {"requests", "claims", "consents", "denies", "disconnects",
                          "grant_items", "agent_uses", "windows_set", "windows_ended"}

/reset forgets all of it.
"""

import copy
import json
import re
import secrets
import urllib.parse

import credentials
import oauth
from answers import Answer

BASE = "/vault/desktop/"
REQUEST = re.compile(r"authorizations/([A-Za-z0-9_.-]{1,80})")
ACTION = re.compile(r"authorizations/([A-Za-z0-9_.-]{1,80})/(consent|deny)")
GRANT_ITEMS = re.compile(r"agents/grants/([A-Za-z0-9_.-]{1,80})/items")
DISCONNECT = re.compile(r"agents/([A-Za-z0-9_.:-]{1,120})/disconnect")
WINDOWS = re.compile(r"items/([A-Za-z0-9_.-]{1,80})/agent-windows")
OPEN = ("pending", "choose", "waiting_phone")
LISTS = ("claims", "consents", "denies", "disconnects", "grant_items", "agent_uses", "windows_set", "windows_ended")


def fresh_state():
    state = {"requests": {}, "template": None, "grants": [], "one_tap_share": True, "windows": {},
             "display_number": 42}
    for name in LISTS:
        state[name] = []
    return state


def handles(path):
    if not path.startswith(BASE):
        return False
    rest = path[len(BASE):]
    return (rest in ("authorizations/pending", "authorizations/claim", "grants", "agent-use/approve",
                     "agent-window", "agent-window/end")
            or any(p.fullmatch(rest) for p in (REQUEST, ACTION, GRANT_ITEMS, DISCONNECT, WINDOWS)))


def _policy(cv):
    return {"mode": "ask", "display_number": cv.agents["display_number"]}


def _settled(cv, r):
    """Moves a waiting request on once its approval was answered."""
    approval = cv.approvals.get(r.get("approval_id") or "")
    if r["status"] == "waiting_phone" and approval is not None:
        cv.settle_approval(approval, polled=False)
        if approval["state"] == "approved":
            r["status"] = "approved"
        elif approval["state"] in ("declined", "expired", "withdrawn"):
            r["status"] = "denied" if approval["state"] == "declined" else "expired"


def _redirect(cv, r, error=None):
    held = cv.oauth_requests.get(r.get("oauth_request_id", ""))
    if held is not None:
        if error is not None:
            return dict(held["back"](error=error).headers)["Location"]
        return oauth.redirect_to(cv, r["oauth_request_id"])
    base = r.get("redirect_base") or "http://127.0.0.1:1/callback"
    pairs = {"error": error} if error else {"code": "code-" + r["id"]}
    return base + "?" + urllib.parse.urlencode(pairs)


def _view(cv, r, deliver=None):
    _settled(cv, r)
    out = {k: copy.deepcopy(v) for k, v in r.items() if k not in ("approval_id", "redirect_base", "redirect")}
    if r["status"] in ("approved", "denied") and (r.get("redirect_on") != "web" or deliver == "loopback"):
        if r.get("redirect") is None:
            r["redirect"] = _redirect(cv, r, None if r["status"] == "approved" else "access_denied")
        out["redirect_to"] = r["redirect"]
    return out


def _add_request(cv, given):
    r = copy.deepcopy(given)
    r.setdefault("id", "areq-" + secrets.token_hex(6))
    r.setdefault("status", "pending")
    r.setdefault("items", [])
    r.setdefault("client", {"name": "An agent"})
    cv.agents["requests"][r["id"]] = r
    return r


def desktop(cv, request):
    state = cv.agents
    rest = request.path[len(BASE):]
    methods = ("PUT",) if rest == "agent-window" else ("GET",) if rest in ("authorizations/pending", "grants") \
        or REQUEST.fullmatch(rest) and rest not in ("authorizations/claim",) or WINDOWS.fullmatch(rest) else ("POST",)
    if request.method not in methods:
        return Answer.detail(405, "method_not_allowed", " or ".join(methods) + " only", [("Allow", ", ".join(methods))])
    refusal = credentials.device_refusal(request, required=True)
    if refusal:
        return refusal
    body = {}
    if request.method != "GET":
        body, refusal = credentials.json_object_body(request)
        if refusal:
            return refusal
    query = dict(urllib.parse.parse_qsl(request.query or ""))

    if rest == "authorizations/pending":
        return Answer.json(200, {"requests": [_view(cv, r) for r in state["requests"].values() if _open(cv, r)]})
    if rest == "authorizations/claim":
        oauth_id = body.get("oauth_request_id")
        if not isinstance(oauth_id, str) or not oauth_id:
            return Answer.detail(400, "invalid_request", "oauth_request_id is a text")
        state["claims"].append(oauth_id)
        found = next((r for r in state["requests"].values() if r.get("oauth_request_id") == oauth_id), None)
        if found is None and state["template"] is not None:
            found = _add_request(cv, {**state["template"], "oauth_request_id": oauth_id})
        if found is None:
            return Answer.detail(404, "request_unknown", "no authorization request for this OAuth request")
        return Answer.json(200, _view(cv, found))
    m = ACTION.fullmatch(rest)
    if m:
        r = state["requests"].get(m.group(1))
        if r is None:
            return Answer.detail(404, "request_unknown", "no such authorization request")
        _settled(cv, r)
        if r["status"] not in OPEN or r["status"] == "waiting_phone" and m.group(2) == "consent":
            return Answer.detail(409, "request_not_pending", "this request is not waiting for a consent")
        if m.group(2) == "deny":
            state["denies"].append(r["id"])
            r["status"] = "denied"
            return Answer.json(200, {"denied": True, "redirect_to": _view(cv, r, "loopback")["redirect_to"]})
        if not isinstance(body.get("items"), list) or not isinstance(body.get("conditions"), dict):
            return Answer.detail(400, "invalid_request", "a consent gives items and conditions")
        state["consents"].append({"id": r["id"], "body": copy.deepcopy(body)})
        approval = cv.new_approval("desktop:authorizations/consent", json.dumps({"id": r["id"]}), _policy(cv))
        r["approval_id"] = approval["approval_id"]
        r["status"] = "waiting_phone"
        r["approval"] = {"method": "number_match", "number": approval["display_number"]}
        return Answer.json(200, {"approval": copy.deepcopy(r["approval"]), "approval_id": approval["approval_id"]})
    if REQUEST.fullmatch(rest):
        r = state["requests"].get(REQUEST.fullmatch(rest).group(1))
        if r is None:
            return Answer.detail(404, "request_unknown", "no such authorization request")
        return Answer.json(200, _view(cv, r, query.get("deliver")))
    if rest == "grants":
        return Answer.json(200, {"grants": copy.deepcopy(state["grants"]), "one_tap_share": state["one_tap_share"]})
    m = GRANT_ITEMS.fullmatch(rest)
    if m:
        if not any(g.get("id") == m.group(1) for g in state["grants"]):
            return Answer.detail(404, "grant_unknown", "no such grant")
        if not isinstance(body.get("item_id"), str):
            return Answer.detail(400, "invalid_request", "item_id is a text")
        state["grant_items"].append({"grant_id": m.group(1), "item_id": body["item_id"]})
        approval = cv.new_approval("desktop:agents/grants/items", json.dumps(body, sort_keys=True), _policy(cv))
        return Answer.json(200, {"approval_required": True, "approval_id": approval["approval_id"],
                                 "display_number": approval["display_number"]})
    m = DISCONNECT.fullmatch(rest)
    if m:
        state["disconnects"].append(m.group(1))
        state["grants"] = [g for g in state["grants"] if g.get("oauth_client_id") != m.group(1)]
        return Answer.json(200, {"grants": copy.deepcopy(state["grants"])})
    if rest in ("agent-use/approve", "agent-window", "agent-window/end") and not isinstance(body.get("session"), str):
        return Answer.detail(400, "session_required", "this call carries the vault session")
    if rest == "agent-use/approve":
        return _gated(cv, "desktop:agent-use/approve", body, "agent_uses", lambda approval: {"approved": True})
    m = WINDOWS.fullmatch(rest)
    if m:
        return Answer.json(200, copy.deepcopy(state["windows"].get(m.group(1), {"agents": [], "history": []})))
    if rest == "agent-window":
        return _gated(cv, "desktop:agent-window", body, "windows_set", lambda approval: {"window": _set_window(cv, body)})
    state["windows_ended"].append(copy.deepcopy(body))
    for agent in state["windows"].get(body.get("item_id"), {}).get("agents", []):
        if agent.get("client_id") == body.get("client_id"):
            agent["window"] = None
    return Answer.json(200, {"ended": True})


def _open(cv, r):
    _settled(cv, r)
    return r["status"] in OPEN


def _gated(cv, route, body, record, done):
    step = credentials.approval_gate(cv, route, body, _policy(cv))
    if step[0] == "answer":
        return Answer.json(step[1], step[2])
    cv.agents[record].append({k: v for k, v in body.items() if k != "session"})
    cv.record_effect(route, body, step[1])
    return Answer.json(200, done(step[1]))


def _set_window(cv, body):
    window = {"root": body.get("root") is True, "capped": False,
              "effective_expires_at": body.get("until") if isinstance(body.get("until"), str) else None,
              "minutes": body.get("minutes"), "until_removed": body.get("until_removed") is True}
    item = cv.agents["windows"].setdefault(body.get("item_id"), {"agents": [], "history": []})
    for agent in item.setdefault("agents", []):
        if agent.get("client_id") == body.get("client_id"):
            agent["window"] = window
            break
    else:
        item["agents"].append({"agent": "", "client_id": body.get("client_id"), "window": window})
    return window


def control_requests(cv, body):
    state = cv.agents
    if "display_number" in body:
        state["display_number"] = body["display_number"]
    if isinstance(body.get("template"), dict):
        state["template"] = copy.deepcopy(body["template"])
    if isinstance(body.get("request"), dict):
        return {"id": _add_request(cv, body["request"])["id"]}
    return {"ok": True}


def control_grants(cv, body):
    if isinstance(body.get("grants"), list):
        cv.agents["grants"] = copy.deepcopy(body["grants"])
    if "one_tap_share" in body:
        cv.agents["one_tap_share"] = body["one_tap_share"] is True
    return {"ok": True}


def control_windows(cv, body):
    if not isinstance(body.get("item_id"), str) or not isinstance(body.get("windows"), dict):
        raise ValueError("item_id and windows are needed")
    cv.agents["windows"][body["item_id"]] = copy.deepcopy(body["windows"])
    return {"ok": True}


def control_read(cv, body):
    state = cv.agents
    out = {"requests": [_view(cv, r) for r in state["requests"].values()]}
    for name in LISTS:
        out[name] = copy.deepcopy(state[name])
    return out


CONTROL_ROUTES = {("POST", "/agents/requests"): control_requests, ("POST", "/agents/grants"): control_grants,
                  ("POST", "/agents/windows"): control_windows, ("GET", "/agents"): control_read}
