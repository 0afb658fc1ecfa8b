// The share history kept on this computer: Corvane's history of how the person's items were
// shared and used, copied page by page into the native sealed store so that it reads offline and
// after the server's year has moved on. A sync never shows an error; its outcome only sets when
// the next one runs.
import { VaultApiError } from "../base/errors";
import { el, setChildren } from "../base/dom";
import { button } from "../base/blocks";
import { sayError } from "../base/wording";
import type { VaultPage } from "./page";
import { obj } from "./host";

export type SyncStatus = "done" | "off" | "capped" | "failed" | "no_person";

export interface SyncResult {
  status: SyncStatus;
  pages: number;
  scopes: string[];
}

export interface HistoryNative {
  shareHistoryState(): Promise<unknown>;
  shareHistoryApply(ownerUserId: string, scopes: unknown, scope: string, page: unknown): Promise<unknown>;
  shareHistoryList(ownerUserId: string, query: unknown): Promise<unknown>;
}

export interface HistoryClient {
  shareHistory(query: { scope?: string; after?: string; tombstones_after?: string; limit?: number }): Promise<unknown>;
}

type Json = Record<string, unknown>;

export interface Cursor {
  after?: string;
  tombstones_after?: string;
}

export interface HistoryPage {
  owner_user_id: string | null;
  enabled: boolean;
  scopes: string[];
  scope: string;
  events: unknown[];
  next: string | null;
  more: boolean;
  tombstones: unknown[];
  tombstones_next: string | null;
  tombstones_more: boolean;
  reset: boolean;
}

export const pageCap = 20;
export const eventsPerPage = 200;
export const shapeRefused = "The share history answered in a shape this window does not read.";
export const noOwner = "The share history named no person.";
export const noScope = "The share history named no scope.";
const scopeRe = /^(personal|org:[A-Za-z0-9._-]{1,196})$/;
const minute = 60_000;


const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

// The person whose history this is: their user id, else their id, else their e-mail.
export function personKey(person: unknown): string | null {
  const p = obj(person);
  if (!p) return null;
  for (const key of ["user_id", "id"]) if (typeof p[key] === "string" && p[key] !== "") return p[key] as string;
  const email = typeof p.email === "string" ? p.email.trim().toLowerCase() : "";
  return email ? `email:${email}` : null;
}

export function readPage(answer: unknown): HistoryPage {
  const a = obj(answer);
  if (!a || !Array.isArray(a.scopes) || (a.events !== undefined && !Array.isArray(a.events))) throw new Error(shapeRefused);
  const scopes: string[] = [];
  for (const s of a.scopes) {
    const name = obj(s)?.scope;
    if (typeof name === "string" && scopeRe.test(name) && !scopes.includes(name)) scopes.push(name);
  }
  return {
    owner_user_id: textOrNull(a.owner_user_id),
    enabled: a.enabled !== false,
    scopes,
    scope: typeof a.scope === "string" ? a.scope : "personal",
    events: Array.isArray(a.events) ? a.events : [],
    next: textOrNull(a.next),
    more: a.more === true,
    tombstones: Array.isArray(a.tombstones) ? a.tombstones : [],
    tombstones_next: textOrNull(a.tombstones_next),
    tombstones_more: a.tombstones_more === true,
    reset: a.reset === true,
  };
}

const resetPage = { events: [], next: null, tombstones: [], tombstones_next: null, reset: true };

class Stop extends Error {
  constructor(readonly status: SyncStatus) {
    super(status);
  }
}

const isCursorInvalid = (e: unknown) => e instanceof VaultApiError && e.code === "cursor_invalid";

function readCursors(value: unknown): Map<string, Cursor> {
  const out = new Map<string, Cursor>();
  for (const [scope, c] of Object.entries(obj(value) ?? {})) {
    const e = obj(c);
    if (!e) continue;
    const cursor: Cursor = {};
    if (typeof e.after === "string") cursor.after = e.after;
    if (typeof e.tombstones_after === "string") cursor.tombstones_after = e.tombstones_after;
    out.set(scope, cursor);
  }
  return out;
}

