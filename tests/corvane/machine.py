"""The machine API as a machine client (`tavlin-vault vault push`) meets it: a client_credentials
grant at the token endpoint, upload requests, their polls and the content upload.

Served over HTTPS like everything else (token on the sign-in host, uploads on the API host) and on
a plain-HTTP port of 127.0.0.1 of its own (the state's "http_port"), where a machine client may
reach it as http://127.0.0.1:<port> for both; that port serves nothing else.

  POST /oauth/token                 form, exactly grant_type=client_credentials then resource;
                                    "Authorization: Basic <padded standard base64 of id:secret>";
                                    the credentials anywhere else are refused. 200 {"access_token",
                                    "token_type": "Bearer", "expires_in"}; 401 invalid_client;
                                    400 invalid_request, invalid_target (another resource)
  POST /vault/machine/uploads       Bearer of that grant; Content-Type application/json; the body
                                    exactly the compact, key-sorted JSON of {ecid, edge_id,
                                    file_name, item, serial, sha256, size_bytes}; 202 {"upload_id",
                                    "number"}
  GET  /vault/machine/uploads/<id>  the id as one percent-encoded segment; 200 {"status": the
                                    next word of the upload's scripted polls} ({} for a null word);
                                    the last word repeats
  PUT  /vault/machine/uploads/<id>  Bearer of the same client; Content-Type
                                    application/octet-stream; refused 409 not_approved until a
                                    poll answered "approved", 422 size_mismatch / digest_mismatch,
                                    409 already_uploaded; else 201 {"upload_id", "stored": true}

Control (see control.py for the transport)
  POST /machine/clients   {"client_id", "client_secret", "resource"}  a machine client that may
                          sign in
  POST /machine/next      {"upload_id"?: text, "number"?: any JSON value, "no_number"?: bool,
                           "polls"?: [word or null, ...]}  how the next upload requests are
                          answered (kept until changed; /reset forgets it). Defaults: a fresh
                          "upl-" id, a number from 100 to 999, polls ["approved"]
  GET  /machine/uploads   {"uploads": [{"upload_id", "client_id", "request", "state", "polls":
                          [monotonic seconds of each poll], "puts", "content_size",
                          "content_sha256"}]}
"""

import copy
import hashlib
import http.server
import itertools
import re
import secrets
import threading
import time
import urllib.parse

import wire
from answers import Answer, oauth_error
from encoding import b64std_decode, compact, parse_json

UPLOADS = "/vault/machine/uploads"
TOKEN = "/oauth/token"
MAX_CONTENT = 10 * 1024 * 1024
REQUEST_MEMBERS = {"ecid": (str, type(None)), "edge_id": str, "file_name": str, "item": str,
                   "serial": (str, type(None)), "sha256": str, "size_bytes": int}
SHA256 = re.compile(r"[0-9a-f]{64}")
NEXT_KEYS = {"upload_id", "number", "no_number", "polls"}


class ControlError(ValueError):
    pass


def fresh_state():
    return {"clients": {}, "tokens": {}, "uploads": {}, "next": {}}


# ---- the plain-HTTP port ---------------------------------------------------------------------

class PlainApp:
    """The stand-in as the plain port's requests see it: the loopback host names are the role
    "plain", which only the machine routes answer."""

    def __init__(self, cv):
        self.cv = cv

    def role_of(self, host):
        return "plain" if host in ("127.0.0.1", "localhost") else None

    def serve(self, handler, request):
        self.cv.serve(handler, request)

    def refuse_early(self, handler, request, status, code, message):
        self.cv.refuse_early(handler, request, status, code, message)


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, cv):
        self.app = PlainApp(cv)
        self.numbers = itertools.count(1)
        self.serving = threading.local()
        super().__init__(("127.0.0.1", 0), wire.Handler)

    def finish_request(self, request, client_address):
        self.serving.connection = next(self.numbers)
        request.settimeout(wire.IDLE_TIMEOUT)
        self.RequestHandlerClass(request, client_address, self)


