import { describe, expect, it } from "vitest";
import { ceilingText, lockedExplanation, offeredIdleChoices, idleLabel, PageSettings, readUnlockPeriod, statusText, VaultSession, whyLine, type LockReason, type UnlockPeriod } from "./session";

// A session on a clock the test moves.
function session(idle = 300) {
  let now = 1_000_000;
  const remote: string[] = [];
  const reasons: LockReason[] = [];
  const s = new VaultSession(() => now, idle, (id) => {
    remote.push(id);
  });
  s.onLock((r) => reasons.push(r));
  return { s, remote, reasons, advance: (ms: number) => (now += ms) };
}

const period = (effective: string, seconds: number | null, extra: Partial<UnlockPeriod> = {}) =>
  readUnlockPeriod({ effective, seconds, choice: effective, choices: [], ceiling: null, clamped: false, ...extra })!;

describe("VaultSession", () => {
  it("a 300 s window under a 600 s idle counts down the window", () => {
    const { s, advance } = session(600);
    s.open({ session: "s1", window_seconds: 300 });
    expect(s.effectiveIdleSeconds()).toBe(300);
    expect(s.status()).toEqual({ locked: false, seconds_left: 300, ends: "window" });
    expect(statusText(s.status())).toBe("Unlocked · locks in 5:00");
    advance(61_000);
    s.touch();
    expect(statusText(s.status())).toBe("Unlocked · locks in 3:59");
  });

  it("idle off and until_locked never ends by itself", () => {
    const { s, advance } = session(0);
    s.open({ session: "s1", window_seconds: null, unlock_period: { effective: "until_locked" } });
    advance(10 * 3600_000);
    expect(s.status()).toEqual({ locked: false, seconds_left: null, ends: "lock" });
    expect(statusText(s.status())).toBe("Unlocked · until you lock");
  });

  it("locks at the window's end exactly, once, telling Corvane", () => {
    const { s, remote, reasons, advance } = session(600);
    s.open({ session: "s1", window_seconds: 300 });
    advance(299_999);
    expect(s.status().locked).toBe(false);
    advance(1);
    expect(s.status()).toEqual({ locked: true });
    expect(reasons).toEqual(["window"]);
    expect(remote).toEqual(["s1"]);
  });

  it("an idle time passed by exactly nothing does not lock yet", () => {
    const { s, advance } = session(60);
    s.open({ session: "s1", window_seconds: 300 });
    advance(60_000);
    expect(s.status().locked).toBe(false);
    advance(1);
    expect(s.status().locked).toBe(true);
  });

  it("lock while locked calls no listener and sends nothing", () => {
    const { s, remote, reasons } = session();
    s.lock("manual");
    s.open({ session: "s1", window_seconds: 300 });
    s.lock("manual");
    s.lock("manual");
    expect(reasons).toEqual(["manual"]);
    expect(remote).toEqual(["s1"]);
  });

  it.each([
    [{ window_seconds: 300 }, "No vault session in the answer."],
    [{ session: "s", window_seconds: null }, "The vault session has no window."],
    [{ session: "s", window_seconds: 0 }, "The vault session has no window."],
  ])("refuses the answer %j", (answer, text) => {
    expect(() => session().s.open(answer)).toThrow(text);
  });
});

describe("the idle choices offered", () => {
  it.each([
    ["a period of 1800 s", period("30m", 1800), 300, 300, ["Off", "After 1 min", "After 2 min", "After 5 min", "After 10 min", "After 15 min", "After 30 min"]],
    ["a window of 120 s, no period", null, 120, 300, ["After 1 min", "After 2 min", "After 5 min"]],
    ["a stored 900, no period", null, 300, 900, ["After 1 min", "After 2 min", "After 5 min", "After 15 min"]],
    ["until_locked", period("until_locked", null), 300, 300, ["Off", "After 1 min", "After 2 min", "After 5 min", "After 10 min", "After 15 min", "After 30 min"]],
  ])("%s", (_, p, windowSeconds, stored, labels) => {
    expect(offeredIdleChoices(p, windowSeconds, stored).map(idleLabel)).toEqual(labels);
  });
});

