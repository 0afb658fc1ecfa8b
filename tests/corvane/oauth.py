"""The sign-in side: discovery documents, dynamic client registration, the browser's
authorization request, the token endpoint (code and refresh grants) and revocation.

Two authorization requests are served. On the vault web host the page approves at once and
redirects straight back to the client. On the sign-in host the request is kept under an OAuth
request id and the answer leads to the consent page on the vault web host (where the request id
sits is set with "request_id_at"); the consent page redirects back to the client unless
"consent" is "hold", and the control port gives the request's "redirect_to" as the window gets
it."""

import base64
import hashlib
import re
import secrets
import urllib.parse

from answers import Answer, oauth_error
from encoding import parse_json

CODE_LIFETIME = 600
REDIRECT = re.compile(r"http://127\.0\.0\.1:([0-9]{1,5})/callback")
VERIFIER = re.compile(r"[A-Za-z0-9._~-]{43,128}")
CHALLENGE = re.compile(r"[A-Za-z0-9_-]{43}")
# Where the sign-in host's answer puts the OAuth request id: in the consent page's own query
# ("plain"), or inside a URL-valued pair nested one to three levels deep; or it leads nowhere: a
# 200 page, a redirect without Location, or the redirect only after STALL_SECONDS.
REQUEST_ID_AT = ("plain", "nested1", "nested2", "nested3", "ok", "no_location", "stall")
CONSENT = ("redirect", "hold")
AUTHORIZE_HOSTS = ("vault_web", "sign_in")
STALL_SECONDS = 12
APPROVAL_ERRORS = ("access_denied", "invalid_request", "unauthorized_client", "unsupported_response_type",
                   "invalid_scope", "server_error", "temporarily_unavailable", "login_required")


def resource(cv):
    return f"https://{cv.hosts['api']}/mcp/credentials"


def issuer(cv):
    return f"https://{cv.hosts['sign_in']}{cv.oauth['issuer_path']}"


def protected_resource_metadata(cv, request):
    if request.method != "GET":
        return Answer.detail(405, "method_not_allowed", "GET only", [("Allow", "GET")])
    return Answer.json(200, {"resource": resource(cv), "authorization_servers": [issuer(cv)],
                             "bearer_methods_supported": ["header"], "scopes_supported": cv.oauth["scopes"]})


def authorization_server_metadata(cv, request):
    if request.method != "GET":
        return Answer.detail(405, "method_not_allowed", "GET only", [("Allow", "GET")])
    sign_in = f"https://{cv.hosts['sign_in']}"
    document = {
        "issuer": issuer(cv),
        "authorization_endpoint": f"https://{cv.hosts[cv.oauth['authorize_host']]}/oauth/authorize",
        "token_endpoint": f"{sign_in}/oauth/token",
        "scopes_supported": cv.oauth["scopes"],
        "response_types_supported": ["code"],
        "grant_types_supported": ["authorization_code", "refresh_token"],
        "code_challenge_methods_supported": ["S256"],
        "token_endpoint_auth_methods_supported": ["none"],
    }
    if cv.oauth["registration"]:
        document["registration_endpoint"] = f"{sign_in}/oauth/register"
    if cv.oauth["revocation"]:
        document["revocation_endpoint"] = f"{sign_in}/oauth/revoke"
    return Answer.json(200, document)


# ---- Registration ---------------------------------------------------------------------------