// Copies the server's share history into the store, at most `cap` pages in one run.
export async function syncShareHistory(native: HistoryNative, client: HistoryClient, person: string | null, cap = pageCap): Promise<SyncResult> {
  if (!person) return { status: "no_person", pages: 0, scopes: [] };
  let pages = 0;
  let scopes: string[] = [];
  const fetch = async (scope: string, cursor: Cursor | undefined): Promise<HistoryPage> => {
    if (pages >= cap) throw new Stop("capped");
    pages++;
    try {
      return readPage(await client.shareHistory({ scope, after: cursor?.after, tombstones_after: cursor?.tombstones_after, limit: eventsPerPage }));
    } catch (e) {
      if (e instanceof VaultApiError && e.status === 404) throw new Stop("off");
      throw e;
    }
  };
  try {
    const state = obj(await native.shareHistoryState());
    let cursors = readCursors(state?.cursors);
    const rejected = new Set<string>();
    const resetDone = new Set<string>();
    let first: HistoryPage;
    try {
      first = await fetch("personal", cursors.get("personal"));
    } catch (e) {
      if (!isCursorInvalid(e)) throw e;
      rejected.add("personal");
      first = await fetch("personal", undefined);
      cursors = new Map();
      if (first.owner_user_id !== null && first.scopes.includes("personal")) {
        await native.shareHistoryApply(first.owner_user_id, first.scopes, "personal", resetPage);
        resetDone.add("personal");
      }
    }
    if (first.owner_user_id === null) throw new Error(noOwner);
    const count = typeof state?.count === "number" ? state.count : 0;
    if (!first.enabled && !(count > 0)) return { status: "off", pages, scopes: first.scopes };
    const stored = textOrNull(state?.owner_user_id);
    if (stored !== first.owner_user_id) {
      if (cursors.size > 0) first = await fetch("personal", undefined);
      cursors = new Map();
    }
    const owner = first.owner_user_id;
    if (owner === null) throw new Error(noOwner);
    scopes = first.scopes;
    if (scopes.length === 0) throw new Error(noScope);
    let firstUnused = true;
    for (const scope of scopes) {
      let page: HistoryPage | null = null;
      if (firstUnused && scope === first.scope) {
        page = first;
        firstUnused = false;
      }
      for (;;) {
        if (!page) {
          try {
            page = await fetch(scope, cursors.get(scope));
          } catch (e) {
            if (!isCursorInvalid(e) || rejected.has(scope)) throw e;
            rejected.add(scope);
            await native.shareHistoryApply(owner, scopes, scope, resetPage);
            resetDone.add(scope);
            cursors.delete(scope);
            page = await fetch(scope, undefined);
          }
        }
        const applied = obj(
          await native.shareHistoryApply(owner, scopes, scope, {
            events: page.events,
            next: page.next,
            tombstones: page.tombstones,
            tombstones_next: page.tombstones_next,
            reset: page.reset,
          }),
        );
        if (page.reset || applied?.reset === true) {
          if (resetDone.has(scope)) break;
          resetDone.add(scope);
          cursors.delete(scope);
          page = null;
          continue;
        }
        const old = cursors.get(scope) ?? {};
        const moved: Cursor = {};
        const after = page.next ?? old.after;
        const tombstonesAfter = page.tombstones_next ?? old.tombstones_after;
        if (after !== undefined) moved.after = after;
        if (tombstonesAfter !== undefined) moved.tombstones_after = tombstonesAfter;
        cursors.set(scope, moved);
        if (!(page.more || page.tombstones_more)) break;
        page = null;
      }
    }
    return { status: "done", pages, scopes };
  } catch (e) {
    if (e instanceof Stop) return { status: e.status, pages, scopes };
    return { status: "failed", pages, scopes };
  }
}

// When the next sync may run: at once after a capped run (the next trigger continues), ten minutes
// after a finished one, an hour after one that found the history off or failed.
export class HistorySchedule {
  next = 0;
  running = false;
  constructor(readonly now: () => number) {}

