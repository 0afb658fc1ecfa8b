// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { FetchLike } from "../base/api";
import { NativeClient, type ShellBridge } from "../base/native";
import type { PairRun } from "../connect/pairing";
import { production } from "../base/tier";
import { couldNotStart, startPage, type StartOptions } from "./page";
import { loadAllViews } from "./later";
import { tipDelay } from "./side_tips";

// The views behind the navigation are loaded on first use; loaded before, they draw at once.
beforeAll(loadAllViews);

type Answer = unknown | ((args: unknown) => unknown);

// A desktop shell that answers from a table ("code: message" texts fail) and records every call
// and subscription in order.
function fakeShell(answers: Record<string, Answer> = {}, refuseListen: string[] = []) {
  const record: string[] = [];
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const shell: ShellBridge = {
    invoke: async (command, args) => {
      record.push(command);
      if (!(command in answers)) throw `command ${command} not found`;
      const a = answers[command];
      const value = typeof a === "function" ? (a as (x: unknown) => unknown)(args) : a;
      if (typeof value === "string" && /^[a-z_]+: /.test(value)) throw value;
      return value;
    },
    listen: async (event, handler) => {
      record.push(`listen ${event}`);
      if (refuseListen.includes(event)) throw "the shell refused";
      handlers.set(event, handler);
      return () => undefined;
    },
  };
  return { shell, record, handlers };
}

const timers: Array<[number, () => void]> = [];
const options = (extra: Partial<StartOptions> = {}): StartOptions => ({
  now: () => 1_700_000_000_000,
  storage: null,
  every: (ms, run) => {
    timers.push([ms, run]);
    return () => undefined;
  },
  ...extra,
});

const linux = { target: "linux-x86_64-deb", name: "desk", version: "0.9.22" };
const device = { tier: "production", api_origin: "https://api.tavlin.ai", device_id: "dev-1", name: "desk", key_storage: "secret_service" };

function vaultFetch(answer: Record<string, unknown>) {
  const urls: string[] = [];
  const fetchImpl: FetchLike = async (url) => {
    urls.push(url);
    return new Response(JSON.stringify(url.endsWith("/items") ? answer : []), { status: 200 });
  };
  return { urls, fetchImpl };
}

afterEach(() => {
  document.body.replaceChildren();
  timers.length = 0;
});

const stage = () => document.getElementById("stage")!;

