#!/usr/bin/python3
"""Corvane stand-in: the account server the agent tools, the credential client and the desktop
client talk to, played on 127.0.0.1 for tests.

A second, independent implementation of the other side, strict by default: it checks device
signatures over the raw request target and body, bearer tokens it issued itself, the
MCP-Protocol-Version header, PKCE, one-use codes, refresh-token rotation with reuse detection,
Idempotency-Key replay rules and approvals bound to their request; it seals for real. Python 3
standard library plus Debian's python3-cryptography; run it with /usr/bin/python3.

Start-up
========

    /usr/bin/python3 tests/corvane/corvane.py --state-file PATH [--work DIR]
        [--sign-in-host tavlin.ai] [--api-host api.tavlin.ai] [--vault-web-host vault.tavlin.ai]
        [--ssh-ca KEY] [--https-port N]

--ssh-ca names the private key of an SSH user certificate authority (ssh-keygen's own format)
that issue_ssh_certificate signs with; without it that tool answers not_enabled. It stays across
/reset, like the TLS CA.

Host names default to the ones in config/settings.cmake. At start it makes a test CA and one
server certificate naming the three hosts (openssl, in --work or a temporary directory), listens
for HTTPS on 127.0.0.1 (one port; the Host header picks the host) and for plain-HTTP control on
another 127.0.0.1 port, and then writes PATH atomically (temporary file + rename), so a reader
that sees the file sees all of it:

    {"https_port": 40001, "control_port": 40002, "http_port": 40003, "control": "http://127.0.0.1:40002",
     "ca_file": "/tmp/.../ca.pem", "pid": 1234,
     "hosts": {"sign_in": "tavlin.ai", "api": "api.tavlin.ai", "vault_web": "vault.tavlin.ai"},
     "host_map": "tavlin.ai=127.0.0.1:40001,api.tavlin.ai=127.0.0.1:40001,vault.tavlin.ai=127.0.0.1:40001"}

It runs until SIGTERM or SIGINT. tests/corvane/fixture.py starts it for a CTest entry, exports
TAVLIN_TEST_CA_FILE, TAVLIN_TEST_HOST_MAP (the "host_map" above), TAVLIN_TEST_CORVANE_CONTROL (the
"control" URL) and TAVLIN_TEST_CORVANE_STATE (PATH), and runs the given command; see its
docstring. In Python it can also run in-process: `Corvane(hosts, work).start()`.

What it serves (HTTPS)
======================

Server origin of the agent tools and of the desktop API: https://<api host>.

  api host
    GET  /.well-known/oauth-protected-resource/mcp/credentials
           {"resource": "https://<api>/mcp/credentials", "authorization_servers": [<issuer>], ...}
    POST /mcp/credentials                     JSON-RPC: tools/list, tools/call, tavlin/agent_standing
    POST /mcp/credentials/<door>              issue, release, execute, secret-to-server,
                                              extension-fill (Idempotency-Key), sign-in-refused
    POST /vault/desktop/ssh/host-trust, /vault/desktop/ssh/withdraw
                                              host trust on a server (see host_trust.py)
    POST /vault/desktop/ssh/access-request, access-requests, access-decide
                                              ssh access requests and decisions (see ssh_access.py)
    /vault/desktop/items/<id>/attachments..., /vault/desktop/import/*, /vault/desktop/share-history
                                              item files, import and share history (see vault_files.py)
    GET, POST, PUT, PATCH, DELETE /vault/desktop/<anything else>
                                              device-signed desktop API; default answer {"ok": true};
                                              GET /vault/desktop/items answers the vault answer
                                              set by /desktop/items ({"items": []} at first)
    POST /vault/desktop/agent-browser/redeem  a release's receipt redeemed once (see browser.py)
    /vault/desktop/authorizations/..., grants, agents/..., agent-use/approve, agent-window...,
    items/<id>/agent-windows                  agents' requests, consent, grants and windows
                                              (see agents_consent.py)
  sign-in host (issuer https://<sign-in host><issuer_path>, issuer_path "" by default)
    GET  /.well-known/oauth-authorization-server<issuer_path>
    POST /oauth/register                      JSON dynamic client registration -> 201 {"client_id", ...}
    POST /oauth/token                         form: authorization_code and refresh_token grants
    POST /oauth/revoke                        form: token, token_type_hint, client_id -> 200
    GET  /oauth/authorize?...                 the request checked as on the vault web host (an
                                              "authorize" error word applies later, at the
                                              consent page), then kept under an OAuth request id
                                              ("oar-" + 32 hex):
                                              302 to https://<vault web>/oauth/consent?
                                              oauth_request_id=<id> (see "request_id_at" for the
                                              other answers)
  vault web host
    GET  /oauth/authorize?...                 the person's browser: 302 to the client's
                                              http://127.0.0.1:<port>/callback?code=..&state=..
    GET  /oauth/consent?oauth_request_id=..   302 to the client's callback with code and state
                                              (the request's "redirect_to"); a 200 page while
                                              "consent" is "hold"; 400 for an unknown request
    GET  /oauth/continue?next=<address>       302 to the address, a page of the vault web host
    GET  anything else                        a small 200 HTML page

The machine API (a client_credentials grant, upload requests, polls and the content upload) is
served over HTTPS and on the plain-HTTP "http_port" of 127.0.0.1; see machine.py.

An unknown Host gets 421. Wrong method 405; wrong path 404 {"detail": {"code": "not_found", ...}}.

CORS: a request to the api or sign-in host whose Origin is "tavlin://app" or
"http://127.0.0.1:<port>" (where the page runs) gets Access-Control-Allow-Origin with that origin
and Vary: Origin on every answer, refusals and scripted answers too; its preflight (OPTIONS with
Access-Control-Request-Method) is answered 204 with the methods of the desktop API and the asked
headers, before any script or rule. Other origins get no CORS headers.

Strict rules (each refusal is a JSON answer; the request log says why):
  * Device signature (X-Tavlin-Device, X-Tavlin-Time, X-Tavlin-Signature): whenever any of them is
    present it is verified: ECDSA P-256 / SHA-256, DER, standard base64, over the seven lines
        tavlin-authenticator/v1 \\n desktop_request \\n METHOD \\n <raw request target> \\n
        <device id> \\n <time> \\n <sha256 hex of the raw body>
    against the key registered for that device id, the time within 300 s of the stand-in's clock,
    never the same signature twice (low-s normalised, so a flipped s is a replay too). Required on
    /vault/desktop/* (which must also carry no Authorization header; a GET no body, any other
    method a JSON object body with a non-empty "session" text, except /unlock and /disconnect
    paths) and on the sign-in-refused door. Refused as 401
    {"detail": {"code": "device_signature_required", "message"}} when required and absent, 403
    {"detail": {"code": "device_signature_invalid", ...}} when present and not holding (403 and
    not 401, so a credential client does not take it for an expired token).
    Verdicts in the log: "absent", "ok", "malformed", "unknown_device", "stale_time",
    "bad_signature", "replayed".
  * Bearer: "Authorization: Bearer <token>" with an access token this stand-in issued (three dot
    parts, ES256 over the stand-in's own key, claims iss, aud, sub, sid, email, client_id, scope,
    iat, exp, jti), unexpired and unrevoked. Otherwise 401, WWW-Authenticate: Bearer
    error="invalid_token", body {"error": "invalid_token", "error_description": ...} (no token at
    all: {"error": "invalid_request", ...} and no error= in the header).
  * /mcp/credentials: MCP-Protocol-Version must be "2025-06-18" (or "2025-03-26"), else 400 with a
    JSON-RPC error; Content-Type application/json; a JSON-RPC 2.0 request object.
    tavlin/agent_standing: "id" 32 lowercase hex digits, "params" exactly {"version": 1}; answer
    exactly {"jsonrpc": "2.0", "id": <id>, "result": {"version": 1, "standing": "allowed"}} (or
    "blocked", see /standing). Tools (tools/call params {"name", "arguments"} and nothing but an
    optional "_meta"; arguments are checked against the tool's inputSchema: required members,
    member types, additionalProperties false):
      describe_credential {item_id, login_id?} -> the item's "describe" object (+ item_id)
      list_credentials    {type?, query?}      -> {"items": [{"item_id", "title", "type" (the item's
          kind), "public_key_openssh" (items with a signing key), and the members of its "list"}]},
          only items of that type and whose title holds the query (case ignored)
      sign_digest {item_id, algorithm, digests, label, approval_id?} -> {"algorithm", "key_version",
          "batch_id", "label", "signatures": [{"digest", "signature" (standard base64)}]}:
          ECDSA_SHA_256 (P-256 key, DER), ECDSA_SHA_384 (P-384, DER), RSASSA_PKCS1_V1_5_SHA_256/512
          and RSASSA_PSS_SHA_256/512 (RSA key, raw; PSS salt = digest length), over the digest as
          given (prehashed).
      withdraw_approval {approval_id, reason} -> {"withdrawn": true, "approval_id"}
      issue_ssh_certificate {item_id, public_key, approval_id?} -> {"certificate": "<type> <base64>",
          "valid_before": RFC 3339}: the "ssh-ed25519 ..." key signed with --ssh-ca by ssh-keygen -s
          for the principal of the item's describe "ssh_user", valid five minutes (approval route
          "tool:issue_ssh_certificate").
      any other listed tool: the answer set by /tools/answer, else isError "not_scripted: ...".
    Tool refusals are tool results with isError true and the text "code: message".
  * Doors 0-4 need a non-empty Idempotency-Key (at most 255 visible ASCII characters): a key whose
    request got a final answer (anything but approval_required or approval_pending) replays that
    answer byte for byte, with no second effect; a pending answer is never kept, so the same key
    is evaluated afresh; the same key with another body is refused 422 idempotency_key_reused.
    sign-in-refused takes no key (a key there is ignored). Bodies are JSON objects with a
    non-empty "item_id" (sign-in-refused also a "code" text; secret-to-server instead "kind" "run"
    with a non-empty "vars" array, or a non-empty "secret_item_id" or "secret_title").
  * Approvals: a route set to "ask" (/policy) answers a request without "approval_id" with 200
    {"approval_required": true, "approval_id", "display_number", "expires_at"}; a request carrying
    that id (same route, same body apart from "approval_id") gets {"approval_pending": true,
    "approval_id", "retry_after_seconds"} until the control port approves, declines or expires
    it; once approved the next such request does the work and uses the approval up. Refusals
    (403 unless said): approval_declined, approval_expired, approval_withdrawn, approval_used (409),
    approval_unknown (400), approval_mismatch (400, another route or body). Routes not set to ask
    are allowed without approval. Tools answer the same objects as structuredContent.
  * OAuth: registration needs client_name, redirect_uris (each exactly http://127.0.0.1:<port>/callback),
    grant_types ["authorization_code", "refresh_token"], response_types ["code"],
    token_endpoint_auth_method "none". Authorization needs response_type code, a registered
    client_id, its exact redirect_uri, resource = the resource above, code_challenge_method S256, a
    43-character code_challenge, a state. Codes are used once (a second use also revokes what the
    first gave) and live 600 s. The token endpoint checks code_verifier (S256), client_id,
    redirect_uri and resource exactly; refresh tokens rotate: a spent one is answered 400
    {"error": "invalid_grant", "error_description": "refresh token reuse detected; chain revoked"}
    and its whole chain (every access and refresh token of that sid) is revoked. Other refusals:
    "unknown refresh token", "refresh token revoked", invalid_client (401). The sid stays the
    same across refreshes. Revocation is idempotent: 200 for unknown, spent and revoked tokens
    (400 unauthorized_client for a token of another client); revoking a refresh token revokes
    its chain.

Control API (plain HTTP, JSON bodies, JSON answers; 400 {"error": text} on a bad control call,
404 for an unknown endpoint)
=====================================================================================

  GET  /state                 the state-file object above
  POST /reset                 forget everything tests set or caused (devices, items, tokens,
                              clients, codes, approvals, policies, scripts, answers, tools,
                              standing, clock offset, idempotency keys, effects, log); CA, ports
                              and hosts stay
  POST /clock                 {"offset": seconds}  shift the stand-in's clock (token expiry,
                              signature time window); answers {"now": unix seconds}

  Devices
  POST /devices               {"device_id": "d1", "public_key": base64}  public_key is the
                              standard base64 of the 65-byte uncompressed P-256 point (04||X||Y)
                              or of its 91-byte SubjectPublicKeyInfo DER; or "public_key_pem"
  POST /devices/forget        {"device_id": "d1"}

  Items and tools
  POST /desktop/items         {"answer": {...}}  what GET /vault/desktop/items answers
  POST /items                 {"item_id", "title"?, "kind"?, "describe"?: {...}, "list"?: {...},
                               "key"?: "p256" | "p384" | "rsa", "rsa_bits"?: 2048,
                               "key_pem"?: PEM private key (P-256, P-384 or RSA; used instead)}
                              answers {"item_id", "public_key_pem"?, "public_key_openssh"?} (a
                              signing key is made here, or taken from key_pem)
  POST /tools                 {"tool": {"name", "description", "inputSchema"}}  add or replace
                              (changes what tools/list gives, e.g. a new schema)
  POST /tools/remove          {"name"}
  POST /tools/answer          {"name", "structured": {...}} | {"name", "error_text": "code: msg"}
                              | {"name", "result": <whole MCP tool result>}
  POST /doors/answer          {"door": "release", "answer": {...}, "seal"?: {"member": "sealed",
                               "aad": text, "plaintext": text | "plaintext_b64": base64}}
                              "item_id"?: the answer holds only for requests about that item;
                              members merged over the door's default answer; with "seal" the
                              plaintext is sealed for the request's "public_key" (base64url X25519)
                              Default answers: issue/release {"operation": <body operation>,
                              "item_id"}; execute {"admitted": true, "host": "127.0.0.1",
                              "port": 22, "operation": "ssh_command", "item_id"} (with
                              "elevate" echoed, a "background": true start's fresh "run_id"
                              and "limit_seconds" 3600, a "poll" echoed with "limit_seconds"
                              3600; a body with "report" or "poll" never asks the person);
                              secret-to-server {"operation": "secret_to_server_run" for
                              "kind" "run", else "secret_to_env_file"}; extension-fill
                              {"result": "signed_in"}; sign-in-refused
                              {"operation": "agent_sign_in_refused", "recorded": true}
  POST /seal                  {"public_key": base64url, "aad": text, "plaintext" | "plaintext_b64"}
                              -> {"sealed": {"v": 1, "alg": "X25519-HKDF-SHA256-A256GCM", "aad",
                                  "epk", "nonce", "ct"}}  (base64url without padding)
  POST /secret-to-server      {"values": {secret item id: value}, "login": {...}, "reference"?,
                               "ssh_host"?, "route"?, "target"?: {...}, "aad"?, "plaintext"?}
                              approved secret-to-server claims answer a release: "target" as the
                              claim names it, "sealed" with {"values"|"value", "login"} under the
                              associated data of a run or an env file, "release_id"; a
                              "step": "result" report is never gated and answers
                              {"operation", "recorded": true} (effect "secret-to-server-result")

  Approvals and standing
  POST /policy                {"route": "release" | "issue" | "execute" | "secret-to-server" |
                               "extension-fill" | "tool:<name>", "mode": "ask" | "allow",
                               "display_number"?: 42 | null (default: random 10-99),
                               "expires_in"?: seconds (300) | null (never), "expires_at"?: text
                               (what the ask says; default from expires_in),
                               "retry_after_seconds"?: number (1),
                               "auto"?: {"outcome": "approve" | "decline" | "expire",
                                         "after_polls": n}}
  GET  /approvals             {"approvals": [{"approval_id", "route", "state", "polls",
                               "display_number", "body"}]}  state: pending, approved, declined,
                               expired, withdrawn, used
  POST /approvals/<id>/approve | /decline | /expire     ("latest" names the newest approval)
  POST /standing              {"standing": "allowed" | "blocked", "sid"?: text}  without sid: the
                              default for every sign-in

  Tokens and sign-in
  POST /oauth                 {"sub"?, "email"?, "expires_in"?, "refresh"?: bool (issue refresh
                               tokens), "authorize"?: "approve" | "<error word>",
                               "issuer_path"?: "/tenant", "scopes"?: [...],
                               "registration"?: bool, "revocation"?: bool,
                               "authorize_host"?: "vault_web" | "sign_in" (the
                               authorization_endpoint the metadata names),
                               "request_id_at"?: "plain" | "nested1" | "nested2" | "nested3" |
                               "ok" | "no_location" | "stall" (the sign-in host's answer: the
                               consent page itself; the consent page as the "next" of 1-3
                               /oauth/continue pages, one inside the other; a 200 page; a 302
                               without Location; the plain 302 after a 12 s stall),
                               "consent"?: "redirect" | "hold"}
  GET  /oauth/redirect_to?oauth_request_id=<id>
                              {"redirect_to": address}  where the approved request goes back to
                              its client, as Corvane gives it to the window: the client's
                              redirect_uri with a one-use code (or the "authorize" error) and the
                              state; the same address each time
  POST /tokens/mint           {"sub"?, "email"?, "client_id"?}  a sign-in without the browser:
                              {"access_token", "refresh_token", "sid", "client_id", "expires_in"}
  POST /tokens/revoke         {"sid"?, "what"?: "access" | "refresh" | "all"}  (no sid: every sign-in)
  GET  /tokens                {"sids": [{"sid", "client_id", "access": n live, "refresh": n live,
                               "revoked": bool}]}

  Scripted routes (checked before the strict handlers; device signatures are still verified and
  logged first)
  POST /script                match: {"host"?: "api" | "sign_in" | "vault_web" | a host name,
                                      "method"?, "path": exact path without query, "times"?: n}
                              answer: "status" (200), "reason", "headers": [[name, value], ...]
                              (values written as latin-1, so "\\u0080" is the byte 0x80),
                              "body": text | "body_b64" | "body_json" | "body_size": n (a JSON
                              string document of exactly n bytes), "content_length": n (a lie) or
                              false (none; the connection close ends the body), "chunked": bool,
                              "chunk_size": n, "cut_after": n (body bytes, then close),
                              "stall_before": s (before the status line), "stall_after_head": s,
                              "drop": bool (close without an answer), "process": bool (run the
                              real handler, with its effects, and then deliver this script's
                              transport behaviour instead of its answer)
                              -> {"id": n}
  POST /script/clear          remove every script

  Log and effects
  GET  /log[?since=N]         {"entries": [{"seq", "host", "role", "method", "target",
                               "headers": [[name, value], ...] in the order received,
                               "body_b64", "body" (text or null), "signature": verdict,
                               "device_id", "status" (number, or "dropped"), "replayed": bool,
                               "script": id or null, "note": text,
                               "tls_resumed": the connection resumed an earlier TLS session,
                               "connection": the connection's number, 1, 2, ... as accepted}]}
  POST /log/clear
  Host trust: /host-trust/servers, /host-trust, /host-trust/certificate (see host_trust.py)
  Agents' requests, grants and windows: /agents/requests, /agents/grants, /agents/windows, /agents
  (see agents_consent.py)
  SSH access requests: /ssh-access (see ssh_access.py)
  The terminal relay and its viewers: /relay, /relay/join, /relay/send, /relay/relay, /relay/raw
  (see relay.py)
  GET  /effects               {"effects": [{"seq", "route", "body", "approval_id"}]}  every door
                              or tool call that did its work (a replay adds none)
"""

