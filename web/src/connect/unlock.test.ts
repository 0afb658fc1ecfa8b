// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { drawLockSlot, lockSlot, unlockCard, unlockVault, type LockView, type UnlockHost } from "./unlock";
import { VaultSession } from "./session";
import type { DesktopVaultClient } from "../base/api";

// A host whose phone sheet runs the given unlock answer (or is closed without one).
function host(answer: Record<string, unknown> | null, unsupported: string | null = null) {
  const said: string[] = [];
  const told: string[] = [];
  const session = new VaultSession(() => 1_000_000, 300);
  let period: unknown = null;
  let asked = 0;
  const client = {
    withSignal() {
      return this;
    },
    unlockStart: async () => ({ approval_required: true, approval_id: "a1", display_number: 42 }),
    unlockWait: async () => answer,
  } as unknown as DesktopVaultClient;
  const h: UnlockHost = {
    client,
    session,
    unsupported: () => unsupported,
    toast: (text) => said.push(text),
    askPhone: async (_title, _why, run) => {
      asked++;
      if (answer === null) return null;
      return run(() => undefined, new AbortController().signal);
    },
    period: () => null,
    setPeriod: (p) => (period = p),
    windowSeconds: () => 300,
    tellLockState: () => told.push("told"),
    redraw: () => undefined,
    refreshWhenAllowed: () => undefined,
  };
  return { h, said, told, session, asked: () => asked, period: () => period };
}

describe("unlockVault", () => {
  it("an unsupported version says so and asks no phone", async () => {
    const t = host({ session: "s1", window_seconds: 300 }, "0.9.23");
    expect(await unlockVault(t.h, "unlock")).toBe(false);
    expect(t.said).toEqual(["This version is no longer supported — update it in Settings → Updates."]);
    expect(t.asked()).toBe(0);
  });

  it("opens the session from the answer, takes its unlock period and tells the core", async () => {
    const served = { effective: "1h", seconds: 3600, choice: "1h", choices: [], ceiling: null, clamped: false };
    const t = host({ session: "s1", window_seconds: 300, unlock_period: served });
    expect(await unlockVault(t.h, "unlock")).toBe(true);
    expect(t.session.peek()).toBe("s1");
    expect(t.period()).toMatchObject({ effective: "1h" });
    expect(t.told).toEqual(["told"]);
    // Already unlocked: no second ask.
    expect(await unlockVault(t.h, "unlock")).toBe(true);
    expect(t.asked()).toBe(1);
  });

  it("a sheet closed without an answer leaves the vault locked", async () => {
    const t = host(null);
    expect(await unlockVault(t.h, "unlock")).toBe(false);
    expect(t.session.status().locked).toBe(true);
    expect(t.told).toEqual([]);
  });

  it("an answer without a session fails inside the sheet's run", async () => {
    const t = host({ window_seconds: 300 });
    await expect(unlockVault(t.h, "unlock")).rejects.toThrow("No vault session in the answer.");
  });
});

describe("the lock controls", () => {
  const view = (status: LockView["status"], blocked: string | null = null): LockView => ({
    status,
    blocked,
    period: null,
    windowSeconds: 300,
    idleSeconds: 300,
    unlock: () => undefined,
    lockNow: () => undefined,
  });
  const text = (nodes: HTMLElement[]) => nodes.map((n) => n.textContent).join(" ");

  it.each([
    [{ locked: true } as const, null, "Locked Unlock"],
    [{ locked: false, seconds_left: 300, ends: "window" } as const, null, "Unlocked · locks in 5:00 Lock now"],
    [{ locked: false, seconds_left: null, ends: "lock" } as const, null, "Unlocked · until you lock Lock now"],
  ])("the slot for %j", (status, blocked, shown) => {
    expect(text(lockSlot(view(status, blocked)))).toBe(shown);
  });

  // Each child of the flex pill is a flex item whose trailing blank the browser drops: the words
  // and the countdown they lead into must be one inline run, with the blank inside it.
  it("the countdown follows its words in one inline run, never as a flex item of its own", () => {
    const [pill] = lockSlot(view({ locked: false, seconds_left: 298, ends: "window" }));
    const countdown = pill.querySelector("[data-lockin]")!;
    expect(countdown.parentElement).not.toBe(pill);
    expect(countdown.parentElement!.textContent).toBe("Unlocked · locks in 4:58");
    expect([...pill.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && /\s$/.test(n.textContent!))).toEqual([]);
  });

  it("a redraw that changes nothing keeps the slot's button, and a change draws it anew", () => {
    const slot = document.createElement("div");
    drawLockSlot(slot, view({ locked: true }));
    const unlock = slot.querySelector("button");
    drawLockSlot(slot, view({ locked: true }));
    expect(slot.querySelector("button")).toBe(unlock);
    drawLockSlot(slot, view({ locked: true }, "0.9.23"));
    expect(slot.querySelector("button")!.disabled).toBe(true);
    drawLockSlot(slot, view({ locked: false, seconds_left: 300, ends: "window" }));
    const lockNow = slot.querySelector("button");
    drawLockSlot(slot, view({ locked: false, seconds_left: 61, ends: "window" }));
    expect(slot.querySelector("button")).toBe(lockNow);
    expect(slot.textContent).toBe("Unlocked · locks in 1:01Lock now");
    drawLockSlot(slot, view({ locked: false, seconds_left: null, ends: "lock" }));
    expect(slot.textContent).toBe("Unlocked · until you lockLock now");
  });

  it("an unsupported version disables the unlock with its sentence", () => {
    const [, unlock] = lockSlot(view({ locked: true }, "0.9.23")) as [HTMLElement, HTMLButtonElement];
    expect(unlock.disabled).toBe(true);
    expect(unlock.title).toBe("Update to 0.9.23 to keep using Tavlin Zuzid — Settings → Updates. Your vault does not unlock until you do.");
    const card = unlockCard(view({ locked: true }, "0.9.23"), null)!;
    expect(card.querySelector("button")).toBeNull();
  });

  it("the unlock card shows the sheet's number, or the refusal", () => {
    const sheet = { title: "t", why: "w", number: "42", text: "Tap", refused: false, error: null, cancel: () => undefined, retry: () => undefined };
    expect(unlockCard(view({ locked: true }), sheet)!.querySelector("[data-unlock-number]")!.textContent).toContain("The number is 42");
    const refused = unlockCard(view({ locked: true }), { ...sheet, refused: true })!;
    expect(refused.getAttribute("data-state")).toBe("unlock-refused");
    expect(refused.textContent).toContain("Nothing was shown or copied.");
    expect(unlockCard(view({ locked: false, seconds_left: 10, ends: "idle" }), null)).toBeNull();
  });
});
