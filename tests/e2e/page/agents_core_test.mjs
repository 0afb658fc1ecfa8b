// The agents part of the page over the real core (headless_core.mjs) and the stand-in: an agent's
// connect through the agent channel, and an MCP agent's sign-in, approved in the window and on the
// phone and handed back to the agent; the credential bridge paired through the prompt, a use it
// asks while locked confirmed after the unlock, one cancelled; the agents view over a home holding
// the agent applications' own files.
// Run with Node's test runner: node --test agents_core_test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { settings, standIn, until } from "./harness.mjs";
import { control, coreSuite } from "./headless_core.mjs";

const suite = coreSuite({ before, after });
const here = path.dirname(fileURLToPath(import.meta.url));
const channelTests = path.join(here, "..", "channel");
const limit = 20000;

const dataDir = (core) => path.join(core.home, ".local", "share", "ai.tavlin.vault");
const shown = (page, selector) => page.locator(selector).first().waitFor({ timeout: limit });
const argsOf = (core, cmd) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const sheetText = (page) => page.locator("#consent .sheet").textContent();

// The app shown and done reading this computer's own items: its first look for waiting requests
// comes after that read.
async function appRead(page) {
  await page.locator(".appbody").waitFor({ timeout: limit });
  await until(async () => (await control("/log")).entries.some((e) => e.target === "/vault/desktop/authorizations/pending"),
              "the first look for waiting requests", limit);
}

// This computer connected to the vault: a key the core made and the stand-in knows, committed.
async function connectCore(core) {
  const made = await core.forward("device_key_create");
  await control("/devices", { device_id: "device-agents", public_key: made.public_key });
  await core.forward("device_key_commit", {
    device: { tier: "production", api_origin: settings.api, device_id: "device-agents", name: "test-computer",
              key_storage: "secret_service" },
  });
}

// The port of the core's agent channel, from the address file it writes once listening.
async function channelPort(core) {
  const file = path.join(dataDir(core), "agent-channel.json");
  await until(() => fs.existsSync(file), "the agent channel's address file", limit);
  return JSON.parse(fs.readFileSync(file, "utf8")).port;
}

// One request and its whole answer: {status, body}.
function exchange(transport, options, data) {
  return new Promise((resolve, reject) => {
    const request = transport.request(options, (answer) => {
      let text = "";
      answer.setEncoding("utf8");
      answer.on("data", (chunk) => (text += chunk));
      answer.on("end", () => resolve({ status: answer.statusCode, body: text }));
    });
    request.on("error", reject);
    request.end(data);
  });
}

// A JSON request to a stand-in host over HTTPS, its CA trusted.
function standInRequest(role, method, pathName, body) {
  const corvane = standIn();
  const host = corvane.hosts[role];
  return exchange(https, {
    host: "127.0.0.1", port: corvane.https_port, servername: host, method, path: pathName,
    ca: fs.readFileSync(corvane.ca_file), headers: { Host: host, "Content-Type": "application/json" },
  }, JSON.stringify(body));
}

