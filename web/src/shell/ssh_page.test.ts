// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { NativeClient, type ShellBridge } from "../base/native";
import { startPage } from "./page";
import { sendContext, sshCardContext } from "../ssh/page_hooks";
import { drawSshCard } from "../ssh/settings";
import { openSendToServer } from "../ssh/send";
import { loadAllViews } from "./later";

// The views behind the navigation are loaded on first use; loaded before, they draw at once.
beforeAll(loadAllViews);

// The page over a shell that answers from a table, with the events it listens to kept so that the
// test can send them as the core does; the page's clock and timers are the test's.
async function page(answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const calls: Array<[string, unknown]> = [];
  const shell: ShellBridge = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (!(command in answers)) throw `command ${command} not found`;
      return answers[command];
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => undefined;
    },
  };
  let now = 1_700_000_000_000;
  const timers: Array<[number, () => void]> = [];
  document.body.innerHTML = '<div id="app"></div>';
  const controller = await startPage(document, new NativeClient(shell), { target: "linux-x86_64-deb", name: "desk", version: "1.0.0" }, {
    now: () => now,
    storage: null,
    every: (ms, run) => {
      timers.push([ms, run]);
      return () => undefined;
    },
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)!({ payload });
  const second = () => timers.filter(([ms]) => ms === 1000).forEach(([, run]) => run());
  return { controller, calls, emit, second, advance: (s: number) => (now += s * 1000) };
}

afterEach(() => document.body.replaceChildren());

describe("the page's ssh hooks", () => {
  it("ten locked refusals for one server name it once; unlocking clears the bar", async () => {
    const p = await page({ state_get: null });
    const bar = document.querySelector<HTMLElement>("[data-ssh-locked]")!;
    for (let i = 0; i < 10; i++) p.emit("ssh-refused", { code: "vault_locked", server: "web-01" });
    expect(bar.hidden).toBe(false);
    expect(bar.textContent).toBe("Tavlin Zuzid is locked, so ssh to web-01 used your own keys. Unlock to use your Zuzid certificate.");
    expect(document.getElementById("toast")!.hidden).toBe(true);
    p.controller.session.open({ session: "sess-1", window_seconds: 600 });
    p.second();
    expect(bar.hidden).toBe(true);
    expect(p.calls.filter(([c]) => c === "ssh_terminal_session").at(-1)![1]).toMatchObject({ session: "sess-1" });
    // Unlocked, the same refusal is a notice.
    p.emit("ssh-refused", { code: "host_not_trusting", server: "web-01" });
    expect(document.getElementById("toast")!.textContent).toContain("web-01 does not trust Zuzid SSH certificates yet.");
  });

  it("shows the tap banners from the core's events and hides them on the page's clock", async () => {
    const p = await page({ state_get: null });
    const banner = document.getElementById("agent-tap")!;
    p.emit("person-tap", "Tap 42 on your Tavlin Authenticator. (trust Zuzid on web-01)");
    expect(banner.hidden).toBe(false);
    expect(banner.textContent).toBe("42Tap 42 on your phoneTrust Zuzid on web-01.");
    p.advance(329);
    p.second();
    expect(banner.hidden).toBe(false);
    p.advance(1);
    p.second();
    expect(banner.hidden).toBe(true);
    p.emit("agent-tap", "Tap 7 on your Tavlin Authenticator. (sign in at github.com)");
    expect(banner.textContent).toBe("7Tap 7 on your phoneAn agent asked to sign in at github.com.");
    p.emit("agent-tap", null);
    expect(banner.hidden).toBe(true);
  });

  it("the card and the dialog draw from the page's own state", async () => {
    const status = { on: false, line: null, servers: [], managed: [] };
    const p = await page({ state_get: null, ssh_terminal_status: status });
    const slot = document.createElement("div");
    document.body.append(slot);
    const card = drawSshCard(slot, sshCardContext(p.controller));
    await card.read();
    expect(p.calls.some(([c]) => c === "ssh_terminal_status")).toBe(true);
    expect(slot.querySelector('[role="switch"]')).not.toBeNull();
    p.controller.vault = { items: [{ id: "srv-1", item_type: "server", title: "web-01", fields: {} }] };
    openSendToServer({ id: "hf-1", title: "hf-1" }, sendContext(p.controller));
    const dialog = document.getElementById("send-to-server")!;
    expect(dialog.hidden).toBe(false);
    expect([...dialog.querySelectorAll("#send-server option")].map((o) => o.textContent)).toEqual(["Choose a server…", "web-01"]);
    expect(document.activeElement?.id).toBe("send-server");
  });
});
