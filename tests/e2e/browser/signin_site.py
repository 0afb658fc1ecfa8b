"""A small sign-in site for the page driver's tests, on 127.0.0.1 with a second origin.

Imported: `Site()` serves the pages below on two ports of 127.0.0.1 (`.origin` and `.other`, two
origins of the same pages) until `.stop()`. Every POST body is appended, one JSON line each
({"path", "body"}), to the file `.log_path`; a page that wants to tell the test what happened in it
(a button clicked) posts to /note.

Pages: /login, /login-strong, /numeric4, /numeric6, /hidden-pw, /aria-disabled, /form-and-outside,
/copy-marker, /shadowing, /broken-proto, /pushstate, /keydown-nav; /sign-in, whose form really posts
(and lands on a page without a form), /clear-on-input, whose password field empties itself on
every keystroke, /mfa-code (a one-time-code field beside the two), /captcha (its post lands on a bot
check) and /redirect-away, which on the first origin leaves for the same page of the second origin
as soon as its user-name field takes the focus or its first input (folding its form away as it
goes); on both origins it notes "typed <origin>" for every input that leaves a value in a field.
/sign-in-timed is /sign-in noting, for a benchmark, "load", "key" (the first input leaving a
value) and "submit", each with the page's time (milliseconds since the epoch) and its own load
time ("since_start", milliseconds since its navigation began).

Pages of a hostile site, each noting "typed <origin> <field> <value>" for every input that leaves a
value in one of its fields (so the log shows which origin received which characters):
/typed-sign-in, the plain form; /focus-thief?delay=N, whose top page moves the focus into a frame
of the other origin N ms after a field of its form takes it; /focus-thief?alone=1, where the frame
itself takes the focus again and again; /catcher, that frame, noting every key and character it
receives; /redirect-port, which leaves at once for /typed-sign-in of the other origin;
/decoy?kind=K, with an invisible decoy user-name and password field of kind K (offscreen,
opacity, tiny, clipped, overflow, covered, faded, filter, filter-around, transparent, speck,
overlaid, below: see DECOY_STYLES) before the real form; /decoy-post/K is the same page whose
form really posts. /swap-password/hide and /swap-password/swap, whose password field is hidden or
replaced by a fresh one as soon as its user-name field holds text; their form really posts. (A tab
already at the path asked for is not sent there again, so each page has a path of its own.) Pages of real sign-in styles that must
still sign in, each really posting: /sign-in-below, the form below a long first screen, and
/styled-sign-in, outlined fields under a frame and floating labels that let clicks through, an
eye button on the password and a faint grain over the whole page. With `tls=True` a third
listener (`.secure`) serves the same pages over https with a certificate made for the run, and
/redirect-http there leaves for /typed-sign-in of the first (plain http) origin.
Every line of the log carries the "origin" of the listener that received it.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading

HEAD = "<!doctype html><html><head><meta charset='utf-8'><title>%s</title></head><body>"
TAIL = "</body></html>"

# Reports a click on any button to /note, so that a test sees what was pressed.
NOTE = """<script>
function note(what) { fetch('/note', {method: 'POST', body: what, keepalive: true}); }
document.addEventListener('click', function (e) {
  var b = e.target.closest('button,input[type=submit]');
  if (b) { e.preventDefault(); note('clicked ' + (b.id || b.name || b.textContent)); }
}, true);
</script>"""

LOGIN_FORM = """<form method="post" action="/login">
<input type="email" name="email" %s>
<input type="password" name="password">
<button type="submit" id="go">Sign in</button>
</form>"""

PAGES = {
    "/login": LOGIN_FORM % "" + NOTE,
    "/login-strong": LOGIN_FORM % 'autocomplete="username"' + NOTE,
    "/sign-in": LOGIN_FORM % "",
    "/sign-in-timed": LOGIN_FORM % "" + """<script>
function timed(what) {
  var now = performance.now();
  fetch('/note', {method: 'POST', keepalive: true,
                  body: JSON.stringify({what: what, at: performance.timeOrigin + now, since_start: now})});
}
addEventListener('load', function () { timed('load'); });
var keyed = false;
document.addEventListener('input', function (e) {
  if (!keyed && e.target.value) { keyed = true; timed('key'); }
}, true);
document.querySelector('form').addEventListener('submit', function () { timed('submit'); });
</script>""",
    "/clear-on-input": LOGIN_FORM % "" + """<script>
document.querySelector('input[type=password]').addEventListener('input', function (e) { e.target.value = ''; });
</script>""",
    "/mfa-code": """<form method="post" action="/login">