// An agent of its own: a loopback listener that records what it is called with, and an authorize
// address on the sign-in host for a client the stand-in registered with that listener.
async function loopbackAgent() {
  const paths = [];
  const server = http.createServer((request, answer) => {
    paths.push(request.url);
    answer.writeHead(200, { "Content-Length": "0" });
    answer.end();
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const redirect = `http://127.0.0.1:${server.address().port}/callback`;
  const registered = await standInRequest("sign_in", "POST", "/oauth/register", {
    client_name: "bridge-agent", redirect_uris: [redirect], grant_types: ["authorization_code", "refresh_token"],
    response_types: ["code"], token_endpoint_auth_method: "none",
  });
  assert.equal(registered.status, 201, registered.body);
  const query = new URLSearchParams({
    response_type: "code", client_id: JSON.parse(registered.body).client_id, redirect_uri: redirect, scope: "openid",
    resource: `${settings.api}/mcp/credentials`, code_challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    code_challenge_method: "S256", state: "st-1",
  });
  const authorizeUrl = `https://${standIn().hosts.sign_in}/oauth/authorize?${query}`;
  return { paths, redirect, authorizeUrl, close: () => new Promise((done) => server.close(done)) };
}

// A POST to the agent channel as an agent's connect sends it.
function channelPost(port, pathName, value) {
  const data = Buffer.from(JSON.stringify(value));
  return exchange(http, { host: "127.0.0.1", port, method: "POST", path: pathName,
                          headers: { "Content-Type": "application/json", "Content-Length": data.length } }, data);
}

// The consent sheet for "bridge-agent": the items of these ids chosen (`local`, when given, one of
// this computer's own, marked so), Approve, the number on the phone approved; waits for the agent
// to have been told.
async function approveConnect(page, ids, local = null) {
  await shown(page, "#consent .sheet");
  assert.equal(await page.locator("#consent-title").textContent(), "bridge-agent wants to use your vault");
  for (const id of [...ids, local].filter(Boolean)) await page.locator(`[data-key="item-${id}"]`).check();
  if (local) assert.equal(await page.locator(`[data-item="${local}"] .badge`).textContent(), "Stays on this computer");
  await page.getByRole("button", { name: "Approve", exact: true }).click();
  await shown(page, "#consent .bignum");
  assert.equal(await page.locator("#consent .bignum").textContent(), "42");
  assert.match(await sheetText(page), /Tap this number on your phone/);

  await control("/approvals/latest/approve", {});
  const approvedAt = performance.now();
  await shown(page, '#consent [data-settled="approved"]');
  // The sheet looks every 3 s while it waits; the rest is slack for a loaded machine, far below
  // the 15 s of the page's ordinary look.
  assert.ok(performance.now() - approvedAt < 6000, "the sheet saw the approval at its next look");
  assert.match(await sheetText(page), /Approved/);
  await until(async () => /bridge-agent is connected\./.test(await sheetText(page)), "the delivered sentence", limit);
}

const template = (apiSecretRules) => ({
  client: { name: "bridge-agent", client_id: "cid-bridge", redirect_kind: "loopback" },
  client_class: "local",
  items: [{ item_id: "i1", title: "GitHub", item_type: "login", hosts: ["github.com"],
            permissions: { allowed: ["see", "use"] }, channels: { allowed: ["http", "browser"] } }],
  rules: { local_item_rules: { api_secret: apiSecretRules } },
});

test("a connect through the agent channel is approved here and on the phone and handed to the agent once", async () => {
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/agents/requests", { template: template({ permissions: { allowed: ["use"], default: ["use"] },
                                                           channels: { allowed: ["shell"], default: ["shell"] } }) });
  let local = null;
  const prepare = async (core) => {
    await connectCore(core);
    local = await core.forward("local_item_save", { item: {
      item_type: "api_secret", title: "Deploy key", fields: { allowed_hosts: ["deploy.example.com"] },
      secrets: { value: "deploy-secret" } } });
  };
  await suite.withCorePage({ prepare }, async ({ core, page }) => {
    await appRead(page);
    const agent = await loopbackAgent();
    try {
      const port = await channelPort(core);
      const connected = channelPost(port, "/v1/connect", { authorize_url: agent.authorizeUrl, client_name: "bridge-agent" });
      const asked = await core.waitFor((l) => l.event === "agent-connect", "the connect's prompt");
      const oauthRequest = asked.payload.oauth_request_id;
      await until(async () => (await control("/agents")).claims.includes(oauthRequest), "the claim", limit);
      assert.deepEqual(await connected, { status: 200, body: '{"handed":true}' });
      assert.deepEqual(argsOf(core, "agent_connect_answer"), [{ id: asked.payload.id, handed: true }]);

      await approveConnect(page, ["i1"], local.id);
      const { consents } = await control("/agents");
      assert.deepEqual(consents[0].body.items.map((i) => i.item_id), ["i1"], "a device-only item went to Corvane");

      const given = (await control(`/oauth/redirect_to?oauth_request_id=${oauthRequest}`)).redirect_to;
      assert.ok(given.startsWith(`${agent.redirect}?code=`), given);
      assert.deepEqual(argsOf(core, "agent_connect_deliver"), [{ id: asked.payload.id, redirectTo: given }]);
      assert.deepEqual(agent.paths, [given.slice(`http://127.0.0.1:${new URL(agent.redirect).port}`.length)]);

      const access = await core.forward("agent_access_list");
      assert.equal(access.grants.length, 1, JSON.stringify(access));
      assert.equal(access.grants[0].agent, "bridge-agent");
      assert.deepEqual(access.grants[0].items.map((i) => i.item_id), [local.id]);
    } finally {
      await agent.close();
    }
  });
});

// A child process printing one JSON line at a time: `line(n)` waits for its n-th (from 0), and
// fails once it ended without it or when it printed {"error"}.
function jsonLines(child) {
  const lines = [];
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (stderr += text));
  readline.createInterface({ input: child.stdout }).on("line", (text) => lines.push(JSON.parse(text)));
  return {
    line: (n, what, ms) => until(() => {
      const line = lines[n];
      if (line?.error || (child.exitCode !== null && !line)) throw new Error(`no ${what}: ${line?.error ?? ""} ${stderr}`);
      return line;
    }, what, ms),
    close: () => {
      if (child.exitCode === null) child.kill();
    },
  };
}

