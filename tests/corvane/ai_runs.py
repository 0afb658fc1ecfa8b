"""AI runs and the terminal assistant, Corvane's side: a command an AI runs in a terminal tab is
asked for, approved on the person's phone (here: by the control call), admitted or released with
its secrets sealed for the request's one-time key, and reported; the assistant answers questions
and lists its models; suggested lines typed into a server's tab are logged.

Desktop API (device-signed, a non-empty "session", like every /vault/desktop/ call):

  POST /vault/desktop/terminal/execute    {"command", "origin", "confirmed", "session_id" | "local",
                                           "env"?: [{"var", "item"}], "public_key"?, "approval_id"?}
        -> without approval_id, while "tap" is "every_time" or the run has env:
               {"state": "approval_required", "approval_id", "instruction"}  (bound to the request
               without its approval_id and session);
           with an approval still pending: the same answer again;
           approved, without env: {"admitted": true, "tapped", "target"};
           approved, with env: {"released": true, "release_id", "target" (with "anchor_item_id",
               "command_sha256", "vars" [{"var", "item_id", "field": "password"}]), "sealed": the
               values {"values": {var: value}} sealed for "public_key" under
               "v1|terminal_ai_run|{device id}|{target key}|{command sha256}|{var=item:field|...}"};
           an approval of another request: 400 approval_mismatch; unknown: 400 approval_unknown;
           used twice: 409 approval_used.
                                          {"step": "result", "release_id", "item_id", "outcome", ...}
        -> {"recorded": true}
  POST /vault/desktop/terminal/assist         {"mode", "model", "question", "window"} -> "assist_answer"
  POST /vault/desktop/terminal/assist/models  {"cvn": "veskan"} | {} -> the model list; with
                                          "models_refuse_cvn" a body holding "cvn" is refused
                                          400 body_invalid, as servers that do not know it do
  POST /vault/desktop/terminal/suggestion {"session_id", "program", "sha256", "length"}
        -> {"recorded": true}; with "suggestion_refused" 503 cvn_error

Control (plain HTTP):

  POST /ai-runs  {"tap"?, "values"?: {item: value}, "target"?: a server target for session runs
                  ({"kind": "server", "ssh_host", "host", "port", "host_fingerprint"?,
                  "anchor_item_id"}), "approve"?: approval id, "release_first"?: true (answer a
                  first call with env as released, which a computer must refuse),
                  "models_refuse_cvn"?, "suggestion_refused"?, "assist_answer"?}
  GET  /ai-runs  the settings and {"executes", "reports", "assists", "models_asked",
                  "suggestions", "approvals"}: the bodies received, in order

/reset forgets all of it.
"""

import copy
import hashlib
import json

import credentials
import sealing
from answers import Answer

PATHS = ("/vault/desktop/terminal/execute", "/vault/desktop/terminal/assist",
         "/vault/desktop/terminal/assist/models", "/vault/desktop/terminal/suggestion")
SETTINGS = ("tap", "values", "target", "release_first", "models_refuse_cvn", "suggestion_refused",
            "assist_answer")


def fresh_state():
    return {"tap": "every_time", "values": {}, "target": None, "release_first": False,
            "models_refuse_cvn": False, "suggestion_refused": False,
            "assist_answer": {"answer": "The build failed in the linker.", "suggestions": []},
            "executes": [], "reports": [], "assists": [], "models_asked": [], "suggestions": [],
            "approvals": {}, "count": 0}


def handles(path):
    return path in PATHS


def _target_of(state, body):
    if body.get("local") is True or str(body.get("session_id", "")).startswith("p-"):
        return {"kind": "local"}
    return copy.deepcopy(state["target"]) if state["target"] else {"kind": "server", "ssh_host": "127.0.0.1",
                                                                    "host": "127.0.0.1", "port": 22}


def _target_key(target, anchor):
    if target["kind"] == "local":
        return "local"
    return f"server:{anchor}@{target['ssh_host']}#{target.get('host_fingerprint') or '-'}"


