#!/usr/bin/python3
"""The inside of scripts/try, for trying Tavlin Zuzid and developing it: run by scripts/try in
network and mount namespaces of its own (tests/agent_channel/run-in-netns veth, unshare --mount).

It makes this namespace's machine as tests/e2e/ssh/fixture does (a scratch /etc, login users, an
sshd on 127.0.0.1, the Corvane stand-in on 127.0.0.1:443 with the fixture's SSH user CA), points
the product's host names at the stand-in (/etc/hosts, the CA bundle of the scratch /etc), loads a
sample vault, and starts the real window as the fixture's tvz-client on the person's X display,
in a session bus with a keyring of its own. The login's default browser is a script that follows
a sign-in address with curl; each approval the phone is asked for is asked in this terminal.

    try_session.py --program PATH --xauthority FILE --work DIR
"""

import argparse
import base64
import hashlib
import json
import os
import runpy
import select
import signal
import shlex
import subprocess
import sys
import time
import types
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

FIXTURE = types.SimpleNamespace(**runpy.run_path(os.path.join(ROOT, "tests", "e2e", "ssh", "fixture")))
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CLIENT_HOME = "/home/tvz-client"
POLL = 0.3

# What each of the phone's approvals is for, as the person reads it here.
ASKS = {
    "desktop:pair": "connect this computer to the (stand-in) account",
    "desktop:unlock": "unlock the vault on this computer",
    "desktop:ssh/certificate": "a short-lived SSH certificate for the server web-01",
    "execute": "a command an agent runs on the server web-01",
}
# The sample login's one-time code. Corvane's reveal of a one-time code answers the code of the
# moment, and the stand-in answers what it holds: so it holds a code (the page shows "492 039"),
# not the authenticator key the code is made from.
SAMPLE_CODE = "492039"

TYPES = {
    "login": {"public": ["urls", "username"], "secret": ["password", "totp"]},
    "payment_card": {"public": ["brand", "last4", "cardholder_name"],
                     "secret": ["number", "exp_month", "exp_year", "cvv"], "derived": ["brand", "last4"]},
    "server": {"public": ["addresses", "services"], "secret": []},
    "secure_note": {"public": [], "secret": ["notes"]},
}


def say(text=""):
    print(text, flush=True)


def refuse(text):
    say(f"scripts/try: {text}")
    sys.exit(1)


class Standin:
    def __init__(self, env):
        self.url = env["TAVLIN_TEST_CORVANE_CONTROL"]
        with open(env["TAVLIN_TEST_CORVANE_STATE"]) as f:
            self.state = json.load(f)

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())