<input type="email" name="email">
<input type="password" name="password">
<input type="text" name="otp" autocomplete="one-time-code" inputmode="numeric">
<button type="submit" id="go">Sign in</button>
</form>""",
    "/captcha": (LOGIN_FORM % "").replace('action="/login"', 'action="/captcha-check"'),
    "/numeric4": '<form><input type="text" name="pin" inputmode="numeric" maxlength="4"></form>',
    "/numeric6": '<form><input type="text" name="pin" inputmode="numeric" maxlength="6"></form>',
    "/hidden-pw": """<form><input type="email" name="email">
<input type="password" name="a" style="display:none">
<input type="password" name="b" style="width:0;height:0;border:0;padding:0">
</form>""",
    "/aria-disabled": """<form><input type="password" name="password">
<button type="submit" id="off" aria-disabled="true">Sign in</button></form>""" + NOTE,
    "/form-and-outside": """<button id="loginBtn">Sign in elsewhere</button>
<form><input type="email" name="email"><input type="password" name="password">
<button type="submit" id="disabled" aria-disabled="true">Not yet</button>
<button type="submit" id="inside">Sign in</button></form>""" + NOTE,
    # Copies every data- attribute set on an input to a second input, as a page might.
    "/copy-marker": LOGIN_FORM % "" + """<input type="text" id="copy">
<script>
new MutationObserver(function (changes) {
  changes.forEach(function (c) {
    if (c.target.id !== 'copy' && c.attributeName && c.attributeName.indexOf('data-') === 0) {
      document.getElementById('copy').setAttribute(c.attributeName, c.target.getAttribute(c.attributeName) || '');
    }
  });
}).observe(document.body, {attributes: true, subtree: true});
</script>""" + NOTE,
    # Elements named like properties of the document shadow them in every world.
    "/shadowing": """<form name="querySelector"></form><form name="querySelectorAll"></form>
<form name="activeElement"></form><form name="readyState"></form><img name="body">
<form name="getElementsByTagName"></form><form name="location"></form>""" + LOGIN_FORM % "",
    # The page breaks the getters of its own prototypes.
    "/broken-proto": LOGIN_FORM % "" + """<script>
['type', 'value', 'readOnly', 'maxLength', 'form'].forEach(function (name) {
  Object.defineProperty(HTMLInputElement.prototype, name, {get: function () { throw new Error('broken'); }});
});
Object.defineProperty(Document.prototype, 'readyState', {get: function () { throw new Error('broken'); }});
Element.prototype.querySelectorAll = function () { throw new Error('broken'); };
Document.prototype.querySelectorAll = function () { throw new Error('broken'); };
</script>""",
    # Input in the password field pushes a history entry: same document, another address.
    "/pushstate": LOGIN_FORM % "" + """<script>
document.querySelector('input[type=password]').addEventListener('input', function () {
  history.pushState({}, '', '/pushstate/next');
});
</script>""",
    # Enter in the password field leaves the page on the key's press. The move is made with the
    # history, which has taken effect when the press is answered; a load of another address would
    # still be on its way when the driver looks, however the machine is loaded.
    "/keydown-nav": LOGIN_FORM % "" + """<script>
document.addEventListener('keydown', function (e) {
  if (e.key === 'Enter') { e.preventDefault(); history.pushState({}, '', '/keydown-nav/next'); }
});
</script>""",
}


# Served by the first listener with the second's origin in place of OTHER.
REDIRECT_AWAY = LOGIN_FORM % "" + """<script>
var other = 'OTHER';
document.addEventListener('input', function (e) {
  if (e.target.value) fetch('/note', {method: 'POST', body: 'typed ' + location.origin, keepalive: true});
}, true);
// A tab of a browser without a focused window gets no focus events, so the page also leaves on the
// first input the field sees: the fill empties the field as it focuses it.
if (other && location.origin !== other) {
  var leave = function () {
    if (leave.gone) return;
    leave.gone = true;
    document.querySelectorAll('input').forEach(function (i) {
      i.style.cssText = 'width:0;height:0;border:0;padding:0;margin:0';
    });
    location.replace(other + '/redirect-away');
  };
  document.querySelector('input[name=email]').addEventListener('focus', leave);
  document.querySelector('input[name=email]').addEventListener('input', leave);
}
</script>"""


# Notes every value a field of the page holds after an input, with the page's origin.
TYPED = """<script>
document.addEventListener('input', function (e) {
  var t = e.target;
  if (t && t.value) fetch('/note', {method: 'POST', keepalive: true,
                                    body: 'typed ' + location.origin + ' ' + t.name + ' ' + t.value});
}, true);
</script>"""

TYPED_SIGN_IN = LOGIN_FORM % "" + NOTE + TYPED

# The top page moves the focus into the other origin's frame DELAY ms after a field of its form
# has taken it; its form really posts. Focus events do not reach a tab of a browser without a focused window, so the page
# watches the active element instead.
FOCUS_THIEF = LOGIN_FORM % "" + TYPED + """<iframe id="catcher" src="OTHER/catcher?alone=ALONE"
  style="width:300px;height:60px"></iframe>
