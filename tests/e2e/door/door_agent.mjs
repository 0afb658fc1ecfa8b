// An agent application for the door's whole-road tests: the MCP SDK's own client starts the bridge
// (the program and arguments given) and then does what the test asks, one JSON line on standard
// input per step, answering one JSON line on standard output per step. Its first line is
// {"bridge": the bridge's process id}, once the bridge has answered initialize.
//   {"do": "list"}                      -> {"tools": [names]}
//   {"do": "connect"}                   -> {"connect": connect_tavlin_vault's result}
//   {"do": "ping"}                      -> {"pong": true}
//   {"do": "wait", "ms": N, "settle": M}
//       waits up to N ms for a tools/list_changed or a warning, then M ms more, and answers what
//       came since the last "wait": {"changed": count, "warnings": [texts]}
//   {"do": "end"}                       -> closes the bridge's input, {"ended": exit code}
//   a failure                           -> {"error": text}
// The environment is handed to the bridge whole (the SDK hands a child only six variables of its
// own), so HOME and the test hooks' variables reach it; its standard error is this one's.
import { createInterface } from "node:readline";
import { once } from "node:events";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const sdk = join(dirname(fileURLToPath(import.meta.url)), "..", "mcp", "node_modules", "@modelcontextprotocol",
                 "sdk", "dist", "esm");
const { Client } = await import(pathToFileURL(join(sdk, "client", "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "client", "stdio.js")));
const { LoggingMessageNotificationSchema, ToolListChangedNotificationSchema } =
  await import(pathToFileURL(join(sdk, "types.js")));

const CALL_LIMIT_MS = 120_000;
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const [program, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: program, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "tavlin-door-road", version: "1.0.0" });
const heard = { changed: 0, warnings: [] };
let wake = () => {};
client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
  heard.changed += 1;
  wake();
});
client.setNotificationHandler(LoggingMessageNotificationSchema, (note) => {
  if (note.params.level === "warning") heard.warnings.push(String(note.params.data));
  wake();
});

async function waitForNews(ms, settle) {
  if (heard.changed === 0 && heard.warnings.length === 0) {
    await Promise.race([new Promise((resolve) => (wake = resolve)), sleep(ms)]);
    wake = () => {};
  }
  await sleep(settle);
  const news = { changed: heard.changed, warnings: heard.warnings };
  heard.changed = 0;
  heard.warnings = [];
  return news;
}

const steps = {
  list: async () => ({ tools: (await client.listTools()).tools.map((t) => t.name) }),
  connect: async () => ({
    connect: await client.callTool({ name: "connect_tavlin_vault", arguments: {} }, undefined,
                                   { timeout: CALL_LIMIT_MS }),
  }),
  ping: async () => {
    await client.ping();
    return { pong: true };
  },
  wait: async (step) => waitForNews(step.ms ?? CALL_LIMIT_MS, step.settle ?? 0),
  end: async () => {
    const child = transport._process;
    const exited = once(child, "exit");
    child.stdin.end();
    const [code] = await exited;
    await client.close();
    return { ended: code };
  },
};

try {
  await client.connect(transport);
  say({ bridge: transport._process.pid });
  for await (const line of createInterface({ input: process.stdin })) {
    const step = JSON.parse(line);
    say(await steps[step.do](step));
    if (step.do === "end") break;
  }
  await client.close();
} catch (e) {
  say({ error: String(e?.stack ?? e) });
  await client.close().catch(() => {});
  process.exit(1);
}
