import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { agentToolsShapeRefused, NativeClient, nativeClient, outsideTheApp, sshStatusShapeRefused, type ShellBridge } from "./native";

interface Recorded {
  command: string;
  args: Record<string, unknown> | null | undefined;
}

function recording(answer: unknown = null) {
  const calls: Recorded[] = [];
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const shell: ShellBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return typeof answer === "function" ? (answer as (c: string) => unknown)(command) : answer;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => undefined;
    },
  };
  return { calls, handlers, client: new NativeClient(shell) };
}

// Every command method with as many arguments as it takes; what each sends is compared with the
// keys the native registry reads for that command.
const methods: Array<[keyof NativeClient, unknown[]]> = [
  ["deviceKeyCreate", []], ["deviceKeyCommit", [{}]], ["deviceKeySign", ["t"]], ["deviceKeyForget", []], ["deviceDisconnect", []],
  ["devicePerson", ["i", "e"]], ["stateGet", []], ["clipboardCopySecret", ["v", 30]], ["loopbackListen", []],
  ["loopbackWait", [{ connected: "a", connectFailed: "b", state: "c" }]], ["loopbackFinish", [true]], ["openAuthorize", ["u"]],
  ["updateCheck", []], ["updateDownload", []], ["updateInstall", []], ["openDownload", ["u"]], ["updateOpenDownload", ["u", "s"]],
  ["biometricStatus", []], ["biometricVerify", ["r"]], ["diagLog", ["l"]], ["localItemsList", []], ["localItemSave", [{}]],
  ["localItemReveal", ["i", "f"]], ["localItemOpen", ["i"]], ["localItemDelete", ["i"]], ["localFilePick", []],
  ["localFileAdd", ["i", "t"]], ["localFileRemove", ["i", "f"]], ["localFileOpen", ["i", "f"]], ["localFilesClose", []],
  ["localCacheList", []], ["localCachePut", ["i", "a", "n", "c"]], ["localCacheOpen", ["i", "a"]], ["localCacheEvict", ["i", []]],
  ["localCacheClear", []], ["localFileTake", ["t", 1]], ["localFileExport", ["i", "f", 1]], ["localFileAddBytes", ["i", "n", "c"]],
  ["localOpenBytes", ["n", "c"]], ["shareHistoryState", []], ["shareHistoryApply", ["o", [], "s", {}]], ["shareHistoryList", ["o", {}]],
  ["shareHistoryClear", []], ["openExportPage", ["u"]], ["windowShow", ["k"]], ["agentConnectAnswer", ["i", {}]],
  ["agentConnectDeliver", ["i", "r"]], ["agentLoopbackListening", ["h"]], ["agentRedirectDeliver", ["r"]], ["agentAppInstall", ["h"]],
  ["claudeApps", []], ["claudeConnect", ["k"]], ["agentConfigs", []], ["agentConfigSwitch", [{}]], ["agentConnection", []],
  ["agentSessions", []], ["agentDisconnect", [{}]], ["secretSendToServer", [{}]], ["sshTerminalSession", ["s", 1]],
  ["sshServers", ["s"]], ["sshTerminalSet", [true, "s"]], ["sshHostTrust", ["i", "a", "s", "m", "p"]], ["sshHostTrustCancel", []],
  ["sshTerminalStatus", []], ["terminalPalavineLocal", []], ["terminalPalavineLocalSet", ["s", true]], ["terminalPalavineLocalEnd", []],
  ["agentAccessList", []], ["agentGrantAdd", [{}]], ["agentGrantRevoke", ["i"]], ["agentGrantsMigrate", [[]]], ["agentPairingForget", ["i"]],
  ["agentChannelAnswer", ["i", true]], ["agentChannelLockState", [true, 1]], ["agentToolsGet", []], ["agentToolsSet", [true]],
  ["agentCleanup", []], ["agentBrowserSet", ["a"]], ["agentBrowserOwnStart", []], ["agentBrowserOwnStop", []], ["agentBrowserInstallOpen", []],
];

const agentTools = { on: true, binary: "/b", kept_in: "/k" };

function registryKeys(): Record<string, string[]> {
  const program = process.env.TAVLIN_REGISTRY_KEYS;
  if (!program) throw new Error("TAVLIN_REGISTRY_KEYS names the program that prints the registry's keys");
  return JSON.parse(execFileSync(program, { encoding: "utf8" }));
}