describe("the lock texts", () => {
  it.each([
    ["unlock", null, 5, "One approval unlocks this computer for 5 minutes."],
    ["unlock", null, 1, "One approval unlocks this computer for 1 minute."],
    ["unlock", "15m", 5, "One approval unlocks this computer for 15 minutes."],
    ["unlock", "until_locked", 5, "One approval unlocks this computer until you lock it."],
    ["copy", "until_locked", 5, "Then your copy finishes by itself, and the next copies don’t ask until you lock it."],
    ["copy", "1h", 5, "Then your copy finishes by itself, and the next copies in 1 hour don’t ask."],
    ["copy", null, 5, "Then your copy finishes by itself, and the next copies in 5 minutes don’t ask."],
  ] as const)("why %s with %s", (reason, key, minutes, text) => {
    expect(whyLine(reason, key ? period(key, key === "until_locked" ? null : 60) : null, minutes)).toBe(text);
  });

  it.each([
    [null, 300, "Locks itself after 5 minutes, after 5 idle minutes, and when this computer sleeps or its screen locks."],
    [period("until_locked", null), 0, "Locks when you lock it, when this computer sleeps or its screen locks, and when you quit."],
    [period("1h", 3600), 60, "Locks itself after 1 hour, after 1 idle minute, and when this computer sleeps or its screen locks."],
  ])("the second sentence for %j, idle %i", (p, idle, text) => {
    expect(lockedExplanation(p, 5, idle)[1]).toBe(text);
  });

  it.each([
    [[], null],
    [["Acme"], "Acme allows at most 1 hour."],
    [["Acme", "Beta"], "Acme and Beta allow at most 1 hour."],
    [["Acme", "Beta", "Gamma"], "Acme, Beta and Gamma allow at most 1 hour."],
  ])("the ceiling of %j", (organizations, text) => {
    expect(ceilingText(period("1h", 3600, { ceiling: { choice: "1h", organizations } }))).toBe(text);
  });
});

describe("PageSettings", () => {
  function store(initial: Record<string, string> = {}) {
    const values = new Map(Object.entries(initial));
    const writes: string[] = [];
    return {
      values,
      writes,
      s: { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => (writes.push(k), values.set(k, v)), removeItem: (k: string) => values.delete(k) },
    };
  }
  it.each([
    [{}, 300],
    [{ "tavlin.vault.idle_seconds": "" }, 300],
    [{ "tavlin.vault.idle_seconds": "450" }, 300],
    [{ "tavlin.vault.idle_seconds": "0" }, 0],
    [{ "tavlin.vault.idle_seconds": "1800" }, 1800],
  ])("idle seconds from %j read %i", (values, seconds) => {
    expect(new PageSettings(store(values).s).idleSeconds()).toBe(seconds);
  });

  it("keeps the ended device, writing only on a change", () => {
    const st = store({ "tavlin.vault.ended_device": "dev-1" });
    const settings = new PageSettings(st.s);
    expect(settings.endedDevice()).toBe("dev-1");
    settings.setEndedDevice("dev-1");
    expect(st.writes).toEqual([]);
    settings.setEndedDevice(null);
    expect(st.values.get("tavlin.vault.ended_device")).toBe("");
    expect(settings.endedDevice()).toBeNull();
  });

  it.each([["personal", true], ["org:acme-1", true], ["org:", false], ["everyone", false], [`org:${"a".repeat(200)}`, false]])(
    "the profile %j is one: %s",
    (profile, ok) => {
      const settings = new PageSettings(store().s);
      if (ok) {
        settings.setProfile(profile);
        expect(settings.profile()).toBe(profile);
      } else expect(() => settings.setProfile(profile)).toThrow("Not a profile.");
    },
  );

  it("keeps a copy once, last", () => {
    const settings = new PageSettings(store({ "tavlin.vault.keepCopies": '["a","b"]' }).s);
    settings.setKeepCopy("a", true);
    expect(settings.keepCopies()).toEqual(["b", "a"]);
    settings.setKeepCopy("b", false);
    expect(settings.keepCopies()).toEqual(["a"]);
  });
});
