// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { AgentToolsStatus, NativeClient } from "../base/native";
import { production } from "../base/tier";
import { Channel } from "./channel";
import { Consent } from "./consent";
import type { AgentsHost } from "./host";
import { ShareDialog } from "./share";
import { AgentTools } from "./tools_card";
import { AgentsView, sessionAgentName } from "./view";

const tools: AgentToolsStatus = {
  on: true,
  binary: "/usr/bin/tavlin-vault",
  kept_in: "keychain",
  browser: null,
  browser_unreadable: false,
  cleanup_unfinished: false,
  revoke_unconfirmed: false,
  save_unproven: false,
};

const tick = () => new Promise((r) => setTimeout(r, 0));

function fixture(answers: Record<string, (args: unknown[]) => unknown>, served: unknown = null, client: unknown = null) {
  const calls: Array<[string, unknown[]]> = [];
  const toasts: string[] = [];
  let confirm: { title: string; text: string; run: () => Promise<void> } | null = null;
  const native = new Proxy({}, {
    get: (_t, name: string) => async (...args: unknown[]) => {
      calls.push([name, args]);
      const a = answers[name];
      if (!a) throw new Error(`${name} is not here`);
      // The window's bridge rejects a failed command with its text alone.
      try {
        return await a(args);
      } catch (failure) {
        throw failure instanceof Error ? failure.message : failure;
      }
    },
  }) as unknown as NativeClient;
  const host = {
    native,
    os: "linux",
    now: () => 0,
    after: () => () => undefined,
    store: null,
    client: () => client,
    tier: () => production,
    servedMcp: () => served,
    toast: (t: string) => toasts.push(t),
    live: () => undefined,
    redraw: () => undefined,
    busyElsewhere: () => false,
    confirm: (m: typeof confirm) => (confirm = m),
    openWeb: () => undefined,
  } as unknown as AgentsHost;
  const agentTools = new AgentTools(host);
  const consent = new Consent(host, document.createElement("div"));
  const channel = new Channel(host, document.createElement("div"));
  const view = new AgentsView(host, agentTools, consent, channel, "0.9.22");
  const draw = () => {
    const root = document.createElement("div");
    const body = view.body();
    root.append(body as Node);
    return root;
  };
  const press = (root: HTMLElement, label: string) => {
    const b = [...root.querySelectorAll("button")].find((x) => x.textContent === label);
    if (!b) throw new Error(`no button ${label}`);
    b.click();
  };
  return { view, agentTools, consent, calls, toasts, draw, press, confirm: () => confirm! };
}

