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
"""

import http.server
import json
import os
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
        path = self.path.split("?")[0]
        if path == "/pushstate/next":
            path = "/pushstate"
        body = PAGES.get(path)
        if path == "/redirect-away":
            body = REDIRECT_AWAY.replace("OTHER", self.server.site.other)
        if body is None:
            self._send(404, "not here", "text/plain")
            return
        self._send(200, HEAD % path + body + TAIL)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.server.site.record(self.path, body)
        if self.path == "/note":
            self._send(204, "", "text/plain")
        elif self.path == "/captcha-check":
            self._send(200, HEAD % "check" + '<p>Verify you are human.</p><div class="g-recaptcha"></div>' + TAIL)
        else:
            self._send(200, HEAD % "posted" + "<p>posted</p>" + TAIL)


class Site:
    def __init__(self, log_path=None):
        if log_path is None:
            fd, log_path = tempfile.mkstemp(prefix="site-", suffix=".log")
            os.close(fd)
        self.log_path = log_path
        self._lock = threading.Lock()
        self._servers = []
        for _ in range(2):
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            server.daemon_threads = True
            server.site = self
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)
        self.origin = "http://127.0.0.1:%d" % self._servers[0].server_address[1]
        self.other = "http://127.0.0.1:%d" % self._servers[1].server_address[1]

    def record(self, path, body):
        with self._lock, open(self.log_path, "a") as f:
            f.write(json.dumps({"path": path, "body": body}) + "\n")

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    site = Site(sys.argv[1] if len(sys.argv) > 1 else None)
    print(site.origin, site.other, site.log_path, flush=True)
    threading.Event().wait()
