"""The vault session and this computer's account, Corvane's side: an unlock approved on the phone
opens a session for a window; the page locks it, changes the unlock period and the agent key
window, reads the profile and disconnects the computer.

Desktop API (device-signed like every /vault/desktop/ call):

  POST /vault/desktop/unlock                {} -> {"approval_required", "approval_id",
                                            "display_number", "expires_at"}; then {"approval_id"}
        -> pending until the control port answers the approval; approved -> {"session": "vs-<hex>",
           "window_seconds", "unlock_period"?} from the settings; declined -> 403 approval_declined
  POST /vault/desktop/lock                  {"session"} -> {"locked": true}
  PUT  /vault/desktop/unlock-period         {"session", "choice"} -> the unlock period with that
                                            choice (the "unlock_period" setting, or one of its own)
  PUT  /vault/desktop/agent-key-window      {"session", "choice"} -> the "agent_key_window" setting
                                            with that choice
  POST /vault/desktop/agent-key-window/end  {"session", "window_id"?} -> {"ended": true, "windows"}
  GET  /vault/desktop/profile               the "profile" setting (404 not_found while it is null)
  POST /vault/desktop/disconnect            {} -> {"ok": true}, kept as an effect (/effects)
A "session" no unlock opened (or one locked since) is refused 403 session_unknown.

Control (plain HTTP):

  POST /desktop/session  {"window_seconds"?, "unlock_period"?, "agent_key_window"?, "profile"?,
                          "display_number"?, "auto"?: {"outcome", "after_polls"?} (the phone's answer
                          given by itself), "refuse"?: {"<call>": {"status", "code", "message"}}}
  GET  /desktop/session  the settings and {"sessions", "locks", "periods", "key_windows",
                          "disconnects"}: what was opened and the bodies received, in order

/reset forgets all of it.
"""

import copy
import secrets

import credentials
from answers import Answer

PREFIX = "/vault/desktop/"
CALLS = {"unlock": "POST", "lock": "POST", "unlock-period": "PUT", "agent-key-window": "PUT",
         "agent-key-window/end": "POST", "profile": "GET", "disconnect": "POST"}
ROUTE = "desktop:unlock"
PERIOD_SECONDS = {"1m": 60, "5m": 300, "15m": 900, "30m": 1800, "1h": 3600, "4h": 14400, "8h": 28800,
                  "until_locked": None}


def fresh_state():
    return {"window_seconds": 300, "unlock_period": None, "agent_key_window": None,
            "profile": {"person": {"display_name": "Pat Person", "email": "person@example.com",
                                   "email_verified": True},
                        "sign_in": {"has_password": True, "factors": []}, "devices": [], "activity": []},
            "display_number": None, "refuse": {},
            "open": [], "sessions": [], "locks": [], "periods": [], "key_windows": [], "disconnects": []}


def handles(path):
    return path.startswith(PREFIX) and path[len(PREFIX):] in CALLS


def _period(choice):
    seconds = PERIOD_SECONDS.get(choice)
    return {"choice": choice, "effective": choice, "seconds": seconds, "ceiling": None, "clamped": False,
            "choices": [{"key": k, "seconds": s, "allowed": True} for k, s in PERIOD_SECONDS.items()]}


def _unlock(cv, state, body):
    policy = {"mode": "ask", "expires_in": 300}
    if state["display_number"] is not None:
        policy["display_number"] = state["display_number"]
    if state.get("auto") is not None:
        policy["auto"] = state["auto"]
    gate = credentials.approval_gate(cv, ROUTE, body, policy)
    if gate[0] == "answer":
        return Answer.json(gate[1], gate[2])
    gate[1]["state"] = "used"
    session = "vs-" + secrets.token_hex(8)
    state["open"].append(session)
    state["sessions"].append(session)
    answer = {"session": session, "window_seconds": state["window_seconds"]}
    if state["unlock_period"] is not None:
        answer["unlock_period"] = copy.deepcopy(state["unlock_period"])
    return Answer.json(200, answer)


def desktop(cv, request):
    call = request.path[len(PREFIX):]
    state = cv.desktop_session
    body, refusal = credentials.desktop_request(request, (CALLS[call],))
    if refusal:
        return refusal
    if call in state["refuse"]:
        r = state["refuse"][call]
        return Answer.detail(r.get("status", 500), r.get("code", "refused"), r.get("message", "refused"))
    if call == "unlock":
        return _unlock(cv, state, body)
    if call == "profile":
        if state["profile"] is None:
            return Answer.detail(404, "not_found", "no profile here")
        return Answer.json(200, copy.deepcopy(state["profile"]))
    if call == "disconnect":
        state["disconnects"].append(request.device_id)
        cv.record_effect(request.path, body, None)
        return Answer.json(200, {"ok": True})
    if body["session"] not in state["open"]:
        return Answer.detail(403, "session_unknown", "no unlock opened this session")
    fields = {k: v for k, v in body.items() if k != "session"}
    if call == "lock":
        state["open"].remove(body["session"])
        state["locks"].append(body["session"])
        return Answer.json(200, {"locked": True})
    if call == "unlock-period":
        state["periods"].append(fields)
        choice = body.get("choice")
        if choice not in PERIOD_SECONDS:
            return Answer.detail(400, "invalid_choice", "not an unlock period")
        period = copy.deepcopy(state["unlock_period"]) if state["unlock_period"] else _period(choice)
        period["choice"] = period["effective"] = choice
        period["seconds"] = PERIOD_SECONDS[choice]
        state["unlock_period"] = period
        return Answer.json(200, period)
    state["key_windows"].append(dict(fields, call=call))
    window = copy.deepcopy(state["agent_key_window"]) or {"choice": None, "minutes": 30, "default_minutes": 30,
                                                          "clamped": False, "ceiling": None, "choices": [],
                                                          "windows": []}
    if call == "agent-key-window":
        window["choice"] = body.get("choice")
        state["agent_key_window"] = window
        return Answer.json(200, window)
    kept = [w for w in window.get("windows", []) if "window_id" in body and w.get("id") != body["window_id"]]
    window["windows"] = kept
    state["agent_key_window"] = window
    return Answer.json(200, {"ended": True, "windows": kept})


def control_set(cv, body):
    for name in ("window_seconds", "unlock_period", "agent_key_window", "profile", "display_number", "auto", "refuse"):
        if name in body:
            cv.desktop_session[name] = copy.deepcopy(body[name])
    return control_read(cv, {})


def control_read(cv, body):
    return copy.deepcopy(cv.desktop_session)


CONTROL_ROUTES = {("POST", "/desktop/session"): control_set, ("GET", "/desktop/session"): control_read}