// The channel's MCP agent (whole_road_agent.mjs: the MCP SDK's own client over `tavlin-headless
// mcp`) on the core's home; its lines are kept as they come.
function sdkAgent(core) {
  const corvane = standIn();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("TAVLIN_")));
  Object.assign(env, { HOME: core.home, TAVLIN_KEY_STORE: "memory", TAVLIN_TEST_CA_FILE: corvane.ca_file,
                       TAVLIN_TEST_HOST_MAP: corvane.host_map });
  const run = jsonLines(spawn(process.execPath, [path.join(channelTests, "whole_road_agent.mjs"), process.env.TAVLIN_HEADLESS,
                                                 "mcp"], { env, stdio: ["ignore", "pipe", "pipe"] }));
  return {
    line: (n, what) => run.line(n, `the agent's ${what}`, 60000),
    close: run.close,
  };
}

test("an MCP agent signed out on this computer signs in through the window and sees its tools", async () => {
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/oauth", { authorize_host: "sign_in" });
  await control("/agents/requests", { template: template({ permissions: { allowed: ["use"] }, channels: { allowed: ["shell"] } }) });
  const prepare = async (core) => {
    await connectCore(core);
    assert.equal((await core.forward("agent_tools_set", { on: true })).on, true);
  };
  await suite.withCorePage({ prepare }, async ({ core, page }) => {
    await appRead(page);
    const agent = sdkAgent(core);
    try {
      const before = (await agent.line(0, "tool list")).tools;
      assert.ok(before.includes("connect_tavlin_vault"), JSON.stringify(before));
      assert.equal(before.includes("list_credentials"), false);
      const connected = (await agent.line(1, "connect result")).connect;
      assert.match(connected.content[0].text, /^Tavlin Zuzid opened its approval window/);
      const [asked] = core.events("agent-connect");
      assert.deepEqual(argsOf(core, "agent_connect_answer"), [{ id: asked.id, handed: true }]);

      await approveConnect(page, ["i1"]);
      const changed = await agent.line(2, "changed tool list");
      assert.ok(changed.changed && changed.tools.includes("list_credentials"), JSON.stringify(changed));
      assert.equal(argsOf(core, "agent_connect_deliver").length, 1);
      assert.deepEqual((await control("/agents")).consents.map((c) => c.body.items.map((i) => i.item_id)), [["i1"]]);
    } finally {
      agent.close();
    }
  });
});

// ---- The credential bridge through the prompt -------------------------------------------------

// The channel's own bridge.py run as a bridge program of client "bridge-1" named "bridge.py": each
// line it reads is one step, and it prints one line of JSON answering it.
//   {"start": code}              -> {"status", "request"}: a pairing started with that code
//   {"finish": [request, code]}  -> {"status"}: waits for the person's answer
//   {"release": ask}             -> {"status", "body"}: a signed release, its answer verified
function bridgeProgram(port) {
  const script = [
    "import json, sys",
    `sys.path.insert(0, ${JSON.stringify(channelTests)})`,
    "from bridge import Bridge",
    "b = Bridge(int(sys.argv[1]))",
    "for line in sys.stdin:",
    "    step = json.loads(line)",
    '    if "start" in step:',
    '        a = b.start_pairing("bridge-1", "bridge.py", step["start"])',
    '        out = {"status": a.status, "request": a.json().get("pairing_request")}',
    '    elif "finish" in step:',
    '        out = {"status": b.finish_pairing(*step["finish"]).status}',
    "    else:",
    '        a = b.signed("/v1/release", json.dumps(step["release"]).encode())',
    '        out = {"status": a.status, "body": a.json()}',
    "    print(json.dumps(out), flush=True)",
  ].join("\n");
  const child = spawn("python3", ["-c", script, String(port)], { stdio: ["pipe", "pipe", "pipe"] });
  const run = jsonLines(child);
  let sent = 0;
  return {
    // Sends a step; what it gives waits for the line answering it.
    step: (value) => {
      const n = sent++;
      child.stdin.write(`${JSON.stringify(value)}\n`);
      return () => run.line(n, `bridge.py's answer to ${JSON.stringify(value)}`, limit);
    },
    close: () => {
      child.stdin.end();
      run.close();
    },
  };
}