describe("the Agents view", () => {
  it.each([
    ["no served address", null, production.mcpServer],
    ["one on another host", "https://elsewhere.example/mcp/credentials", production.mcpServer],
    ["one with a query", `${production.console}/mcp/x?y=1`, production.mcpServer],
    ["one on the console", `${production.console}/mcp/vault-7`, `${production.console}/mcp/vault-7`],
  ])("shows the MCP address: %s", (_name, served, shown) => {
    const f = fixture({}, served);
    expect(f.draw().querySelector("[data-mcp-address]")?.textContent).toBe(shown);
  });

  it("connects Claude Code and shows the entry written, or the line to paste when it fails", async () => {
    let fail = false;
    const f = fixture({
      claudeApps: () => [{ kind: "code", label: "Claude Code", connected: false }],
      claudeConnect: () => {
        if (fail) throw new Error("The file could not be written.");
        return { label: "Claude Code", path: "/home/u/.claude.json", entry: { command: "/usr/bin/tavlin-vault", args: ["mcp"] }, already: false };
      },
      agentToolsGet: () => tools,
    });
    await f.agentTools.read();
    await f.view.readClaude();
    let root = f.draw();
    expect(root.textContent).toContain("For Claude Code on this computer, use Connect Claude Code below.");
    f.press(root, "Connect Claude Code");
    await tick();
    root = f.draw();
    const said = root.querySelector("[data-claude-message]")!;
    expect(said.querySelector("p")?.textContent).toBe("Added Tavlin Zuzid to Claude Code (/home/u/.claude.json). Claude Code uses it from its next session.");
    expect(JSON.parse(said.querySelector("pre")!.textContent!)).toEqual({ command: "/usr/bin/tavlin-vault", args: ["mcp"] });
    expect(root.textContent).toContain("Claude Code on this computer is already added below.");

    fail = true;
    f.view.claude![0].connected = false;
    f.press(f.draw(), "Connect Claude Code");
    await tick();
    const failed = f.draw().querySelector("[data-claude-message]")!;
    expect(failed.querySelector("p")?.textContent).toBe("The file could not be written.");
    expect(failed.querySelector("pre")?.textContent).toBe("claude mcp add tavlin-vault -- /usr/bin/tavlin-vault mcp");
  });

  // Agent tools are a card of the Security pane: the way there names it.
  it("with agent tools off, Claude Code's row sends the person to Settings → Security", async () => {
    const f = fixture({ agentToolsGet: () => ({ ...tools, on: false }) });
    await f.agentTools.read();
    const root = f.draw();
    expect(root.textContent).toContain("Turn on Agent tools in Settings → Security to let Claude Code use servers on this computer");
    expect(root.textContent).not.toContain("Settings → Agent tools");
  });

  it("switches an internet entry to this computer and tells where the old file is kept", async () => {
    let over = "internet";
    const f = fixture({
      agentConnection: () => ({ signed_in: false }),
      agentConfigs: () => [{ agent: "cursor", project: null, name: "tavlin-vault", label: "Cursor", over, path: "/home/u/.cursor/mcp.json" }],
      agentSessions: () => [],
      agentConfigSwitch: () => {
        over = "bridge";
        return { label: "Cursor", backup: "/home/u/.cursor/mcp.json.bak" };
      },
    });
    await f.view.read();
    const root = f.draw();
    expect(root.querySelector("[data-config]")?.textContent).toContain("Cursor is connected over the internet — it can’t use Terminal or SSH.");
    f.press(root, "Use this computer instead");
    for (let i = 0; i < 4; i++) await tick();
    expect(f.calls.find(([n]) => n === "agentConfigSwitch")?.[1]).toEqual([{ agent: "cursor", project: null, name: "tavlin-vault" }]);
    expect(f.toasts).toEqual(["Cursor now uses Tavlin Zuzid on this computer — restart Cursor to pick it up. The file as it was is kept at /home/u/.cursor/mcp.json.bak."]);
    expect(f.draw().querySelector("[data-config]")).toBeNull();
  });

  it.each([
    ["signed in", { signed_in: true }, [], "Agents on this computer are connected", "Claude Code, Cursor and VS Code use this one sign-in."],
    ["signed in with one bridge entry", { signed_in: true }, [{ agent: "c", label: "Cursor", over: "bridge" }], "Agents on this computer are connected", "Cursor uses this one sign-in."],
    ["waiting", { signed_in: true, waiting: true }, [], "A saved agent sign-in is waiting for Tavlin Zuzid to check it", null],
    ["signed out", { signed_in: false }, [], null, null],
  ])("the connection row: %s", async (_name, connection, configs, title, names) => {
    const f = fixture({ agentConnection: () => connection, agentConfigs: () => configs, agentSessions: () => [] });
    await f.view.read();
    const row = f.draw().querySelector("[data-row=connection]");
    expect(row?.querySelector("strong")?.textContent ?? null).toBe(title);
    if (names) expect(row?.querySelectorAll("p")[0].textContent).toBe(names);
  });

  it("disconnects every agent after the confirmation, and shows a failure with signed-out state", async () => {
    let fail = false;
    const f = fixture({
      agentConnection: () => ({ signed_in: !fail ? true : false }),
      agentConfigs: () => [],
      agentSessions: () => [],
      agentToolsGet: () => tools,
      agentDisconnect: () => {
        if (fail) throw new Error("Tavlin did not answer.");
        return {};
      },
    });
    await f.view.read();
    f.press(f.draw(), "Disconnect");
    expect(f.confirm().title).toBe("Disconnect every agent on this computer?");
    expect(f.confirm().text).toMatch(/^Claude Code, Cursor and VS Code stop until you approve again here and on your phone\. If an older/);
    await f.confirm().run();
    expect(f.calls.find(([n]) => n === "agentDisconnect")?.[1]).toEqual([null]);
    expect(f.draw().querySelector("[data-row=connection]")?.textContent).toMatch(/^Disconnected\. The next time an agent asks, you approve it again in this window and on your phone\. /);

    fail = true;
    f.view.outcome = null;
    f.view.connection = { signed_in: true, waiting: false, apart: null, shown: null };
    f.press(f.draw(), "Disconnect");
    await f.confirm().run();
    const row = f.draw().querySelector("[data-row=connection]")!;
    expect(row.querySelector("strong")?.textContent).toBe("Agents on this computer are signed out");
    expect(row.textContent).toContain("Tavlin did not answer.");
  });

  it("lists sessions on older tools with their agents' names", async () => {
    const f = fixture({
      agentConnection: () => ({}),
      agentConfigs: () => [],
      agentSessions: () => [
        { pid: 1, agent: "claude-code", version: "0.9.22", stale: true },
        { pid: 2, agent: "cursor-vscode", version: "0.9.1", stale: false },
        { pid: 3, agent: "", version: "", stale: false },
        { pid: 4, agent: "claude-ai", version: "0.9.22", stale: false },
      ],
    });
    await f.view.read();
    const rows = [...f.draw().querySelectorAll("[data-section=older-sessions] .setrow")].map((r) => r.textContent);
    expect(rows).toEqual([
      "Claude CodeStill holds the tools it listed before Tavlin Zuzid was updated.",
      "CursorStill on Tavlin Zuzid 0.9.1's tools.",
      "An agent sessionStill on Tavlin Zuzid an earlier version's tools.",
    ]);
    expect(sessionAgentName("Visual Studio Code")).toBe("VS Code");
  });
});

describe("letting an agent use one item", () => {
  it("offers the grants that lack the item and shows the number to tap", async () => {
    const added: unknown[] = [];
    const client = {
      shareItemWithAgent: async (grant: string, item: string) => {
        added.push([grant, item]);
        return { approval_required: true, approval_id: "a", display_number: 42 };
      },
    };
    const f = fixture({}, null, client);
    f.consent.grants = [
      { id: "g1", client: { name: "claude" }, items: [{ item_id: "i1" }] },
      { id: "g2", client: { name: "cursor" }, items: [] },
    ];
    const into = document.createElement("div");
    const dialog = new ShareDialog({ client: () => client } as unknown as AgentsHost, f.consent, into, { id: "i1", title: "GitHub", item_type: "login", device_only: false });
    dialog.draw();
    expect([...into.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Let cursor use it", "Close"]);
    expect(into.textContent).toContain("claude already uses it.");
    into.querySelector("button")!.click();
    await tick();
    expect(added).toEqual([["g2", "i1"]]);
    expect(into.querySelector("[data-share-message]")?.textContent).toBe("Tap 42 on your Tavlin Authenticator to let cursor use “GitHub”.");
  });
});
