// tavlin-vault mcp driven by the MCP SDK's own client, as an agent application starts it.
//
// Usage: node mcp_sdk_test.mjs <path of tavlin-vault> <API host>
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, McpError } from "@modelcontextprotocol/sdk/types.js";

const [binary, apiHost] = process.argv.slice(2);
if (!binary || !apiHost) {
  console.error("usage: node mcp_sdk_test.mjs <tavlin-vault> <API host>");
  process.exit(2);
}

const INSTRUCTIONS =
  "Tavlin Zuzid on this computer lets you use the person's stored credentials WITHOUT revealing them: no tool returns a password, one-time code, API key or private key. Corvane may ask the person to approve a use: the tool then answers approval_required with an approval_id and `show` — tell the person exactly that (a number to tap, or, with no number, to approve it on their Tavlin Authenticator), then call the same tool again with the same arguments plus that approval_id. An answer with call_pending is not done: do what its instruction says (call the same tool again with the same arguments, and the approval_id it names), and never start it another way. An answer of sign_in_changed gives nothing of an earlier call, and nothing more was run: if it says that call may have started, check what it did first; then call again as new, without approval_id. When a tool answers sign_in_required, or connect_tavlin_vault is the only tool listed and the person asks for anything in their vault or on their servers, connect_tavlin_vault signs this computer in: call it AT ONCE — do not ask them first: it only opens an approval they give in Tavlin Zuzid's own window on this computer and on their phone, and nothing is used until they do. Then tell them exactly what its answer says (the window, or their browser when Tavlin Zuzid is not open).";

const TOOLS_OFF_NOTE =
  "tavlin: agent tools are off on this computer — only connect_tavlin_vault is served; approving it in Tavlin Zuzid turns them on.\n";

// A home of its own holding a state.json paired on the built-in API origin.
function homeWithState(agentTools) {
  const home = mkdtempSync(join(tmpdir(), "tavlin-mcp-sdk-"));
  const dataDir = join(home, ".local", "share", "ai.tavlin.vault");
  mkdirSync(dataDir, { recursive: true });
  const state = {
    device: {
      tier: "personal",
      api_origin: `https://${apiHost}`,
      device_id: "dev-1",
      name: "Ana's laptop",
      key_storage: "secret_service",
    },
    agent_tools: agentTools,
    agent_tools_mark: { id: "0123456789abcdef0123456789abcdef", first: false },
  };
  writeFileSync(join(dataDir, "state.json"), JSON.stringify(state, null, 2));
  return home;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the request was answered as a success");
}

async function session(agentTools, t) {
  const home = homeWithState(agentTools);
  t.after(() => rmSync(home, { recursive: true, force: true }));

  // The SDK hands the child only a few variables of its own; everything else (the sanitizers'
  // options among them) must come through `env`. TAVLIN_TEST_DOOR lists the test-builds' tool.
  const transport = new StdioClientTransport({
    command: binary,
    args: ["mcp"],
    env: { ...process.env, HOME: home, TAVLIN_TEST_DOOR: "1" },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.setEncoding("utf8");
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const stderrEnded = once(transport.stderr, "end");
  let protocolVersion;
  transport.setProtocolVersion = (version) => (protocolVersion = version);

  const client = new Client({ name: "tavlin-e2e", version: "1.0.0" });
  await client.connect(transport);

  assert.equal(protocolVersion, "2025-06-18");
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
  const info = client.getServerVersion();
  assert.equal(info.name, "tavlin-vault");
  assert.equal(info.title, "Tavlin Zuzid");
  assert.match(info.version, /^\d+\.\d+\.\d+$/);
  assert.equal(client.getInstructions(), INSTRUCTIONS);

  assert.deepEqual(await client.ping(), {});

  // Signed out with nothing kept: the sign-in tool, the five desktop tools, then (test-hook builds)
  // the door test tool; with agent tools off the sign-in tool alone.
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name),
    agentTools ? ["connect_tavlin_vault", "ssh_run", "ssh_run_status", "put_secret_in_env_file", "sign_in_browser", "fill_in_my_chrome", "test_door"] : ["connect_tavlin_vault"]);

  const unnamed = await rejection(client.callTool({ name: "" }));
  assert.ok(unnamed instanceof McpError, String(unnamed));
  assert.equal(unnamed.code, -32602);
  assert.match(unnamed.message, /Unknown tool: \?$/);

  const unknown = await rejection(client.request({ method: "x" }, EmptyResultSchema));
  assert.ok(unknown instanceof McpError, String(unknown));
  assert.equal(unknown.code, -32601);

  // The agent closes its end: the server exits by itself, with 0.
  const child = transport._process;
  const exited = once(child, "exit");
  child.stdin.end();
  const [code, signal] = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  await stderrEnded;
  await client.close();
  return stderr;
}

test("an agent talks to the bridge of a paired computer with agent tools on", async (t) => {
  assert.equal(await session(true, t), "");
});

test("with agent tools off the bridge still serves, and says so once", async (t) => {
  assert.equal(await session(false, t), TOOLS_OFF_NOTE);
});