def _release(state, body, device_id):
    target = _target_of(state, body)
    anchor = target.pop("anchor_item_id", "local-anchor") if target["kind"] == "server" else "local-anchor"
    command_sha256 = hashlib.sha256(body["command"].encode()).hexdigest()
    env = body["env"]
    env_text = "|".join(f"{entry['var']}={entry['item']}:password" for entry in env)
    aad = "|".join(["v1", "terminal_ai_run", device_id or "", _target_key(target, anchor), command_sha256, env_text])
    values = {entry["var"]: state["values"].get(entry["item"], "") for entry in env}
    plaintext = json.dumps({"values": values}).encode()
    state["count"] += 1
    target.update(anchor_item_id=anchor, command_sha256=command_sha256,
                  vars=[{"var": e["var"], "item_id": e["item"], "field": "password"} for e in env])
    return {"released": True, "release_id": f"rel-{state['count']}", "target": target,
            "sealed": sealing.seal(sealing.client_key(body["public_key"]), plaintext, aad)}


def _execute(state, body, device_id):
    if body.get("step") == "result":
        state["reports"].append(body)
        return Answer.json(200, {"recorded": True})
    state["executes"].append(body)
    has_env = bool(body.get("env"))
    if has_env and not isinstance(body.get("public_key"), str):
        return Answer.detail(400, "body_invalid", "a run with env carries public_key")
    bound = {k: v for k, v in body.items() if k not in ("approval_id", "session")}
    approval_id = body.get("approval_id")
    if approval_id is None:
        if has_env and state["release_first"]:
            return Answer.json(200, _release(state, body, device_id))
        if has_env or state["tap"] == "every_time":
            state["count"] += 1
            approval_id = f"ap-{state['count']}"
            state["approvals"][approval_id] = {"bound": bound, "state": "pending"}
            return Answer.json(200, {"state": "approval_required", "approval_id": approval_id,
                                     "instruction": "Approve it on your phone (42)."})
        return Answer.json(200, {"admitted": True, "tapped": False, "target": _target_of(state, body)})
    approval = state["approvals"].get(approval_id)
    if approval is None:
        return Answer.detail(400, "approval_unknown", "no such approval")
    if approval["bound"] != bound:
        return Answer.detail(400, "approval_mismatch", "this approval was asked for another request")
    if approval["state"] == "pending":
        return Answer.json(200, {"state": "approval_required", "approval_id": approval_id,
                                 "instruction": "Approve it on your phone (42)."})
    if approval["state"] == "used":
        return Answer.detail(409, "approval_used", "this approval was already used")
    approval["state"] = "used"
    if has_env:
        return Answer.json(200, _release(state, body, device_id))
    return Answer.json(200, {"admitted": True, "tapped": True, "target": _target_of(state, body)})


def desktop(cv, request):
    """Answers a request to one of the AI-run and assistant paths."""
    body, refusal = credentials.desktop_request(request)
    if refusal:
        return refusal
    state = cv.ai_runs
    fields = {k: v for k, v in body.items() if k != "session"}
    if request.path.endswith("/execute"):
        return _execute(state, fields, request.device_id)
    if request.path.endswith("/assist"):
        state["assists"].append(fields)
        return Answer.json(200, copy.deepcopy(state["assist_answer"]))
    if request.path.endswith("/models"):
        state["models_asked"].append(fields)
        if state["models_refuse_cvn"] and "cvn" in fields:
            return Answer.detail(400, "body_invalid", "unknown member cvn")
        return Answer.json(200, {"models": [{"id": "veskan/small-1", "label": "Small"}],
                                 "default": "veskan/small-1"})
    state["suggestions"].append(fields)
    if state["suggestion_refused"]:
        return Answer.detail(503, "cvn_error", "the suggestion was not recorded")
    return Answer.json(200, {"recorded": True})


def control_set(cv, body):
    for name in SETTINGS:
        if name in body:
            cv.ai_runs[name] = copy.deepcopy(body[name])
    if "approve" in body:
        approval = cv.ai_runs["approvals"].get(body["approve"])
        if approval is not None and approval["state"] == "pending":
            approval["state"] = "approved"
    return control_read(cv, {})


def control_read(cv, body):
    return copy.deepcopy(cv.ai_runs)


CONTROL_ROUTES = {("POST", "/ai-runs"): control_set, ("GET", "/ai-runs"): control_read}
