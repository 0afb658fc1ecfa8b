"""Terminals, Corvane's side: the computer reports every terminal session it runs for a server or
for Palavine, hears whether the terminal and local shells are turned on, and reports locks.

Desktop API (device-signed, a non-empty "session", like every /vault/desktop/ call):

  POST /vault/desktop/terminal/open       {"item_id", "cert_serial"?, "ticket"?}
        -> {"session_id": "t-<n>", "host", "port"}: the "ssh" setting (127.0.0.1:22 at first)
                                          {"target": "local", "ticket"} -> {"session_id": "tl_<n>"}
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
  POST /vault/desktop/ssh/certificate     {"item_id", "public_key", "approval_id"?}
        -> with the "certificate" setting's "approval" policy (mode ask): 200 {"approval_required",
           "approval_id", "display_number", "expires_at"}, then the approval's answers (pending,
           403 declined/expired/withdrawn; /vault/desktop/ssh/withdraw withdraws it); once approved
           or without a policy {"certificate": "<type> <base64>", "valid_before": RFC 3339}: the key
           signed by ssh-keygen -s with --ssh-ca, -n the setting's "principal", -V +5m and -z the
           next serial (the setting's "serial" first); 404 not_enabled without --ssh-ca
  POST /vault/desktop/ssh/servers         {} -> {"servers": the "servers" setting, "managed": the
                                          "managed" setting, each entry with the last host-trust
                                          result recorded for its item_id (host_trust.py) as its
                                          "status", "reason" and "mode"}; while "servers" is null (at
                                          first) the plain desktop answer {"ok": true}, with no list

Control (plain HTTP):

  POST /terminal   {"enabled"?, "local_shell"?, "palavine"?: offer object or null, "older"?,
                    "heartbeat_ends"?: [[{"session_id", "reason"}, ...], ...]}  one list per
                    heartbeat, in order; "ssh"?: {"host", "port"} of ssh opens; "certificate"?:
                    {"principal", "serial", "approval"?: a policy as /policy takes}; "servers"?,
                    "managed"?
  GET  /terminal   the settings and {"opens", "heartbeats", "ends", "statuses", "locked",
                    "ai_runs", "certificates", "server_lists"}: the bodies received, in order

/reset forgets all of it.
"""

import copy
import datetime
import os
import subprocess
import tempfile

import credentials
import host_trust
from answers import Answer

PREFIX = "/vault/desktop/terminal/"
CALLS = ("open", "heartbeat", "end", "status", "locked", "ai-runs")
CERTIFICATE_PATH = "/vault/desktop/ssh/certificate"
SERVERS_PATH = "/vault/desktop/ssh/servers"
CERTIFICATE_ROUTE = "desktop:ssh/certificate"
CERTIFICATE_MINUTES = 5


def fresh_state():
    return {"enabled": True, "local_shell": True, "palavine": None, "older": False, "heartbeat_ends": [],
            "ssh": {"host": "127.0.0.1", "port": 22}, "certificate": {"principal": "tvz-deploy", "serial": 7},
            "servers": None, "managed": [],
            "opens": [], "heartbeats": [], "ends": [], "statuses": [], "locked": [], "ai_runs": [],
            "certificates": [], "server_lists": [], "count": 0}


def handles(path):
    return (path.startswith(PREFIX) and path[len(PREFIX):] in CALLS) or path in (CERTIFICATE_PATH, SERVERS_PATH)


def _certificate(cv, body):
    state = cv.terminal
    state["certificates"].append({k: v for k, v in body.items() if k != "session"})
    if cv.ssh_ca is None:
        return Answer.detail(404, "not_enabled", "Zuzid SSH certificates are not turned on for your organisation yet.")
    item_id, key = body.get("item_id"), body.get("public_key")
    words = key.split() if isinstance(key, str) else []
    if not isinstance(item_id, str) or len(words) != 2 or words[0] != "ssh-ed25519":
        return Answer.detail(400, "invalid_request", "item_id and an ssh-ed25519 public_key line")
    setting = state["certificate"]
    policy = setting.get("approval")
    if policy is not None:
        gate = credentials.approval_gate(cv, CERTIFICATE_ROUTE, body, dict(policy, mode="ask"))
        if gate[0] == "answer":
            return Answer.json(gate[1], gate[2])
        gate[1]["state"] = "used"
    serial = setting["serial"]
    setting["serial"] = serial + 1
    with tempfile.TemporaryDirectory(dir=cv.work) as directory:
        key_file = os.path.join(directory, "one-time.pub")
        with open(key_file, "w") as f:
            f.write(f"{words[0]} {words[1]}\n")
        run = subprocess.run(["ssh-keygen", "-q", "-s", cv.ssh_ca, "-I", f"corvane-{item_id}", "-n",
                              setting["principal"], "-V", f"+{CERTIFICATE_MINUTES}m", "-z", str(serial), key_file],
                             capture_output=True, text=True)
        if run.returncode != 0:
            return Answer.detail(500, "standin_fault", f"ssh-keygen -s failed: {run.stderr.strip()}")
        with open(os.path.join(directory, "one-time-cert.pub")) as f:
            certificate = " ".join(f.read().split()[:2])
    valid_before = datetime.datetime.fromtimestamp(cv.now() + CERTIFICATE_MINUTES * 60, datetime.timezone.utc)
    return Answer.json(200, {"certificate": certificate, "valid_before": valid_before.strftime("%Y-%m-%dT%H:%M:%SZ")})


def desktop(cv, request):
    """Answers a request to one of the terminal paths."""
    if request.path in (CERTIFICATE_PATH, SERVERS_PATH):
        body, refusal = credentials.desktop_request(request)
        if refusal:
            return refusal
        if request.path == CERTIFICATE_PATH:
            return _certificate(cv, body)
        if cv.terminal["servers"] is None:
            return credentials.desktop(cv, request)
        cv.terminal["server_lists"].append({k: v for k, v in body.items() if k != "session"})
        managed = copy.deepcopy(cv.terminal["managed"])
        for entry in managed:
            state = host_trust.server_state(cv, entry.get("item_id")) if isinstance(entry, dict) else None
            if state is not None:
                entry.update(state)
        return Answer.json(200, {"servers": copy.deepcopy(cv.terminal["servers"]), "managed": managed})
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
            return Answer.json(200, {"session_id": f"tl_{state['count']}"})
        return Answer.json(200, {"session_id": f"t-{state['count']}", "host": state["ssh"]["host"],
                                 "port": state["ssh"]["port"]})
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
    for name in ("enabled", "local_shell", "palavine", "older", "heartbeat_ends", "ssh", "certificate", "servers",
                 "managed"):
        if name in body:
            cv.terminal[name] = copy.deepcopy(body[name])
    return control_read(cv, {})


def control_read(cv, body):
    return copy.deepcopy(cv.terminal)


CONTROL_ROUTES = {("POST", "/terminal"): control_set, ("GET", "/terminal"): control_read}