describe("the native client", () => {
  it("sends each command exactly the keys the registry reads", async () => {
    const registry = registryKeys();
    const { calls, client } = recording((command: string) => (command.startsWith("ssh_") ? { on: true } : agentTools));
    const sent = new Map<string, string[]>();
    for (const [method, args] of methods) {
      await (client[method] as (...a: unknown[]) => Promise<unknown>)(...args);
      const call = calls[calls.length - 1];
      sent.set(call.command, Object.keys(call.args ?? {}));
    }
    for (const [command, keys] of sent) {
      expect(registry, command).toHaveProperty(command);
      expect([...keys].sort(), command).toEqual([...registry[command]].sort());
    }
    // Every command the page may call is a method, except those the terminal module sends itself.
    const outside = Object.keys(registry).filter((c) => !sent.has(c) && c !== "platform_target" && !c.startsWith("terminal_"));
    expect(outside).toEqual([]);
  });

  it.each([
    ["windowShow", [], { key: null }],
    ["agentDisconnect", [], { shown: null }],
    ["sshHostTrust", ["i", "trust", null], { itemId: "i", action: "trust", session: null, mode: null, pasted: null }],
    ["devicePerson", ["i"], { id: "i" }],
  ] as Array<[keyof NativeClient, unknown[], unknown]>)("%s(%j) sends %j", async (method, args, want) => {
    const { calls, client } = recording({ on: true });
    await (client[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(calls[0].args).toEqual(want);
  });

  it("reads the events' payloads", async () => {
    const { handlers, client } = recording();
    const seen: unknown[] = [];
    await client.onWindow((v) => seen.push(v));
    await client.onFilesDropped((p) => seen.push(p));
    await client.onAgentTap((t) => seen.push(t));
    await client.onAgentLocked((a) => seen.push(a));
    handlers.get("window-visibility")!({ payload: "true" });
    handlers.get("window-visibility")!({ payload: true });
    handlers.get("local-files-dropped")!({ payload: null });
    handlers.get("agent-tap")!({ payload: 7 });
    handlers.get("agent-channel-locked")!({ payload: { agent: "cli" } });
    handlers.get("agent-channel-locked")!({ payload: null });
    expect(seen).toEqual([false, true, [], null, "cli", ""]);
  });

  it.each([
    [{ ...agentTools, own: null }, false],
    [agentTools, true],
    [{ ...agentTools, binary: 1 }, false],
    [{ ...agentTools, own: { running: true, install: "i", browser: "opera" } }, false],
    [{ ...agentTools, file: "torn" }, false],
  ])("agent tools %j read: %s", async (answer, ok) => {
    const { client } = recording(answer);
    const read = client.agentToolsGet();
    if (ok) await expect(read).resolves.toMatchObject({ on: true, browser: null, browser_unreadable: false, cleanup_unfinished: false });
    else await expect(read).rejects.toThrow(agentToolsShapeRefused);
  });

  it("reads the ssh status leniently, but not without its switch", async () => {
    const lenient = recording({ on: false, servers: [{ item_id: "a", title: "t", ssh_host: "h", host: "h" }, { title: "x" }] });
    expect(await lenient.client.sshTerminalStatus()).toEqual({
      on: false,
      line: null,
      servers: [{ item_id: "a", title: "t", ssh_host: "h", host: "h", port: 22, asks_every_use: false }],
      managed: [],
    });
    expect((await recording({ on: true }).client.sshTerminalStatus()).servers).toEqual([]);
    await expect(recording({ on: "yes" }).client.sshTerminalStatus()).rejects.toThrow(sshStatusShapeRefused);
  });

  it("passes a command's failure through unchanged", async () => {
    const shell: ShellBridge = { invoke: () => Promise.reject("vault_locked: Unlock first"), listen: async () => () => undefined };
    await expect(new NativeClient(shell).agentToolsGet()).rejects.toBe("vault_locked: Unlock first");
  });

  it("is made only inside the app, and has a terminal part only with channels", () => {
    expect(() => nativeClient(undefined)).toThrow(outsideTheApp);
    expect(() => nativeClient({ invoke: async () => null } as unknown as ShellBridge)).toThrow(outsideTheApp);
    const plain = nativeClient({ invoke: async () => null, listen: async () => () => undefined });
    expect(plain.terminal).toBeUndefined();
    class Channel {
      onmessage = (_m: unknown) => undefined;
    }
    const withChannels = nativeClient({ invoke: async () => null, listen: async () => () => undefined, Channel });
    const got: unknown[] = [];
    const channel = withChannels.terminal!.channel((m) => got.push(m));
    channel.onmessage("hi");
    expect(got).toEqual(["hi"]);
  });
});
