// The bridge's upkeep through the MCP SDK's own client, against the Corvane stand-in, in a home
// signed in there (upkeep_e2e.py prepares it and runs this file with `node --test`).
//
// Environment: HOME (signed in), TAVLIN_E2E_VAULT (the program), TAVLIN_E2E_API_ORIGIN,
// TAVLIN_TEST_CORVANE_CONTROL and the test hooks' variables, which reach the bridge through `env`.
//
// The bridges run with TAVLIN_TEST_BRIDGE_TICKS=1: the tests drive their idle ticks with tick()
// rather than waiting for periods of real silence.
import assert from "node:assert/strict";
import { once } from "node:events";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from "node:fs";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { control } from "./stand_in_control.mjs";

const vault = process.env.TAVLIN_E2E_VAULT;
const origin = process.env.TAVLIN_E2E_API_ORIGIN;
const dataDir = join(process.env.HOME, ".local", "share", "ai.tavlin.vault");

const TOOK_OVER = "tavlin: this bridge took over from the one it updated, on the same connection\n";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One poll period (30 s) of silence as the bridge counts time: its clock moves on that much and
// its idle work runs, once its own threads have finished.
function tick(child) {
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "tavlin_test/idle_tick" }) + "\n");
}

// The JSON-RPC bodies posted to the credential MCP, optionally only tools/call of one tool.
async function credentialCalls(tool) {
  const { entries } = await control("/log");
  return entries
    .filter((e) => e.method === "POST" && new URL(e.target, origin).pathname === "/mcp/credentials")
    .map((e) => JSON.parse(e.body))
    .filter((body) => tool === undefined || (body.method === "tools/call" && body.params.name === tool));
}

async function waitFor(what, limitMs, check) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `${what} within ${limitMs} ms`);
    await sleep(100);
  }
}

// One bridge for a test: the SDK's client over `command mcp`, its standard error and the
// list_changed notifications (their arrival times) kept. `end()` closes its input and waits for it.
async function bridge(t, command = vault) {
  const transport = new StdioClientTransport({
    command,
    args: ["mcp"],
    env: { ...process.env, TAVLIN_TEST_BRIDGE_TICKS: "1" },
    stderr: "pipe",
  });
  const seen = { stderr: "", changed: [] };
  transport.stderr.setEncoding("utf8");
  transport.stderr.on("data", (chunk) => (seen.stderr += chunk));
  const stderrEnded = once(transport.stderr, "end");
  const client = new Client({ name: "tavlin-upkeep-e2e", version: "1.0.0" });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => seen.changed.push(Date.now()));
  await client.connect(transport);
  const child = transport._process;
  let ended;
  const end = () => {
    if (!ended) {
      const exited = once(child, "exit");
      child.stdin.end();
      ended = Promise.all([exited, stderrEnded]).then(() => client.close());
    }
    return ended;
  };
  t.after(end);
  return { client, seen, child, end };
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

async function addTool(name) {
  await control("/tools", {
    tool: { name, description: "a report", inputSchema: { type: "object", properties: { n: { type: "integer" } } } },
  });
  await control("/tools/answer", { name, structured: { report: "ready" } });
}

