"""Item files, import and share history, Corvane's side of the desktop API (device-signed, a
non-empty "session" on every call but a GET):

  GET    /vault/desktop/items/<id>/attachments          -> {"attachments": [{"id", "file_name",
                                                           "size_bytes", "created_at"}]}
  POST   /vault/desktop/items/<id>/attachments          {"file_name", "content_base64"}
         -> {"attachment": {...}}: the file is kept; its "size_bytes" is the decoded length plus
            the "size_lie" set for that file name (0 unless set); 413 too_large past "max_bytes"
  DELETE /vault/desktop/items/<id>/attachments/<a>      with a JSON body {"session"} (a DELETE with
         a body, as the desktop client sends it) -> {"attachments": the files left}; 404 no_file;
         recorded in /effects
  POST   /vault/desktop/items/<id>/attachments/<a>/download {"approval_id"?}
         -> without approval_id {"approval_required", "approval_id", "display_number"}; with one
            bound to that item and session, the approval's answers (pending; 403 declined), then
            {"attachment_id", "file_name", "content_base64", "size_bytes"} for any file of the item
            (one approval serves all of its files, as the page downloads them in one go)
  POST   /vault/desktop/import/preview                  {"content", "encoding" "text"|"base64",
                                                           "mapping"?, "profile"?, "vault_id"?}
         -> {"will_import": {"login": n}, "duplicates", "skipped": [{"row", "reason",
            "reason_code"}], "headers"?}: the content read as CSV (a header line, then rows); a row
            is a login with a name (column "name" or "title", or the one mapped to "title") and a
            password; rows whose name is one of "existing" are duplicates, rows without a name or a
            password are skipped. Without a known name column and no mapping the answer carries
            "headers" and imports nothing. An organisation profile with more than one vault in
            "vaults" and no vault_id: 409 vault_choice_required with "vaults".
  POST   /vault/desktop/import/confirm                  the same body -> {"imported",
                                                           "duplicates_skipped"}; the imported names
                                                           join "existing"
  GET    /vault/desktop/share-history?scope=&after=&tombstones_after=&limit=
         -> a page of the "history" setting: {"owner_user_id", "enabled", "scopes", "scope",
            "events", "next", "more", "tombstones", "tombstones_next", "tombstones_more", "reset"};
            cursors are event counts as text ("e<n>", "t<n>"); a cursor named in "cursor_invalid"
            is refused 400 cursor_invalid (once each), "status" 404 answers not_found; "reset_at"
            (a cursor) answers reset true once for that cursor.

Control (plain HTTP):

  POST /vault-files  {"attachments"?: {item id: [{"file_name", "content_base64"}]}, "size_lie"?:
                      {file name: bytes}, "max_bytes"?, "download"?: {"auto": {"outcome",
                      "after_polls"}, "display_number"?}, "existing"?: [names], "vaults"?: {profile:
                      [{"id", "name"}]}, "history"?: {...}}
  GET  /vault-files  the settings and what was received: "attached", "removed", "downloads",
                     "previews", "confirms", "history_queries"

/reset forgets all of it.
"""

import base64
import binascii
import copy
import csv
import io
import re
import urllib.parse

import credentials
from answers import Answer

ITEMS = "/vault/desktop/items/"
IMPORT = ("/vault/desktop/import/preview", "/vault/desktop/import/confirm")
HISTORY = "/vault/desktop/share-history"
ATTACHMENTS = re.compile(r"^/vault/desktop/items/([^/]+)/attachments(?:/([^/]+)(/download)?)?$")
NAME_COLUMNS = ("name", "title")
PASSWORD_COLUMNS = ("password",)


def fresh_state():
    return {"attachments": {}, "size_lie": {}, "max_bytes": 52428800,
            "download": {"auto": {"outcome": "approve", "after_polls": 1}},
            "existing": [], "vaults": {},
            "history": {"owner_user_id": "u-1", "enabled": True, "scopes": [{"scope": "personal"}], "events": {},
                        "tombstones": {}, "page_size": 200, "cursor_invalid": [], "status": 200, "reset_at": []},
            "attached": [], "removed": [], "downloads": [], "previews": [], "confirms": [], "history_queries": [],
            "count": 0}


def handles(path):
    return ATTACHMENTS.match(path) is not None or path in IMPORT or path == HISTORY


