// ssh_run's main road as an agent application drives it: the MCP SDK's own client starts
// tavlin-vault mcp over stdio, as the SSH fixture's tvz-client, in a home signed in at the Corvane
// stand-in, against the fixture's sshd. tests/e2e/ssh_run/mcp_road_e2e.py prepares the home and the
// server item and runs this file with `node --test`.
//
// Environment: HOME (signed in), TMPDIR (the fixture's, checked for leftovers), TAVLIN_E2E_VAULT,
// TAVLIN_TEST_CORVANE_CONTROL, the fixture's TAVLIN_SSH_* and the test hooks' variables. The SDK
// hands a child only six variables of its own, so every one the bridge needs goes through `env`.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { startBridge } from "./sdk_bridge.mjs";
import { control } from "./stand_in_control.mjs";

const vault = process.env.TAVLIN_E2E_VAULT;
const tmp = process.env.TMPDIR;
const user = process.env.TAVLIN_SSH_DEPLOY_USER;
const password = process.env.TAVLIN_SSH_DEPLOY_PASSWORD;
const TITLE = "web-01";
const DESKTOP_TOOLS = ["ssh_run", "ssh_run_status", "put_secret_in_env_file", "sign_in_browser", "fill_in_my_chrome"];

async function releases() {
  const { effects } = await control("/effects");
  return effects.filter((e) => e.route === "release").length;
}

// ---- processes, as /proc tells them ----

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const after = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { name: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")), state: after[0], ppid: Number(after[1]) };
  } catch {
    return null;
  }
}

function alive(pid) {
  const s = stat(pid);
  return s !== null && s.state !== "Z";
}

// Every living descendant of `pid`, with its name. The program splits into a keeper and its worker
// at its start: the worker (the keeper's child of the same name) is the bridge itself, not one of
// the processes it started.
// The living processes whose parent is `pid`.
function children(pid) {
  return readdirSync("/proc").filter((e) => /^\d+$/.test(e)).map(Number)
    .map((p) => ({ pid: p, ...stat(p) })).filter((p) => p.state && p.state !== "Z" && p.ppid === pid);
}

function descendants(pid) {
  const all = readdirSync("/proc").filter((e) => /^\d+$/.test(e)).map(Number)
    .map((p) => ({ pid: p, ...stat(p) })).filter((p) => p.state && p.state !== "Z");
  const name = stat(pid)?.name;
  const workers = all.filter((p) => p.ppid === pid && p.name === name);
  const found = all.filter((p) => p.ppid === pid && p.name !== name);
  let parents = new Set([...workers, ...found].map((p) => p.pid));
  while (parents.size) {
    const next = all.filter((p) => parents.has(p.ppid));
    found.push(...next);
    parents = new Set(next.map((p) => p.pid));
  }
  return found;
}

function leftInTmp() {
  return readdirSync(tmp).filter((e) => e.startsWith("tavlin-") && !e.startsWith("tavlin-calls-"));
}

// One bridge: the SDK's client over tavlin-vault mcp, its standard error kept, with the test builds'
// test_door (TAVLIN_TEST_DOOR).
function bridge(t) {
  const env = { ...process.env, TAVLIN_NOTIFY: "0", TAVLIN_TEST_DOOR: "1" };
  return startBridge(t, { vault, name: "tavlin-ssh-run-road", env });
}

// After each call: nothing of the run is left, neither a child of the bridge nor a run folder.
function assertNothingLeft(pid, what) {
  assert.deepEqual(descendants(pid).map((p) => `${p.name} ${p.pid}`), [], `${what}: a child of the bridge is left`);
  assert.deepEqual(leftInTmp(), [], `${what}: a run folder is left in TMPDIR`);
}