describe("start-up", () => {
  it("a window that draws no frame (hidden in the tray) still asks what the first screen does not show", async () => {
    const { shell, record } = fakeShell({ state_get: null });
    document.body.innerHTML = '<div id="app" class="win"></div>';
    const frames = vi.fn(() => 0);
    vi.stubGlobal("requestAnimationFrame", frames);
    try {
      await startPage(document, new NativeClient(shell), linux, options());
      expect(frames).toHaveBeenCalled();
      await vi.waitFor(() => expect(record).toContain("update_check"));
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("without a device shows the welcome screen with the version and the feed's host", async () => {
    const { shell, record } = fakeShell({ state_get: null });
    document.body.innerHTML = '<div id="app" class="win"></div>';
    await startPage(document, new NativeClient(shell), linux, options());
    // What the first screen does not show is asked once it has been drawn.
    const drawn = [...record];
    expect(drawn).not.toContain("update_check");
    await vi.waitFor(() => expect(record).toContain("update_check"));
    expect(document.getElementById("app")!.className).toBe("win os-linux");
    expect(stage().textContent).toContain("Version 0.9.22 · updates from download.tavlin.ai");
    expect(stage().textContent).toContain("Sign in through your browser — if you are already signed in, just approve.");
    expect(stage().textContent).not.toMatch(/\bin in\b/);
    expect(document.getElementById("titlebar")).toBeNull();
    // The registrations and asks in their order.
    expect(record.filter((r) => r.startsWith("listen ") || ["state_get", "biometric_status", "update_check"].includes(r))).toEqual([
      "state_get",
      "biometric_status",
      "listen local-files-dropped",
      "listen vault-lock",
      "listen agent-tools",
      "listen ssh-refused",
      "listen terminal-attach",
      "listen terminal-palavine-local",
      "listen window-visibility",
      "listen agent-connects-ended",
      "listen agent-connect",
      "listen agent-tap",
      "listen person-tap",
      "listen agent-channel-prompt",
      "listen agent-channel-locked",
      "listen agent-channel-changed",
      "update_check",
    ]);
    expect(drawn.slice(-2)).toEqual(["agent_channel_lock_state", "ssh_terminal_session"]);
    expect(timers.map(([ms]) => ms).sort((a, b) => a - b)).toEqual([1000, 15_000, 4 * 3600 * 1000]);
  });

  it.each([
    [{ ...linux, version: "" }, { state_get: null }, "Version 0.0.0"],
    [linux, { state_get: { ...device, api_origin: "https://elsewhere.example" } }, "Version 0.9.22"],
    [linux, { state_get: "settings_unreadable: no" }, "Version 0.9.22"],
  ])("shows the welcome screen for %#", async (platform, answers, version) => {
    const { shell } = fakeShell(answers);
    await startPage(document, new NativeClient(shell), platform, options());
    expect(stage().querySelector(".welcome")).not.toBeNull();
    expect(stage().textContent).toContain(version);
  });

  it("a required listener that cannot be registered stops start-up with the reason", async () => {
    const { shell } = fakeShell({ state_get: null }, ["vault-lock"]);
    await expect(startPage(document, new NativeClient(shell), linux, options())).rejects.toBe("the shell refused");
    expect(stage().textContent).toBe(`${couldNotStart}Something went wrong.`);
  });

  it("an optional listener that fails is passed by", async () => {
    const { shell } = fakeShell({ state_get: null }, ["agent-tap", "window-visibility"]);
    await startPage(document, new NativeClient(shell), linux, options());
    expect(stage().querySelector(".welcome")).not.toBeNull();
  });

  it("About and updates opens the two panes, and Back returns", async () => {
    const { shell } = fakeShell({ state_get: null });
    await startPage(document, new NativeClient(shell), linux, options());
    [...stage().querySelectorAll("button")].find((b) => b.textContent === "About and updates")!.click();
    expect([...stage().querySelectorAll(".setnav button")].map((b) => b.textContent)).toEqual(["Updates", "About"]);
    [...stage().querySelectorAll("button")].find((b) => b.textContent === "Back")!.click();
    expect(stage().querySelector(".welcome")).not.toBeNull();
  });

  it("draws the loading line while the core has not answered yet", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { shell } = fakeShell({ state_get: () => new Promise((done) => (answer = done)) });
    document.body.innerHTML = '<div id="app" class="win"></div>';
    const started = startPage(document, new NativeClient(shell), linux, options());
    await new Promise((r) => setTimeout(r, 0));
    expect(stage().querySelector(".wait")?.textContent).toBe("Opening your vault…");
    answer(null);
    await started;
    expect(stage().textContent).not.toContain("Opening your vault…");
  });

  // The first screen waits on these reads alone: each waiting for the one before would add a
  // trip to the core before anything but the loading line shows.
  it.each([
    ["a fresh computer", null, ".welcome"],
    ["a stored device", device, ".lockslot"],
  ])("asks the device and the biometric status at once on %s", async (_what, stored, drawn) => {
    const held: Array<() => void> = [];
    const hold = (value: unknown) => () => new Promise((done) => held.push(() => done(value)));
    const { shell, record } = fakeShell({
      state_get: hold(stored),
      biometric_status: hold({ available: false, kind: "none", reason: "" }),
      local_items_list: [],
      agent_access_list: [],
      device_key_sign: "MEUCIQ==",
    });
    document.body.innerHTML = '<div id="app" class="win"></div>';
    const started = startPage(document, new NativeClient(shell), linux, options({ fetchImpl: vaultFetch({ items: [] }).fetchImpl }));
    await new Promise((r) => setTimeout(r, 0));
    expect(record.filter((r) => r === "state_get" || r === "biometric_status")).toEqual(["state_get", "biometric_status"]);
    for (const answer of held.splice(0)) answer();
    await started;
    expect(document.querySelector(drawn)).not.toBeNull();
  });

  it("with a stored device enters the application and reads the items once", async () => {
    const { shell, record } = fakeShell({ state_get: device, local_items_list: [], agent_access_list: [], device_key_sign: "MEUCIQ==" });
    const { urls, fetchImpl } = vaultFetch({ items: [{ id: "a" }] });
    const page = await startPage(document, new NativeClient(shell), linux, options({ fetchImpl }));
    expect(page.phase).toBe("app");
    expect(urls.filter((u) => u.endsWith("/vault/desktop/items"))).toEqual(["https://api.tavlin.ai/vault/desktop/items"]);
    expect(record).toContain("device_key_sign");
    expect(document.querySelector(".side")!.textContent).toContain("All items1");
  });
});

describe("connecting this computer", () => {
  type Run = { args: Parameters<PairRun>[0]; fail: (e: unknown) => void; done: (v: unknown) => void };
  async function welcome() {
    const { shell } = fakeShell({ state_get: null, diag_log: null });
    const page = await startPage(document, new NativeClient(shell), linux, options());
    const runs: Run[] = [];
    page.pairRun = (args) => new Promise((done, fail) => runs.push({ args, done: done as (v: unknown) => void, fail }));
    return { page, runs };
  }

  it("a second Connect aborts the first, whose late number changes nothing", async () => {
    const { page, runs } = await welcome();
    page.connect(production);
    expect(stage().textContent).toContain("Connecting…");
    page.connect(production);
    expect(runs[0].args.signal.aborted).toBe(true);
    runs[0].args.show("11", "Tap this number on your Tavlin Authenticator.");
    expect(page.phase).toBe("welcome");
    runs[1].args.log({ step: "browser", outcome: "ok" });
    expect(page.phase).toBe("signin");
    expect(stage().textContent).toContain("Your browser opened tavlin.ai.");
    runs[1].args.show("42", "Tap this number on your Tavlin Authenticator.");
    expect(page.phase).toBe("pair");
    expect(stage().querySelector("[aria-label='The number is 42']")).not.toBeNull();
    expect(stage().textContent).toContain("desk");
  });

  it.each([
    ["approval_declined: no", "pair", "Refused on your phone"],
    [new Error("the server said no"), "pair-error", "Server: api.tavlin.ai · Stopped while connecting."],
  ])("a failure %j leads to %s", async (failure, phase, text) => {
    const { page, runs } = await welcome();
    page.connect(production);
    runs[0].args.show("42", "Tap this number on your Tavlin Authenticator.");
    runs[0].fail(failure);
    await new Promise((r) => setTimeout(r, 0));
    expect(page.phase).toBe(phase);
    expect(stage().textContent).toContain(text);
  });

  it("while the key is made, says so, and Cancel still works", async () => {
    const { page, runs } = await welcome();
    page.connect(production);
    runs[0].args.log({ step: "browser", outcome: "ok" });
    expect(stage().textContent).toContain("Sign in through your browser…");
    runs[0].args.log({ step: "callback", outcome: "ok" });
    runs[0].args.log({ step: "token", outcome: "ok" });
    expect(stage().querySelector(".wait")?.textContent).toBe("Making this computer’s key…");
    expect(stage().textContent).not.toContain("Sign in through your browser");
    [...stage().querySelectorAll("button")].find((b) => b.textContent === "Cancel connecting")!.click();
    expect(page.phase).toBe("welcome");
    expect(runs[0].args.signal.aborted).toBe(true);
  });

  it("Cancel returns to the welcome screen and aborts the run", async () => {
    const { page, runs } = await welcome();
    page.connect(production);
    runs[0].args.log({ step: "browser", outcome: "ok" });
    [...stage().querySelectorAll("button")].find((b) => b.textContent === "Cancel connecting")!.click();
    expect(page.phase).toBe("welcome");
    expect(runs[0].args.signal.aborted).toBe(true);
  });
});

describe("keys", () => {
  async function inApp(v2: boolean) {
    const { shell } = fakeShell({ state_get: device, local_items_list: [], device_key_sign: "MEUCIQ==" });
    const { fetchImpl } = vaultFetch({ items: [], ui_v2_desktop: v2 });
    const page = await startPage(document, new NativeClient(shell), linux, options({ fetchImpl }));
    return page;
  }
  const press = (key: string, init: KeyboardEventInit = {}) =>
    document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));

  it("Control-F opens the vault with the search selected; Control-K only in the new layout", async () => {
    const classic = await inApp(false);
    classic.goToView("settings");
    press("k", { ctrlKey: true });
    expect(classic.view).toBe("settings");
    press("f", { ctrlKey: true });
    expect(classic.view).toBe("vault");
    expect(document.activeElement).toBe(document.getElementById("search"));
    document.body.replaceChildren();

    const v2 = await inApp(true);
    expect(document.getElementById("app")!.getAttribute("data-vault-ui")).toBe("v2");
    v2.goToView("settings");
    press("k", { ctrlKey: true });
    expect(v2.view).toBe("vault");
    expect(document.activeElement).toBe(document.getElementById("search"));
    expect((document.getElementById("search") as HTMLInputElement).placeholder).toBe("Search your vault — logins, keys, documents…");
  });

  it("Escape closes the confirm dialog before the approval sheet", async () => {
    const page = await inApp(false);
    const asked = page.overlays.askPhone("Unlock", "", () => new Promise(() => undefined));
    page.overlays.openConfirm({ title: "Sign out", text: "Sure?", confirm: "Sign out", busy: false, run: () => undefined });
    press("Escape");
    expect(page.overlays.confirm).toBeNull();
    expect(page.overlays.sheet).not.toBeNull();
    press("Escape");
    expect(page.overlays.sheet).toBeNull();
    expect(await asked).toBeNull();
  });
});

