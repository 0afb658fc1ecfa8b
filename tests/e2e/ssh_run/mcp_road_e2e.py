"""ssh_run's main road through an agent application: the real tavlin-vault mcp started by the MCP
SDK's own client (tests/e2e/mcp/ssh_run_road_sdk_test.mjs), signed in as the MCP bridge is
(tests/e2e/mcp/calls_e2e.py: a paired home, a device key in the keyring, a sign-in through the
stand-in), against the SSH fixture's sshd and the Corvane stand-in.

Usage (inside tests/e2e/ssh/fixture as its tvz-client, as its CTest entry runs it):
    mcp_road_e2e.py --vault <tavlin-vault> --probe <tavlin-session-probe> --headless <tavlin-headless>
                    --node <node>
"""

import base64
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

HERE = os.path.dirname(os.path.abspath(__file__))
MCP = os.path.join(HERE, "..", "mcp")
sys.path.insert(0, MCP)

import calls_e2e  # noqa: E402


def add_server():
    """The server item web-01 on the fixture's sshd, pinned to its host key; Corvane's execute
    answer naming it, and the login's password on the release door."""
    port = int(calls_e2e.need_env("TAVLIN_SSH_PORT"))
    user = calls_e2e.need_env("TAVLIN_SSH_DEPLOY_USER")
    key = calls_e2e.need_env("TAVLIN_SSH_HOST_KEY").split()[1]
    fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(base64.b64decode(key)).digest()).decode().rstrip("=")
    control = calls_e2e.control
    control("/items", {"item_id": "srv", "title": "web-01", "kind": "server",
                       "describe": {"type": "server", "title": "web-01", "operations_granted": ["ssh_login"],
                                    "ssh_host": f"127.0.0.1:{port}", "ssh_user": user,
                                    "host_fingerprint": fingerprint}})
    control("/doors/answer", {"door": "execute", "answer": {"host": "127.0.0.1", "port": port, "ssh_user": user}})
    control("/doors/answer", {"door": "release",
                              "answer": {"value": calls_e2e.need_env("TAVLIN_SSH_DEPLOY_PASSWORD")}})


def main():
    return calls_e2e.run_sdk_test(os.path.join(MCP, "ssh_run_road_sdk_test.mjs"), add_server)


if __name__ == "__main__":
    sys.exit(main())
