// An agent application for the whole road of an agent connect: the MCP SDK's own client starts
// the bridge (the program and arguments given), calls connect_tavlin_vault, and then waits for the
// tool list to change. It prints one JSON line per step on standard output:
//   {"tools": [names]}              the list before the sign-in
//   {"connect": result}             connect_tavlin_vault's result
//   {"changed": true, "tools": [names]}   after tools/list_changed, the list again
//   {"error": text}                 and ends with status 1
// The environment is handed to the bridge whole (the SDK hands a child only six variables of
// its own), so HOME and the test hooks' variables reach it.
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const sdk = join(dirname(fileURLToPath(import.meta.url)), "..", "mcp", "node_modules", "@modelcontextprotocol",
                 "sdk", "dist", "esm");
const { Client } = await import(pathToFileURL(join(sdk, "client", "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "client", "stdio.js")));
const { ToolListChangedNotificationSchema } = await import(pathToFileURL(join(sdk, "types.js")));

const CHANGE_LIMIT_MS = 120_000;
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const [program, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: program, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "tavlin-whole-road", version: "1.0.0" });
let changed;
const listChanged = new Promise((resolve) => (changed = resolve));
client.setNotificationHandler(ToolListChangedNotificationSchema, () => changed());

try {
  await client.connect(transport);
  const names = async () => (await client.listTools()).tools.map((t) => t.name);
  say({ tools: await names() });
  say({ connect: await client.callTool({ name: "connect_tavlin_vault", arguments: {} }, undefined,
                                       { timeout: CHANGE_LIMIT_MS }) });
  let timer;
  await Promise.race([listChanged, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("no tools/list_changed")), CHANGE_LIMIT_MS);
  })]);
  clearTimeout(timer);
  say({ changed: true, tools: await names() });
  await client.close();
} catch (e) {
  say({ error: String(e?.stack ?? e) });
  await client.close().catch(() => {});
  process.exit(1);
}