def _decoded(text):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, TypeError, ValueError):
        return None


def _listed(files):
    return [{k: f[k] for k in ("id", "file_name", "size_bytes", "created_at")} for f in files]


def _attachments(cv, request, item_id, attachment_id, download):
    state = cv.vault_files
    methods = ("GET", "POST") if attachment_id is None else (("POST",) if download else ("DELETE",))
    body, refusal = credentials.desktop_request(request, methods)
    if refusal:
        return refusal
    files = state["attachments"].setdefault(item_id, [])
    if attachment_id is None and request.method == "GET":
        return Answer.json(200, {"attachments": _listed(files)})
    if attachment_id is None:
        name, content = body.get("file_name"), body.get("content_base64")
        data = _decoded(content) if isinstance(content, str) else None
        if not isinstance(name, str) or not name or data is None:
            return Answer.detail(400, "body_invalid", "file_name and content_base64 (standard Base64)")
        if len(data) > state["max_bytes"]:
            return Answer.detail(413, "too_large", "The file is larger than your vault takes.")
        state["count"] += 1
        entry = {"id": f"att-{state['count']}", "file_name": name,
                 "size_bytes": len(data) + int(state["size_lie"].get(name, 0)),
                 "created_at": "2026-01-02T03:04:05Z", "content_base64": content}
        files.append(entry)
        state["attached"].append({"item_id": item_id, "file_name": name, "bytes": len(data)})
        return Answer.json(200, {"attachment": _listed([entry])[0]})
    found = next((f for f in files if f["id"] == attachment_id), None)
    if found is None:
        return Answer.detail(404, "no_file", "No such file.")
    if not download:
        cv.record_effect(request.path, body, None)
        files.remove(found)
        state["removed"].append({"item_id": item_id, "attachment_id": attachment_id})
        return Answer.json(200, {"attachments": _listed(files)})
    policy = dict(state["download"], mode="ask")
    gate = credentials.approval_gate(cv, f"desktop:download:{item_id}", body, policy)
    if gate[0] == "answer":
        return Answer.json(gate[1], gate[2])
    state["downloads"].append({"item_id": item_id, "attachment_id": attachment_id})
    return Answer.json(200, {"attachment_id": found["id"], "file_name": found["file_name"],
                             "content_base64": found["content_base64"], "size_bytes": found["size_bytes"]})


def _rows(body):
    """(headers, rows as dicts) of the body's CSV content, or a refusal."""
    content, encoding = body.get("content"), body.get("encoding")
    if not isinstance(content, str) or encoding not in ("text", "base64"):
        return None, None, Answer.detail(400, "body_invalid", "content and encoding (text or base64)")
    if encoding == "base64":
        data = _decoded(content)
        try:
            content = data.decode("utf-8") if data is not None else None
        except UnicodeDecodeError:
            content = None
        if content is None:
            return None, None, Answer.detail(400, "content_unreadable", "The file could not be read as UTF-8 CSV.")
    reader = csv.reader(io.StringIO(content))
    lines = [row for row in reader if any(cell.strip() for cell in row)]
    if not lines:
        return [], [], None
    headers = [h.strip() for h in lines[0]]
    return headers, [dict(zip(headers, row)) for row in lines[1:]], None


def _import(cv, request, confirm):
    state = cv.vault_files
    body, refusal = credentials.desktop_request(request)
    if refusal:
        return refusal
    state["confirms" if confirm else "previews"].append({k: v for k, v in body.items() if k not in ("session", "content")})
    profile = body.get("profile")
    vaults = state["vaults"].get(profile, []) if isinstance(profile, str) else []
    if len(vaults) > 1 and not any(v["id"] == body.get("vault_id") for v in vaults):
        return Answer.json(409, {"detail": {"code": "vault_choice_required", "message": "Choose a vault.",
                                            "vaults": copy.deepcopy(vaults)}})
    headers, rows, refusal = _rows(body)
    if refusal:
        return refusal
    mapping = body.get("mapping") if isinstance(body.get("mapping"), dict) else {}
    by_field = {field: header for header, field in mapping.items()}
    lower = {h.lower(): h for h in headers}
    name_col = by_field.get("title") or next((lower[c] for c in NAME_COLUMNS if c in lower), None)
    password_col = by_field.get("password") or next((lower[c] for c in PASSWORD_COLUMNS if c in lower), None)
    if name_col is None:
        if confirm:
            return Answer.detail(400, "mapping_required", "Say which column holds the name.")
        return Answer.json(200, {"will_import": {}, "duplicates": 0, "skipped": [], "headers": headers})
    new, duplicates, skipped = [], 0, []
    for number, row in enumerate(rows, start=2):
        name = (row.get(name_col) or "").strip()
        password = (row.get(password_col) or "") if password_col else ""
        if not name or not password:
            skipped.append({"row": number, "reason": "It has no name or no password.", "reason_code": "incomplete"})
        elif name in state["existing"] or name in new:
            duplicates += 1
        else:
            new.append(name)
    if confirm:
        state["existing"].extend(new)
        return Answer.json(200, {"imported": len(new), "duplicates_skipped": duplicates})
    return Answer.json(200, {"will_import": {"login": len(new)} if new else {}, "duplicates": duplicates,
                             "skipped": skipped})


