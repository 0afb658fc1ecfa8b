"""tavlin-vault mcp fed raw lines on standard input, its answers compared byte for byte.

Usage: raw_lines_test.py <path of tavlin-vault> --api-host <API host> [unittest arguments]
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
import program_args  # noqa: E402

BINARY = None
API_HOST = None

INVALID_NULL = b'{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}'
PARSE_ERROR = b'{"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}'
TOOLS_OFF_NOTE = (
    "tavlin: agent tools are off on this computer \u2014 only connect_tavlin_vault is served; "
    "approving it in Tavlin Zuzid turns them on.\n"
).encode()


def ping(request_id):
    return b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % request_id


class RawLines(unittest.TestCase):
    def setUp(self):
        self.home = run_guard.temp_dir("tavlin-mcp-raw-")
        self.addCleanup(run_guard.remove_tree, self.home)
        self.write_state(agent_tools=True)

    def write_state(self, agent_tools):
        data_dir = os.path.join(self.home, ".local", "share", "ai.tavlin.vault")
        os.makedirs(data_dir, exist_ok=True)
        state = {
            "device": {
                "tier": "personal",
                "api_origin": "https://" + API_HOST,
                "device_id": "dev-1",
                "name": "Ana's laptop",
                "key_storage": "secret_service",
            },
            "agent_tools": agent_tools,
            "agent_tools_mark": {"id": "0123456789abcdef0123456789abcdef", "first": False},
        }
        with open(os.path.join(data_dir, "state.json"), "w") as f:
            json.dump(state, f)

    def serve(self, stdin):
        env = dict(os.environ, HOME=self.home, TAVLIN_TEST_DOOR="1")  # the test builds' test_door listed
        run = subprocess.run([BINARY, "mcp"], input=stdin, capture_output=True, env=env, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Every answer is one JSON object on a line of its own; every note a "tavlin: " line.
        self.assertTrue(run.stdout == b"" or run.stdout.endswith(b"\n"), run.stdout[-200:])
        for line in run.stdout.splitlines():
            self.assertIsInstance(json.loads(line), dict, line)
        for line in run.stderr.splitlines():
            self.assertTrue(line.startswith(b"tavlin: "), line)
        return run.stdout.splitlines(), run.stderr

    def test_malformed_lines_get_exact_answers(self):
        lines = [
            (b"[1]", INVALID_NULL),
            (b"{}", INVALID_NULL),
            (b'{"jsonrpc":"1.0","id":"a","method":"ping"}',
             b'{"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"}'),
            (b'{"jsonrpc":"2.0","id":1.5,"method":"ping"}', INVALID_NULL),
            (b'{"jsonrpc":"2.0","id":1.0,"method":"ping"}', INVALID_NULL),
            (b'{"jsonrpc":"2.0","id":2,"method":"ping","params":null}',
             b'{"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"}'),
            (b'{"jsonrpc":"2.0","id":3}', None),
            (b"", None),
            (b"     ", None),
            (b"not json", PARSE_ERROR),
            (b'{"jsonrpc":"2.0","id":4,"method":"ping"}', b'{"id":4,"jsonrpc":"2.0","result":{}}'),
        ]
        stdout, stderr = self.serve(b"".join(line + b"\n" for line, _ in lines))
        self.assertEqual(stdout, [answer for _, answer in lines if answer is not None])
        self.assertEqual(stderr, b"")

    def test_pipelined_requests_are_each_answered_once(self):
        stdin = b""
        for i in range(100):
            stdin += b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n' % (2 * i)
            stdin += ping(2 * i + 1)
        stdout, stderr = self.serve(stdin)
        answers = [json.loads(line) for line in stdout]
        self.assertEqual(sorted(a["id"] for a in answers), list(range(200)))
        for answer in answers:
            if answer["id"] % 2 == 0:
                # Signed out with nothing kept: the sign-in tool, the desktop tools, then the door test
                # tool of this build.
                self.assertEqual([t["name"] for t in answer["result"]["tools"]],
                                 ["connect_tavlin_vault", "ssh_run", "ssh_run_status", "put_secret_in_env_file", "sign_in_browser", "fill_in_my_chrome", "test_door"])
            else:
                self.assertEqual(answer["result"], {})
        self.assertEqual(stderr, b"")

    def test_a_last_line_without_line_feed_is_answered(self):
        stdout, _ = self.serve(ping(1) + ping(2).rstrip(b"\n"))
        self.assertEqual(stdout, [b'{"id":1,"jsonrpc":"2.0","result":{}}', b'{"id":2,"jsonrpc":"2.0","result":{}}'])

    def test_bytes_that_are_not_utf8_are_a_parse_error_and_the_next_line_is_answered(self):
        stdout, stderr = self.serve(ping(1) + b'{"jsonrpc":"2.0","id":2,"method":"\xc3("}\n' + ping(3)
                                    + b'{"jsonrpc":"2.0","id":4,"method":"ping","params":{"s":"\xff"}}\n' + ping(5))
        self.assertEqual(stdout, [b'{"id":1,"jsonrpc":"2.0","result":{}}', PARSE_ERROR,
                                  b'{"id":3,"jsonrpc":"2.0","result":{}}', PARSE_ERROR,
                                  b'{"id":5,"jsonrpc":"2.0","result":{}}'])
        self.assertEqual(stderr, b"")

    def test_an_overlong_line_is_refused_and_the_next_one_answered(self):
        huge = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"' + b"x" * (5 << 20) + b'"}}\n'
        stdout, stderr = self.serve(huge + ping(2))
        self.assertEqual(stdout, [PARSE_ERROR, b'{"id":2,"jsonrpc":"2.0","result":{}}'])
        self.assertEqual(len(stderr.splitlines()), 1)

    def test_with_agent_tools_off_the_note_alone_goes_to_standard_error(self):
        self.write_state(agent_tools=False)
        stdout, stderr = self.serve(ping(1) + b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n')
        self.assertEqual(len(stdout), 2)
        self.assertEqual(stderr, TOOLS_OFF_NOTE)


if __name__ == "__main__":
    BINARY, API_HOST = program_args.take_program_and_api_host()
    unittest.main()
