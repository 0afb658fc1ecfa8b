// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { VaultApiError } from "../base/errors";
import { drawHistoryPane, historyRow, HistorySchedule, personKey, syncShareHistory, type HistoryClient, type HistoryNative } from "./share_history";

type Query = { scope?: string; after?: string; tombstones_after?: string; limit?: number };

// A store that keeps what the pages hand it, as the native one does in outline: a different owner
// starts afresh, a reset empties the scope, the cursor follows the page.
function fakeStore(owner: string | null = null, cursors: Record<string, { after?: string }> = {}, count = 0) {
  const state = { owner, cursors: { ...cursors } as Record<string, unknown>, count, applied: [] as Array<{ scope: string; page: Record<string, unknown> }> };
  const native: HistoryNative = {
    shareHistoryState: async () => ({ owner_user_id: state.owner, cursors: state.cursors, count: state.count }),
    shareHistoryApply: async (o, _scopes, scope, page) => {
      const p = page as Record<string, unknown>;
      if (o !== state.owner) {
        state.owner = o;
        state.cursors = {};
        state.count = 0;
      }
      state.applied.push({ scope, page: p });
      state.count += (p.events as unknown[]).length;
      state.cursors[scope] = { after: p.next, tombstones_after: p.tombstones_next };
      return { reset: p.reset === true };
    },
    shareHistoryList: async () => ({ events: [], total: 0, more: false }),
  };
  return { state, native };
}

const page = (extra: Record<string, unknown> = {}) => ({
  owner_user_id: "u-1",
  scopes: [{ scope: "personal" }],
  events: [{ id: "e" }],
  next: null,
  tombstones: [],
  ...extra,
});

// A server answering from a function of the query; each query is recorded.
function fakeServer(answer: (q: Query, n: number) => unknown) {
  const queries: Query[] = [];
  const client: HistoryClient = {
    shareHistory: async (q) => {
      queries.push(Object.fromEntries(Object.entries(q).filter(([, v]) => v !== undefined)));
      const a = answer(q, queries.length);
      if (a instanceof Error) throw a;
      return a;
    },
  };
  return { client, queries };
}

const invalid = () => new VaultApiError("cursor_invalid", "cursor no longer valid", 400);

describe("syncShareHistory", () => {
  it("stops a history of 25 pages after 20 fetches as capped, and the next run continues", async () => {
    const { native, state } = fakeStore("u-1", {}, 1);
    const { client, queries } = fakeServer((q) => {
      const at = q.after ? Number(q.after) : 0;
      return page({ next: String(at + 1), more: at + 1 < 25 });
    });
    const first = await syncShareHistory(native, client, "u-1");
    expect(first).toMatchObject({ status: "capped", pages: 20 });
    expect(state.cursors.personal).toMatchObject({ after: "20" });
    const second = await syncShareHistory(native, client, "u-1");
    expect(second).toMatchObject({ status: "done", pages: 5 });
    expect(queries[20]).toEqual({ scope: "personal", after: "20", limit: 200 });
  });

  it("empties a scope once on a rejected cursor and fails on the second rejection", async () => {
    const cases: Array<[string, (q: Query, n: number) => unknown, string]> = [
      ["one rejection", (q) => (q.after === "old" ? invalid() : page({ next: "c1" })), "done"],
      ["rejected again later", (q) => (q.after === "old" || q.after === "c1" ? invalid() : page({ next: "c1", more: true })), "failed"],
    ];
    for (const [name, answer, status] of cases) {
      const { native, state } = fakeStore("u-1", { personal: { after: "old" } }, 4);
      const { client, queries } = fakeServer(answer);
      const result = await syncShareHistory(native, client, "u-1");
      expect(result.status, name).toBe(status);
      expect(queries[1], name).toEqual({ scope: "personal", limit: 200 });
      expect(state.applied[0].page.reset, name).toBe(true);
    }
  });

  it("a page saying reset starts its scope over once", async () => {
    const { native, state } = fakeStore("u-1", { personal: { after: "x" } }, 2);
    const { client, queries } = fakeServer((q) => (q.after === "x" ? page({ reset: true, next: "r" }) : page({ reset: true, next: "y" })));
    expect((await syncShareHistory(native, client, "u-1")).status).toBe("done");
    expect(queries).toEqual([
      { scope: "personal", after: "x", limit: 200 },
      { scope: "personal", limit: 200 },
    ]);
    expect(state.applied).toHaveLength(2);
  });

  it("a new owner forgets the cursors and fetches from the start", async () => {
    const { native, state } = fakeStore("u-old", { personal: { after: "9" } }, 3);
    const { client, queries } = fakeServer(() => page({ owner_user_id: "u-new", next: "1" }));
    expect((await syncShareHistory(native, client, "u-new")).status).toBe("done");
    expect(queries).toEqual([
      { scope: "personal", after: "9", limit: 200 },
      { scope: "personal", limit: 200 },
    ]);
    expect(state.owner).toBe("u-new");
  });

  it("walks every scope with its own cursors and tombstones", async () => {
    const { native, state } = fakeStore("u-1", { "org:acme": { after: "a" } }, 1);
    const scopes = [{ scope: "personal" }, { scope: "org:acme" }, { scope: "org:bad scope" }, { scope: "personal" }];
    const { client, queries } = fakeServer((q) =>
      q.scope === "org:acme" && !q.tombstones_after
        ? page({ scopes, tombstones_next: "t1", tombstones_more: true })
        : page({ scopes, next: q.scope === "personal" ? "p" : null }),
    );
    const result = await syncShareHistory(native, client, "u-1");
    expect(result).toMatchObject({ status: "done", scopes: ["personal", "org:acme"] });
    expect(queries.slice(1)).toEqual([
      { scope: "org:acme", after: "a", limit: 200 },
      { scope: "org:acme", after: "a", tombstones_after: "t1", limit: 200 },
    ]);
    expect(Object.keys(state.cursors).sort()).toEqual(["org:acme", "personal"]);
  });

  it("ends by the answer: 404, off with nothing stored, no owner, a bad shape, no person", async () => {
    const cases: Array<[string, unknown, number, string]> = [
      ["404", new VaultApiError("not_enabled", "", 404), 5, "off"],
      ["off and empty", page({ enabled: false }), 0, "off"],
      ["off but stored", page({ enabled: false }), 3, "done"],
      ["no owner", page({ owner_user_id: null }), 0, "failed"],
      ["no scope", page({ scopes: [] }), 0, "failed"],
      ["bad shape", { events: [] }, 0, "failed"],
    ];
    for (const [name, answer, count, status] of cases) {
      const { native } = fakeStore("u-1", {}, count);
      const { client } = fakeServer(() => answer);
      expect((await syncShareHistory(native, client, "u-1")).status, name).toBe(status);
    }
    const { native } = fakeStore();
    const { client, queries } = fakeServer(() => page());
    expect((await syncShareHistory(native, client, null)).status).toBe("no_person");
    expect(queries).toHaveLength(0);
  });
});