def host_fingerprint(key_line):
    """SHA256:<base64> of an OpenSSH public key line, as ssh-keygen -l prints it."""
    blob = base64.b64decode(key_line.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def sample_vault(standin, ssh_port, host_key_line, deploy_password):
    """A login with a one-time code, a server the fixture's sshd serves, a note and a card."""
    items = [
        {"id": "github", "item_type": "login", "title": "GitHub",
         "fields": {"username": "pat@example.com", "urls": ["https://github.com/login"]}},
        {"id": "web-01", "item_type": "server", "title": "web-01",
         "fields": {"addresses": [{"kind": "public", "host": "127.0.0.1"}],
                    "services": [{"protocol": "ssh", "port": ssh_port}]}},
        {"id": "wifi", "item_type": "secure_note", "title": "Office Wi-Fi", "fields": {}},
        {"id": "card", "item_type": "payment_card", "title": "Travel card",
         "fields": {"brand": "visa", "last4": "4242", "cardholder_name": "Pat Person"}},
    ]
    secrets = {
        "github": {"password": "correct-horse-battery", "totp": SAMPLE_CODE},
        "wifi": {"notes": "Network: office, password: sample-only"},
        "card": {"number": "4242424242424242", "exp_month": "12", "exp_year": "2030", "cvv": "123"},
    }
    standin.call("/vault-items", {"answer": {"types": TYPES}, "items": items, "secrets": secrets})
    # The server as a terminal tab and an agent's ssh run reach it: the stand-in signs a
    # certificate for tvz-deploy, which the fixture's sshd trusts, once the phone approves.
    standin.call("/terminal", {"enabled": True, "local_shell": True, "ssh": {"host": "127.0.0.1", "port": ssh_port},
                               "certificate": {"principal": "tvz-deploy", "serial": 1, "approval": {}},
                               "servers": [{"item_id": "web-01", "title": "web-01", "ssh_host": "web-01",
                                            "host": "127.0.0.1", "port": ssh_port, "asks_every_use": True}]})
    standin.call("/items", {"item_id": "web-01", "title": "web-01", "kind": "server",
                            "describe": {"type": "server", "title": "web-01", "operations_granted": ["ssh_login"],
                                         "ssh_host": f"127.0.0.1:{ssh_port}", "ssh_user": "tvz-deploy",
                                         "host_fingerprint": host_fingerprint(host_key_line)}})
    # An agent's ssh_run on web-01: the phone approves each command, Corvane's execute answer names
    # the server's own address (the computer refuses one naming another), and ssh signs in with the
    # login's stored password, which the release door gives this computer's ssh (never the agent).
    standin.call("/policy", {"route": "execute", "mode": "ask"})
    standin.call("/doors/answer", {"door": "execute", "item_id": "web-01",
                                   "answer": {"host": "127.0.0.1", "port": ssh_port, "ssh_user": "tvz-deploy"}})
    standin.call("/doors/answer", {"door": "release", "item_id": "web-01", "answer": {"value": deploy_password}})


def point_names_at(standin):
    """The product's host names lead to the stand-in and its test CA is trusted, in the scratch
    /etc of this mount namespace only."""
    hosts = " ".join(standin.state["hosts"].values())
    with open("/etc/hosts", "w") as f:
        f.write(f"127.0.0.1 localhost {hosts}\n::1 localhost\n")
    with open(CA_BUNDLE) as f:
        bundle = f.read()
    with open(standin.state["ca_file"]) as f:
        bundle += "\n" + f.read()
    if os.path.islink(CA_BUNDLE):
        os.unlink(CA_BUNDLE)  # a link could lead out of the scratch /etc: write a file of its own
    with open(CA_BUNDLE, "w") as f:
        f.write(bundle)


def client_dir(fixture, *parts):
    """A folder in tvz-client's home, made (with the ones above it) as tvz-client's own."""
    path = CLIENT_HOME
    for part in parts:
        path = os.path.join(path, part)
        if not os.path.isdir(path):
            os.mkdir(path, 0o755)
            os.chown(path, fixture.uids["tvz-client"], fixture.uids["tvz-client"])
    return path


def browser(fixture, standin, opened):
    """tvz-client's default web browser, the program /usr/bin/xdg-open starts for a web address (for
    the window's opener and an agent's bridge alike): a sign-in address of the stand-in is followed
    with curl, as the person's browser would after they signed in; any other address is only noted.
    xdg-open finds it in the login's own desktop files (x-scheme-handler/https) where there is a
    display, and in BROWSER (client_env) where there is none, as for an agent's bridge."""
    folder = fixture.path("browser")
    os.makedirs(folder, mode=0o755)
    program = os.path.join(folder, "tavlin-try-browser")
    patterns = "|".join(f"https://{host}/*" for host in standin.state["hosts"].values())
    with open(program, "w") as f:
        f.write("#!/bin/sh\n"
                f"printf '%s\\n' \"$1\" >> {shlex.quote(opened)}\n"
                f"case \"$1\" in {patterns}) curl -sS -L -o /dev/null \"$1\" >/dev/null 2>&1 & ;; esac\n")
    os.chmod(program, 0o755)
    entry = "tavlin-try-browser.desktop"
    fixture.write_owned(os.path.join(client_dir(fixture, ".local", "share", "applications"), entry),
                        "[Desktop Entry]\nType=Application\nName=The trial's browser\nNoDisplay=true\n"
                        f"Exec={program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                        "tvz-client", mode=0o644)
    fixture.write_owned(os.path.join(client_dir(fixture, ".config"), "mimeapps.list"),
                        f"[Default Applications]\nx-scheme-handler/http={entry}\nx-scheme-handler/https={entry}\n",
                        "tvz-client", mode=0o644)
    return program


def client_env(corvane_env, browser_program, extra):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": CLIENT_HOME, "USER": "tvz-client",
           "LOGNAME": "tvz-client", "SHELL": "/bin/sh", "LANG": "C.UTF-8", "BROWSER": browser_program,
           "TAVLIN_TEST_CA_FILE": corvane_env["TAVLIN_TEST_CA_FILE"],
           "TAVLIN_TEST_HOST_MAP": corvane_env["TAVLIN_TEST_HOST_MAP"]}
    env.update(extra)
    return ["runuser", "-u", "tvz-client", "--", "/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in env.items()]


def display_env(xauthority):
    env = {"DISPLAY": os.environ["DISPLAY"], "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
    if xauthority:
        env["XAUTHORITY"] = xauthority
    return env


def start_window(fixture, corvane_env, browser_program, xauthority, bus_file, log):
    """The real program, as tvz-client, inside a session bus with an unlocked keyring of its own
    (tests/run-with-keyring); the bus's address is written down for the MCP launcher and for a
    second start."""
    program = os.path.join(fixture.bin, "tavlin-vault")
    argv = client_env(corvane_env, browser_program, display_env(xauthority)) + [
        # The login's own HOME and data folder again (run-with-keyring gives the keyring others), where
        # xdg-open finds the login's browser.
        os.path.join(fixture.bin, "run-with-keyring"), "/usr/bin/env", f"HOME={CLIENT_HOME}",
        f"XDG_DATA_HOME={CLIENT_HOME}/.local/share", "sh", "-c",
        f"printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > {shlex.quote(bus_file)}; exec \"$@\"", "sh", program]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def show_window(fixture, corvane_env, browser_program, xauthority, bus_file, log):
    """A second start on the window's bus: it hands over to the running one, which comes forward."""
    with open(bus_file) as f:
        bus = f.read()
    if not bus:
        return
    extra = dict(display_env(xauthority), DBUS_SESSION_BUS_ADDRESS=bus)
    subprocess.run(client_env(corvane_env, browser_program, extra) + [os.path.join(fixture.bin, "tavlin-vault")],
                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=60)


def mcp_launcher(path, fixture, corvane_env, browser_program, bus_file):
    """A program an agent application can start as its MCP server: `tavlin-vault mcp` where the
    window runs (this process's network and mount namespaces, tvz-client, the window's bus)."""
    inner = client_env(corvane_env, browser_program, {}) + [os.path.join(fixture.bin, "tavlin-vault"), "mcp"]
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "# `tavlin-vault mcp` for an agent, in the trial that scripts/try runs (as root).\n"
                f"bus=$(cat {shlex.quote(bus_file)}) || exit 1\n"
                f"exec nsenter --target {os.getpid()} --net --mount -- "
                + " ".join(shlex.quote(word) for word in inner[:-2])
                + " DBUS_SESSION_BUS_ADDRESS=\"$bus\" "
                + " ".join(shlex.quote(word) for word in inner[-2:]) + "\n")
    os.chmod(path, 0o700)


class Phone:
    """Asks each pending approval of the stand-in in this terminal, one at a time."""

    def __init__(self, standin):
        self.standin = standin
        self.asked = set()
        self.open = None  # the approval whose question waits for an answer
        self.eof = False

    def pending(self):
        return [a for a in self.standin.call("/approvals")["approvals"] if a["state"] == "pending"]

    def poll(self):
        pending = self.pending()
        if self.open and all(a["approval_id"] != self.open for a in pending):
            say("\n(that approval is no longer waiting)")
            self.open = None
        if self.open is None:
            for approval in pending:
                if approval["approval_id"] not in self.asked:
                    self.asked.add(approval["approval_id"])
                    self.open = approval["approval_id"]
                    what = ASKS.get(approval["route"], approval["route"])
                    say(f"\nThe phone is asked to approve: {what}.")
                    if self.eof:
                        self.answer("")
                    else:
                        print(f"Approve {approval['display_number']} on your phone? [y/N] ", end="", flush=True)
                    break

    def answer(self, line):
        action = "approve" if line.strip().lower() in ("y", "yes") else "decline"
        try:
            self.standin.call(f"/approvals/{self.open}/{action}", {})
            say("Approved." if action == "approve" else "Declined.")
        except OSError as e:
            say(f"(the stand-in did not take the answer: {e})")
        self.open = None


def banner(fixture, mcp, log):
    say("""
Tavlin Zuzid, to try it and develop it: the real window on your display, talking to the Corvane
stand-in on this computer (not the account server) with a sample vault. Nothing leaves this
computer, and nothing of your own home or keyring is used; it is all gone when this ends.

  In the window press "Connect": the sign-in in the browser completes by itself, as an agent's
  does. Each approval on the phone is asked here. The sample vault holds GitHub (a login with a
  one-time code), web-01 (a server: ssh to tvz-deploy@127.0.0.1:%d), Office Wi-Fi (a note) and
  Travel card.

  An agent's MCP configuration (the agent must run as root, as this does):
    {"mcpServers": {"tavlin-try": {"command": "%s"}}}
  then turn agent tools on in the window (Settings > Security).

  The program's messages: %s
  Enter (with no question open) brings the window back after it was closed; Ctrl-C ends it.
""" % (fixture.port, mcp, log))


def quietly(log, step):
    """Runs `step` with this process's standard output and error on the log, for what it starts."""
    sys.stdout.flush()
    sys.stderr.flush()
    kept = [os.dup(1), os.dup(2)]
    os.dup2(log.fileno(), 1)
    os.dup2(log.fileno(), 2)
    try:
        return step()
    finally:
        for fd, saved in zip((1, 2), kept):
            os.dup2(saved, fd)
            os.close(saved)


def end_user_processes(uid):
    """Ends every process of the fixture's login user: this run made the user (a uid of its own),
    so they are all the window's, its bus's and its keyring's, and the agents' bridges."""
    def running():
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}").st_uid == uid:
                        found.append(int(entry))
                except OSError:
                    pass
        return found
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in running():
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 10
        while running() and time.monotonic() < deadline:
            time.sleep(0.1)


def vault_read(standin, told):
    """Tells once when the window has read the sample vault's items."""
    if told:
        return True
    reads = [r for r in standin.call("/vault-items")["requests"]
             if r["method"] == "GET" and r["path"] == "/vault/desktop/items"]
    if reads:
        say(f"\n(the window read the sample vault: {len(standin.call('/vault-items')['items'])} items)")
    return bool(reads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--xauthority", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    # Everything below changes /etc, /home and /run: only ever in namespaces of this run's own.
    if os.environ.get("TAVLIN_TEST_NETNS") != "veth":
        refuse("not in a network namespace of its own (run scripts/try)")
    outer = os.environ.get("TAVLIN_TEST_OUTER_MOUNT_NS")
    if outer is None or str(os.stat("/proc/self/ns/mnt").st_ino) == outer:
        refuse("not in a mount namespace of its own (run scripts/try)")

    folder = os.path.dirname(args.program)
    programs = [args.program] + [os.path.join(folder, m) for m in ("tavlin-desktop.so", "tavlin-glib.so")]
    missing = [p for p in programs if not os.path.exists(p)]
    if missing:
        refuse(f"missing {', '.join(missing)}")
    try:
        with open(args.xauthority, "rb") as f:
            cookie = f.read()  # read before /home and /run are covered
    except OSError:
        cookie = None

    options = types.SimpleNamespace(copy=programs, host_trust=False, jump=False, dock=False, sudo_logins=False,
                                    no_sudo=False, env_files=False, authorized_key=[], sign_in_host=None,
                                    api_host=None, vault_web_host=None, https_port=443, outer_mnt_ns=None,
                                    command=[])
    # A closed terminal (SIGHUP) or a kill ends the trial as Ctrl-C does: cleaned up.
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, interrupted)
    fixture = FIXTURE.Fixture(options)
    window = None
    log_path = os.path.join(args.work, "tavlin-vault.log")
    log = open(log_path, "w")
    try:
        say("Starting the stand-in, an sshd and the window …")
        fixture.isolate()
        fixture.add_users()
        fixture.make_keys()
        fixture.start_sshd()
        corvane_env = quietly(log, fixture.start_corvane)  # it prints its state
        fixture.copy_programs()
        standin = Standin(corvane_env)
        point_names_at(standin)
        sample_vault(standin, fixture.port, fixture.host_key_line, fixture.passwords["tvz-deploy"])

        xauthority = None
        if cookie is not None:
            xauthority = fixture.path("Xauthority")
            fixture.write_owned(xauthority, "", "tvz-client")
            with open(xauthority, "wb") as f:
                f.write(cookie)
        opened = fixture.path("opened")
        fixture.write_owned(opened, "", "tvz-client", mode=0o644)
        bus_file = fixture.path("bus")
        fixture.write_owned(bus_file, "", "tvz-client", mode=0o644)
        browser_program = browser(fixture, standin, opened)
        mcp = os.path.join(args.work, "mcp")
        mcp_launcher(mcp, fixture, corvane_env, browser_program, bus_file)
        window = start_window(fixture, corvane_env, browser_program, xauthority, bus_file, log)
        banner(fixture, mcp, log_path)

        phone = Phone(standin)
        seen_urls = 0
        told = False
        while window.poll() is None:
            # The browser's lines first: a sign-in it follows is what asks the phone, so its line
            # comes before the question it leads to.
            with open(opened) as f:
                urls = f.read().split("\n")[:-1]
            for url in urls[seen_urls:]:
                followed = any(url.startswith(f"https://{h}/") for h in standin.state["hosts"].values())
                say(f"\n(the browser {'signs in by itself' if followed else 'is not opened while trying'}: {url})")
            seen_urls = len(urls)
            try:
                told = vault_read(standin, told)
                phone.poll()
            except OSError as e:
                say(f"\n(the stand-in did not answer: {e})")
                time.sleep(POLL)
            if phone.eof:
                time.sleep(POLL)
                continue
            if not select.select([sys.stdin], [], [], POLL)[0]:
                continue
            line = sys.stdin.readline()
            if line == "":
                phone.eof = True
                say("\n(no more input here: every later approval is declined)")
                if phone.open:
                    phone.answer("")
            elif phone.open:
                phone.answer(line)
            else:
                show_window(fixture, corvane_env, browser_program, xauthority, bus_file, log)
        say(f"\nThe window ended ({window.returncode}).")
        if window.returncode != 0:
            log.flush()
            with open(log_path, errors="replace") as f:
                say("Its last messages:\n" + "".join(f.readlines()[-20:]))
            return 1
        return 0
    except KeyboardInterrupt:
        say("\nEnding.")
        return 0
    finally:
        if "tvz-client" in fixture.uids:
            end_user_processes(fixture.uids["tvz-client"])
        if window is not None:
            window.wait()
        log.close()
        fixture.end()


if __name__ == "__main__":
    sys.exit(main())
