"""The stand-in's item files, import and share history: what the desktop page moves, imports and
copies against.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_vault_files
"""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin

STANDIN = None
WORK = None
CSV = "name,url,username,password\nGitHub,https://github.com,ana,pw1\nMail,https://mail,ana,pw2\n,https://x,a,b\nBank,https://bank,ana,pw3\nOld,https://old,ana,pw4\n"


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-vault-files-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class Case(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)

    def call(self, method, target, value=None):
        body = b"" if value is None else json.dumps(value).encode()
        headers = self.device.headers(method, target, body)
        if value is not None:
            headers.append(("Content-Type", "application/json"))
        reply = self.https.request("api", method, target, headers, body)
        return reply.status, reply.json()


class Attachments(Case):
    base = "/vault/desktop/items/v-1/attachments"

    def test_attach_list_remove_with_a_body(self):
        status, got = self.call("POST", self.base, {"session": "s", "file_name": "a.bin",
                                                    "content_base64": base64.b64encode(b"x" * 3000).decode()})
        self.assertEqual((status, got["attachment"]["size_bytes"]), (200, 3000), got)
        att = got["attachment"]["id"]
        self.assertEqual([a["file_name"] for a in self.call("GET", self.base)[1]["attachments"]], ["a.bin"])
        self.assertEqual(self.call("DELETE", f"{self.base}/{att}")[1]["detail"]["code"], "json_required")
        self.assertEqual(self.call("DELETE", f"{self.base}/{att}", {"session": "s"}), (200, {"attachments": []}))
        self.assertEqual(self.call("DELETE", f"{self.base}/{att}", {"session": "s"})[0], 404)

    def test_a_size_changed_on_the_way(self):
        self.control.post("/vault-files", {"size_lie": {"x.bin": 1}})
        got = self.call("POST", self.base, {"session": "s", "file_name": "x.bin", "content_base64": "eHl6"})[1]
        self.assertEqual(got["attachment"]["size_bytes"], 4)

    def test_download_waits_for_the_approval_that_serves_every_file(self):
        files = [{"file_name": "a.txt", "content_base64": "YWJj"}, {"file_name": "b.txt", "content_base64": "ZGVm"}]
        listed = self.control.post("/vault-files", {"attachments": {"v-1": files},
                                                    "download": {"auto": {"outcome": "approve", "after_polls": 2}}})
        ids = [a["id"] for a in listed["attachments"]["v-1"]]
        first = self.call("POST", f"{self.base}/{ids[0]}/download", {"session": "s"})[1]
        self.assertTrue(first["approval_required"], first)
        ask = {"session": "s", "approval_id": first["approval_id"]}
        self.assertTrue(self.call("POST", f"{self.base}/{ids[0]}/download", ask)[1]["approval_pending"])
        got = [self.call("POST", f"{self.base}/{i}/download", ask)[1] for i in ids]
        self.assertEqual([(g["file_name"], g["content_base64"], g["size_bytes"]) for g in got],
                         [("a.txt", "YWJj", 3), ("b.txt", "ZGVm", 3)])
        other = self.call("POST", "/vault/desktop/items/v-2/attachments/x/download", ask)
        self.assertEqual(other[0], 404)

    def test_a_declined_download_gives_nothing(self):
        listed = self.control.post("/vault-files", {"attachments": {"v-1": [{"file_name": "a", "content_base64": "YQ=="}]},
                                                    "download": {"auto": {"outcome": "decline"}}})
        att = listed["attachments"]["v-1"][0]["id"]
        first = self.call("POST", f"{self.base}/{att}/download", {"session": "s"})[1]
        status, got = self.call("POST", f"{self.base}/{att}/download", {"session": "s", "approval_id": first["approval_id"]})
        self.assertEqual((status, got["detail"]["code"]), (403, "approval_declined"))
        self.assertEqual(self.control.get("/vault-files")["downloads"], [])