def _cursor(text, letter):
    if text is None:
        return 0
    return int(text[1:]) if re.fullmatch(letter + r"[0-9]+", text) else None


def _history(cv, request):
    state = cv.vault_files
    history = state["history"]
    _, refusal = credentials.desktop_request(request, ("GET",))
    if refusal:
        return refusal
    query = dict(urllib.parse.parse_qsl(request.query))
    state["history_queries"].append(query)
    if history["status"] == 404:
        return Answer.detail(404, "not_found", "no share history here")
    scope = query.get("scope", "personal")
    for name in ("after", "tombstones_after"):
        if query.get(name) in history["cursor_invalid"]:
            history["cursor_invalid"].remove(query[name])
            return Answer.detail(400, "cursor_invalid", "That cursor is no longer valid.")
    after, tomb_after = _cursor(query.get("after"), "e"), _cursor(query.get("tombstones_after"), "t")
    if after is None or tomb_after is None:
        return Answer.detail(400, "cursor_invalid", "That cursor is not one of ours.")
    limit = min(int(query.get("limit", "200")), history["page_size"])
    events = history["events"].get(scope, [])
    tombstones = history["tombstones"].get(scope, [])
    page, tpage = events[after:after + limit], tombstones[tomb_after:tomb_after + limit]
    reset = query.get("after") in history["reset_at"]
    if reset:
        history["reset_at"].remove(query["after"])
    return Answer.json(200, {
        "owner_user_id": history["owner_user_id"], "enabled": history["enabled"],
        "scopes": copy.deepcopy(history["scopes"]), "scope": scope, "events": copy.deepcopy(page),
        "next": f"e{after + len(page)}", "more": after + len(page) < len(events),
        "tombstones": copy.deepcopy(tpage), "tombstones_next": f"t{tomb_after + len(tpage)}",
        "tombstones_more": tomb_after + len(tpage) < len(tombstones), "reset": reset})


def desktop(cv, request):
    """Answers a request to one of the file, import or share-history paths."""
    match = ATTACHMENTS.match(request.path)
    if match:
        return _attachments(cv, request, urllib.parse.unquote(match.group(1)),
                            urllib.parse.unquote(match.group(2)) if match.group(2) else None, bool(match.group(3)))
    if request.path in IMPORT:
        return _import(cv, request, request.path.endswith("/confirm"))
    return _history(cv, request)


def control_set(cv, body):
    state = cv.vault_files
    for name in ("size_lie", "max_bytes", "download", "existing", "vaults"):
        if name in body:
            state[name] = copy.deepcopy(body[name])
    if "history" in body:
        state["history"].update(copy.deepcopy(body["history"]))
    for item_id, files in body.get("attachments", {}).items():
        listed = state["attachments"].setdefault(item_id, [])
        for f in files:
            state["count"] += 1
            data = base64.b64decode(f["content_base64"])
            listed.append({"id": f"att-{state['count']}", "file_name": f["file_name"], "size_bytes": len(data),
                           "created_at": "2026-01-02T03:04:05Z", "content_base64": f["content_base64"]})
    return control_read(cv, {})


def control_read(cv, body):
    out = copy.deepcopy(cv.vault_files)
    for files in out["attachments"].values():
        for f in files:
            f.pop("content_base64", None)
    return out


CONTROL_ROUTES = {("POST", "/vault-files"): control_set, ("GET", "/vault-files"): control_read}