test("a bridge asking again replaces its pair prompt; its use while locked waits for the unlock; a cancel denies", async () => {
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/desktop/session", { window_seconds: 300, display_number: 42 });
  let login = null;
  const prepare = async (core) => {
    await connectCore(core);
    login = await core.forward("local_item_save", { item: {
      item_type: "login", title: "Mail", fields: { username: "ana", urls: ["https://mail.example.com/login"] },
      secrets: { password: "pass-word-7" } } });
    // What the agent was granted: the phone asks at every use.
    await core.forward("agent_grant_add", { grant: {
      request_id: "req-1", client_id: "bridge-1", agent: "Claude",
      items: [{ item_id: login.id, permissions: ["use"], channels: ["browser"] }],
      conditions: { networks: { mode: "any" }, devices: "this_computer", approve_every_use: true }, phone: "yes_no" } });
  };
  await suite.withCorePage({ prepare }, async ({ core, page }) => {
    await appRead(page);
    const bridge = bridgeProgram(await channelPort(core));
    try {
      // A second start of the same bridge replaces the prompt shown for its first.
      const first = await bridge.step({ start: "111222" })();
      assert.equal(first.status, 202);
      const prompt = page.locator('#agent-prompt [role=alertdialog][data-prompt="pair"]');
      const code = () => prompt.locator(".pair-code span").allTextContents();
      await until(async () => (await code()).join() === "111,222", "the first code", limit);
      const started = await bridge.step({ start: "123456" })();
      assert.equal(started.status, 202);
      await until(async () => (await code()).join() === "123,456", "the code replaced", limit);
      assert.equal(await prompt.count(), 1);
      assert.equal(await page.locator("#prompt-title").textContent(), "Allow bridge.py on this computer?");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Don’t allow");
      const finished = bridge.step({ finish: [started.request, "123456"] });
      await prompt.getByRole("button", { name: "Allow", exact: true }).click();
      assert.deepEqual(await finished(), { status: 200 });
      assert.deepEqual(argsOf(core, "agent_channel_answer"), [{ id: started.request, allow: true }]);
      const paired = await core.forward("agent_access_list");
      assert.deepEqual(paired.pairings.map((p) => p.client_id), ["bridge-1"]);

      // The vault is locked: the release waits for the unlock, then its prompt asks the phone.
      const release = bridge.step({ release: { item_id: login.id, operation: "browser_sign_in",
                                               url: "https://mail.example.com/login" } });
      await until(async () => /42/.test(await page.locator("#sheet").textContent()), "the unlock's number", limit);
      assert.equal(await page.locator("#toast").textContent(), "Unlock Tavlin Zuzid on this computer — bridge.py is waiting.");
      await control("/approvals/latest/approve", {});
      const use = page.locator('#agent-prompt [role=alertdialog][data-prompt="use"]');
      await use.waitFor({ timeout: limit });
      await use.getByRole("button", { name: "Allow on my phone" }).click();
      await until(async () => /Confirm on your phone: Claude uses “Mail”.*42/s.test(await page.locator("#sheet").textContent()),
                  "the use's number", limit);
      await control("/approvals/latest/approve", {});
      const released = await release();
      assert.equal(released.status, 200, JSON.stringify(released));
      assert.equal(released.body.password, "pass-word-7");
      const answers = argsOf(core, "agent_channel_answer");
      assert.equal(answers.length, 2);
      assert.equal(answers[1].allow, true);
      assert.equal((await control("/agents")).agent_uses.length, 1, "the phone approved the one use");
      await until(async () => (await page.locator("#agent-prompt").isHidden()), "the prompt closed", limit);

      // The next use, its phone sheet cancelled: the bridge is refused.
      const again = bridge.step({ release: { item_id: login.id, operation: "browser_sign_in",
                                             url: "https://mail.example.com/login" } });
      await use.waitFor({ timeout: limit });
      await use.getByRole("button", { name: "Allow on my phone" }).click();
      await until(async () => /Confirm on your phone: Claude uses “Mail”.*42/s.test(await page.locator("#sheet").textContent()),
                  "the second use's number", limit);
      await page.locator("#sheet").getByRole("button", { name: "Cancel" }).click();
      const refused = await again();
      assert.deepEqual([refused.status, refused.body.code], [403, "approval_declined"]);
      const last = argsOf(core, "agent_channel_answer").at(-1);
      assert.equal(last.allow, false);
      assert.notEqual(last.id, answers[1].id);
    } finally {
      bridge.close();
    }
  });
});