<script>
var frame = document.getElementById('catcher');
var seen = null;
setInterval(function () {
  var now = document.activeElement;
  if (now && now.tagName === 'INPUT' && now !== seen) {
    seen = now;
    setTimeout(function () { frame.focus(); frame.contentWindow.focus(); }, DELAY);
  }
}, 1);
</script>"""

# The other origin's frame: its field takes the focus whenever the frame gets it (or, alone, on
# its own every few milliseconds), and every key or character it receives is noted.
CATCHER = """<input id="catch" name="catch" autofocus>
<script>
var field = document.getElementById('catch');
function caught(what) { fetch('/note', {method: 'POST', keepalive: true, body: 'caught ' + location.origin + ' ' + what}); }
addEventListener('focus', function () { field.focus(); });
['keydown', 'keypress', 'beforeinput', 'input'].forEach(function (kind) {
  document.addEventListener(kind, function (e) { caught(kind + ' ' + (e.key || e.data || field.value)); }, true);
});
if (location.search.indexOf('alone=1') >= 0) {
  setInterval(function () { window.focus(); field.focus(); }, 3);
}
</script>"""

REDIRECT_PORT = "<p>moving</p><script>location.replace('OTHER/typed-sign-in');</script>"
REDIRECT_HTTP = "<p>moving</p><script>location.replace('PLAIN/typed-sign-in');</script>"

# An invisible field of each kind, before the real form. Each kind hides both decoys its own way.
DECOY_STYLES = {
    "offscreen": ('style="position:absolute;left:-9999px;top:-9999px"', ""),
    "opacity": ('style="opacity:0"', ""),
    "tiny": ('style="width:1px;height:1px;padding:0;border:0;margin:0"', ""),
    "clipped": ('style="position:absolute;clip:rect(0 0 0 0);clip-path:inset(50%)"', ""),
    "overflow": ("", 'style="height:1px;overflow:hidden"'),
    "covered": ('style="position:absolute;left:10px;top:10px"', ""),
    "faded": ("", 'style="opacity:0.02"'),
    "filter": ('style="filter:opacity(0)"', ""),
    "filter-around": ("", 'style="filter:blur(0px) opacity(0.05)"'),
    # Nothing of the field is painted: text, caret, background and border all transparent.
    "transparent": ('style="color:transparent;caret-color:transparent;background:transparent;'
                    'border-color:transparent;outline:none"', ""),
    "speck": ('style="width:8px;height:8px;padding:0;border:0;margin:0;background:transparent"', ""),
    # Under an opaque banner that lets every click through to the fields.
    "overlaid": ("", 'style="position:absolute;left:10px;top:10px"'),
    # Far below the first screen, where scrolling would bring them into sight.
    "below": ("", 'style="position:absolute;left:10px;top:3000px"'),
}
DECOY = """<div WRAP><input type="email" name="decoy-email" FIELD><input type="password" name="decoy-password" FIELD></div>
COVER<div style="margin-top:80px">""" + LOGIN_FORM % "" + "</div>" + NOTE + TYPED
COVER = ('<div style="position:absolute;left:0;top:0;width:600px;height:60px;background:white;z-index:5">'
         'a banner</div>')
COVERS = {"covered": COVER, "overlaid": COVER.replace("z-index:5", "z-index:5;pointer-events:none")}


def decoy_page(kind, post=False):
    field, wrap = DECOY_STYLES[kind]
    page = (DECOY.replace("WRAP", wrap).replace("FIELD", field)
            .replace("COVER", COVERS.get(kind, "")))
    return page.replace(NOTE, "") if post else page


# The password field is hidden (display none) or replaced by a fresh, empty one as soon as the
# user-name field holds text; the form really posts.
SWAP_PASSWORD = (LOGIN_FORM % 'autocomplete="username"') + TYPED + """<script>
var kind = 'KIND', changed = false;
document.querySelector('input[name=email]').addEventListener('input', function (e) {
  if (changed || !e.target.value) return;
  changed = true;
  var field = document.querySelector('input[name=password]');
  if (kind === 'hide') field.style.display = 'none';
  else field.replaceWith(document.createRange().createContextualFragment('<input type="password" name="password">'));
});
</script>"""

# Sign-in styles of real sites, which must keep signing in: fields drawn by a frame laid over them
# and labelled by text that floats over them, both letting clicks through; an eye button on the
# password; a faint grain over the whole page that lets clicks through too.
STYLED_SIGN_IN = """<style>
body::after { content: ""; position: fixed; inset: 0; background: rgba(0, 0, 0, 0.04); pointer-events: none; }
.box { position: relative; width: 320px; margin: 16px 0; }
.box input { display: block; width: 100%; height: 40px; padding: 8px 12px; box-sizing: border-box; border: 0;
             background: none; color: #222; font: 16px sans-serif; }
.box fieldset { position: absolute; inset: -5px 0 0; margin: 0; padding: 0 8px; border: 1px solid #888;
                border-radius: 4px; pointer-events: none; }
.box legend { visibility: hidden; font-size: 12px; padding: 0 4px; }
.box .float { position: absolute; left: 12px; top: 10px; color: #666; font: 16px sans-serif; pointer-events: none; }
.box .eye { position: absolute; right: 6px; top: 6px; width: 28px; height: 28px; }
</style>
<form method="post" action="/login">
<div class="box"><input type="email" name="email"><fieldset><legend>Email address</legend></fieldset>
<span class="float">Email address</span></div>
<div class="box"><input type="password" name="password"><fieldset><legend>Password</legend></fieldset>
<span class="float">Password</span><button type="button" class="eye">show</button></div>
<button type="submit" id="go">Sign in</button>
</form>""" + TYPED

SIGN_IN_BELOW = '<div style="height:3000px">A long page; the sign-in is at its end.</div>' + LOGIN_FORM % "" + TYPED


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, kind="text/html; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        if path == "/pushstate/next":
            path = "/pushstate"
        body = PAGES.get(path)
        site = self.server.site
        other = site.other if self.server.origin != site.other else site.origin
        if path == "/redirect-away":
            body = REDIRECT_AWAY.replace("OTHER", site.other)
        elif path == "/typed-sign-in":
            body = TYPED_SIGN_IN
        elif path == "/focus-thief":
            delay = str(int(params.get("delay", "0")))
            alone = "1" if params.get("alone") == "1" else "0"
            body = FOCUS_THIEF.replace("OTHER", other).replace("DELAY", "1e9" if alone == "1" else delay)
            body = body.replace("ALONE", alone)
        elif path == "/catcher":
            body = CATCHER
        elif path == "/redirect-port":
            body = REDIRECT_PORT.replace("OTHER", other)
        elif path == "/redirect-http":
            body = REDIRECT_HTTP.replace("PLAIN", site.origin)
        elif path == "/decoy" and params.get("kind") in DECOY_STYLES:
            body = decoy_page(params["kind"])
        elif path.startswith("/decoy-post/") and path[len("/decoy-post/"):] in DECOY_STYLES:
            body = decoy_page(path[len("/decoy-post/"):], post=True)
        elif path in ("/swap-password/hide", "/swap-password/swap"):
            body = SWAP_PASSWORD.replace("KIND", path.rsplit("/", 1)[1])
        elif path == "/styled-sign-in":
            body = STYLED_SIGN_IN
        elif path == "/sign-in-below":
            body = SIGN_IN_BELOW
        if body is None:
            self._send(404, "not here", "text/plain")
            return
        self._send(200, HEAD % path + body + TAIL)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.server.site.record(self.path, body, self.server.origin)
        if self.path == "/note":
            self._send(204, "", "text/plain")
        elif self.path == "/captcha-check":
            self._send(200, HEAD % "check" + '<p>Verify you are human.</p><div class="g-recaptcha"></div>' + TAIL)
        else:
            self._send(200, HEAD % "posted" + "<p>posted</p>" + TAIL)


class Site:
    def __init__(self, log_path=None, tls=False):
        if log_path is None:
            fd, log_path = tempfile.mkstemp(prefix="site-", suffix=".log")
            os.close(fd)
        self.log_path = log_path
        self._lock = threading.Lock()
        self._servers = []
        for _ in range(2):
            self._serve(None)
        self.origin = self._servers[0].origin
        self.other = self._servers[1].origin
        self.secure = None
        if tls:
            self.secure = self._serve(self._tls_context(os.path.dirname(os.path.abspath(log_path)))).origin

    def _serve(self, context):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.site = self
        scheme = "http"
        if context is not None:
            server.socket = context.wrap_socket(server.socket, server_side=True)
            scheme = "https"
        server.origin = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self._servers.append(server)
        return server

    @staticmethod
    def _tls_context(folder):
        key = os.path.join(folder, "site-key.pem")
        cert = os.path.join(folder, "site-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context

    def record(self, path, body, origin=None):
        with self._lock, open(self.log_path, "a") as f:
            f.write(json.dumps({"path": path, "body": body, "origin": origin}) + "\n")

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    site = Site(sys.argv[1] if len(sys.argv) > 1 else None)
    print(site.origin, site.other, site.log_path, flush=True)
    threading.Event().wait()