import argparse
import datetime
import json
import os
import re
import secrets
import signal
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import agents_consent  # noqa: E402
import ai_runs  # noqa: E402
import browser  # noqa: E402
import control  # noqa: E402
import credentials  # noqa: E402
import desktop_pair  # noqa: E402
import desktop_session  # noqa: E402
import host_trust  # noqa: E402
import machine  # noqa: E402
import oauth  # noqa: E402
import relay  # noqa: E402
import signing  # noqa: E402
import ssh_access  # noqa: E402
import terminal  # noqa: E402
import vault_files  # noqa: E402
import vault_items  # noqa: E402
import wire  # noqa: E402
from answers import Answer  # noqa: E402
from encoding import b64std, b64std_decode  # noqa: E402
from test_tls import make_tls, server_context  # noqa: E402

ROLES = ("sign_in", "api", "vault_web")
SETTINGS = os.path.join(HERE, "..", "..", "config", "settings.cmake")


def configured_hosts():
    """The sign-in, API and vault web hosts of config/settings.cmake."""
    with open(SETTINGS) as f:
        text = f.read()
    found = dict(re.findall(r'set\(TAVLIN_(SIGN_IN|API|VAULT_WEB)_HOST "([^"]+)"\)', text))
    return {"sign_in": found["SIGN_IN"], "api": found["API"], "vault_web": found["VAULT_WEB"]}


