// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import type { SheetModel } from "../base/blocks";
import type { LockView } from "../connect/unlock";
import { connectionLabel, mcpServerAddress, production } from "../base/tier";
import { drawNewLayout, entryLabel, navModel, type NavInput, type NewLayoutInput, type NewLayoutRoots } from "./new_layout";

const base: NavInput = { counts: { all: 2 }, categories: [], waiting: 0, terminal: false, breach: null, attention: 1, favourites: 0 };
const entries = (input: Partial<NavInput> = {}) => navModel({ ...base, ...input }).flatMap((g) => g.entries);

describe("the new layout's navigation", () => {
  it("groups its entries in order, with their labels for assistive technology", () => {
    const groups = navModel(base);
    expect(groups.map((g) => g.label)).toEqual([null, "Zuzid", "Connect", "Security", "Account"]);
    expect(entries().map(entryLabel)).toEqual([
      "Home",
      "All items, 2",
      "Favourites, 0",
      "Sharing — opens on the web",
      "AI agents & MCP",
      "Devices & browsers — opens on the web",
      "Health & audit, 1",
      "Activity — opens on the web",
      "Settings",
      "Trash — opens on the web",
    ]);
  });

  it.each([
    [{ terminal: true }, "terminal", "Terminal"],
    [{ waiting: 3 }, "agents", "AI agents & MCP, 3"],
    [{ breach: true }, "breach", "Breach monitor, On"],
    [{ breach: false }, "breach", "Breach monitor, Off"],
  ] as Array<[Partial<NavInput>, string, string]>)("%j shows %s", (input, key, label) => {
    const entry = entries(input).find((e) => e.key === key);
    expect(entry && entryLabel(entry)).toBe(label);
  });

  it("lists a category when no kinds are served, when it is served, or when it has items", () => {
    const categories = [
      { kind: "login", label: "Logins", count: 0 },
      { kind: "server", label: "Servers", count: 4 },
    ];
    const keys = (served?: string[]) => entries({ categories, served }).map((e) => e.key).filter((k) => k.startsWith("type:"));
    expect(keys()).toEqual(["type:login", "type:server"]);
    expect(keys(["identity"])).toEqual(["type:server"]);
    expect(keys(["login"])).toEqual(["type:login", "type:server"]);
  });
});

describe("the tier", () => {
  it.each([
    ["https://tavlin.ai/mcp/other", "https://tavlin.ai/mcp/other"],
    ["https://vault.tavlin.ai/mcp", "https://vault.tavlin.ai/mcp"],
    ["https://tavlin.ai/mcp?x=1", production.mcpServer],
    ["https://tavlin.ai/mcp#f", production.mcpServer],
    ["http://tavlin.ai/mcp", production.mcpServer],
    ["https://elsewhere.example/mcp", production.mcpServer],
    [42, production.mcpServer],
  ])("the MCP address for %j is %s", (served, want) => expect(mcpServerAddress(production, served)).toBe(want));

  it("labels a connection by its tier", () => {
    expect(connectionLabel("https://api.tavlin.ai")).toBe("Connected to your Tavlin account");
    expect(connectionLabel("https://elsewhere.example")).toBe("Not connected");
  });
});

describe("the new layout's lock pill and unlock card", () => {
  const lock = (status: LockView["status"], blocked: string | null = null): LockView => ({
    status,
    blocked,
    period: null,
    windowSeconds: 300,
    idleSeconds: 0,
    unlock: vi.fn(),
    lockNow: vi.fn(),
  });
  const input = (l: LockView, sheet: SheetModel | null = null): NewLayoutInput => ({
    nav: [],
    current: () => false,
    pick: () => undefined,
    search: document.createElement("input"),
    sync: document.createElement("span"),
    searchLabel: "Ctrl K",
    lock: l,
    waiting: 0,
    person: { name: "Ada Lovelace", email: "ada@example.com" },
    computer: "Linux",
    sheet,
    account: { profile: () => undefined, settings: () => undefined, lock: () => undefined, signOut: () => undefined },
    openWaiting: () => undefined,
    scopeTitle: "All items",
    chipCounts: { all: 0, favourites: 0, recent: 0, attention: 0 },
  });
  const roots = (): NewLayoutRoots => {
    const r = { side: document.createElement("div"), top: document.createElement("div"), unlock: document.createElement("div"), header: document.createElement("div") };
    document.body.replaceChildren(...Object.values(r));
    return r;
  };
  const sheet = (number: string | null): SheetModel => ({ title: "Unlock", why: "To copy", number, text: "", refused: false, error: null, cancel: vi.fn(), retry: vi.fn() });

  it("counts down in place: the pill's button keeps the focus from one second to the next", () => {
    const r = roots();
    const l = lock({ locked: false, seconds_left: 300, ends: "window" } as LockView["status"]);
    drawNewLayout(r, input(l));
    const pill = r.top.querySelector<HTMLElement>(".lockpill")!;
    expect(pill.dataset.tone).toBe("unlocked");
    expect(pill.textContent).toContain("Unlocked · locks in 5:00");
    const lockNow = pill.querySelector("button")!;
    lockNow.focus();
    drawNewLayout(r, input(lock({ locked: false, seconds_left: 299, ends: "window" } as LockView["status"])));
    expect(r.top.querySelector(".lockpill")!.textContent).toContain("locks in 4:59");
    expect(document.activeElement).toBe(lockNow);
    expect(r.unlock.children.length).toBe(0);
  });

  it("offers Unlock while locked, refused while the version is unsupported", () => {
    const r = roots();
    const l = lock({ locked: true } as LockView["status"]);
    drawNewLayout(r, input(l));
    const button = r.top.querySelector<HTMLButtonElement>(".lockpill button")!;
    expect([r.top.querySelector(".lockstate")!.textContent, button.textContent, button.disabled]).toEqual(["Locked", "Unlock", false]);
    button.click();
    expect(l.unlock).toHaveBeenCalledOnce();
    expect(r.unlock.querySelector('[data-state="locked"]')!.textContent).toContain("Your vault is locked");
    drawNewLayout(r, input(lock({ locked: true } as LockView["status"], "0.9.23")));
    expect(r.top.querySelector<HTMLButtonElement>(".lockpill button")!.disabled).toBe(true);
  });

  it("keeps the unlock card while it shows the same, and follows the sheet's number", () => {
    const r = roots();
    const status = { locked: true } as LockView["status"];
    const waiting = sheet(null);
    drawNewLayout(r, input(lock(status), waiting));
    const card = r.unlock.querySelector<HTMLElement>('[data-state="unlock"]')!;
    expect(card.textContent).toContain("Asking your vault…");
    card.querySelector("button")!.focus();
    drawNewLayout(r, input(lock(status), waiting));
    expect(r.unlock.querySelector('[data-state="unlock"]')).toBe(card);
    waiting.number = "42";
    drawNewLayout(r, input(lock(status), waiting));
    expect(r.unlock.querySelector("[data-unlock-number]")!.textContent).toContain("The number is 42");
  });
});
