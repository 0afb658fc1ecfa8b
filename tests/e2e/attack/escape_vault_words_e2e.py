"""A hostile server's words against the person's console: `tavlin-vault vault push` against the
Corvane stand-in, whose status word and refusal carry escape sequences (a window title, a screen
clear, an 8-bit CSI). What the mode prints holds none of them, only their visible escapes.

Usage (under tests/corvane/fixture.py, which starts the stand-in):
    escape_vault_words_e2e.py <path of tavlin-vault> [unittest arguments]
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, "..", "..", "corvane"))
from client import Control  # noqa: E402

BINARY = None
STATE = None
CONTROL = None
UPLOADS = "/vault/machine/uploads"


class HostileWords(unittest.TestCase):
    def setUp(self):
        CONTROL.reset()
        CONTROL.post("/machine/clients", {"client_id": "machine-7", "client_secret": "s3cret!",
                                          "resource": "vault-machine"})
        self.home = run_guard.temp_dir("tavlin-escape-")
        self.addCleanup(run_guard.remove_tree, self.home)
        plain = f"http://127.0.0.1:{STATE['http_port']}"
        self.config = os.path.join(self.home, "machine-client.json")
        with open(self.config, "w") as f:
            json.dump({"api_origin": plain + "/", "token_url": plain + "/oauth/token", "client_id": "machine-7",
                       "client_secret": "s3cret!", "resource": "vault-machine"}, f)
        os.chmod(self.config, 0o600)
        self.file = os.path.join(self.home, "f.bin")
        with open(self.file, "wb") as f:
            f.write(b"machine bytes\n")

    def push(self):
        environment = dict(os.environ, HOME=self.home)
        environment.pop("TAVLIN_MACHINE_CLIENT", None)
        done = subprocess.run([BINARY, "vault", "push", "--item", "ITEM", "--edge", "edge-1", "--file", self.file,
                               "--config", self.config], capture_output=True, env=environment, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_the_servers_words_reach_the_console_escaped(self):
        cases = [
            ("a status word",
             lambda: CONTROL.post("/machine/next", {"upload_id": "upl-x",
                                                    "polls": ["\x1b]0;owned\x07\x1b[2J\x1b[H"]}),
             b"tavlin: the approval ended (\\x1b]0;owned\\x07\\x1b[2J\\x1b[H); ask again\n"),
            ("a refusal",
             lambda: CONTROL.script(path=UPLOADS, method="POST", status=403,
                                    body_json={"detail": {"code": "x\x1b[8m",
                                                          "message": "gone\r\n\u009b1Atavlin: saved"}}),
             "tavlin: refused: x\\x1b[8m \u2014 gone\\x0d\\x0a\\u009b1Atavlin: saved\n".encode()),
        ]
        for name, arrange, line in cases:
            self.setUp()
            arrange()
            code, out, err = self.push()
            self.assertEqual((code, out), (1, b""), name)
            self.assertTrue(err.endswith(line), f"{name}: {err!r}")
            self.assertNotIn(b"\x1b", err, name)
            self.assertNotIn("\u009b".encode(), err, name)
            # No line of the server's own: every line is one of the mode's.
            self.assertTrue(all(line.startswith(b"tavlin: ") for line in err.rstrip(b"\n").split(b"\n")), name)


def main():
    global BINARY, STATE, CONTROL
    BINARY = os.path.abspath(sys.argv.pop(1))
    with open(os.environ["TAVLIN_TEST_CORVANE_STATE"]) as f:
        STATE = json.load(f)
    CONTROL = Control(STATE["control"])
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