test("the kept list is in normal form; a 503 then a healthy list is announced once, 60 s later", async (t) => {
  await addTool("report_extra");
  const { client, seen, child } = await bridge(t);
  await client.listTools();
  const kept = join(dataDir, `agent-tool-list-${createHash("sha256").update(origin).digest("hex")}.json`);
  const copy = JSON.parse(readFileSync(kept, "utf8"));
  assert.deepEqual(Object.keys(copy), ["origin", "tools", "v"]);
  for (const tool of copy.tools)
    for (const key of Object.keys(tool))
      assert.ok(["name", "inputSchema", "title", "description", "outputSchema", "annotations"].includes(key), key);

  // The listing and the first refresh 30 s later are refused; the next one, 60 s in, is not.
  await control("/log/clear", {});
  await control("/script", { host: "api", path: "/mcp/credentials", status: 503, body_json: {}, times: 2 });
  const listings = async () => (await credentialCalls()).filter((body) => body.method === "tools/list").length;
  const cached = await client.listTools();
  assert.ok(cached.tools.some((tool) => tool.name === "report_extra"));
  assert.match(seen.stderr, /the vault's tools were not listed \(http_503: /);
  tick(child);
  await waitFor("the first refresh", 10_000, async () => (await listings()) === 2);
  await client.ping();
  assert.equal(seen.changed.length, 0);
  tick(child);
  await waitFor("list_changed", 10_000, () => seen.changed.length > 0);
  assert.equal(await listings(), 3);
  await client.ping();
  assert.equal(seen.changed.length, 1);
  await control("/tools/remove", { name: "report_extra" });
});

test("approvals A then B for one call: A is withdrawn as superseded, B when the agent ends", async (t) => {
  await addTool("deploy_report");
  await control("/policy", { route: "tool:deploy_report", mode: "ask" });
  await control("/log/clear", {});
  const { client, seen, end } = await bridge(t);
  const call = () => client.callTool({ name: "deploy_report", arguments: { n: 1 } });
  const a = structured(await call());
  const b = structured(await call());
  assert.equal(a.approval_required, true);
  assert.equal(b.approval_required, true);
  assert.notEqual(a.approval_id, b.approval_id);

  // The older one is withdrawn once the newer answer is given.
  await waitFor("the withdrawal of A", 10_000, async () => (await credentialCalls("withdraw_approval")).length === 1);
  const [withdrawal] = await credentialCalls("withdraw_approval");
  assert.deepEqual(withdrawal.params.arguments, { approval_id: a.approval_id, reason: "superseded" });
  await waitFor("its note", 5_000, () => seen.stderr.includes(`tavlin: approval ${a.approval_id} withdrawn (superseded)\n`));

  await end();
  assert.ok(seen.stderr.includes(`tavlin: approval ${b.approval_id} withdrawn (agent_ended)\n`), seen.stderr);
  const withdrawals = await credentialCalls("withdraw_approval");
  assert.equal(withdrawals.length, 2);
  assert.deepEqual(withdrawals[1].params.arguments, { approval_id: b.approval_id, reason: "agent_ended" });
  const { approvals } = await control("/approvals");
  const states = Object.fromEntries(approvals.map((x) => [x.approval_id, x.state]));
  assert.equal(states[a.approval_id], "withdrawn");
  assert.equal(states[b.approval_id], "withdrawn");
  await control("/policy", { route: "tool:deploy_report", mode: "allow" });
});

// Bridges run from a folder of their own, so that the update renames over their executable only.
const folder = mkdtempSync(join(tmpdir(), "tavlin-upkeep-"));
test.after(() => rmSync(folder, { recursive: true, force: true }));
// The updated executable: a copy of the program (another file), made once.
const update = join(folder, "update");
function installed(name) {
  const bin = join(folder, name, "bin");
  mkdirSync(bin, { recursive: true });
  linkSync(vault, join(bin, "tavlin-vault"));
  // Its GLib module beside it, as in the build folder.
  linkSync(join(dirname(vault), "tavlin-glib.so"), join(bin, "tavlin-glib.so"));
  return join(bin, "tavlin-vault");
}
function replaceByRename(program) {
  if (!existsSync(update)) {
    copyFileSync(vault, update);
    chmodSync(update, 0o755);
  }
  linkSync(update, `${program}.next`);
  renameSync(`${program}.next`, program);
}

test("an update during a held call: nothing until it ends, then the same process takes over", async (t) => {
  await addTool("slow_report");
  const program = installed("held");
  const { client, seen, child } = await bridge(t, program);
  await client.listTools();
  const pid = child.pid;

  await control("/script", { host: "api", path: "/mcp/credentials", stall_before: 4, process: true, times: 1 });
  const held = client.callTool({ name: "slow_report", arguments: { n: 2 } });
  await sleep(500);
  replaceByRename(program);
  assert.deepEqual(structured(await held), { report: "ready" });
  assert.ok(!seen.stderr.includes(TOOK_OVER), "no hand-over while the call was held");
  assert.equal(seen.changed.length, 0);

  // Once the bridge is idle (a finished call stays a minute for a late cancellation), an idle
  // tick hands over: the same process, the same connection.
  tick(child);
  await client.ping();
  assert.ok(!seen.stderr.includes(TOOK_OVER), "no hand-over while the finished call may still be cancelled");
  tick(child);
  await waitFor("the take-over", 10_000, () => seen.stderr.includes(TOOK_OVER));
  await waitFor("list_changed", 5_000, () => seen.changed.length === 1);
  assert.equal(child.pid, pid);
  assert.equal(child.exitCode, null);

  await control("/log/clear", {});
  const next = await client.callTool({ name: "slow_report", arguments: { n: 3 } });
  assert.deepEqual(structured(next), { report: "ready" });
  assert.match(next.content.at(-1).text, /^Tavlin Zuzid was updated to .*: this agent session still holds the tools/);
  assert.equal((await credentialCalls("slow_report")).length, 1);
  assert.equal(seen.stderr.split(TOOK_OVER).length - 1, 1);
  assert.ok(!seen.stderr.includes("could not take over"), seen.stderr);
});

test("a 100 KiB line is handled by the old process; the hand-over comes at the next idle tick", async (t) => {
  const program = installed("long-line");
  const { client, seen, child } = await bridge(t, program);
  const pid = child.pid;
  replaceByRename(program);

  // Its Base64 would be longer than one environment variable may be.
  // The old process answers it (it cannot hand the line over); the next idle tick hands over.
  await client.request({ method: "ping", params: { pad: "x".repeat(100 * 1024) } }, EmptyResultSchema);
  tick(child);
  await waitFor("the take-over", 10_000, () => seen.stderr.includes(TOOK_OVER));
  assert.equal(child.pid, pid);
  await client.ping();
  assert.ok(!seen.stderr.includes("could not take over"), seen.stderr);
});
