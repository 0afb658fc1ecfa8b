"""The vault's items, Corvane's side, as the window's page reads and changes them. Off until the
control port loads items (POST /vault-items); until then these paths get the generic desktop
answers.

Desktop API (device-signed; every body a JSON object with a non-empty "session", except
favourite; the unlock is desktop_session.py's):

  GET   /vault/desktop/items           the loaded vault answer with the items held now
  POST  /vault/desktop/items           {"item_type", "title", "fields", "profile"?, "vault_id"?,
                                        "confirm_store_cvv"?, "approval_id"?} -> {"item"}
  PATCH /vault/desktop/items/{id}      {"title"?, "fields"?, ...} -> {"item"}
  POST  /vault/desktop/items/{id}/trash -> {"ok": true}, the item gone
  POST  /vault/desktop/reveal          {"item_id", "field", "vault_id"?, "approval_id"?} -> {"value",
                                        "valid_for_seconds" (totp), "shown_for_seconds" (card
                                        fields, which need the approval of card/approve)}; a field
                                        that holds nothing: 404 field_not_set
  POST  /vault/desktop/favourite       {"item_id", "favourite"} -> {"favourite"}
  POST  /vault/desktop/card/approve    {"item_id"} -> {"approval_id", "display_number"}
  GET   /vault/desktop/document-categories -> {"categories"}
  GET/PUT /vault/desktop/items/{id}/devices {"session", "devices"} (PUT) -> {"item_id", "devices"
                                        ("all" or [{"kind", "id"}]), "registered" (the
                                        person's devices, each with "chosen")}; a PUT also sets
                                        the item's "devices" in the vault answer

Refusals: the next save after "step_up" is set: 403 step_up_required; a new item of an
organisation profile without "vault_id" while "vaults" has more than one: 409
vault_choice_required with {"vaults"}; a save whose fields carry "cvv": first 200
{"approval_required": true, "approval_id", "display_number"}, then saved when repeated with that
"approval_id" (and "confirm_store_cvv" true, else 400 cvv_not_confirmed).

Control (plain HTTP):

  POST /vault-items {"items": [...], "secrets": {id: {field: value}}, "answer": {the rest of the
                     vault answer}, "vaults": [{"id", "name"}], "step_up": bool, "categories": [...],
                     "shown_for_seconds": n, "registered": [{"kind", "id", "name", "last_used_at"}]}
                     loads (each key optional; items replace the held ones)
  GET  /vault-items {"items": {id: item}, "secrets": {...}, "requests": [{"method", "path",
                     "body"}, in order]}

/reset forgets all of it.
"""

import copy
import itertools
import re

import credentials
from answers import Answer

BASE = "/vault/desktop/"
PATHS = re.compile(r"^/vault/desktop/(items|reveal|favourite|card/approve|document-categories"
                   r"|items/[^/]+|items/[^/]+/trash|items/[^/]+/devices)$")
CARD_FIELDS = {"number", "cardholder_name", "exp_month", "exp_year", "cvv"}


def fresh_state():
    return {"on": False, "items": {}, "secrets": {}, "answer": {}, "vaults": [], "step_up": False,
            "categories": [], "shown_for_seconds": 60, "requests": [], "approvals": {},
            "ids": itertools.count(1), "registered": []}


def handles(cv, path):
    return cv.vault_items["on"] and PATHS.match(path) is not None


def _secret_names(state, item_type):
    entry = (state["answer"].get("types") or {}).get(item_type) or {}
    return set(entry.get("secret") or [])


def _stored(state, item_id):
    item = state["items"][item_id]
    held = state["secrets"].get(item_id, {})
    item["secret_fields_set"] = sorted(k for k, v in held.items() if v not in ("", None, []))
    item.setdefault("copyable", [])
    item["copyable"] = sorted(set(item["copyable"]) | set(item["secret_fields_set"]) - CARD_FIELDS)
    return copy.deepcopy(item)