// ---- The agents view over the agent applications' own files --------------------------------------

const remote = "https://api.tavlin.ai/mcp/credentials";

function write(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
}

// tavlin-headless linked (not copied: the core names the path it was started by) at a path whose
// Cursor entry's Base64 holds a "+", the one character a link's reader takes for a space.
function plusProgram() {
  const config = (exe) => Buffer.from(JSON.stringify({ command: exe, args: ["mcp"] })).toString("base64");
  const folder = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), "tavlin-exe-"));
  const exe = Array.from({ length: 64 }, (_, i) => path.join(folder, `t${"~".repeat(i)}`, "tavlin-headless"))
    .find((p) => config(p).includes("+"));
  fs.mkdirSync(path.dirname(exe));
  fs.linkSync(process.env.TAVLIN_HEADLESS, exe);
  return { exe, config: config(exe), remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

test("the agents view adds this computer to Cursor and Claude Code and switches an internet entry", async () => {
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  const program = plusProgram();
  const files = {};
  const prepare = async (core) => {
    files.cursor = path.join(core.home, ".cursor", "mcp.json");
    files.code = path.join(core.home, ".claude.json");
    write(files.cursor, JSON.stringify({ mcpServers: { tavlin: { url: remote }, other: { command: "npx", args: ["x"] } } }, null, 2));
    write(files.code, JSON.stringify({ numStartups: 12, tipsHistory: { a: 1 } }), 0o600);
    await connectCore(core);
  };
  try {
    await suite.withCorePage({ binary: program.exe, prepare }, async ({ core, page }) => {
      await appRead(page);
      await page.getByRole("button", { name: "AI agents" }).first().click();

      // The install link: one address opened, its entry whole.
      await page.getByRole("button", { name: "Add to Cursor" }).click();
      const href = await core.nextOpened(0, "the Cursor link");
      assert.ok(href.startsWith("cursor://anysphere.cursor-deeplink/mcp/install?"), href);
      assert.equal(new URL(href).searchParams.get("config"), program.config);
      assert.deepEqual(JSON.parse(Buffer.from(program.config, "base64").toString("utf8")),
                       { command: program.exe, args: ["mcp"] });

      // Claude Code, its file changed in place and its backup kept.
      const claude = page.locator('[data-claude="code"]');
      const before = fs.readFileSync(files.code, "utf8");
      await claude.getByRole("button", { name: "Connect Claude Code" }).click();
      await claude.locator("[data-claude-message]").waitFor({ timeout: limit });
      const said = await claude.locator("[data-claude-message] p").first().textContent();
      assert.ok(said.startsWith(`Added Tavlin Zuzid to Claude Code (${files.code}).`), said);
      const written = JSON.parse(fs.readFileSync(files.code, "utf8"));
      assert.deepEqual(written.mcpServers["tavlin-vault"], { type: "stdio", command: program.exe, args: ["mcp"] });
      assert.deepEqual(written.tipsHistory, { a: 1 });
      const backup = said.match(/The file as it was is kept at (\S+)\. /)?.[1];
      assert.ok(backup, said);
      assert.equal(fs.readFileSync(backup, "utf8"), before);

      // Cursor's internet entry, switched to this computer.
      const row = page.locator('[data-config^="cursor|"]');
      assert.equal(await row.locator("p").first().textContent(),
                   "Cursor is connected over the internet — it can’t use Terminal or SSH.");
      const old = fs.readFileSync(files.cursor, "utf8");
      await row.getByRole("button", { name: "Use this computer instead" }).click();
      await until(async () => (await page.locator("#toast").textContent()).startsWith("Cursor now uses"), "the switch's toast", limit);
      const toast = await page.locator("#toast").textContent();
      const kept = toast.match(/^Cursor now uses Tavlin Zuzid on this computer — restart Cursor to pick it up\. The file as it was is kept at (\S+)\.$/)?.[1];
      assert.ok(kept, toast);
      assert.equal(path.dirname(kept), path.dirname(files.cursor));
      assert.equal(fs.readFileSync(kept, "utf8"), old);
      const switched = JSON.parse(fs.readFileSync(files.cursor, "utf8"));
      assert.deepEqual(switched.mcpServers.tavlin, { args: ["mcp"], command: program.exe });
      assert.deepEqual(switched.mcpServers.other, { command: "npx", args: ["x"] });
      await until(async () => (await row.count()) === 0, "the internet row gone", limit);
      assert.equal(core.opened.length, 1, `one address opened: ${core.opened}`);
    });
  } finally {
    program.remove();
  }
});
