// One tavlin-vault mcp bridge for a test, started through the MCP SDK's own stdio client as an
// agent application starts it: the client, the bridge's standard error as it comes and its pid.
// When the test ends, the bridge's input is closed and its exit awaited (unless it has already
// ended), then the client is closed.
import { once } from "node:events";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export async function startBridge(t, { vault, name, env = process.env }) {
  const transport = new StdioClientTransport({ command: vault, args: ["mcp"], env: { ...env }, stderr: "pipe" });
  const seen = { stderr: "" };
  transport.stderr.setEncoding("utf8");
  transport.stderr.on("data", (chunk) => (seen.stderr += chunk));
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  const child = transport._process;
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, "exit");
      child.stdin.end();
      await exited;
    }
    await client.close().catch(() => {});
  });
  return { client, seen, pid: child.pid, transport };
}