def _approval(state, purpose, bound):
    approval_id = f"ap-{next(state['ids'])}"
    state["approvals"][approval_id] = {"purpose": purpose, "bound": bound}
    return {"approval_required": True, "approval_id": approval_id, "display_number": 42,
            "expires_at": "2999-01-01T00:00:00Z"}


def _bound(body):
    return {k: v for k, v in body.items() if k not in ("approval_id", "session")}


def _save(state, body, item_id):
    fields = body.get("fields")
    if fields is not None and not isinstance(fields, dict):
        return Answer.detail(400, "body_invalid", "fields is an object")
    fields = fields or {}
    if state["step_up"]:
        state["step_up"] = False
        return Answer.detail(403, "step_up_required", "approve on your phone again to change items")
    if item_id is None:
        if not isinstance(body.get("item_type"), str) or not isinstance(body.get("title"), str):
            return Answer.detail(400, "body_invalid", "a new item has an item_type and a title")
        profile = body.get("profile")
        if isinstance(profile, str) and profile.startswith("org:") and "vault_id" not in body \
                and len(state["vaults"]) > 1:
            answer = Answer.json(409, {"detail": {"code": "vault_choice_required",
                                                  "message": "choose one of the organisation's vaults",
                                                  "vaults": state["vaults"]}})
            answer.note = "vault_choice_required"
            return answer
    elif item_id not in state["items"]:
        return Answer.detail(404, "item_not_found", "no such item")
    if "cvv" in fields:
        approval = state["approvals"].get(body.get("approval_id"))
        if approval is None or approval["purpose"] != "cvv" or approval["bound"] != _bound(body):
            return Answer.json(200, _approval(state, "cvv", _bound(body)))
        if body.get("confirm_store_cvv") is not True:
            return Answer.detail(400, "cvv_not_confirmed", "storing a CVV needs confirm_store_cvv")
        del state["approvals"][body["approval_id"]]
    if item_id is None:
        item_id = f"i{next(state['ids'])}"
        item = {"id": item_id, "item_type": body["item_type"], "title": body["title"], "fields": {},
                "vault": {"kind": "personal", "name": "My vault"}}
        if isinstance(body.get("profile"), str) and body["profile"].startswith("org:"):
            vault = next((v for v in state["vaults"] if v["id"] == body.get("vault_id")), None) \
                or (state["vaults"][0] if state["vaults"] else {"id": "v-org", "name": "Organisation"})
            org = body["profile"][4:]
            item["vault"] = {"kind": "organization", "name": vault["name"], "vault_id": vault["id"],
                             "organization_id": org}
            item["profile"] = {"kind": "organization", "key": body["profile"], "organization_id": org}
            item["permission"] = "manage"
        state["items"][item_id] = item
    item = state["items"][item_id]
    if isinstance(body.get("title"), str):
        item["title"] = body["title"]
    secret = _secret_names(state, item["item_type"])
    for name, value in fields.items():
        if name in secret:
            state["secrets"].setdefault(item_id, {})[name] = value
        elif value in ("", []):
            item["fields"].pop(name, None)
        else:
            item["fields"][name] = value
    return Answer.json(200, {"item": _stored(state, item_id)})


def _reveal(state, body):
    item_id, field = body.get("item_id"), body.get("field")
    if item_id not in state["items"]:
        return Answer.detail(404, "item_not_found", "no such item")
    value = state["secrets"].get(item_id, {}).get(field)
    if field in CARD_FIELDS and state["items"][item_id]["item_type"] == "payment_card":
        approval = state["approvals"].get(body.get("approval_id"))
        if approval is None or approval["purpose"] != ("card", item_id):
            return Answer.detail(403, "approval_required", "card details need the phone's approval")
        if value in (None, ""):
            return Answer.detail(404, "field_not_set", "the item holds no such field")
        return Answer.json(200, {"value": value, "shown_for_seconds": state["shown_for_seconds"]})
    if value in (None, ""):
        return Answer.detail(404, "field_not_set", "the item holds no such field")
    answer = {"value": value}
    if field == "totp":
        answer["valid_for_seconds"] = 30
    return Answer.json(200, answer)