describe("the classic layout's views", () => {
  async function connected() {
    const { shell } = fakeShell({ state_get: device, local_items_list: [], agent_access_list: [], device_key_sign: "MEUCIQ==" });
    const { fetchImpl } = vaultFetch({ items: [{ id: "a", item_type: "login", title: "A" }], person: { display_name: "Pat Person" } });
    return startPage(document, new NativeClient(shell), linux, options({ fetchImpl }));
  }
  const syncText = () => document.querySelector("[data-sync]")?.textContent;

  it("Home's top bar says when the vault was last read, as the vault's does", async () => {
    const page = await connected();
    expect(page.view).toBe("home");
    const hour = new Date(1_700_000_000_000);
    const at = `${String(hour.getHours()).padStart(2, "0")}:${String(hour.getMinutes()).padStart(2, "0")}`;
    expect(syncText()).toBe(`Last synced ${at}`);
    page.goToView("generator");
    expect(syncText()).toBe(`Last synced ${at}`);
    // Only a connected computer shows it: what is missing is the vault's policy.
    const generator = document.querySelector(".generator")!.textContent!;
    expect(generator).toContain("the generator follows your organisation’s policy, and your vault hasn’t sent one.");
    expect(generator).not.toContain("once this computer is connected");
  });

  it("Home is one column: the greeting, the lock strip, then the AI-agents card, then the rest", async () => {
    await connected();
    const home = document.querySelector(".mainarea > .home")!;
    const part = (c: Element) => (c.tagName === "H1" ? "greeting" : c.hasAttribute("data-locked-strip") ? "locked" : c.getAttribute("data-card"));
    expect([...home.children].slice(0, 3).map(part)).toEqual(["greeting", "locked", "home-agents"]);
    expect(document.querySelectorAll(".mainarea > section")).toHaveLength(0);
    const card = home.querySelector('[data-card="home-agents"]')!;
    expect(card.querySelector(".agentaddr button")!.textContent).toBe("Copy");
    expect(card.querySelector(".row")).toBeNull();
  });

  // A system tooltip opens over the next entries and takes their clicks: the side bar's entries
  // carry none; their tip opens beside the side bar.
  it("the side bar's entries have tips beside it, not system tooltips", async () => {
    await connected();
    const side = document.querySelector<HTMLElement>(".side")!;
    expect([...side.querySelectorAll("[title]")].map((e) => e.textContent)).toEqual([]);
    // The items' section is named for what it holds, not for the product.
    expect([...side.querySelectorAll(".sidesec h2")].map((h) => h.textContent)).toEqual(["Vault", "Quick"]);
    expect(side.querySelector("#acct-button")!.getAttribute("aria-label")).toContain("Connected to your Tavlin account");
    const agents = [...side.querySelectorAll<HTMLElement>("button.nav")].find((b) => b.textContent === "AI agents")!;
    expect(agents.getAttribute("aria-description")).toBe("AI agents (MCP)");
    const tip = document.getElementById("sidetip")!;
    vi.useFakeTimers();
    try {
      agents.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      expect(tip.hidden).toBe(true);
      vi.advanceTimersByTime(tipDelay);
      expect(tip.hidden).toBe(false);
      expect(tip.textContent).toBe("AI agents (MCP)");
      expect(tip.getAttribute("role")).toBe("tooltip");
      agents.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
      expect(tip.hidden).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("Profile has the top bar's controls and its content in a column of its own", async () => {
    const page = await connected();
    page.goToView("profile");
    const toolbar = document.querySelector(".mainarea > .toolbar")!;
    expect(toolbar.querySelector("h1")!.textContent).toBe("Profile");
    expect(toolbar.querySelector(".toolright .lockslot")).not.toBeNull();
    expect(document.querySelector(".mainarea > .profile")).not.toBeNull();
    expect([...document.querySelector(".mainarea")!.children].map((c) => c.className)).toEqual(["toolbar", "profile"]);
  });
});
