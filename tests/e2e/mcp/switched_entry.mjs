// Starts the vault entry a switch wrote into an agent's configuration file with the MCP SDK's own
// client, as the agent application would, and checks that the server answers as the vault.
//
// Usage: node switched_entry.mjs <config file> <entry name> <expected command> <program to run>
// The entry must name <expected command> (the program that wrote it). The test runs
// <program to run> with the entry's own arguments: the application that wrote the entry is the
// test-only face, which serves no MCP, so its sibling tavlin-vault stands in for it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [file, name, expected, program] = process.argv.slice(2);

test("the switched entry starts the vault's MCP server", async () => {
  const entry = JSON.parse(readFileSync(file, "utf8")).mcpServers[name];
  assert.deepEqual(Object.keys(entry).sort(), ["args", "command"]);
  assert.equal(entry.command, expected);
  assert.deepEqual(entry.args, ["mcp"]);

  const transport = new StdioClientTransport({ command: program, args: entry.args, env: { ...process.env }, stderr: "pipe" });
  const client = new Client({ name: "tavlin-e2e", version: "1.0.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "tavlin-vault");
  await client.close();
});
