// An agent for the own agent browser's road tests: the MCP SDK's own client starts the bridge (the
// program and arguments given, e.g. setpriv and then the bridge) and calls its tools as the test
// asks, one JSON line on standard input per call, one JSON line on standard output per answer.
// Its first line is {"bridge": the process id it started}, once the bridge has answered
// initialize.
//   {"call": name, "arguments": {...}}  -> {"result": the tool result, "stderr": the bridge's so far}
//   {"end": true}                       -> closes the bridge's input, {"ended": exit code, "stderr"}
//   a failure                           -> {"error": text}
// The bridge's standard error also goes on to this one's, for the test's log.
// The environment goes to the bridge whole (the SDK hands a child only six variables of its own).
import { once } from "node:events";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const sdk = join(dirname(fileURLToPath(import.meta.url)), "..", "mcp", "node_modules", "@modelcontextprotocol",
                 "sdk", "dist", "esm");
const { Client } = await import(pathToFileURL(join(sdk, "client", "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "client", "stdio.js")));

// A start asks a person to tap, Corvane to redeem and a browser to come up: longer than the SDK's 60 s.
const CALL_LIMIT_MS = 150_000;
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const [program, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: program, args, env: { ...process.env }, stderr: "pipe" });
let stderr = "";
transport.stderr.setEncoding("utf8");
transport.stderr.on("data", (chunk) => {
  stderr += chunk;
  process.stderr.write(chunk);
});
const client = new Client({ name: "tavlin-own-browser-road", version: "1.0.0" });

try {
  await client.connect(transport);
  say({ bridge: transport._process.pid });
  for await (const line of createInterface({ input: process.stdin })) {
    const step = JSON.parse(line);
    if (step.end) {
      const child = transport._process;
      const exited = once(child, "exit");
      child.stdin.end();
      const [code] = await exited;
      say({ ended: code, stderr });
      break;
    }
    const result = await client.callTool({ name: step.call, arguments: step.arguments ?? {} }, undefined,
                                         { timeout: CALL_LIMIT_MS });
    say({ result, stderr });
  }
  await client.close();
} catch (e) {
  say({ error: String(e?.stack ?? e), stderr });
  await client.close().catch(() => {});
  process.exit(1);
}