def register(cv, request):
    if not cv.oauth["registration"]:
        return Answer.detail(404, "not_found", "registration is not offered")
    if request.method != "POST":
        return Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    if request.content_type() != "application/json":
        return oauth_error(400, "invalid_client_metadata", "the registration is a JSON document")
    try:
        meta = parse_json(request.body)
    except ValueError as e:
        return oauth_error(400, "invalid_client_metadata", f"not JSON: {e}")
    if not isinstance(meta, dict):
        return oauth_error(400, "invalid_client_metadata", "the registration is a JSON object")
    name = meta.get("client_name")
    uris = meta.get("redirect_uris")
    if not isinstance(name, str) or not name:
        return oauth_error(400, "invalid_client_metadata", "client_name is required")
    if not isinstance(uris, list) or not uris:
        return oauth_error(400, "invalid_redirect_uri", "redirect_uris is required")
    for uri in uris:
        match = REDIRECT.fullmatch(uri) if isinstance(uri, str) else None
        if not match or not 1 <= int(match.group(1)) <= 65535:
            return oauth_error(400, "invalid_redirect_uri", f"not a loopback callback: {uri!r}")
    if not isinstance(meta.get("grant_types"), list) or sorted(meta["grant_types"]) != ["authorization_code", "refresh_token"]:
        return oauth_error(400, "invalid_client_metadata", "grant_types is authorization_code and refresh_token")
    if meta.get("response_types") != ["code"]:
        return oauth_error(400, "invalid_client_metadata", "response_types is [\"code\"]")
    if meta.get("token_endpoint_auth_method") != "none":
        return oauth_error(400, "invalid_client_metadata", "a public client: token_endpoint_auth_method none")
    client_id = cv.add_client(name, uris)
    return Answer.json(201, {
        "client_id": client_id, "client_id_issued_at": cv.now(), "client_name": name, "redirect_uris": uris,
        "grant_types": meta["grant_types"], "response_types": ["code"], "token_endpoint_auth_method": "none"})


# ---- The browser's authorization request -----------------------------------------------------------

def _pairs(text):
    """Form or query pairs; a name given twice is refused (None)."""
    try:
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=bool(text))
    except ValueError:
        return None
    names = [name for name, _ in pairs]
    return dict(pairs) if len(names) == len(set(names)) else None


def _checked_request(cv, request):
    """The authorization request's query and a maker of the redirect back to its client, or the
    refusal: a page for what cannot go back to the client, a redirect with an error for the rest."""
    if request.method != "GET":
        return None, None, Answer.detail(405, "method_not_allowed", "GET only", [("Allow", "GET")])
    query = _pairs(request.query)
    if query is None:
        return None, None, Answer.html(400, "The sign-in request is malformed (a parameter is given twice).")
    client = cv.clients.get(query.get("client_id", ""))
    if client is None:
        return None, None, Answer.html(400, "The sign-in request names no client this server knows.")
    redirect_uri = query.get("redirect_uri")
    if redirect_uri not in client["redirect_uris"]:
        return None, None, Answer.html(400, "The sign-in request names a redirect_uri its client did not register.")

    def back(**pairs):
        if "state" in query:
            pairs["state"] = query["state"]
        answer = Answer(302, b"", [("Location", redirect_uri + "?" + urllib.parse.urlencode(pairs)),
                                   ("Cache-Control", "no-store")])
        answer.note = pairs.get("error", "")
        return answer

    if query.get("response_type") != "code":
        return None, None, back(error="unsupported_response_type")
    if query.get("code_challenge_method") != "S256" or not CHALLENGE.fullmatch(query.get("code_challenge", "")):
        return None, None, back(error="invalid_request", error_description="PKCE with S256 is required")
    if not query.get("state"):
        return None, None, back(error="invalid_request", error_description="state is required")
    if query.get("resource") != resource(cv):
        return None, None, back(error="invalid_target")
    scope = query.get("scope", "")
    if not scope or any(word not in cv.oauth["scopes"] for word in scope.split(" ")):
        return None, None, back(error="invalid_scope")
    return query, back, None


def _new_code(cv, query):
    code = secrets.token_urlsafe(32)
    cv.codes[code] = {"client_id": query["client_id"], "redirect_uri": query["redirect_uri"],
                      "resource": query["resource"], "challenge": query["code_challenge"], "scope": query["scope"],
                      "sub": cv.oauth["sub"], "email": cv.oauth["email"], "expires": cv.now() + CODE_LIFETIME,
                      "used": False, "sid": None}
    return code


def authorize(cv, request):
    """The vault web host's page: approves (or refuses as "authorize" says) at once."""
    query, back, refusal = _checked_request(cv, request)
    if refusal:
        return refusal
    if cv.oauth["authorize"] != "approve":
        return back(error=cv.oauth["authorize"])
    return back(code=_new_code(cv, query))


