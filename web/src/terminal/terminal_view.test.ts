// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { NativeClient, type ShellBridge } from "../base/native";
import { TerminalView, loginRefused, type TerminalPageSide } from "./view";

type Answers = Record<string, (args: Record<string, unknown> | null | undefined) => unknown>;

function rig(answers: Answers, options: { session?: string | null; handOver?: Promise<unknown> | null } = {}) {
  const calls: Array<{ command: string; args: unknown }> = [];
  const shell: ShellBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw new Error(`command ${command} not found`);
      return answer(args);
    },
    listen: async () => () => undefined,
    Channel: class {
      onmessage: (m: unknown) => void = () => undefined;
    },
  };
  const data = new Map<string, string>();
  const store = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
  const wbody = document.createElement("div");
  const agentTap = document.createElement("div");
  const main = document.createElement("div");
  wbody.append(agentTap, main);
  document.body.append(wbody);
  const session = { value: options.session === undefined ? "s1" : options.session };
  const pauses: Array<() => void> = [];
  let view!: TerminalView;
  const page: TerminalPageSide = {
    doc: document,
    native: new NativeClient(shell),
    now: () => 0,
    os: "linux",
    platform: { name: "test-computer" },
    session: { peek: () => session.value },
    handOver: options.handOver ?? null,
    phase: "app",
    view: "terminal",
    vault: { items: [] },
    ui: { agentTap },
    terminalAvailable: false,
    goToView: () => undefined,
    redrawAll: () => view && main.replaceChildren(view.draw() as Node),
    redrawView: () => view && main.replaceChildren(view.draw() as Node),
  };
  view = new TerminalView(page, {
    store,
    pause: () => new Promise((done) => pauses.push(done)),
    load: () => Promise.reject(new Error("no widget in this test")),
  });
  return { view, page, calls, data, main, wbody, session, pauses, commands: () => calls.map((c) => c.command) };
}

const server = { item_id: "srv1", title: "Web", ssh_host: "web", host: "web.example", port: 22, asks_every_use: true };
const onStatus = () => ({ enabled: true, local_shell: true });
const flush = () => new Promise((done) => setTimeout(done, 0));

afterEach(() => {
  document.body.replaceChildren();
});

describe("the terminal view", () => {
  it("reads the status only after the hand-over of the vault session, or after 10 s", async () => {
    for (const how of ["hand-over", "timeout"] as const) {
      let handed!: () => void;
      const handOver = new Promise<void>((done) => (handed = done));
      const r = rig({ terminal_status: onStatus, terminal_list: () => [], ssh_servers: () => ({ on: true, servers: [] }) }, { handOver });
      const started = r.view.start();
      await flush();
      expect(r.commands()).not.toContain("terminal_status");
      if (how === "hand-over") handed();
      else r.pauses[0]();
      await started;
      expect(r.commands()[0], how).toBe("terminal_status");
      expect(r.page.terminalAvailable).toBe(true);
    }
  });

  it("refuses a login the server would not take and remembers one only once opened", async () => {
    const r = rig({
      terminal_status: onStatus,
      terminal_list: () => [],
      ssh_servers: () => ({ on: true, servers: [server] }),
      terminal_open: () => "ts_1",
    });
    await r.view.start();
    await flush();
    r.page.redrawView();
    expect(r.main.textContent).toContain("Web web.example:22 · your phone asks before it connects");
    for (const login of ["Ubuntu", "a b", "me@host", ""]) {
      await r.view.openServer(server, null, login);
      expect(r.main.querySelector(".terr")?.textContent, login).toBe(loginRefused);
    }
    expect(r.commands()).not.toContain("terminal_open");
    const field = r.main.querySelector<HTMLInputElement>('input[data-login="srv1"]')!;
    field.value = "typed";
    field.dispatchEvent(new Event("input"));
    expect(r.data.get("tavlin.terminal.logins")).toBeUndefined();
    await r.view.openServer(server, null, " deploy ");
    expect(r.calls.find((c) => c.command === "terminal_open")?.args).toMatchObject({ session: "s1", itemId: "srv1", login: "deploy" });
    expect(JSON.parse(r.data.get("tavlin.terminal.logins")!)).toEqual({ srv1: "deploy" });
    expect(r.view.active).toBe("ts_1");
    expect(r.main.textContent).toContain("deploy @ Web");
  });

  it("shows why an open failed", async () => {
    const cases: Array<[string, string]> = [
      ["host_not_trusting: no", "This server does not trust Zuzid certificates yet. Its manager turns that on in Settings → SSH → Trust Zuzid certificates."],
      ["something_new: The host said no.", "The host said no."],
      ["A plain failure", "A plain failure"],
    ];
    for (const [failure, shown] of cases) {
      const r = rig({
        terminal_status: onStatus,
        terminal_list: () => [],
        ssh_servers: () => ({ on: true, servers: [] }),
        terminal_open_local: () => {
          throw new Error(failure);
        },
      });
      await r.view.start();
      await r.view.openLocal();
      expect(r.view.message).toBe(shown);
      expect(r.view.busy).toBe(false);
      r.wbody.remove();
    }
  });

  it("shows the attach prompt until its own attach is done", () => {
    const r = rig({});
    r.view.onAttach({ kind: "attach", attach_id: "a1", number: 42, target: "local" });
    expect(r.view.attachEl.hidden).toBe(false);
    expect(r.view.attachEl.textContent).toContain("Palavine wants to open a shell on this computer");
    expect(r.view.attachEl.textContent).toContain("To let it, tap 42 on your phone. If this wasn't you, deny it on your phone.");
    r.view.onAttach({ kind: "attach_done", attach_id: "other", approved: true });
    expect(r.view.attachEl.hidden).toBe(false);
    r.view.onAttach({ kind: "attach_done", attach_id: "a1", approved: false });
    expect(r.view.attachEl.hidden).toBe(true);
    r.view.onAttach({ kind: "attach", attach_id: "a2", number: 7 });
    expect(r.view.attachEl.textContent).toContain("A browser wants to use this computer's terminal");
    expect(r.commands()).toEqual([]);
  });

  it("shows Palavine's bar and its switch; turning it on while locked sends nothing", async () => {
    const r = rig(
      {
        terminal_palavine_local: () => ({ on: false, offered: true, sessions: [] }),
        terminal_palavine_local_set: (args) => ({ on: args?.on === true, offered: true, sessions: [] }),
      },
      { session: null },
    );
    r.view.onPalavine({ sessions: ["tl_a", "tl_b", "bogus"] });
    expect(r.view.palavineBar.hidden).toBe(false);
    expect(r.view.palavineBar.textContent).toContain("Palavine is using a shell on this computer (2 shells)");
    const slot = document.createElement("div");
    r.view.drawPalavineSwitch(slot);
    await flush();
    const toggle = () => slot.querySelector<HTMLInputElement>('input[role="switch"]')!;
    toggle().checked = true;
    toggle().dispatchEvent(new Event("change"));
    await flush();
    expect(slot.textContent).toContain("Unlock your vault first.");
    expect(r.commands()).not.toContain("terminal_palavine_local_set");
    r.session.value = "s1";
    toggle().checked = true;
    toggle().dispatchEvent(new Event("change"));
    await flush();
    expect(r.calls.find((c) => c.command === "terminal_palavine_local_set")?.args).toEqual({ session: "s1", on: true });
    expect(slot.textContent).toContain("On. Palavine still asks your phone every time it opens a shell here.");
  });
});
