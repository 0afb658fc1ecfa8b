"""Agent applications' MCP files and install links through tavlin-headless, on homes holding files
in the forms those applications write.

Usage: apps_headless_test.py <tavlin-headless> <tavlin-vault> <node> <MCP packages folder>
"""

import base64
import json
import os
import stat
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

VAULT = NODE = MCP_DIR = None
REMOTE = "https://api.tavlin.ai/mcp/credentials"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path) as f:
        return f.read()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class AppsTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.home = self.app.home
        self.exe = harness.BINARY
        self.cursor = os.path.join(self.home, ".cursor", "mcp.json")
        self.vscode = os.path.join(self.home, ".config", "Code", "User", "mcp.json")
        self.code = os.path.join(self.home, ".claude.json")
        self.desktop = os.path.join(self.home, ".config", "Claude", "claude_desktop_config.json")
        write(self.cursor, json.dumps({"mcpServers": {"tavlin": {"url": REMOTE},
                                                      "other": {"command": "npx", "args": ["x"]}}}, indent=2))
        write(self.vscode, json.dumps({"servers": {"vault": {"type": "http", "url": REMOTE + "/"}}, "inputs": []}))
        write(self.code, json.dumps({"numStartups": 12, "projects": {"/work/p": {"mcpServers": {"v": {"type": "http", "url": REMOTE}},
                                                                                   "allowedTools": []}},
                                     "tipsHistory": {"a": 1}}), mode=0o600)
        self.app.started()

    def tearDown(self):
        self.app.close()

    def ok(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertTrue(answer.get("ok"), answer)
        return answer.get("value")

    def test_list_switch_and_start(self):
        listed = self.ok("agent_configs")
        self.assertEqual([(r["agent"], r["project"], r["name"], r["over"]) for r in listed],
                         [("code", "/work/p", "v", "internet"), ("cursor", None, "tavlin", "internet"),
                          ("vscode", None, "vault", "internet")])
        old = read(self.cursor)
        switched = self.ok("agent_config_switch", {"ask": {"agent": "cursor", "name": "tavlin"}})
        backup = switched["backup"]
        self.assertRegex(os.path.basename(backup), r"^mcp\.json\.tavlin-backup-\d+$")
        self.assertEqual(os.path.dirname(backup), os.path.dirname(self.cursor))
        self.assertEqual(read(backup), old)
        self.assertEqual(mode_of(self.cursor), 0o644)
        doc = json.loads(read(self.cursor))
        self.assertEqual(doc["mcpServers"]["tavlin"], {"args": ["mcp"], "command": self.exe})
        self.assertEqual(read(self.cursor), json.dumps(doc, indent=2, sort_keys=True) + "\n")

        project = self.ok("agent_config_switch", {"ask": {"agent": {"code": None}, "project": "/work/p", "name": "v"}})
        doc = json.loads(read(self.code))
        self.assertEqual(doc["tipsHistory"], {"a": 1})
        self.assertEqual(doc["projects"]["/work/p"], {"mcpServers": {}, "allowedTools": []})
        self.assertEqual(doc["mcpServers"]["tavlin-vault"], {"type": "stdio", "command": self.exe, "args": ["mcp"]})
        self.assertEqual(mode_of(self.code), 0o600)
        self.assertIsNotNone(project["backup"])

        # The agent starts it on a computer connected to the vault with agent tools off, which the
        # bridge serves (its sign-in tool alone).
        state = os.path.join(self.home, ".local", "share", "ai.tavlin.vault", "state.json")
        write(state, json.dumps({"device": {"tier": "personal", "api_origin": "https://api.tavlin.ai", "device_id": "dev-1",
                                            "name": "test computer", "key_storage": "secret_service"},
                                 "agent_tools": False}), mode=0o600)
        done = subprocess.run([NODE, os.path.join(MCP_DIR, "switched_entry.mjs"), self.cursor, "tavlin", self.exe, VAULT],
                              cwd=MCP_DIR, env=dict(os.environ, HOME=self.home),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_array_file_is_left_alone(self):
        write(self.vscode, "[1, 2]")
        answer = self.app.call("agent_config_switch", {"ask": {"agent": "vscode", "name": "vault"}})
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"], "VS Code's settings could not be read, so nothing was changed.")
        self.assertEqual(read(self.vscode), "[1, 2]")
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.vscode)) if "backup" in n], [])

    def test_claude_connect(self):
        self.assertEqual([r["kind"] for r in self.ok("claude_apps")], ["code"])
        first = self.ok("claude_connect", {"kind": "code"})
        self.assertFalse(first["already"])
        second = self.ok("claude_connect", {"kind": "code"})
        self.assertTrue(second["already"])
        self.assertIsNone(second["backup"])
        backups = [n for n in os.listdir(self.home) if n.startswith(".claude.json.tavlin-backup-")]
        self.assertEqual(len(backups), 1)
        self.assertTrue(self.ok("claude_apps")[0]["connected"])

        made = self.ok("claude_connect", {"kind": "desktop"})
        self.assertIsNone(made["backup"])
        self.assertEqual(mode_of(self.desktop), 0o600)
        self.assertEqual(json.loads(read(self.desktop)), {"mcpServers": {"tavlin-vault": {"command": self.exe, "args": ["mcp"]}}})
        self.assertEqual([r["kind"] for r in self.ok("claude_apps")], ["code", "desktop"])

    def test_install_link_opens_once_normalised(self):
        config = base64.b64encode(json.dumps({"command": self.exe, "args": ["mcp"]}).encode()).decode()
        href = ("cursor://anysphere.cursor-deeplink/mcp/./install?name=tavlin vault&config="
                + urllib.parse.quote(config, safe=""))
        self.assertIsNone(self.ok("agent_app_install", {"href": href}))
        refused = self.app.call("agent_app_install", {"href": href.replace("name=tavlin vault&", "")})
        self.assertEqual(refused["error"], "That is not an install link for this vault.")
        self.app.sync()
        opened = [l["open"] for l in self.app.lines if "open" in l]
        self.assertEqual(opened, ["cursor://anysphere.cursor-deeplink/mcp/install?name=tavlin%20vault&config="
                                  + urllib.parse.quote(config, safe="")])