def _vault_page(cv, path, **pairs):
    return f"https://{cv.hosts['vault_web']}{path}?" + urllib.parse.urlencode(pairs)


def authorize_on_sign_in(cv, request):
    """The sign-in host's authorization endpoint: keeps the request under an OAuth request id and
    leads to the consent page on the vault web host."""
    query, back, refusal = _checked_request(cv, request)
    if refusal:
        return refusal
    request_id = "oar-" + secrets.token_hex(16)
    cv.oauth_requests[request_id] = {"query": query, "back": back, "redirect_to": None}
    at = cv.oauth["request_id_at"]
    if at == "ok":
        return Answer.html(200, "Sign in to Tavlin to continue.")
    if at == "no_location":
        return Answer(302, b"", [("Cache-Control", "no-store")])
    location = _vault_page(cv, "/oauth/consent", oauth_request_id=request_id)
    for _ in range(int(at[len("nested"):]) if at.startswith("nested") else 0):
        location = _vault_page(cv, "/oauth/continue", next=location)
    answer = Answer(302, b"", [("Location", location), ("Cache-Control", "no-store")])
    if at == "stall":
        answer.transport = {"stall_before": STALL_SECONDS}
    return answer


def continue_to(cv, request):
    """A page of the vault web host that only passes the browser on to another of its pages."""
    query = _pairs(request.query) or {}
    target = urllib.parse.urlsplit(query.get("next", ""))
    if request.method != "GET" or target.scheme != "https" or target.hostname != cv.hosts["vault_web"]:
        return Answer.html(400, "There is nothing to continue to.")
    return Answer(302, b"", [("Location", query["next"]), ("Cache-Control", "no-store")])


def redirect_to(cv, request_id):
    """Where the approved request goes back to its client: the same address however often asked
    (its code is made once). None for an unknown request."""
    held = cv.oauth_requests.get(request_id)
    if held is None:
        return None
    if held["redirect_to"] is None:
        if cv.oauth["authorize"] != "approve":
            answer = held["back"](error=cv.oauth["authorize"])
        else:
            answer = held["back"](code=_new_code(cv, held["query"]))
        held["redirect_to"] = dict(answer.headers)["Location"]
    return held["redirect_to"]


def consent(cv, request):
    """The consent page of the vault web host: back to the client, or held for the window."""
    if request.method != "GET":
        return Answer.detail(405, "method_not_allowed", "GET only", [("Allow", "GET")])
    request_id = (_pairs(request.query) or {}).get("oauth_request_id", "")
    if request_id not in cv.oauth_requests:
        return Answer.html(400, "This sign-in request is not waiting any more.")
    if cv.oauth["consent"] == "hold":
        return Answer.html(200, "Approve this agent in Tavlin Zuzid.")
    return Answer(302, b"", [("Location", redirect_to(cv, request_id)), ("Cache-Control", "no-store")])


# ---- Token endpoint ----------------------------------------------------------------------------------

def _form(request):
    if request.method != "POST":
        return None, Answer.detail(405, "method_not_allowed", "POST only", [("Allow", "POST")])
    if request.content_type() != "application/x-www-form-urlencoded":
        return None, oauth_error(400, "invalid_request", "the request is an application/x-www-form-urlencoded form")
    try:
        text = request.body.decode("ascii")
    except UnicodeDecodeError:
        return None, oauth_error(400, "invalid_request", "the form is not ASCII")
    form = _pairs(text)
    if form is None:
        return None, oauth_error(400, "invalid_request", "a parameter is given twice, or the form is malformed")
    return form, None


def token(cv, request):
    form, refusal = _form(request)
    if refusal:
        return refusal
    grant = form.get("grant_type")
    if grant == "authorization_code":
        return _code_grant(cv, form)
    if grant == "refresh_token":
        return _refresh_grant(cv, form)
    return oauth_error(400, "unsupported_grant_type", f"grant_type {grant!r} is not served")


def _missing(form, names):
    for name in names:
        if not form.get(name):
            return oauth_error(400, "invalid_request", f"{name} is required")
    return None