class Corvane:
    """The stand-in's state and its two servers. Every request and control call changes the
    state under one lock; only waiting on the wire (stalls) happens outside it."""

    def __init__(self, hosts=None, work=None, ssh_ca=None, https_port=0):
        self.hosts = dict(configured_hosts(), **{k: v for k, v in (hosts or {}).items() if v})
        self.ssh_ca = ssh_ca  # the SSH certificate authority's private key file, or None
        self.work = work or tempfile.mkdtemp(prefix="tavlin-corvane-tls-")
        os.makedirs(self.work, exist_ok=True)
        self.lock = threading.RLock()
        self.tokens = signing.TokenSigner()
        self.wake = threading.Event()
        self.reset()
        self.ca_file, cert, key = make_tls(self.work, list(self.hosts.values()), "Corvane stand-in test CA")
        self.https = wire.TLSServer(self, server_context(cert, key), https_port)
        self.control = wire.serve_plain(control.handler_for(self))
        self.plain = machine.PlainServer(self)

    # ---- life ----

    def start(self):
        for server in (self.https, self.control, self.plain):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.wake.set()
        for server in (self.https, self.control, self.plain):
            server.shutdown()
            server.server_close()

    def state(self):
        port = self.https.server_address[1]
        return {
            "https_port": port, "control_port": self.control.server_address[1],
            "http_port": self.plain.server_address[1],
            "control": f"http://127.0.0.1:{self.control.server_address[1]}",
            "ca_file": self.ca_file, "pid": os.getpid(), "hosts": dict(self.hosts),
            "host_map": ",".join(f"{host}=127.0.0.1:{port}" for host in self.hosts.values()),
        }

    def reset(self):
        with self.lock:
            self.wake.set()  # stalled answers from before end now
            self.wake = threading.Event()
            self.offset = 0
            self.devices, self.seen_signatures = {}, set()
            self.items, self.tools, self.tool_answers = {}, credentials.default_tools(), {}
            self.door_answers, self.policies, self.approvals = {}, {}, {}
            self.secret_release = None
            self.standing_default, self.standing = "allowed", {}
            self.oauth = {"sub": "person-1", "email": "person@example.com", "expires_in": 3600, "refresh": True,
                          "authorize": "approve", "issuer_path": "", "scopes": ["openid", "email", "credentials"],
                          "registration": True, "revocation": True, "authorize_host": "vault_web",
                          "request_id_at": "plain", "consent": "redirect"}
            self.oauth_requests = {}
            self.clients, self.codes, self.chains, self.access, self.refresh = {}, {}, {}, {}, {}
            self.idempotency, self.effects, self.scripts, self.log = {}, [], [], []
            self.host_trust = host_trust.fresh_state()
            self.machine = machine.fresh_state()
            self.terminal = terminal.fresh_state()
            self.ssh_access = ssh_access.fresh_state()
            self.vault_files = vault_files.fresh_state()
            self.ai_runs = ai_runs.fresh_state()
            self.agents = agents_consent.fresh_state()
            self.agent_browser = browser.fresh_state()
            self.desktop_pair, self.desktop_session = desktop_pair.fresh_state(), desktop_session.fresh_state()
            self.vault_items = vault_items.fresh_state()
            if hasattr(self, "relay"):
                relay.drop_hosts(self.relay)
            self.relay = relay.fresh_state()
            self.seq = 0
            self.vault_answer = {"items": []}

    def now(self):
        return int(time.time()) + self.offset

    # ---- HTTPS requests ----

    def role_of(self, host):
        for role in ROLES:
            if self.hosts[role] == host:
                return role
        return None

    def refuse_early(self, handler, request, status, code, message):
        """Answers a request that could not be read as one (its body was not read)."""
        with self.lock:
            entry = self._log_request(request, None)
            entry["note"] = code
            wake = self.wake
        wire.deliver(handler, Answer.detail(status, code, message), {}, wake, self._recorder(entry))

    def serve(self, handler, request):
        origin = cors_origin(request)
        if origin and request.method == "OPTIONS" and request.header("Access-Control-Request-Method"):
            return self.preflight(handler, request, origin)
        if relay.handles(request):
            return relay.serve_host(self, handler, request,
                                    lambda answer: wire.deliver(handler, answer, {}, self.wake, lambda status: None))
        with self.lock:
            request.signature, request.device_id = signing.check_device_signature(
                request.headers, request.method, request.target, request.body, self.devices, self.now(),
                self.seen_signatures)
            script = self._take_script(request)
            entry = self._log_request(request, script)
            try:
                if script is not None and not script.get("process"):
                    answer = self._scripted(script)
                else:
                    answer = self.route(request)
            except Exception:  # a fault of the stand-in itself: loud, and still an answer
                traceback.print_exc()
                answer = Answer.detail(500, "standin_fault", traceback.format_exc(limit=1))
            entry["note"], entry["replayed"] = answer.note, answer.replayed
            wake = self.wake
        transport = script if script is not None else answer.transport
        if origin:  # on a copy: the answer may be one kept for replays
            answer = answer.copy()
            answer.headers += cors_headers(origin)
        wire.deliver(handler, answer, transport, wake, self._recorder(entry))

    def preflight(self, handler, request, origin):
        """Answers a browser's CORS preflight from an origin the page is served from."""
        with self.lock:
            entry = self._log_request(request, None)
            entry["note"] = "preflight"
            wake = self.wake
        asked = request.header("Access-Control-Request-Headers")
        headers = cors_headers(origin) + [("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"),
                                          ("Access-Control-Max-Age", "600")]
        if asked:
            headers.append(("Access-Control-Allow-Headers", asked))
        wire.deliver(handler, Answer(204, b"", headers), {}, wake, self._recorder(entry))

    def _recorder(self, entry):
        def record(status):
            with self.lock:
                entry["status"] = status
        return record

    def route(self, request):
        path = request.path
        answer = machine.route(self, request)
        if answer is not None:
            return answer
        if request.role is None:
            return Answer.detail(421, "misdirected", f"no host {request.host!r} here")
        if request.role == "api":
            if path == "/.well-known/oauth-protected-resource/mcp/credentials":
                return oauth.protected_resource_metadata(self, request)
            if path == "/mcp/credentials":
                return credentials.mcp(self, request)
            if path.startswith("/mcp/credentials/") and path[len("/mcp/credentials/"):] in credentials.DOORS:
                return credentials.door(self, request, path[len("/mcp/credentials/"):])
            if path in host_trust.PATHS:
                return host_trust.desktop(self, request)
            if ssh_access.handles(path):
                return ssh_access.desktop(self, request)
            if ai_runs.handles(path):
                return ai_runs.desktop(self, request)
            if agents_consent.handles(path):
                return agents_consent.desktop(self, request)
            if terminal.handles(path):
                return terminal.desktop(self, request)
            if browser.handles(path):
                return browser.desktop(self, request)
            if vault_files.handles(path):
                return vault_files.desktop(self, request)
            for module in (desktop_pair, desktop_session):
                if module.handles(path):
                    return module.desktop(self, request)
            if vault_items.handles(self, path):
                return vault_items.desktop(self, request)
            if path.startswith("/vault/desktop/"):
                return credentials.desktop(self, request)
        elif request.role == "sign_in":
            if path == "/.well-known/oauth-authorization-server" + self.oauth["issuer_path"]:
                return oauth.authorization_server_metadata(self, request)
            if path == "/oauth/register":
                return oauth.register(self, request)
            if path == "/oauth/token":
                return oauth.token(self, request)
            if path == "/oauth/revoke":
                return oauth.revoke(self, request)
            if path == "/oauth/authorize":
                return oauth.authorize_on_sign_in(self, request)
        else:
            if path == "/oauth/authorize":
                return oauth.authorize(self, request)
            if path == "/oauth/consent":
                return oauth.consent(self, request)
            if path == "/oauth/continue":
                return oauth.continue_to(self, request)
            if request.method in ("GET", "HEAD"):
                return Answer.html(200, "Tavlin vault")
            return Answer.detail(405, "method_not_allowed", "pages are read with GET", [("Allow", "GET")])
        return Answer.detail(404, "not_found", f"nothing at {path} on {request.host}")

    def _log_request(self, request, script):
        self.seq += 1
        try:
            text = request.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = {"seq": self.seq, "time": self.now(), "host": request.host, "role": request.role,
                 "method": request.method, "target": request.target, "headers": [list(h) for h in request.headers],
                 "body_b64": b64std(request.body), "body": text, "signature": request.signature,
                 "device_id": request.device_id, "status": None, "replayed": False,
                 "script": script["id"] if script else None, "note": "", "tls_resumed": request.tls_resumed,
                 "connection": request.connection}
        self.log.append(entry)
        return entry

    # ---- scripts ----

    def _take_script(self, request):
        for script in self.scripts:
            host = script.get("host")
            if host is not None and host not in (request.role, request.host):
                continue
            if script.get("method") not in (None, request.method) or script["path"] != request.path:
                continue
            if script.get("times") is not None:
                script["times"] -= 1
                if script["times"] <= 0:
                    self.scripts.remove(script)
            return script
        return None

    @staticmethod
    def _scripted(script):
        if "body_json" in script:
            body = json.dumps(script["body_json"], separators=(",", ":")).encode()
        elif "body_b64" in script:
            body = b64std_decode(script["body_b64"])
        elif "body_size" in script:
            body = wire.json_string_document(int(script["body_size"]))
        else:
            body = script.get("body", "").encode()
        headers = [tuple(h) for h in script.get("headers", [])]
        if "body_json" in script and not any(n.lower() == "content-type" for n, _ in headers):
            headers.append(("Content-Type", "application/json"))
        answer = Answer(int(script.get("status", 200)), body, headers, script.get("reason"))
        answer.note = f"script {script['id']}"
        return answer

    # ---- sign-ins and tokens ----

    def add_client(self, name, redirect_uris):
        client_id = "client-" + secrets.token_hex(8)
        self.clients[client_id] = {"client_id": client_id, "client_name": name, "redirect_uris": list(redirect_uris)}
        return client_id

    def new_chain(self, client_id, sub, email, scope):
        sid = secrets.token_hex(16)
        self.chains[sid] = {"sid": sid, "client_id": client_id, "sub": sub, "email": email, "scope": scope,
                            "revoked": False}
        return sid

    def issue_access(self, sid):
        chain, now, jti = self.chains[sid], self.now(), secrets.token_hex(12)
        expires = now + int(self.oauth["expires_in"])
        claims = {"aud": oauth.resource(self), "client_id": chain["client_id"], "exp": expires, "iat": now,
                  "iss": oauth.issuer(self), "jti": jti, "scope": chain["scope"], "sid": sid, "sub": chain["sub"]}
        if chain["email"] is not None:
            claims["email"] = chain["email"]
        self.access[jti] = {"sid": sid, "expires": expires, "revoked": False}
        return self.tokens.issue(claims)

    def issue_refresh(self, sid):
        token = "rt-" + secrets.token_urlsafe(32)
        self.refresh[token] = {"sid": sid, "client_id": self.chains[sid]["client_id"], "state": "live"}
        return token

    def revoke_chain(self, sid, what="all"):
        if what == "all":
            self.chains[sid]["revoked"] = True
        for held in (self.access.values() if what != "refresh" else ()):
            if held["sid"] == sid:
                held["revoked"] = True
        for held in (self.refresh.values() if what != "access" else ()):
            if held["sid"] == sid and held["state"] == "live":
                held["state"] = "revoked"

    # ---- approvals and effects ----

    def new_approval(self, route, bound, policy):
        approval_id = "apr-" + secrets.token_hex(8)
        expires_at = policy.get("expires_at")
        if expires_at is None and policy.get("expires_in", 300) is not None:
            expires_at = datetime.datetime.fromtimestamp(self.now() + policy.get("expires_in", 300),
                                                         datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        number = policy["display_number"] if "display_number" in policy else secrets.randbelow(90) + 10
        self.approvals[approval_id] = {
            "approval_id": approval_id, "route": route, "bound": bound, "state": "pending", "polls": 0,
            "display_number": number, "expires_at": expires_at,
            "expires": self.now() + policy.get("expires_in", 300) if policy.get("expires_in", 300) is not None else None,
            "retry_after_seconds": policy.get("retry_after_seconds", 1), "auto": policy.get("auto")}
        return self.approvals[approval_id]

    def settle_approval(self, approval, polled):
        """Applies what time and an automatic answer did to a pending approval."""
        if approval["state"] != "pending":
            return
        if polled:
            approval["polls"] += 1
        auto = approval["auto"]
        if auto and approval["polls"] >= auto.get("after_polls", 1):
            approval["state"] = {"approve": "approved", "decline": "declined", "expire": "expired"}[auto["outcome"]]
        elif approval["expires"] is not None and self.now() > approval["expires"]:
            approval["state"] = "expired"

    def record_effect(self, route, body, approval):
        if approval is not None:
            approval["state"] = "used"
        self.effects.append({"seq": self.seq, "route": route, "body": body,
                             "approval_id": approval["approval_id"] if approval else None})

    @staticmethod
    def plaintext_of(given):
        if "plaintext_b64" in given:
            return b64std_decode(given["plaintext_b64"])
        return given["plaintext"].encode()


# The origins the page is served from: the window's own scheme, and the page's tests' local server.
PAGE_ORIGIN = re.compile(r"tavlin://app|http://127\.0\.0\.1:[0-9]{1,5}")


def cors_origin(request):
    """The request's Origin when it is one the page runs at and the host one the page calls."""
    origin = request.header("Origin")
    if request.role in ("api", "sign_in") and origin and PAGE_ORIGIN.fullmatch(origin):
        return origin
    return None


def cors_headers(origin):
    return [("Access-Control-Allow-Origin", origin), ("Vary", "Origin")]


def write_atomically(path, value):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".corvane-state-")
    with os.fdopen(fd, "w") as f:
        json.dump(value, f)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="The Corvane stand-in (see the module's docstring).")
    parser.add_argument("--state-file", required=True)
    parser.add_argument("--work")
    parser.add_argument("--sign-in-host")
    parser.add_argument("--api-host")
    parser.add_argument("--vault-web-host")
    parser.add_argument("--ssh-ca")
    parser.add_argument("--https-port", type=int, default=0,
                        help="the HTTPS port on 127.0.0.1 (443 where a client cannot be given another)")
    args = parser.parse_args()

    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    corvane = Corvane({"sign_in": args.sign_in_host, "api": args.api_host, "vault_web": args.vault_web_host},
                      args.work, args.ssh_ca, args.https_port).start()
    write_atomically(args.state_file, corvane.state())
    print(f"corvane: {json.dumps(corvane.state())}", file=sys.stderr, flush=True)
    while not stop.wait(3600):
        pass
    corvane.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
