"""Terminals, Corvane's side: the computer reports every terminal session it runs for a server or
for Palavine, hears whether the terminal and local shells are turned on, and reports locks.

Desktop API (device-signed, a non-empty "session", like every /vault/desktop/ call):

  POST /vault/desktop/terminal/open       {"item_id", "cert_serial"?, "ticket"?}
        -> {"session_id": "t-<n>", "host": "127.0.0.1", "port": 22}
                                          {"target": "local", "ticket"} -> {"session_id": "p-<n>"}
  POST /vault/desktop/terminal/heartbeat  {"session_ids": [...]}
        -> {"end": the next scripted list, else []}
  POST /vault/desktop/terminal/end        {"session_id", "reason"} -> {"ended": true}
  POST /vault/desktop/terminal/status     {"window"?, "palavine_local"?}
        -> {"enabled": true, "local_shell", "palavine_local"?: the offer, "relay"?: true while the
           relay is on (relay.py)} while enabled;
           403 not_enabled otherwise. In "older" mode a body with "palavine_local" is refused
           400 body_invalid, as servers that do not know the member do.
  POST /vault/desktop/terminal/locked     {} -> {"recorded": true}  (its "session" may be "")
  POST /vault/desktop/terminal/ai-runs    {"tap": "every_time" | "off", "approval_id"?}
        -> {"tap": tap}

Control (plain HTTP):

  POST /terminal   {"enabled"?, "local_shell"?, "palavine"?: offer object or null, "older"?,
                    "heartbeat_ends"?: [[{"session_id", "reason"}, ...], ...]}  one list per
                    heartbeat, in order
  GET  /terminal   the settings and {"opens", "heartbeats", "ends", "statuses", "locked",
                    "ai_runs"}: the bodies received, in order

/reset forgets all of it.
"""

import copy

import credentials
from answers import Answer

PREFIX = "/vault/desktop/terminal/"
CALLS = ("open", "heartbeat", "end", "status", "locked", "ai-runs")


def fresh_state():
    return {"enabled": True, "local_shell": True, "palavine": None, "older": False, "heartbeat_ends": [],
            "opens": [], "heartbeats": [], "ends": [], "statuses": [], "locked": [], "ai_runs": [], "count": 0}


def handles(path):
    return path.startswith(PREFIX) and path[len(PREFIX):] in CALLS


def desktop(cv, request):
    """Answers a request to one of the terminal paths."""
    call = request.path[len(PREFIX):]
    if call == "locked":
        # A lock is reported with the session that was open, or "" when none was.
        refusal = credentials.device_refusal(request, required=True)
        body, refusal = (None, refusal) if refusal else credentials.json_object_body(request)
        if refusal is None and not isinstance(body.get("session"), str):
            refusal = Answer.detail(400, "session_required", "the locked report carries a session text")
    else:
        body, refusal = credentials.desktop_request(request)
    if refusal:
        return refusal
    state = cv.terminal
    fields = {k: v for k, v in body.items() if k != "session" or call == "locked"}
    if call == "open":
        state["opens"].append(fields)
        state["count"] += 1
        if body.get("target") == "local":
            return Answer.json(200, {"session_id": f"p-{state['count']}"})
        return Answer.json(200, {"session_id": f"t-{state['count']}", "host": "127.0.0.1", "port": 22})
    if call == "heartbeat":
        state["heartbeats"].append(fields)
        ends = state["heartbeat_ends"].pop(0) if state["heartbeat_ends"] else []
        return Answer.json(200, {"end": ends})
    if call == "end":
        state["ends"].append(fields)
        return Answer.json(200, {"ended": True})
    if call == "status":
        state["statuses"].append(fields)
        if state["older"] and "palavine_local" in body:
            return Answer.detail(400, "body_invalid", "unknown member palavine_local")
        if not state["enabled"]:
            return Answer.detail(403, "not_enabled", "The terminal is not turned on for you.")
        answer = {"enabled": True, "local_shell": bool(state["local_shell"])}
        if cv.relay["on"]:
            answer["relay"] = True
        if state["palavine"] is not None and not state["older"]:
            answer["palavine_local"] = state["palavine"]
        return Answer.json(200, answer)
    if call == "locked":
        state["locked"].append(fields)
        return Answer.json(200, {"recorded": True})
    state["ai_runs"].append(fields)
    if body.get("tap") not in ("every_time", "off"):
        return Answer.detail(400, "body_invalid", "tap is every_time or off")
    return Answer.json(200, {"tap": body["tap"]})


def control_set(cv, body):
    for name in ("enabled", "local_shell", "palavine", "older", "heartbeat_ends"):
        if name in body:
            cv.terminal[name] = copy.deepcopy(body[name])
    return control_read(cv, {})


def control_read(cv, body):
    return copy.deepcopy(cv.terminal)


CONTROL_ROUTES = {("POST", "/terminal"): control_set, ("GET", "/terminal"): control_read}
