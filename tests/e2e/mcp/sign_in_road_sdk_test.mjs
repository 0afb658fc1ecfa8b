// sign_in_browser through the MCP SDK's own client: tavlin-vault mcp with no application running,
// TAVLIN_CDP_URL at a headless Chromium, the sign-in site and the Corvane stand-in
// (tests/e2e/browser/sign_in_road_e2e.py prepares them and runs this file with `node --test`).
//
// Environment: HOME (signed in), TAVLIN_E2E_VAULT, TAVLIN_CDP_URL, TAVLIN_TEST_SITE and
// TAVLIN_TEST_SITE_OTHER (the site's two origins), TAVLIN_TEST_SITE_LOG, TAVLIN_TEST_CORVANE_CONTROL and
// the test hooks' variables.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { startBridge } from "./sdk_bridge.mjs";
import { control } from "./stand_in_control.mjs";

const vault = process.env.TAVLIN_E2E_VAULT;
const site = process.env.TAVLIN_TEST_SITE;
const otherSite = process.env.TAVLIN_TEST_SITE_OTHER;
const siteLog = process.env.TAVLIN_TEST_SITE_LOG;
const diagLog = join(process.env.HOME, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log");
const CANARY = "canary-Pw-" + Math.random().toString(36).slice(2, 12);

function bridge(t, env = process.env) {
  return startBridge(t, { vault, name: "tavlin-sign-in-road", env });
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

function posts() {
  if (!existsSync(siteLog)) return [];
  return readFileSync(siteLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// The tab showing `path` of the site, read over DevTools: its whole markup and every input's value.
// Node 20 has its WebSocket behind a flag, so a child node with the flag reads it.
const READ_TAB = `
const ws = new WebSocket(process.env.TAB);
const expression = "({html: document.documentElement.outerHTML," +
  " values: Array.from(document.querySelectorAll('input'), (i) => i.value)})";
ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: "Runtime.evaluate", params: { expression, returnByValue: true } }));
ws.onmessage = (m) => {
  const d = JSON.parse(m.data);
  if (d.id !== 1) return;
  process.stdout.write(JSON.stringify(d.result.result.value));
  ws.close();
};
ws.onerror = () => process.exit(2);
`;
async function readTab(path) {
  const tabs = await (await fetch(process.env.TAVLIN_CDP_URL + "/json/list")).json();
  const tab = tabs.find((t) => t.type === "page" && new URL(t.url).pathname === path);
  assert.ok(tab, JSON.stringify(tabs.map((t) => t.url)));
  const flags = typeof WebSocket === "undefined" ? ["--experimental-websocket"] : [];
  const { stdout } = await promisify(execFile)(process.execPath, [...flags, "--input-type=module", "-e", READ_TAB], {
    env: { ...process.env, TAB: tab.webSocketDebuggerUrl },
  });
  return JSON.parse(stdout);
}

async function releaseCalls() {
  const { entries } = await control("/log");
  return entries.filter((e) => e.method === "POST" && e.target.split("?")[0] === "/mcp/credentials/release");
}

async function releaseAsks(values) {
  await control("/policy", { route: "release", mode: "ask", display_number: 42 });
  await control("/doors/answer", { door: "release", answer: values });
}

test("the whole road: the tap, the typed login, the post; the canary nowhere but the site", async (t) => {
  await releaseAsks({ username: "alice@example.test", password: CANARY });
  const { client, seen, pid } = await bridge(t);
  const url = site + "/sign-in";

  const first = structured(await client.callTool({ name: "sign_in_browser", arguments: { item_id: "item-1", url } }));
  assert.equal(first.approval_required, true, JSON.stringify(first));
  assert.equal(first.show, "Tap 42 on your Tavlin Authenticator.");
  await control(`/approvals/${first.approval_id}/approve`, {});

  const second = await client.callTool({
    name: "sign_in_browser",
    arguments: { item_id: "item-1", url, approval_id: first.approval_id },
  });
  assert.deepEqual(structured(second), { result: "signed_in" });
  assert.match(seen.stderr, /tavlin: sign_in_browser: item=item-1 host=127\.0\.0\.1 result=signed_in\n/);
  assert.match(seen.stderr, /tavlin: sign_in_browser: signed_in\n/);

  // The form posts to /login.
  const sent = posts().filter((p) => p.path === "/login");
  assert.equal(sent.length, 1, JSON.stringify(posts()));
  assert.ok(sent[0].body.includes(encodeURIComponent(CANARY)), sent[0].body);
  const elsewhere = [JSON.stringify(first), JSON.stringify(second), seen.stderr,
    existsSync(diagLog) ? readFileSync(diagLog, "utf8") : "",
    readFileSync(`/proc/${pid}/cmdline`, "latin1"), readFileSync(`/proc/${pid}/environ`, "latin1")];
  for (const text of elsewhere) assert.ok(!text.includes(CANARY), "the canary leaked");
});

test("a page that takes the value out again: value_not_in_field, nothing sent", async (t) => {
  await releaseAsks({ username: "alice@example.test", password: CANARY });
  await control("/policy", { route: "release", mode: "allow" });
  const { client, seen } = await bridge(t);
  const before = posts().length;
  const result = await client.callTool({
    name: "sign_in_browser",
    arguments: { item_id: "item-1", url: site + "/clear-on-input" },
  });
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.match(result.content[0].text, /^value_not_in_field: /);
  assert.ok(!result.content[0].text.includes(CANARY));
  assert.ok(!seen.stderr.includes(CANARY));
  assert.equal(posts().slice(before).filter((p) => p.path !== "/note").length, 0);
  assert.match(seen.stderr, /tavlin: sign_in_browser refused \(value_not_in_field: /);
  // The page itself keeps no trace of the password either.
  const tab = await readTab("/clear-on-input");
  assert.equal(tab.values.length, 2, JSON.stringify(tab.values));
  assert.ok(!tab.html.includes(CANARY), "the canary is in the page");
  for (const value of tab.values) assert.ok(!value.includes(CANARY), "the canary is in a field");
});

test("a page that leaves for another origin as its field takes the focus: page_left_host", async (t) => {
  await releaseAsks({ username: "alice@example.test", password: CANARY });
  await control("/policy", { route: "release", mode: "allow" });
  await control("/log/clear", {});
  const { client, seen } = await bridge(t);
  const before = posts().length;
  const result = await client.callTool({
    name: "sign_in_browser",
    arguments: { item_id: "item-1", url: site + "/redirect-away" },
  });
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.content[0].text, "page_left_host: the page moved to another host before the fill");
  assert.equal((await releaseCalls()).length, 1);
  // Nothing was typed on either origin, and nothing was left to clear.
  assert.deepEqual(posts().slice(before), []);
  assert.ok(!seen.stderr.includes("could not clear"), seen.stderr);
  assert.ok(!seen.stderr.includes(CANARY));
  const landed = await readTab("/redirect-away");
  assert.ok(landed.html.length > 0);
  const tabs = await (await fetch(process.env.TAVLIN_CDP_URL + "/json/list")).json();
  assert.ok(tabs.some((t) => t.url === otherSite + "/redirect-away"), JSON.stringify(tabs.map((t) => t.url)));
  for (const value of landed.values) assert.equal(value, "");
});

test("a remote address in TAVLIN_CDP_URL is refused; bad arguments come first", async (t) => {
  const { client } = await (async () => {
    const transport = new StdioClientTransport({
      command: vault, args: ["mcp"], env: { ...process.env, TAVLIN_CDP_URL: "http://192.168.1.5:9222" }, stderr: "pipe",
    });
    const c = new Client({ name: "tavlin-sign-in-road", version: "1.0.0" });
    await c.connect(transport);
    t.after(async () => {
      const child = transport._process;
      const exited = once(child, "exit");
      child.stdin.end();
      await exited;
      await c.close();
    });
    return { client: c };
  })();
  const remote = await client.callTool({ name: "sign_in_browser", arguments: { item_id: "item-1", url: site + "/sign-in" } });
  assert.equal(remote.isError, true);
  assert.match(remote.content[0].text, /^cdp_url_not_loopback: /);
  const bad = await client.callTool({ name: "sign_in_browser", arguments: { item_id: "", url: site + "/sign-in" } });
  assert.equal(bad.isError, true);
  assert.equal(bad.content[0].text, "invalid_arguments: item_id is the stored login's item id");
});

test("no agent browser anywhere: off on this computer, or not running", async (t) => {
  const { TAVLIN_CDP_URL, ...withoutAddress } = process.env;
  const dataDir = join(process.env.HOME, ".local", "share", "ai.tavlin.vault");
  const off = join(dataDir, "agent-browser-own.off");
  t.after(() => rmSync(off, { force: true }));
  const cases = [
    { what: "turned off, nothing saved", off: true,
      text: /^cdp_not_configured: this computer has no agent browser configured: .*\(With none saved there, TAVLIN_CDP_URL in this MCP server's environment is used\.\)$/ },
    { what: "allowed, not running, no application", off: false, text: /^agent_browser_not_started: / },
  ];
  await control("/policy", { route: "release", mode: "allow" });
  for (const c of cases) {
    if (c.off) {
      mkdirSync(dataDir, { recursive: true });
      writeFileSync(off, "");
    } else {
      rmSync(off, { force: true });
    }
    await control("/log/clear", {});
    const { client } = await bridge(t, withoutAddress);
    const result = await client.callTool({ name: "sign_in_browser", arguments: { item_id: "item-1", url: site + "/sign-in" } });
    assert.equal(result.isError, true, `${c.what}: ${JSON.stringify(result)}`);
    assert.match(result.content[0].text, c.text, c.what);
    assert.equal((await releaseCalls()).length, 0, `${c.what}: a release was asked`);
  }
});

// The release door's next answers, in order, without an approval.
async function releases(...values) {
  await control("/policy", { route: "release", mode: "allow" });
  for (const value of values)
    await control("/script", {
      path: "/mcp/credentials/release", times: 1,
      body_json: { item_id: "item-1", operation: "browser_sign_in", ...value },
    });
}

const login = { username: "alice@example.test", password: CANARY };

test("pages that end the fill: codes and a bot check", async (t) => {
  const cases = [
    { what: "a code about to lapse, then a fresh one", page: "/mfa-code",
      values: [{ ...login, otp: "111111", otp_valid_for_seconds: 2 }, { ...login, otp: "222222", otp_valid_for_seconds: 30 }],
      result: { result: "signed_in" }, line: /item=item-1 the released code is about to expire; asking for a fresh one\n/ },
    { what: "every code about to lapse", page: "/mfa-code",
      values: [1, 2, 3, 4, 5, 6].map((n) => ({ ...login, otp: `${n}${n}${n}${n}${n}${n}`, otp_valid_for_seconds: 2 })),
      error: "call_out_of_time: each one-time code lapsed before it could be used" },
    { what: "no key stored", page: "/mfa-code", values: [login],
      result: { result: "mfa_required", method: "code" } },
    { what: "a bot check", page: "/captcha", values: [login], result: { result: "needs_person", why: "bot_check" } },
  ];
  for (const c of cases) {
    await control("/script/clear", {});
    await releases(...c.values);
    const { client, seen } = await bridge(t);
    const result = await client.callTool({ name: "sign_in_browser", arguments: { item_id: "item-1", url: site + c.page } });
    const text = result.content[0].text;
    assert.ok(!text.includes(CANARY) && !seen.stderr.includes(CANARY), c.what);
    if (c.result) {
      const got = structured(result);
      for (const [k, v] of Object.entries(c.result)) assert.equal(got[k], v, `${c.what}: ${JSON.stringify(got)}`);
    } else {
      assert.equal(result.isError, true, `${c.what}: ${text}`);
      if (c.error) assert.equal(text, c.error, c.what);
      }
    if (c.line) assert.match(seen.stderr, c.line, c.what);
  }
});