# ---- routes ----------------------------------------------------------------------------------

def route(cv, request):
    """The answer to a machine request, or None for a request that is none (the other routes
    answer it)."""
    path, role = request.path, request.role
    is_upload = path == UPLOADS or path.startswith(UPLOADS + "/")
    if role == "plain" or (role == "api" and is_upload):
        if path == TOKEN:
            return token(cv, request)
        if is_upload:
            return uploads(cv, request)
        return Answer.detail(404, "not_found", f"nothing at {path} on the plain port")
    if role == "sign_in" and path == TOKEN and _grant(request) == "client_credentials":
        return token(cv, request)
    return None


def _grant(request):
    try:
        pairs = urllib.parse.parse_qsl(request.body.decode("ascii"), keep_blank_values=True)
    except (UnicodeDecodeError, ValueError):
        return None
    return dict(pairs).get("grant_type")


def token(cv, request):
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    if request.content_type() != "application/x-www-form-urlencoded":
        return oauth_error(400, "invalid_request", "the request is an application/x-www-form-urlencoded form")
    try:
        pairs = urllib.parse.parse_qsl(request.body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
    except (UnicodeDecodeError, ValueError):
        return oauth_error(400, "invalid_request", "the form is malformed")
    names = [name for name, _ in pairs]
    if "client_id" in names or "client_secret" in names:
        return oauth_error(400, "invalid_request", "the client's credentials travel only in the Authorization header")
    if names != ["grant_type", "resource"] or pairs[0][1] != "client_credentials":
        return oauth_error(400, "invalid_request", "the form is grant_type=client_credentials, then resource")
    basic = [h for h in request.header_all("Authorization")]
    client = None
    if len(basic) == 1 and basic[0].startswith("Basic "):
        try:
            client_id, colon, secret = b64std_decode(basic[0][len("Basic "):]).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            colon = ""
        held = cv.machine["clients"].get(client_id) if colon else None
        if held is not None and secrets.compare_digest(held["client_secret"].encode(), secret.encode()):
            client = client_id
    if client is None:
        return oauth_error(401, "invalid_client", "unknown client or wrong secret",
                           [("WWW-Authenticate", 'Basic realm="corvane"')])
    if pairs[1][1] != cv.machine["clients"][client]["resource"]:
        return oauth_error(400, "invalid_target", "resource is not this client's")
    access = "mat-" + secrets.token_urlsafe(24)
    cv.machine["tokens"][access] = client
    return Answer.json(200, {"access_token": access, "token_type": "Bearer", "expires_in": 3600},
                       [("Cache-Control", "no-store")])


def _bearer_client(cv, request):
    values = request.header_all("Authorization")
    if len(values) != 1 or not values[0].startswith("Bearer "):
        return None
    return cv.machine["tokens"].get(values[0][len("Bearer "):])


def uploads(cv, request):
    client = _bearer_client(cv, request)
    if client is None:
        return Answer.detail(401, "unauthorized", "a machine client's bearer token is required",
                             [("WWW-Authenticate", "Bearer")])
    if request.path == UPLOADS:
        if request.method != "POST":
            return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
        return _create(cv, request, client)
    segment = request.path[len(UPLOADS) + 1:]
    upload = cv.machine["uploads"].get(urllib.parse.unquote(segment)) if "/" not in segment else None
    if upload is None or upload["client_id"] != client:
        return Answer.detail(404, "upload_unknown", "no such upload")
    if request.method == "GET":
        return _poll(upload)
    if request.method == "PUT":
        return _put(upload, request)
    return Answer.detail(405, "method_not_allowed", "GET or PUT", [("Allow", "GET, PUT")])


def _create(cv, request, client):
    if request.content_type() != "application/json":
        return Answer.detail(415, "unsupported_media_type", "the request is JSON")
    try:
        body = parse_json(request.body)
    except ValueError as e:
        return Answer.detail(400, "invalid_json", str(e))
    if not isinstance(body, dict) or set(body) != set(REQUEST_MEMBERS):
        return Answer.detail(422, "invalid_request", f"the members are exactly {sorted(REQUEST_MEMBERS)}")
    for name, kind in REQUEST_MEMBERS.items():
        if not isinstance(body[name], kind) or isinstance(body[name], bool):
            return Answer.detail(422, "invalid_request", f"{name} has the wrong kind")
    if compact(body) != request.body:
        return Answer.detail(422, "invalid_request", "the body is compact JSON with its members in key order")
    if not SHA256.fullmatch(body["sha256"]) or not 1 <= body["size_bytes"] <= MAX_CONTENT:
        return Answer.detail(422, "invalid_request", "sha256 is 64 lowercase hex digits, size_bytes 1 to 10 MiB")
    if not all(body[name] for name in ("edge_id", "file_name", "item")):
        return Answer.detail(422, "invalid_request", "edge_id, file_name and item are not empty")
    scripted = cv.machine["next"]
    upload_id = scripted.get("upload_id") or "upl-" + secrets.token_hex(8)
    cv.machine["uploads"][upload_id] = {
        "upload_id": upload_id, "client_id": client, "request": body, "state": "waiting",
        "script": list(scripted.get("polls") or ["approved"]), "polls": [], "puts": 0,
        "content_size": None, "content_sha256": None}
    answer = {"upload_id": upload_id}
    if not scripted.get("no_number"):
        answer["number"] = scripted["number"] if "number" in scripted else secrets.randbelow(900) + 100
    return Answer.json(202, answer)


def _poll(upload):
    upload["polls"].append(time.monotonic())
    script = upload["script"]
    word = script[min(len(upload["polls"]), len(script)) - 1]
    if word in ("approved", "denied") and upload["state"] == "waiting":
        upload["state"] = word
    return Answer.json(200, {} if word is None else {"status": word})


def _put(upload, request):
    if upload["state"] != "approved":
        return Answer.detail(409, "not_approved", "the person has not approved this upload")
    if upload["puts"]:
        return Answer.detail(409, "already_uploaded", "this upload has its content")
    if request.content_type() != "application/octet-stream":
        return Answer.detail(415, "unsupported_media_type", "the content is application/octet-stream")
    if len(request.body) != upload["request"]["size_bytes"]:
        return Answer.detail(422, "size_mismatch", "the content is not of the size asked for")
    digest = hashlib.sha256(request.body).hexdigest()
    if digest != upload["request"]["sha256"]:
        return Answer.detail(422, "digest_mismatch", "the content's SHA-256 is not the one asked for")
    upload.update(puts=1, content_size=len(request.body), content_sha256=digest)
    return Answer.json(201, {"upload_id": upload["upload_id"], "stored": True})


# ---- control ---------------------------------------------------------------------------------

def control_clients(cv, body):
    for name in ("client_id", "client_secret", "resource"):
        if not isinstance(body.get(name), str) or not body[name]:
            raise ControlError(f"{name} is required")
    cv.machine["clients"][body["client_id"]] = {"client_secret": body["client_secret"], "resource": body["resource"]}
    return {"ok": True}


def control_next(cv, body):
    unknown = set(body) - NEXT_KEYS
    if unknown:
        raise ControlError(f"unknown members {sorted(unknown)}")
    polls = body.get("polls")
    if polls is not None and (not isinstance(polls, list) or not polls
                              or not all(p is None or isinstance(p, str) for p in polls)):
        raise ControlError("polls is a non-empty list of words or nulls")
    cv.machine["next"] = copy.deepcopy(body)
    return {"ok": True}


def control_uploads(cv, body):
    return {"uploads": [{k: copy.deepcopy(v) for k, v in u.items() if k != "script"}
                        for u in cv.machine["uploads"].values()]}


CONTROL_ROUTES = {("POST", "/machine/clients"): control_clients, ("POST", "/machine/next"): control_next,
                  ("GET", "/machine/uploads"): control_uploads}