function structured(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

test("tools/list: the desktop tools in order after Corvane's, then test_door; the same twice", async (t) => {
  const { client } = await bridge(t);
  const first = (await client.listTools()).tools;
  const second = (await client.listTools()).tools;
  assert.deepEqual(second, first);
  const names = first.map((tool) => tool.name);
  assert.equal(names[0], "connect_tavlin_vault");
  assert.deepEqual(names.slice(-6), [...DESKTOP_TOOLS, "test_door"]);
  for (const name of DESKTOP_TOOLS) assert.equal(names.filter((n) => n === name).length, 1, name);
  const sshRun = first.find((tool) => tool.name === "ssh_run");
  assert.equal(sshRun.title, "Run a command on a server");
  assert.deepEqual(sshRun.inputSchema.required, ["server", "command"]);
  assert.equal(sshRun.inputSchema.additionalProperties, false);
});

test("the main road: approval_required, the tap, then id -un with the password released once", async (t) => {
  await control("/policy", { route: "execute", mode: "ask" });
  const { client, seen, pid } = await bridge(t);
  const before = await releases();
  const call = { name: "ssh_run", arguments: { server: TITLE, command: "id -un" } };

  const asked = structured(await client.callTool(call));
  assert.equal(asked.approval_required, true, JSON.stringify(asked));
  assert.equal(typeof asked.approval_id, "string");
  assert.ok(asked.approval_id.length > 0);
  assert.equal(typeof asked.show, "string");
  assert.ok(asked.show.length > 0);
  assert.match(seen.stderr, new RegExp(`tavlin: ssh_run waits on the person's tap \\(approval ${asked.approval_id}\\)\n`));
  assert.equal(await releases(), before, "nothing was released before the tap");
  assertNothingLeft(pid, "the ask");

  await control(`/approvals/${asked.approval_id}/approve`, {});
  const ran = structured(await client.callTool({ ...call, arguments: { ...call.arguments, approval_id: asked.approval_id } }));
  assert.equal(ran.exit_code, 0, JSON.stringify(ran));
  assert.equal(ran.stdout, `${user}\n`);
  assert.equal(ran.recorded, true);
  assert.equal(ran.password_asked, true);
  assert.equal(ran.signed_in_with, "likely_password");
  assert.equal(ran.server, TITLE);
  assert.match(seen.stderr, new RegExp(`tavlin: ssh_run on ${TITLE}: exit 0 \\(recorded by Corvane: true\\)\n`));
  assert.equal(await releases(), before + 1, "the password was released once, when ssh asked");
  assert.ok(!seen.stderr.includes(password), "the password never reaches the bridge's standard error");
  assertNothingLeft(pid, "the run");
});

test("an echoed password comes back as [redacted]", async (t) => {
  await control("/policy", { route: "execute", mode: "allow" });
  const { client, pid } = await bridge(t);
  const ran = structured(await client.callTool({
    name: "ssh_run",
    arguments: { server: TITLE, command: `echo '${password}'; echo '${password}' >&2` },
  }));
  assert.equal(ran.exit_code, 0, JSON.stringify(ran));
  assert.equal(ran.stdout, "[redacted]\n");
  assert.equal(ran.stderr, "[redacted]\n");
  assertNothingLeft(pid, "the echo");
});

test("SIGTERM to the bridge during sleep 30 leaves no ssh", async (t) => {
  await control("/policy", { route: "execute", mode: "allow" });
  const { client, pid } = await bridge(t);
  const pending = client.callTool({ name: "ssh_run", arguments: { server: TITLE, command: "sleep 30" } }).catch((e) => e);
  let ssh = [];
  for (let i = 0; i < 800 && ssh.length === 0; ++i) {
    await sleep(25);
    ssh = descendants(pid).filter((p) => p.name === "ssh");
  }
  assert.ok(ssh.length > 0, "the run's ssh started");
  // Let ssh reach the server's sleep.
  await sleep(300);
  // The run folders are named with the pid of the process that made them: the bridge's worker.
  const makers = [pid, ...children(pid).filter((p) => p.name === stat(pid)?.name).map((p) => p.pid)];
  process.kill(pid, "SIGTERM");
  // Generous ceilings: a machine loaded at the suite's start may take seconds to end them.
  for (let i = 0; i < 2400 && alive(pid); ++i) await sleep(25);
  assert.ok(!alive(pid), "the bridge ended");
  for (const { pid: sshPid } of ssh) {
    for (let i = 0; i < 1200 && alive(sshPid); ++i) await sleep(25);
    assert.ok(!alive(sshPid), `the run's ssh ${sshPid} is left`);
  }
  await pending;
  // What the stopped bridge could not clean up itself: its own run folders, named with its pid.
  for (const entry of leftInTmp().filter((e) => makers.some((maker) => e.includes(`-${maker}-`))))
    rmSync(join(tmp, entry), { recursive: true, force: true });
  assert.deepEqual(leftInTmp(), [], "only the stopped bridge's own run folders were left");
});