class Import(Case):
    def test_preview_and_confirm_count_duplicates_and_rows_left_out(self):
        self.control.post("/vault-files", {"existing": ["Old"]})
        body = {"session": "s", "content": CSV, "encoding": "text"}
        status, preview = self.call("POST", "/vault/desktop/import/preview", body)
        self.assertEqual(status, 200, preview)
        self.assertEqual((preview["will_import"], preview["duplicates"], [s["row"] for s in preview["skipped"]]),
                         ({"login": 3}, 1, [4]))
        b64 = dict(body, content=base64.b64encode(CSV.encode()).decode(), encoding="base64")
        self.assertEqual(self.call("POST", "/vault/desktop/import/confirm", b64)[1], {"imported": 3, "duplicates_skipped": 1})
        self.assertEqual(self.call("POST", "/vault/desktop/import/preview", body)[1]["duplicates"], 4)

    def test_headers_when_a_mapping_is_wanted_and_the_mapping_read(self):
        body = {"session": "s", "content": "Site,Secret\nA,p\n", "encoding": "text"}
        self.assertEqual(self.call("POST", "/vault/desktop/import/preview", body)[1]["headers"], ["Site", "Secret"])
        mapped = dict(body, mapping={"Site": "title", "Secret": "password"})
        self.assertEqual(self.call("POST", "/vault/desktop/import/preview", mapped)[1]["will_import"], {"login": 1})

    def test_an_organisation_with_two_vaults_asks_which(self):
        vaults = [{"id": "v1", "name": "Eng"}, {"id": "v2", "name": "Fin"}]
        self.control.post("/vault-files", {"vaults": {"org:acme": vaults}})
        body = {"session": "s", "content": CSV, "encoding": "text", "profile": "org:acme"}
        status, got = self.call("POST", "/vault/desktop/import/preview", body)
        self.assertEqual((status, got["detail"]["code"], got["detail"]["vaults"]), (409, "vault_choice_required", vaults))
        self.assertEqual(self.call("POST", "/vault/desktop/import/preview", dict(body, vault_id="v2"))[0], 200)


class ShareHistory(Case):
    def page(self, query=""):
        return self.call("GET", "/vault/desktop/share-history" + query)

    def test_pages_follow_their_cursors_and_tombstones(self):
        events = [{"id": f"e{i}", "event": "used"} for i in range(5)]
        self.control.post("/vault-files", {"history": {"events": {"personal": events}, "page_size": 2,
                                                       "tombstones": {"personal": ["e0"]}}})
        first = self.page("?scope=personal&limit=200")[1]
        self.assertEqual(([e["id"] for e in first["events"]], first["next"], first["more"], first["tombstones"]),
                         (["e0", "e1"], "e2", True, ["e0"]))
        last = self.page("?scope=personal&after=e4&tombstones_after=t1&limit=200")[1]
        self.assertEqual(([e["id"] for e in last["events"]], last["more"], last["tombstones_more"]), (["e4"], False, False))

    def test_refusals_and_resets_as_scripted(self):
        self.control.post("/vault-files", {"history": {"cursor_invalid": ["e3"], "reset_at": ["e1"]}})
        cases = [("?after=e3", 400, "cursor_invalid"), ("?after=e3", 200, None), ("?after=zz", 400, "cursor_invalid")]
        for query, status, code in cases:
            with self.subTest(query=query):
                got_status, got = self.page(query)
                self.assertEqual(got_status, status, got)
                if code:
                    self.assertEqual(got["detail"]["code"], code)
        self.assertTrue(self.page("?after=e1")[1]["reset"])
        self.assertFalse(self.page("?after=e1")[1]["reset"])
        self.control.post("/vault-files", {"history": {"status": 404}})
        self.assertEqual(self.page()[0], 404)
        self.assertEqual(self.control.get("/vault-files")["history_queries"][0], {"after": "e3"})


if __name__ == "__main__":
    unittest.main()