def _code_grant(cv, form):
    refusal = _missing(form, ("code", "code_verifier", "client_id", "redirect_uri", "resource"))
    if refusal:
        return refusal
    if form["client_id"] not in cv.clients:
        return oauth_error(401, "invalid_client", "unknown client")
    grant = cv.codes.get(form["code"])
    if grant is None:
        return oauth_error(400, "invalid_grant", "unknown authorization code")
    if grant["used"]:
        # A code presented twice may have been stolen: what the first use gave ends too.
        if grant["sid"]:
            cv.revoke_chain(grant["sid"])
        return oauth_error(400, "invalid_grant", "authorization code already used")
    if grant["client_id"] != form["client_id"]:
        return oauth_error(400, "invalid_grant", "the code was issued to another client")
    if cv.now() > grant["expires"]:
        return oauth_error(400, "invalid_grant", "authorization code expired")
    if grant["redirect_uri"] != form["redirect_uri"]:
        return oauth_error(400, "invalid_grant", "redirect_uri differs from the authorization request")
    if grant["resource"] != form["resource"]:
        return oauth_error(400, "invalid_target", "resource differs from the authorization request")
    verifier = form["code_verifier"]
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    if not VERIFIER.fullmatch(verifier) or challenge != grant["challenge"]:
        return oauth_error(400, "invalid_grant", "PKCE verification failed")
    grant["used"] = True
    sid = cv.new_chain(grant["client_id"], grant["sub"], grant["email"], grant["scope"])
    grant["sid"] = sid
    return _token_answer(cv, sid, with_refresh=cv.oauth["refresh"])


def _refresh_grant(cv, form):
    refusal = _missing(form, ("refresh_token", "client_id", "resource"))
    if refusal:
        return refusal
    if form["client_id"] not in cv.clients:
        return oauth_error(401, "invalid_client", "unknown client")
    held = cv.refresh.get(form["refresh_token"])
    if held is None:
        return oauth_error(400, "invalid_grant", "unknown refresh token")
    if held["client_id"] != form["client_id"]:
        return oauth_error(400, "invalid_grant", "the refresh token was issued to another client")
    if form["resource"] != resource(cv):
        return oauth_error(400, "invalid_target", "resource is not this server's credential resource")
    chain = cv.chains[held["sid"]]
    if chain["revoked"] or held["state"] == "revoked":
        return oauth_error(400, "invalid_grant", "refresh token revoked")
    if held["state"] == "spent":
        cv.revoke_chain(held["sid"])
        return oauth_error(400, "invalid_grant", "refresh token reuse detected; chain revoked")
    held["state"] = "spent"
    return _token_answer(cv, held["sid"], with_refresh=True)


def _token_answer(cv, sid, with_refresh):
    chain = cv.chains[sid]
    body = {"access_token": cv.issue_access(sid), "token_type": "Bearer",
            "expires_in": cv.oauth["expires_in"], "scope": chain["scope"]}
    if with_refresh:
        body["refresh_token"] = cv.issue_refresh(sid)
    return Answer.json(200, body, [("Cache-Control", "no-store"), ("Pragma", "no-cache")])


# ---- Revocation -------------------------------------------------------------------------------------

def revoke(cv, request):
    if not cv.oauth["revocation"]:
        return Answer.detail(404, "not_found", "revocation is not offered")
    form, refusal = _form(request)
    if refusal:
        return refusal
    refusal = _missing(form, ("token", "client_id"))
    if refusal:
        return refusal
    if form["client_id"] not in cv.clients:
        return oauth_error(401, "invalid_client", "unknown client")
    held = cv.refresh.get(form["token"])
    if held is not None:
        if held["client_id"] != form["client_id"]:
            return oauth_error(400, "unauthorized_client", "the token was issued to another client")
        cv.revoke_chain(held["sid"])
    else:
        claims = cv.tokens.claims(form["token"])
        if claims and claims.get("jti") in cv.access:
            if claims.get("client_id") != form["client_id"]:
                return oauth_error(400, "unauthorized_client", "the token was issued to another client")
            cv.access[claims["jti"]]["revoked"] = True
    # Unknown, spent and already revoked tokens alike: revocation is idempotent.
    return Answer(200, b"", [("Cache-Control", "no-store")])