def desktop(cv, request):
    refusal = credentials.device_refusal(request, required=True)
    if refusal:
        return refusal
    state = cv.vault_items
    path = request.path[len(BASE):]
    body = None
    if request.method != "GET":
        body, refusal = credentials.json_object_body(request)
        if refusal:
            return refusal
        if path != "favourite" and (not isinstance(body.get("session"), str) or not body["session"]):
            return Answer.detail(400, "session_required", "desktop calls carry the vault session")
    state["requests"].append({"method": request.method, "path": request.path, "body": copy.deepcopy(body)})
    method = request.method
    if path == "items" and method == "GET":
        answer = copy.deepcopy(state["answer"])
        answer["items"] = [_stored(state, i) for i in state["items"]]
        return Answer.json(200, answer)
    if path == "items" and method == "POST":
        return _save(state, body, None)
    if path == "reveal" and method == "POST":
        return _reveal(state, body)
    if path == "favourite" and method == "POST":
        item = state["items"].get(body.get("item_id"))
        if item is None:
            return Answer.detail(404, "item_not_found", "no such item")
        item["favourite"] = body.get("favourite") is True
        return Answer.json(200, {"favourite": item["favourite"]})
    if path == "card/approve" and method == "POST":
        if body.get("item_id") not in state["items"]:
            return Answer.detail(404, "item_not_found", "no such item")
        return Answer.json(200, _approval(state, ("card", body["item_id"]), None))
    if path == "document-categories" and method == "GET":
        return Answer.json(200, {"categories": copy.deepcopy(state["categories"])})
    parts = path.split("/")
    item_id = parts[1] if len(parts) > 1 else None
    if len(parts) == 2 and method == "PATCH":
        return _save(state, body, item_id)
    if item_id not in state["items"]:
        return Answer.detail(404, "item_not_found", "no such item")
    if len(parts) == 3 and parts[2] == "trash" and method == "POST":
        del state["items"][item_id]
        return Answer.json(200, {"ok": True})
    if len(parts) == 3 and parts[2] == "devices" and method in ("GET", "PUT"):
        return _devices(state, item_id, body if method == "PUT" else None)
    return Answer.detail(405, "method_not_allowed", "not on this path")


def _devices(state, item_id, body):
    item = state["items"][item_id]
    if body is not None:
        chosen = body.get("devices")
        if chosen != "all" and not (isinstance(chosen, list) and chosen and all(
                isinstance(d, dict) and isinstance(d.get("kind"), str) and isinstance(d.get("id"), str) for d in chosen)):
            return Answer.detail(400, "devices_invalid", "devices is \"all\" or a non-empty list of {kind, id}")
        item["devices"] = copy.deepcopy(chosen)
    devices = copy.deepcopy(item.get("devices", "all"))
    keys = set() if devices == "all" else {(d["kind"], d["id"]) for d in devices}
    registered = [dict(copy.deepcopy(r), chosen=(r["kind"], r["id"]) in keys) for r in state["registered"]]
    return Answer.json(200, {"item_id": item_id, "devices": devices, "registered": registered})


def control_set(cv, body):
    state = cv.vault_items
    state["on"] = True
    if isinstance(body.get("items"), list):
        state["items"] = {i["id"]: copy.deepcopy(i) for i in body["items"]}
    for key in ("secrets", "answer", "vaults", "step_up", "categories", "shown_for_seconds", "registered"):
        if key in body:
            state[key] = copy.deepcopy(body[key])
    return {"ok": True}


def control_read(cv, body):
    state = cv.vault_items
    return {"items": copy.deepcopy(state["items"]), "secrets": copy.deepcopy(state["secrets"]),
            "requests": copy.deepcopy(state["requests"])}


CONTROL_ROUTES = {("POST", "/vault-items"): control_set, ("GET", "/vault-items"): control_read}