class SettingsTest(unittest.TestCase):
    def setUp(self):
        # A computer not connected to a vault, its settings file already up to date, so that
        # nothing at start-up writes it.
        def prepare(run):
            write(os.path.join(run.home, ".local", "share", "ai.tavlin.vault", "state.json"),
                  json.dumps({"agent_tools": False, "agent_tools_mark": {"first": False, "id": "ab" * 16}}), 0o600)

        self.app = harness.Headless(prepare=prepare)
        self.data = os.path.join(self.app.home, ".local", "share", "ai.tavlin.vault")
        self.app.started()

    def tearDown(self):
        self.app.close()

    def test_switch_on_needs_a_device(self):
        state = os.path.join(self.data, "state.json")
        before = os.stat(state)
        answer = self.app.call("agent_tools_set", {"on": True})
        self.assertEqual(answer.get("error"), "Connect this computer to your vault first.")
        after = os.stat(state)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns), "not written")
        view = self.app.call("agent_tools_get")["value"]
        self.assertEqual(list(view), ["on", "binary", "kept_in", "browser", "browser_unreadable", "cleanup_unfinished",
                                      "revoke_unconfirmed", "revoke_lost", "save_unproven", "file", "own"])
        self.assertEqual((view["on"], view["binary"], view["kept_in"]), (False, harness.BINARY, "keychain"))
        self.assertEqual(list(view["own"]), ["running", "address", "browser", "browser_name", "install"])
        self.assertEqual((view["own"]["running"], view["own"]["address"]), (False, None))

    def test_install_page_only_while_the_own_browser_is_allowed(self):
        marker = os.path.join(self.data, "agent-browser-own.off")
        write(marker, "")
        answer = self.app.call("agent_browser_install_open")
        self.assertEqual(answer.get("error"), "Tavlin's own agent browser is turned off on this computer.")
        os.remove(marker)
        os.makedirs(marker)
        self.assertTrue(self.app.call("agent_browser_install_open")["ok"])
        self.app.sync()
        self.assertEqual([l["open"] for l in self.app.lines if "open" in l], ["https://www.google.com/chrome/"])


if __name__ == "__main__":
    harness.take_binary("usage: apps_headless_test.py <tavlin-headless> <tavlin-vault> <node> <MCP packages folder>")
    VAULT, NODE, MCP_DIR = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
