import { describe, expect, test } from "vitest";
import { groupItems, listFor, lockedExplanation, profilesOf, RefreshSchedule, searchItems, syncText, unlockSpan, unlockWhy } from "./views";

describe("the refresh schedule", () => {
  test("60 s after a success, 120 after one failure, 300 after two; only the newest read counts", () => {
    let now = 0;
    const s = new RefreshSchedule(() => now);
    expect(s.dueOnTick()).toBe(false);
    expect(s.dueOnFocus()).toBe(true);
    const cases: Array<[boolean, number]> = [[true, 60], [false, 120], [false, 300], [false, 300], [true, 60]];
    for (const [ok, interval] of cases) {
      const seq = s.begin();
      expect(s.dueOnTick()).toBe(false);
      expect(s.end(seq, ok)).toBe(true);
      now += interval * 1000 - 1;
      expect(s.dueOnTick()).toBe(false);
      now += 1;
      expect(s.dueOnTick()).toBe(true);
    }
    const older = s.begin();
    const newer = s.begin();
    expect(s.end(older, true)).toBe(false);
    expect(s.end(newer, false)).toBe(true);
    expect(s.failures).toBe(1);
  });

  test("focus reads again only 10 s after the last attempt", () => {
    let now = 0;
    const s = new RefreshSchedule(() => now);
    s.end(s.begin(), true);
    now = 9_999;
    expect(s.dueOnFocus()).toBe(false);
    now = 10_000;
    expect(s.dueOnFocus()).toBe(true);
  });

  test("the sync control's text", () => {
    const s = new RefreshSchedule(() => 0);
    const seq = s.begin();
    expect(syncText(s, false, () => "09:05").text).toBe("Syncing…");
    s.end(seq, true);
    expect(syncText(s, true, () => "09:05")).toEqual({
      text: "Last synced 09:05",
      title: "Refresh your vault · Last synced 09:05 · Could not reach Tavlin just now — it tries again by itself.",
      stale: true,
    });
  });
});

const items = [
  { id: "1", item_type: "login", title: "GitHub", fields: { username: "me", urls: ["https://github.com/login"] } },
  { id: "2", item_type: "login", title: "Gitea", fields: { username: "hub-admin" } },
  { id: "3", item_type: "server", title: "élan", fields: {}, vault: { kind: "device", name: "This device only" } },
  { id: "4", item_type: "login", title: "Ops wiki", vault: { kind: "organization", name: "Ops", vault_id: "v1", organization_id: "o1" },
    profile: { kind: "organization", organization_id: "o1", organization_name: "Acme" } },
  { id: "5", item_type: "login", title: "Shared mail", profile: { kind: "shared", owner: { display_name: "Asha" } } },
];

describe("lists", () => {
  test("search needs every word somewhere; results by title, accents aside", () => {
    expect(searchItems(items, "git hub").map((i) => i.title)).toEqual(["Gitea", "GitHub"]);
    expect(searchItems(items, "github hub").map((i) => i.title)).toEqual(["GitHub"]);
    expect(searchItems(items, "asha").map((i) => i.title)).toEqual(["Shared mail"]);
    expect(searchItems(items, "my vault").map((i) => i.id)).toEqual(["2", "1", "5"]);
  });

  test("favourites and recent are available only when the server serves them", () => {
    expect(listFor(items, { kind: "favourites" }, null)).toEqual({ items: [], available: false, ordered: false });
    const served = [{ ...items[0], favourite: true }, { ...items[1], favourite: false }];
    expect(listFor(served, { kind: "favourites" }, null).items.map((i) => i.id)).toEqual(["1"]);
    const used = [
      { id: "a", last_used_at: "2026-01-01T00:00:00Z" },
      { id: "b", last_used_at: "2026-03-01T00:00:00Z" },
      { id: "c", last_used_at: "not a date" },
    ];
    expect(listFor(used, { kind: "recent" }, null)).toMatchObject({ available: true, ordered: true });
    expect(listFor(used, { kind: "recent" }, null).items.map((i) => i.id)).toEqual(["b", "a"]);
    expect(listFor(items, { kind: "attention" }, null).available).toBe(false);
  });

  test("groups: by vault within a profile, by profile across all", () => {
    const profiles = profilesOf(items);
    expect(profiles.map((p) => p.label)).toEqual(["Personal", "Acme", "Shared with me"]);
    expect(groupItems(items.slice(0, 3), "personal", profiles).map((g) => [g.label, g.items.length])).toEqual([["My vault", 2], ["This device only", 1]]);
    expect(groupItems(items, "all", profiles).map((g) => g.label)).toEqual(["Personal", "Acme", "Shared with me"]);
  });
});

describe("unlock wording", () => {
  test.each([
    [{}, 0, "for 5 minutes", "Locks itself after 5 minutes, and when this computer sleeps or its screen locks."],
    [{ window_seconds: 60 }, 60, "for 1 minute", "Locks itself after 1 minutes, after 1 idle minute, and when this computer sleeps or its screen locks."],
    [{ unlock_period: { effective: "1h", seconds: 3600, choices: [] } }, 600, "for 1 hour", "Locks itself after 1 hour, after 10 idle minutes, and when this computer sleeps or its screen locks."],
    [{ unlock_period: { effective: "until_locked", seconds: null, choices: [] } }, 0, "until you lock it", "Locks when you lock it, when this computer sleeps or its screen locks, and when you quit."],
  ])("%j with idle %i s", (answer, idle, span, second) => {
    expect(unlockSpan(answer)).toBe(span);
    expect(unlockWhy(answer, "unlock")).toBe(`One approval unlocks this computer ${span}.`);
    expect(lockedExplanation(answer, idle).endsWith(` ${second}`)).toBe(true);
  });
});
