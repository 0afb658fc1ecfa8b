"""SSH access requests, Corvane's side: a person asks a server's managers for ssh access for a
while, and a manager approves (for a period), denies or ends it; every decision is asked on the
manager's phone first.

Desktop API (device-signed, a non-empty "session", like every /vault/desktop/ call):

  POST /vault/desktop/ssh/access-request  {"server", "login", "period_hours", "reason"}
        -> {"managers_told": the setting (1 at first), "request_id": "ar-<n>"}; the request joins
           "mine" as pending; 400 invalid_request without a server text or with a period that is
           not a positive whole number of hours
  POST /vault/desktop/ssh/access-requests {} -> {"mine", "to_decide"}: the requests as listed
  POST /vault/desktop/ssh/access-decide   {"request_id", "decision": "approve" | "deny" | "end",
                                           "period_hours" (approve only), "approval_id"?}
        -> without "approval_id": 200 {"approval_required": true, "approval_id", "display_number",
           "expires_at"} (the route "desktop:ssh/access-decide", answered at the control port's
           /approvals/<id>/approve); with it, the approval's answers (pending, 403 declined, ...),
           and once approved {"request_id", "status"}: approve makes a pending request active until
           now + period_hours, deny makes it denied, end makes an active one ended.
           404 request_unknown for a request not in "to_decide"; 409 request_closed for a decision
           the request's status does not allow; 400 invalid_request for another decision or period.

Control (plain HTTP):

  POST /ssh-access  {"managers_told"?, "mine"?: [request...], "to_decide"?: [request...]}
                    replaces what is given; a request is kept as given (the page drops what it
                    cannot read)
  GET  /ssh-access  the settings and {"asked": the access-request bodies, "decisions": the decided
                    bodies, in order}

/reset forgets all of it.
"""

import copy
import datetime

import credentials
from answers import Answer

REQUEST_PATH = "/vault/desktop/ssh/access-request"
LIST_PATH = "/vault/desktop/ssh/access-requests"
DECIDE_PATH = "/vault/desktop/ssh/access-decide"
PATHS = (REQUEST_PATH, LIST_PATH, DECIDE_PATH)
DECIDE_ROUTE = "desktop:ssh/access-decide"
DECISIONS = {"approve": ("pending", "active"), "deny": ("pending", "denied"), "end": ("active", "ended")}


class ControlError(ValueError):
    pass


def fresh_state():
    return {"managers_told": 1, "mine": [], "to_decide": [], "asked": [], "decisions": [], "count": 0}


def handles(path):
    return path in PATHS


def _at(cv, seconds):
    when = datetime.datetime.fromtimestamp(cv.now() + seconds, datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def _bad(message):
    return Answer.detail(400, "invalid_request", message)


def _period(value):
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def _request(cv, body):
    state = cv.ssh_access
    fields = {k: v for k, v in body.items() if k != "session"}
    state["asked"].append(fields)
    if not isinstance(body.get("server"), str) or not body["server"].strip():
        return _bad("server is the server's address")
    if not _period(body.get("period_hours")):
        return _bad("period_hours is a positive whole number")
    state["count"] += 1
    request_id = f"ar-{state['count']}"
    state["mine"].append({"request_id": request_id, "item_id": f"item-{request_id}", "server": body["server"],
                          "status": "pending", "period_hours": body["period_hours"], "via": "person",
                          "requested_at": _at(cv, 0), "expires_at": None, "reason": body.get("reason") or None,
                          "login": body.get("login") or None})
    return Answer.json(200, {"managers_told": state["managers_told"], "request_id": request_id})


def _decide(cv, body):
    state = cv.ssh_access
    decision = body.get("decision")
    if decision not in DECISIONS:
        return _bad("decision is approve, deny or end")
    if decision == "approve" and not _period(body.get("period_hours")):
        return _bad("an approval carries period_hours, a positive whole number")
    if decision != "approve" and "period_hours" in body:
        return _bad("only an approval carries period_hours")
    request = next((r for r in state["to_decide"] if r.get("request_id") == body.get("request_id")), None)
    if request is None:
        return Answer.detail(404, "request_unknown", "no such request to decide")
    before, after = DECISIONS[decision]
    if request.get("status") != before:
        return Answer.detail(409, "request_closed", f"a {request.get('status')} request cannot be decided {decision}")
    gate = credentials.approval_gate(cv, DECIDE_ROUTE, body, cv.policies.get(DECIDE_ROUTE, {"mode": "ask"}))
    if gate[0] == "answer":
        return Answer.json(gate[1], gate[2])
    request["status"] = after
    if decision == "approve":
        request["period_hours"] = body["period_hours"]
        request["expires_at"] = _at(cv, body["period_hours"] * 3600)
    state["decisions"].append({k: v for k, v in body.items() if k != "session"})
    cv.record_effect(DECIDE_ROUTE, {k: v for k, v in body.items() if k != "session"}, gate[1])
    return Answer.json(200, {"request_id": request["request_id"], "status": after})


def desktop(cv, request):
    """Answers a request to one of the access paths."""
    body, refusal = credentials.desktop_request(request)
    if refusal:
        return refusal
    if request.path == REQUEST_PATH:
        return _request(cv, body)
    if request.path == DECIDE_PATH:
        return _decide(cv, body)
    state = cv.ssh_access
    return Answer.json(200, {"mine": copy.deepcopy(state["mine"]), "to_decide": copy.deepcopy(state["to_decide"])})


# ---- control ------------------------------------------------------------------------------------

def control_set(cv, body):
    unknown = set(body) - {"managers_told", "mine", "to_decide"}
    if unknown:
        raise ControlError(f"unknown members {sorted(unknown)}")
    for name in ("mine", "to_decide"):
        if name in body and not isinstance(body[name], list):
            raise ControlError(f"{name} is a list of requests")
    if "managers_told" in body and not isinstance(body["managers_told"], int):
        raise ControlError("managers_told is a number")
    for name, value in body.items():
        cv.ssh_access[name] = copy.deepcopy(value)
    return control_read(cv, {})


def control_read(cv, body):
    return copy.deepcopy(cv.ssh_access)


CONTROL_ROUTES = {("POST", "/ssh-access"): control_set, ("GET", "/ssh-access"): control_read}