  due(): boolean {
    return !this.running && this.now() >= this.next;
  }

  finished(status: SyncStatus): void {
    const now = this.now();
    this.next = status === "capped" ? now : status === "done" ? now + 10 * minute : status === "off" || status === "failed" ? now + 60 * minute : now;
  }

  reset(): void {
    this.next = 0;
    this.running = false;
  }
}

// ---- Rows of the History pane ---------------------------------------------------------------------

export interface RowContext {
  owner: string;
  titleOf: (itemId: string) => string | null;
  // Before the first vault read of a session with no items, titles cannot be known yet.
  offline: boolean;
}

export interface HistoryRow {
  when: string;
  what: string;
  item: string;
  who: string;
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function whenText(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function isOwner(person: unknown, owner: string): boolean {
  const p = obj(person);
  if (!p) return false;
  if (typeof p.user_id === "string" && p.user_id === owner) return true;
  return owner.startsWith("email:") && typeof p.email === "string" && `email:${p.email.trim().toLowerCase()}` === owner;
}

function nameOf(person: unknown, owner: string, self: string, nobody: string): string {
  const p = obj(person);
  if (!p) return nobody;
  if (isOwner(p, owner)) return self;
  if (typeof p.display_name === "string" && p.display_name !== "") return p.display_name;
  if (typeof p.email === "string" && p.email !== "") return p.email;
  return nobody;
}

const bracketed = (v: unknown) => (typeof v === "string" && v !== "" ? ` (${v.replace(/_/g, " ")})` : "");

export function whatText(event: Json, owner: string): string {
  const r = nameOf(event.recipient, owner, "you", "someone");
  switch (event.event) {
    case "shared":
      return `Shared with ${r}`;
    case "reshared":
      return `Shared on with ${r}`;
    case "accepted":
      return "Accepted the share";
    case "declined":
      return "Declined the share";
    case "changed":
      return "Changed what the share allows";
    case "revoked":
      return `Stopped sharing with ${r}`;
    case "removed":
      return `Removed ${r} from the share`;
    case "ended":
      return `The share with ${r} ended${bracketed(event.reason)}`;
    case "used":
      return `Used it${bracketed(event.channel)}`;
    case "refused":
      return `A use was refused${bracketed(event.reason)}`;
    case "item_changed": {
      const fields = Array.isArray(event.fields) ? event.fields.filter((f) => typeof f === "string") : [];
      return fields.length ? `Changed the item (${fields.join(", ")})` : "Changed the item";
    }
    case "suspended":
      return `The share with ${r} was suspended — the item is in the owner’s trash`;
    case "resumed":
      return `The share with ${r} resumed — the item was restored`;
    default:
      return "Something changed";
  }
}

export function historyRow(event: unknown, ctx: RowContext): HistoryRow {
  const e = obj(event) ?? {};
  const id = typeof e.item_id === "string" ? e.item_id : "";
  const title = id ? ctx.titleOf(id) : null;
  const item = title ?? (ctx.offline ? "An item in your vault (names show when you are online)" : "An item no longer in your vault");
  const who = e.actor === undefined || e.actor === null ? "Tavlin" : nameOf(e.actor, ctx.owner, "You", "Someone");
  return { when: typeof e.at === "string" ? whenText(e.at) : "", what: whatText(e, ctx.owner), item, who };
}

// ---- The History pane ------------------------------------------------------------------------------

export interface PaneContext {
  native: Pick<HistoryNative, "shareHistoryList">;
  // The owner remembered from the last sync, else the stored state's while no read has succeeded.
  owner: () => Promise<string | null>;
  rows: Omit<RowContext, "owner">;
}

export const listPage = 100;

// Draws the "Share history" pane into `target` and lists the stored events; "Show more" adds the
// next hundred.
export async function drawHistoryPane(target: HTMLElement, ctx: PaneContext): Promise<void> {
  const head = [
    el("h2", { class: "t-title" }, "Share history"),
    el("p", { class: "muted" }, "Kept on this computer, so it stays here after your vault’s one-year history moves on. It works offline."),
  ];
  const body = el("div", { class: "history", "aria-live": "polite" }, el("p", { class: "muted" }, "Reading…"));
  setChildren(target, head, body);
  const shown: HistoryRow[] = [];
  const list = async (): Promise<void> => {
    let owner: string | null;
    let answer: Json | null = null;
    try {
      owner = await ctx.owner();
      if (owner) answer = obj(await ctx.native.shareHistoryList(owner, { offset: shown.length, limit: listPage }));
    } catch (failure) {
      setChildren(body, el("p", { role: "alert" }, `This computer’s share history could not be read: ${sayError(failure)}`));
      return;
    }
    const events = owner && Array.isArray(answer?.events) ? answer.events : [];
    for (const e of events) shown.push(historyRow(e, { ...ctx.rows, owner: owner! }));
    const total = typeof answer?.total === "number" ? answer.total : shown.length;
    if (shown.length === 0) {
      setChildren(body, el("p", { class: "muted" }, "No share history on this computer yet. When you share an item, or one is shared with you, it shows here."));
      return;
    }
    setChildren(
      body,
      el(
        "ul",
        { class: "historyrows" },
        shown.map((r) =>
          el("li", { class: "historyrow" }, el("strong", null, r.what), el("span", { class: "muted" }, `${r.item} · ${r.who}`), el("span", { class: "muted" }, r.when)),
        ),
      ),
      el("p", { class: "foot" }, `${shown.length} of ${total}`),
      answer?.more === true ? button("Show more", "outline sm", () => void list()) : null,
    );
  };
  await list();
}

// ---- In the window ---------------------------------------------------------------------------------

interface PageHistory {
  schedule: HistorySchedule;
  // The owner of the last "done" or "capped" sync, for listing.
  owner: string | null;
  pane: HTMLElement | null;
  readOnce: boolean;
}

const histories = new WeakMap<VaultPage, PageHistory>();

function historyOf(page: VaultPage): PageHistory {
  let h = histories.get(page);
  if (!h) {
    h = { schedule: new HistorySchedule(page.now), owner: null, pane: null, readOnce: false };
    histories.set(page, h);
  }
  return h;
}

function titleIn(page: VaultPage, id: string): string | null {
  for (const item of [...page.vault.items, ...page.localItems]) {
    const e = obj(item);
    if (e?.id === id && typeof e.title === "string") return e.title;
  }
  return null;
}

// Runs a sync when one is due, after a vault read succeeded or the vault opened.
export async function triggerShareHistory(page: VaultPage): Promise<void> {
  const h = historyOf(page);
  h.readOnce = true;
  const client = page.client;
  const person = personKey(page.vault.person);
  if (!client || !person || !h.schedule.due()) return;
  h.schedule.running = true;
  let result: SyncResult;
  try {
    result = await syncShareHistory(page.native, client, person);
  } finally {
    h.schedule.running = false;
  }
  h.schedule.finished(result.status);
  if (client !== page.client) return;
  if (result.status === "done" || result.status === "capped") {
    try {
      h.owner = textOrNull(obj(await page.native.shareHistoryState())?.owner_user_id);
    } catch {
      // the next sync remembers it
    }
    if (h.pane?.isConnected) void drawShareHistory(h.pane, page);
  }
}

// Disconnecting starts the schedule over.
export function resetShareHistory(page: VaultPage): void {
  const h = historyOf(page);
  h.schedule.reset();
  h.owner = null;
}

// Draws the History pane of Settings into `target`.
export function drawShareHistory(target: HTMLElement, page: VaultPage): Promise<void> {
  const h = historyOf(page);
  h.pane = target;
  return drawHistoryPane(target, {
    native: page.native,
    owner: async () => h.owner ?? (h.readOnce ? null : textOrNull(obj(await page.native.shareHistoryState())?.owner_user_id)),
    rows: { titleOf: (id) => titleIn(page, id), offline: !h.readOnce && page.vault.items.length === 0 },
  });
}
