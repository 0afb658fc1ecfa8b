"""Agent connects through tavlin-headless's agent channel against the Corvane stand-in: the
route asks the stand-in's sign-in host where the authorize address leads and hands the OAuth
request id it finds to the window; the window's answers and deliveries are played as the page
plays them, with "redirect_to" taken from the stand-in as Corvane gives it to the window.

Usage: connect_headless_test.py <path of tavlin-headless> [unittest arguments]
Run it under tests/corvane/fixture.py (add_corvane_test), which names the stand-in.
"""

import hashlib
import json
import os
import re
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "corvane"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402
from bridge import post  # noqa: E402
from channel_headless_test import AgentLoopback  # noqa: E402
from client import Control, Https  # noqa: E402

STANDIN_ENV = ("TAVLIN_TEST_CA_FILE", "TAVLIN_TEST_HOST_MAP")
CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"


def standin_state():
    path = os.environ.get("TAVLIN_TEST_CORVANE_STATE")
    if not path:
        sys.exit("run this under tests/corvane/fixture.py")
    with open(path) as f:
        return json.load(f)


class Base(unittest.TestCase):
    state_file = None  # what state.json holds when the application starts; none when None

    def setUp(self):
        state = standin_state()
        self.hosts = state["hosts"]
        self.control = Control(state["control"])
        self.control.reset()
        self.https = Https(state)
        self.app = harness.Headless(prepare=self.prepare, env={k: os.environ[k] for k in STANDIN_ENV})
        self.addCleanup(self.app.close)
        self.app.started()
        self.port = self.address()["port"]

    def prepare(self, run):
        if self.state_file is None:
            return
        os.makedirs(run.data_dir(), exist_ok=True)
        with open(os.path.join(run.data_dir(), "state.json"), "w") as f:
            json.dump(self.state_file(), f)

    def address(self):
        path = os.path.join(self.app.data_dir(), "agent-channel.json")
        deadline = time.monotonic() + 10
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(path) as f:
            return json.load(f)

    # ---- the agent's side ----

    def agent(self, status=200):
        """An agent's loopback listener and an authorize address on the sign-in host whose
        redirect goes back to it, for a client the stand-in registered."""
        agent = AgentLoopback(status)
        self.addCleanup(agent.close)
        redirect = f"http://127.0.0.1:{agent.port}/callback"
        registered = self.https.post_json("sign_in", "/oauth/register", {
            "client_name": "Agent", "redirect_uris": [redirect], "grant_types": ["authorization_code", "refresh_token"],
            "response_types": ["code"], "token_endpoint_auth_method": "none"})
        self.assertEqual(registered.status, 201, registered.body)
        query = {"response_type": "code", "client_id": registered.json()["client_id"], "redirect_uri": redirect,
                 "scope": "openid", "resource": f"https://{self.hosts['api']}/mcp/credentials",
                 "code_challenge": CHALLENGE, "code_challenge_method": "S256", "state": "st-1"}
        agent.authorize_url = f"https://{self.hosts['sign_in']}/oauth/authorize?" + urllib.parse.urlencode(query)
        return agent

    def connect(self, agent, name="Agent A", turn_on=False):
        ask = {"authorize_url": agent.authorize_url, "client_name": name}
        if turn_on:
            ask["turn_on_agent_tools"] = True
        return post(self.port, "/v1/connect", json.dumps(ask).encode(), timeout=60)

    def connect_in_background(self, agent, turn_on=False):
        result = {}
        thread = threading.Thread(target=lambda: result.update(a=self.connect(agent, turn_on=turn_on)))
        thread.start()
        self.addCleanup(thread.join, 60)
        return thread, result

    # ---- the window's side ----

    def ok(self, command, args):
        answer = self.app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer.get("value")

    def prompt_after(self, mark):
        return self.app.wait_for(lambda l: l.get("event") == "agent-connect" and len(self.app.lines) > mark,
                                 "the connect prompt")["payload"]

    def handed(self, agent, turn_on=False):
        """A connect the window took: answers its prompt."""
        mark = len(self.app.lines)
        thread, result = self.connect_in_background(agent, turn_on)
        prompt = self.prompt_after(mark)
        self.ok("agent_connect_answer", {"id": prompt["id"], "handed": True})
        thread.join(30)
        self.assertEqual((result["a"].status, result["a"].body), (200, b'{"handed":true}'))
        return prompt

    def redirect_to(self, request_id):
        return self.control.get(f"/oauth/redirect_to?oauth_request_id={request_id}")["redirect_to"]

    def not_handed(self, answer, code):
        self.assertEqual((answer.status, answer.body), (200, b'{"code":"' + code.encode() + b'","handed":false}'))
        self.assertIsNone(answer.signature)


