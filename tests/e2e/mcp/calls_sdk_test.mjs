// Tool calls of tavlin-vault mcp through the MCP SDK's own client, against the Corvane stand-in,
// in a home signed in there (calls_e2e.py prepares it and runs this file with `node --test`).
//
// Environment: HOME (signed in), TAVLIN_E2E_VAULT (the program), TAVLIN_E2E_API_ORIGIN,
// TAVLIN_TEST_CORVANE_CONTROL and the test hooks' variables, which reach the bridge through `env`
// (the SDK hands a child only six variables of its own).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { startBridge } from "./sdk_bridge.mjs";
import { control } from "./stand_in_control.mjs";

const vault = process.env.TAVLIN_E2E_VAULT;
const origin = process.env.TAVLIN_E2E_API_ORIGIN;
const home = process.env.HOME;
const dataDir = join(home, ".local", "share", "ai.tavlin.vault");
const diagLog = join(home, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log");

const REPEAT_NOTICE =
  "This is the answer to the same call made before: it was not run again. To run it once more, call it again.";

async function logOf(path) {
  const { entries } = await control("/log");
  return entries.filter((e) => e.method === "POST" && new URL(e.target, origin).pathname === path);
}

function header(entry, name) {
  const found = entry.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}

// One bridge for a test: the SDK's client over tavlin-vault mcp, its standard error kept, with the
// test builds' test_door (TAVLIN_TEST_DOOR).
function bridge(t) {
  return startBridge(t, { vault, name: "tavlin-calls-e2e", env: { ...process.env, TAVLIN_TEST_DOOR: "1" } });
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

function textOf(result) {
  return result.content[0].text;
}

test("the tool list: the sign-in tool, the stand-in's tools in order, the desktop tools; kept for a refusal", async (t) => {
  await control("/tools", { tool: { name: "test_door", description: "the stand-in's own", inputSchema: { type: "object" } } });
  const { client, seen } = await bridge(t);
  const { tools } = await client.listTools();

  // Corvane's list is kept as it came; the agent is given it in Corvane's order behind the sign-in
  // tool, without the stand-in's own test_door, and the desktop tools last.
  const kept = join(dataDir, `agent-tool-list-${createHash("sha256").update(origin).digest("hex")}.json`);
  assert.ok(existsSync(kept), kept);
  const copy = JSON.parse(readFileSync(kept, "utf8"));
  assert.equal(copy.v, 1);
  assert.equal(copy.origin, origin);
  const corvanes = copy.tools.map((tool) => tool.name);
  assert.deepEqual(corvanes.slice(0, 4), ["describe_credential", "list_credentials", "sign_digest", "withdraw_approval"]);
  assert.equal(corvanes.at(-1), "test_door");
  assert.deepEqual(tools.map((tool) => tool.name),
    ["connect_tavlin_vault", ...corvanes.filter((name) => name !== "test_door"), "ssh_run", "ssh_run_status", "put_secret_in_env_file", "sign_in_browser", "fill_in_my_chrome", "test_door"]);
  assert.notEqual(tools.at(-1).description, "the stand-in's own");

  await control("/script", { host: "api", path: "/mcp/credentials", status: 503, body_json: {}, times: 1 });
  const again = await client.listTools();
  assert.deepEqual(again.tools.map((tool) => tool.name), tools.map((tool) => tool.name));
  assert.match(seen.stderr,
    /tavlin: the vault's tools were not listed \(http_503: Corvane refused the call\); the last list read is used\n/);
  await control("/tools/remove", { name: "test_door" });
});

test("two identical calls at once run once; the joined one is told it was not run again", async (t) => {
  await control("/tools", {
    tool: { name: "slow_report", description: "a report", inputSchema: { type: "object", properties: { n: { type: "integer" } } } },
  });
  await control("/tools/answer", { name: "slow_report", structured: { report: "ready" } });
  await control("/log/clear", {});
  await control("/script", { host: "api", path: "/mcp/credentials", stall_before: 2, process: true, times: 1 });
  const { client } = await bridge(t);
  const call = () => client.callTool({ name: "slow_report", arguments: { n: 1 } });
  const first = call();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const [one, two] = await Promise.all([first, call()]);

  const calls = (await logOf("/mcp/credentials")).filter((e) => {
    const body = JSON.parse(e.body);
    return body.method === "tools/call" && body.params.name === "slow_report";
  });
  assert.equal(calls.length, 1);
  const [own, joined] = one.content.length === 1 ? [one, two] : [two, one];
  assert.deepEqual(own.structuredContent, { report: "ready" });
  assert.equal(joined.content.length, 2);
  assert.equal(joined.content[0].text, own.content[0].text);
  assert.equal(joined.content[1].text, REPEAT_NOTICE);
});

test("test_door release_url_once: the ask, pending, approved, and the same key replayed", async (t) => {
  await control("/policy", { route: "release", mode: "ask", display_number: 42, retry_after_seconds: 2.5 });
  await control("/log/clear", {});
  const { client } = await bridge(t);
  const release = (approvalId) => client.callTool({
    name: "test_door",
    arguments: {
      op: "release_url_once",
      args: { item_id: "web-1", operation: "web_login", url: "https://shop.example/login" },
      ...(approvalId ? { approval_id: approvalId } : {}),
    },
  });

  const asked = structured(await release());
  assert.equal(asked.approval_required, true);
  assert.equal(asked.display_number, 42);
  assert.equal(asked.show, "Tap 42 on your Tavlin Authenticator.");
  const id = asked.approval_id;

  assert.deepEqual(structured(await release(id)), { approval_pending: true, retry_after_seconds: 2.5 });
  await control(`/approvals/${id}/approve`, {});
  const released = structured(await release(id));
  assert.equal(released.operation, "web_login");
  assert.equal(released.item_id, "web-1");
  const again = structured(await release(id));
  assert.deepEqual(again, released);

  const posts = await logOf("/mcp/credentials/release");
  assert.equal(posts.length, 4);
  for (const post of posts) assert.equal(post.signature, "ok", JSON.stringify(post.headers));
  const [, pendingPost, approvedPost, replayPost] = posts;
  assert.equal(header(replayPost, "Idempotency-Key"), header(approvedPost, "Idempotency-Key"));
  assert.equal(header(approvedPost, "Idempotency-Key"), header(pendingPost, "Idempotency-Key"));
  assert.equal(replayPost.replayed, true);
  const { effects } = await control("/effects");
  assert.equal(effects.filter((e) => e.route === "release").length, 1);
  await control("/policy", { route: "release", mode: "allow" });
});

test("a door request repeats after a lost answer, a 401 and a 503 with one key; releases are signed, executes not", async (t) => {
  await control("/log/clear", {});
  for (const script of [{ drop: true }, { status: 401, body_json: { error: "invalid_token" } }, { status: 503, body_json: {} }])
    await control("/script", { host: "api", path: "/mcp/credentials/release", times: 1, ...script });
  const before = existsSync(diagLog) ? readFileSync(diagLog, "utf8") : "";
  const { client } = await bridge(t);
  const released = structured(await client.callTool({
    name: "test_door",
    arguments: { op: "release_field", args: { item_id: "srv-1", operation: "ssh_password", host: "db.example", field: "password" } },
  }));
  assert.equal(released.operation, "ssh_password");

  const posts = await logOf("/mcp/credentials/release");
  assert.equal(posts.length, 4);
  const key = header(posts[0], "Idempotency-Key");
  assert.match(key, /^[0-9a-f]{32}$/);
  for (const post of posts) {
    assert.equal(header(post, "Idempotency-Key"), key);
    assert.equal(post.signature, "ok");
  }
  const added = readFileSync(diagLog, "utf8").slice(before.length).split("\n").filter((l) => l.includes("retried once"));
  assert.equal(added.length, 2, added.join("\n"));

  const executed = structured(await client.callTool({
    name: "test_door",
    arguments: { op: "execute_route_default", args: { item_id: "srv-1", command: "uptime" } },
  }));
  assert.equal(executed.admitted, true);
  const [execute] = await logOf("/mcp/credentials/execute");
  assert.equal(execute.signature, "absent");
  assert.equal(header(execute, "X-Tavlin-Device"), undefined);
  assert.equal(JSON.parse(execute.body).device_id, "device-1");
});

test("the update work lock refuses every call, connect too, and nothing reaches the stand-in", async (t) => {
  const lock = join(dataDir, "agent-work.lock");
  const { client } = await bridge(t);
  const version = client.getServerVersion().version;
  await control("/log/clear", {});

  // flock hands its lock to sleep: the whole group is ended afterwards.
  const holder = spawn("flock", ["-x", lock, "sleep", "30"], { stdio: "ignore", detached: true });
  for (let i = 0; i < 500 && spawnSync("flock", ["-n", "-s", lock, "true"]).status === 0; ++i)
    await new Promise((resolve) => setTimeout(resolve, 10));
  const calls = [
    { name: "connect_tavlin_vault", arguments: {} },
    { name: "list_credentials", arguments: {} },
    { name: "test_door", arguments: { op: "execute", args: { item_id: "srv-1", command: "uptime" } } },
  ];
  for (const call of calls) {
    const refused = await client.callTool(call);
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), /^update_installing: Tavlin Zuzid is about to be updated on this computer/);
  }
  const ended = once(holder, "exit");
  process.kill(-holder.pid, "SIGKILL");
  await ended;
  for (let i = 0; i < 500 && spawnSync("flock", ["-n", "-x", lock, "true"]).status !== 0; ++i)
    await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual((await control("/log")).entries, []);

  const now = Math.floor(Date.now() / 1000);
  writeFileSync(lock, `${now - 100} ${version}\n`);
  assert.match(textOf(await client.callTool(calls[1])), /^update_installing: /);
  writeFileSync(lock, `${now - 130} ${version}\n`);
  const listed = await client.callTool(calls[1]);
  assert.equal(listed.isError, false, JSON.stringify(listed));
});

test("ssh_run and ssh_run_status go to the desktop tool: a server the vault does not hold, and a command run as root", async (t) => {
  await control("/log/clear", {});
  const { client, seen } = await bridge(t);
  const missing = await client.callTool({ name: "ssh_run", arguments: { server: "nowhere", command: "id -un" } });
  assert.equal(missing.isError, true, JSON.stringify(missing));
  assert.match(textOf(missing), /^not_found: No server called "nowhere" is in your vault/);
  assert.match(seen.stderr, /tavlin: ssh_run refused \(not_found: No server called "nowhere"/);
  const listed = (await logOf("/mcp/credentials")).filter((e) => {
    const body = JSON.parse(e.body);
    return body.method === "tools/call" && body.params.name === "list_credentials";
  });
  assert.ok(listed.length >= 1, "the servers were listed at the stand-in");

  const status = await client.callTool({ name: "ssh_run_status", arguments: { server: "nowhere", run_id: "r" + "0".repeat(41) } });
  assert.equal(status.isError, true);
  assert.match(textOf(status), /^not_found: No server called "nowhere" is in your vault/);
  assert.match(seen.stderr, /tavlin: ssh_run_status refused \(not_found: No server called "nowhere"/);
  const refused = await client.callTool({ name: "ssh_run", arguments: { command: "sudo reboot", server: "web" } });
  assert.match(textOf(refused), /^root_needs_elevate: /);
});