describe("HistorySchedule", () => {
  it("sets the next run by the outcome, on a fake clock", () => {
    let now = 1_000_000;
    const s = new HistorySchedule(() => now);
    expect(s.due()).toBe(true);
    const cases: Array<[Parameters<HistorySchedule["finished"]>[0], number]> = [
      ["capped", 0],
      ["done", 10 * 60_000],
      ["off", 60 * 60_000],
      ["failed", 60 * 60_000],
    ];
    for (const [status, later] of cases) {
      s.finished(status);
      expect(s.next - now, status).toBe(later);
      if (later > 0) {
        now += later - 1;
        expect(s.due(), status).toBe(false);
      }
      now = s.next;
      expect(s.due(), status).toBe(true);
    }
    s.running = true;
    expect(s.due()).toBe(false);
    s.reset();
    expect(s.due()).toBe(true);
  });
});

describe("rows", () => {
  const ctx = { owner: "u-1", titleOf: (id: string) => (id === "i1" ? "GitHub" : null), offline: false };
  it("words each event, its item and who did it", () => {
    const cases: Array<[Record<string, unknown>, string, string, string]> = [
      [{ event: "shared", item_id: "i1", recipient: { email: "team@example.com" }, actor: { user_id: "u-1" } }, "Shared with team@example.com", "GitHub", "You"],
      [{ event: "revoked", recipient: { user_id: "u-1" }, actor: { display_name: "Ana" } }, "Stopped sharing with you", "An item no longer in your vault", "Ana"],
      [{ event: "used", channel: "browser" }, "Used it (browser)", "An item no longer in your vault", "Tavlin"],
      [{ event: "ended", recipient: {}, reason: "share_expired", actor: {} }, "The share with someone ended (share expired)", "An item no longer in your vault", "Someone"],
      [{ event: "item_changed", fields: ["password", "url"] }, "Changed the item (password, url)", "An item no longer in your vault", "Tavlin"],
      [{ event: "suspended", recipient: { display_name: "Bo" } }, "The share with Bo was suspended — the item is in the owner’s trash", "An item no longer in your vault", "Tavlin"],
      [{ event: "whatever" }, "Something changed", "An item no longer in your vault", "Tavlin"],
    ];
    for (const [event, what, item, who] of cases) expect(historyRow(event, ctx), what).toMatchObject({ what, item, who });
    expect(historyRow({ event: "accepted", item_id: "zz" }, { ...ctx, offline: true }).item).toBe("An item in your vault (names show when you are online)");
    expect(historyRow({ event: "accepted", actor: { email: " Me@Example.com " } }, { ...ctx, owner: "email:me@example.com" }).who).toBe("You");
  });

  it("keys the person by user id, id, then e-mail", () => {
    expect(personKey({ user_id: "u", id: "i", email: "e" })).toBe("u");
    expect(personKey({ id: "i", email: "e" })).toBe("i");
    expect(personKey({ email: "  Ana@Example.COM " })).toBe("email:ana@example.com");
    expect(personKey({})).toBeNull();
  });

  it("the pane lists the stored rows with their count, and the failure line", async () => {
    const target = document.createElement("div");
    const events = [
      { id: "1", at: "2026-03-04T05:06:00Z", event: "shared", item_id: "i1", recipient: { email: "team@example.com" } },
      { id: "2", at: "2026-03-04T05:07:00Z", event: "used", item_id: "i1", channel: "browser" },
    ];
    const native = { shareHistoryList: async () => ({ events, total: 2, more: false }) };
    await drawHistoryPane(target, { native, owner: async () => "u-1", rows: { titleOf: ctx.titleOf, offline: false } });
    expect([...target.querySelectorAll("li strong")].map((n) => n.textContent)).toEqual(["Shared with team@example.com", "Used it (browser)"]);
    expect(target.textContent).toContain("2 of 2");
    const broken = { shareHistoryList: async () => Promise.reject(new Error("this computer's share history could not be opened")) };
    await drawHistoryPane(target, { native: broken, owner: async () => "u-1", rows: { titleOf: ctx.titleOf, offline: false } });
    expect(target.textContent).toContain("This computer’s share history could not be read: this computer's share history could not be opened");
    await drawHistoryPane(target, { native, owner: async () => null, rows: { titleOf: ctx.titleOf, offline: false } });
    expect(target.textContent).toContain("No share history on this computer yet.");
  });
});