class ConnectTest(Base):
    # ---- the route ----

    def test_an_id_two_levels_deep_reaches_the_window(self):
        self.control.post("/oauth", {"request_id_at": "nested2"})
        agent = self.agent()
        prompt = self.handed(agent)
        self.assertEqual(list(prompt), ["client_name", "id", "oauth_request_id"])
        self.assertEqual(prompt["client_name"], "Agent A")
        self.assertRegex(prompt["id"], "^pc-[0-9a-f]{32}$")
        # The id is the stand-in's own request: it gives that request's way back to the agent.
        self.assertTrue(self.redirect_to(prompt["oauth_request_id"]).startswith(
            f"http://127.0.0.1:{agent.port}/callback?code="))
        asked = [e for e in self.control.log() if e["role"] == "sign_in" and e["target"].startswith("/oauth/authorize?")]
        self.assertEqual([(e["method"], e["status"]) for e in asked], [("GET", 302)])
        self.assertEqual(agent.paths, [], "the route does not follow the redirect")

    def test_answers_that_lead_to_no_request(self):
        agent = self.agent()
        for where in ("nested3", "ok", "no_location"):
            with self.subTest(where):
                self.control.post("/oauth", {"request_id_at": where})
                self.not_handed(self.connect(agent), "no_request")
        self.assertEqual(self.app.events("agent-connect"), [])

    def test_a_stalled_sign_in_host_is_no_request_after_ten_seconds(self):
        self.control.post("/oauth", {"request_id_at": "stall"})
        agent = self.agent()
        started = time.monotonic()
        self.not_handed(self.connect(agent), "no_request")
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 9.5)
        self.assertLess(took, 12)

    def test_a_fifth_connect_is_busy(self):
        agent = self.agent()
        for _ in range(4):
            self.handed(agent)
        self.not_handed(self.connect(agent), "busy")

    def test_unanswered_is_not_taken_after_twenty_seconds_and_gone(self):
        agent = self.agent()
        mark = len(self.app.lines)
        started = time.monotonic()
        thread, result = self.connect_in_background(agent)
        prompt = self.prompt_after(mark)
        thread.join(40)
        took = time.monotonic() - started
        self.not_handed(result["a"], "not_taken")
        self.assertGreaterEqual(took, 19.5)
        self.assertLess(took, 25)
        gone = self.app.call("agent_connect_answer", {"id": prompt["id"], "handed": True})
        self.assertEqual(gone["error"], "That connect is not waiting any more.")

    # ---- delivery ----

    def test_an_answer_for_another_port_ends_the_connect(self):
        agent = self.agent()
        prompt = self.handed(agent)
        given = self.redirect_to(prompt["oauth_request_id"])
        elsewhere = re.sub(r"^http://127\.0\.0\.1:\d+/", f"http://127.0.0.1:{agent.port + 1}/", given)
        wrong = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": elsewhere})
        self.assertEqual(wrong["error"], "That answer is not for this computer's agent.")
        again = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": given})
        self.assertEqual(again["error"], "That connect is not waiting any more.")
        self.assertEqual(agent.paths, [])

    def test_the_agent_is_told_and_its_failure_is_said(self):
        for status, error in ((200, None), (302, None),
                              (500, "The agent could not finish signing in. Ask it to connect again.")):
            with self.subTest(status=status):
                agent = self.agent(status)
                prompt = self.handed(agent)
                given = self.redirect_to(prompt["oauth_request_id"])
                answer = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": given})
                self.assertEqual(answer.get("error"), error, answer)
                self.assertEqual(agent.paths, [given[len(f"http://127.0.0.1:{agent.port}"):]])
                pairs = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(given).query))
                self.assertEqual(pairs["state"], "st-1")


def connected_state(hosts, agent_tools):
    return {"device": {"tier": "personal", "api_origin": f"https://{hosts['api']}", "device_id": "device-1",
                       "name": "test computer", "key_storage": "secret_service"},
            "agent_tools": agent_tools, "agent_tools_mark": {"first": False, "id": "1f" * 16}}


class EndedTest(Base):
    """Connects pinned to the agent-tools switch as it stood when they were asked."""

    def state_file(self):
        return connected_state(self.hosts, True)

    def ended_after(self, mark):
        return [l["payload"] for l in self.app.lines[mark:] if l.get("event") == "agent-connects-ended"]

    def test_switching_agent_tools_off_ends_a_pending_connect(self):
        # Disconnecting this computer switches agent tools off under a new mark.
        agent = self.agent()
        prompt = self.handed(agent)
        mark = len(self.app.lines)
        self.ok("device_disconnect", {})
        self.app.sync()
        self.assertEqual(self.ended_after(mark), [[prompt["id"]]])
        gone = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": self.redirect_to(
            prompt["oauth_request_id"])})
        self.assertEqual(gone["error"], "That connect is not waiting any more.")
        self.assertEqual(agent.paths, [])

    def test_turning_agent_tools_off_in_settings_ends_a_pending_connect(self):
        self.assertTrue(self.ok("agent_tools_get", {})["on"])
        agent = self.agent()
        prompt = self.handed(agent)
        mark = len(self.app.lines)
        self.assertFalse(self.ok("agent_tools_set", {"on": False})["on"])
        self.app.sync()
        self.assertEqual(self.ended_after(mark), [[prompt["id"]]])
        gone = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": self.redirect_to(
            prompt["oauth_request_id"])})
        self.assertEqual(gone["error"], "That connect is not waiting any more.")
        self.assertEqual(agent.paths, [])


class TurnOnTest(Base):
    """A connect that asks for agent tools turns them on when the agent's answer carries a code."""

    def state_file(self):
        return connected_state(self.hosts, False)

    def test_a_code_turns_agent_tools_on_and_records_it_first(self):
        self.assertFalse(self.ok("agent_tools_get", {})["on"])
        agent = self.agent()
        prompt = self.handed(agent, turn_on=True)
        self.assertIs(prompt.get("turn_on_agent_tools"), True)
        given = self.redirect_to(prompt["oauth_request_id"])
        self.assertIn("code", dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(given).query)))
        answer = self.app.call("agent_connect_deliver", {"id": prompt["id"], "redirectTo": given})
        self.assertTrue(answer["ok"], answer)
        self.assertTrue(self.ok("agent_tools_get", {})["on"])
        first = self.ok("agent_access_list", {})["activity"][0]
        self.assertEqual((first["outcome"], first["agent"]), ("agent_tools_on", "Agent A"))
        self.assertEqual(agent.paths, [given[len(f"http://127.0.0.1:{agent.port}"):]])


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
