// The vault pane: reading and refreshing the vault answer on its schedule, the list of a scope with
// search, profiles and groups, and the pane that shows the list beside an item's detail or its
// form. Only the rows in view are drawn; scroll positions and the focused control survive every
// redraw.
import { drawLockSlot, lockedStrip } from "../connect/unlock";
import { triggerShareHistory } from "./share_history";
import { button } from "../base/blocks";
import { el, icon, setChildren, type Child } from "../base/dom";
import { sayError } from "../base/wording";
import type { Scope } from "../base/page_model";
import type { VaultPage } from "./page";
import { drawDetail, DetailState } from "./detail";
import { ItemForm } from "./edit";
import { lockedExplanation, unlockSpan, unlockVault, unlockWhy } from "./locking";
import { GeneratorView, readPolicy } from "./generator";
import {
  addLabel,
  deviceItem,
  healthLabels,
  healthOf,
  isOwnerOnly,
  isUseOnly,
  itemSubtitle,
  itemTypes,
  needsAttention,
  obj,
  profileOf,
  text,
  typeInfo,
  useOnlyBadge,
  validProfileKey,
  withDocumentType,
  type Json,
} from "./model";

export { lockedExplanation, unlockSpan, unlockVault, unlockWhy };

// ---- The refresh schedule ---------------------------------------------------------------------

export const refreshIntervals = [60, 120, 300];

export class RefreshSchedule {
  lastAttempt: number | null = null;
  lastSynced: number | null = null;
  failures = 0;
  inFlight = 0;
  #seq = 0;
  readonly #now: () => number;
  constructor(now: () => number) {
    this.#now = now;
  }
  begin(): number {
    this.lastAttempt = this.#now();
    this.inFlight++;
    return ++this.#seq;
  }
  // Whether the read numbered `seq` is still the newest; ends it either way.
  end(seq: number, ok: boolean): boolean {
    this.inFlight = Math.max(0, this.inFlight - 1);
    if (seq !== this.#seq) return false;
    if (ok) {
      this.lastSynced = this.#now();
      this.failures = 0;
    } else this.failures++;
    return true;
  }
  intervalSeconds(): number {
    return refreshIntervals[Math.min(this.failures, 2)];
  }
  dueOnTick(): boolean {
    if (this.inFlight > 0 || this.lastAttempt === null) return false;
    return this.#now() - this.lastAttempt >= this.intervalSeconds() * 1000;
  }
  dueOnFocus(): boolean {
    if (this.inFlight > 0) return false;
    return this.lastAttempt === null || this.#now() - this.lastAttempt >= 10_000;
  }
}

// Reads the vault answer; true when a fresh one was taken. An answer is dropped when the client
// changed or a newer read began meanwhile.
export async function readVault(page: VaultPage, quiet: boolean): Promise<boolean> {
  const client = page.client;
  if (!client) return false;
  const pane = paneOf(page);
  const schedule = pane.schedule;
  const seq = schedule.begin();
  pane.drawSync();
  let answer: Json | null;
  try {
    answer = obj(await client.items());
  } catch (failure) {
    if (client !== page.client || !schedule.end(seq, false)) return false;
    pane.syncFailed = true;
    pane.drawSync();
    if (!quiet) page.toast(sayError(failure, "Your vault"), "warn", 8);
    return false;
  }
  if (client !== page.client || !schedule.end(seq, true)) return false;
  page.vault = { ...(answer ?? {}), items: Array.isArray(answer?.items) ? (answer!.items as unknown[]) : [] };
  pane.syncFailed = false;
  // Every view with the top bar shows the sync control, not only the vault's.
  pane.drawSync();
  pane.tellDevicePerson();
  pane.afterFreshAnswer();
  void triggerShareHistory(page);
  return true;
}

// Reads this computer's own items again.
export async function readDeviceItems(page: VaultPage): Promise<void> {
  try {
    const local = await page.native.localItemsList();
    page.localItems = Array.isArray(local) ? local : ((obj(local)?.items as unknown[]) ?? []);
  } catch (failure) {
    page.toast(`This computer’s own items could not be opened: ${sayError(failure)}`, "warn", 8);
  }
}

// ---- Lists --------------------------------------------------------------------------------------

export function vaultKey(item: Json): string | null {
  const v = obj(item.vault) ?? {};
  if (v.kind === "device") return "device";
  if (v.kind === "organization") return text(v.vault_id) || text(v.id) || null;
  return null;
}

export interface ListAnswer {
  items: Json[];
  available: boolean;
  ordered: boolean;
}

export function listFor(items: Json[], scope: Scope, health: unknown): ListAnswer {
  switch (scope.kind) {
    case "category":
      return { items: scope.key === "all" ? items : items.filter((i) => i.item_type === scope.key), available: true, ordered: false };
    case "vault":
      return { items: items.filter((i) => vaultKey(i) === (scope.id === "" ? null : scope.id)), available: true, ordered: false };
    case "favourites":
      return { items: items.filter((i) => i.favourite === true), available: items.some((i) => "favourite" in i), ordered: false };
    case "recent": {
      const when = (i: Json) => Date.parse(text(i.last_used_at));
      const used = items.filter((i) => Number.isFinite(when(i))).sort((a, b) => when(b) - when(a)).slice(0, 20);
      return { items: used, available: items.some((i) => "last_used_at" in i), ordered: true };
    }
    case "attention":
      return { items: items.filter((i) => needsAttention(healthOf(i, health))), available: obj(health) !== null, ordered: false };
  }
}

// Made on the first sort: a collator loads the system's collation data, which the first screen
// of a computer not connected yet never needs.
let collator: Intl.Collator | null = null;

function collate(a: string, b: string): number {
  collator ??= new Intl.Collator(undefined, { sensitivity: "base" });
  return collator.compare(a, b);
}

export function byTitle(a: Json, b: Json): number {
  return collate(text(a.title), text(b.title));
}

export function searchText(item: Json): string {
  const f = obj(item.fields) ?? {};
  const vault = obj(item.vault) ?? {};
  const profile = obj(item.profile) ?? {};
  const owner = obj(profile.owner) ?? {};
  const mine = vault.kind !== "organization" && vault.kind !== "device";
  const hosts: string[] = [];
  for (const u of Array.isArray(f.urls) ? f.urls : []) {
    try {
      hosts.push(new URL(String(u)).hostname);
    } catch {
      hosts.push(String(u));
    }
  }
  if (typeof f.host === "string") hosts.push(f.host);
  return [text(item.title), text(f.username), ...hosts, text(item.item_type), text(vault.name), text(profile.organization_name),
    text(owner.display_name), text(owner.email), mine ? "My vault" : ""]
    .join("\n")
    .toLowerCase();
}

export function searchItems(items: Json[], query: string): Json[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return items.filter((i) => {
    const t = searchText(i);
    return words.every((w) => t.includes(w));
  }).sort(byTitle);
}

export interface ProfileEntry {
  key: string;
  kind: "personal" | "organization" | "shared";
  label: string;
  logo: string | null;
  count: number;
}

export function profilesOf(items: Json[], apiOrigin = ""): ProfileEntry[] {
  const found = new Map<string, ProfileEntry>();
  found.set("personal", { key: "personal", kind: "personal", label: "Personal", logo: null, count: 0 });
  for (const item of items) {
    const p = profileOf(item, apiOrigin);
    const known = found.get(p.key);
    if (known) {
      known.count++;
      if (!known.logo && p.logo) known.logo = p.logo;
    } else found.set(p.key, { key: p.key, kind: p.kind, label: p.label, logo: p.logo, count: 1 });
  }
  const all = [...found.values()];
  const orgs = all.filter((p) => p.kind === "organization").sort((a, b) => collate(a.label, b.label));
  return [all[0], ...orgs, ...all.filter((p) => p.kind === "shared")];
}

export interface Group {
  key: string;
  label: string;
  icon: string | null;
  items: Json[];
}

export function groupItems(items: Json[], profile: string, profiles: ProfileEntry[]): Group[] {
  if (profile === "shared") return [{ key: "shared", label: "Shared with me", icon: null, items: [...items].sort(byTitle) }];
  if (profile === "all" && profiles.length > 1) {
    return profiles
      .map((p) => ({
        key: p.key,
        label: p.label,
        icon: p.kind === "personal" ? "user" : p.kind === "shared" ? "users" : "building",
        items: items.filter((i) => profileOf(i).key === p.key).sort(byTitle),
      }))
      .filter((g) => g.items.length > 0);
  }
  const groups = new Map<string, Group>();
  for (const item of items) {
    const key = vaultKey(item) ?? "mine";
    const label = key === "mine" ? "My vault" : key === "device" ? "This device only" : text(obj(item.vault)?.name) || "Organisation";
    if (!groups.has(key)) groups.set(key, { key, label, icon: null, items: [] });
    groups.get(key)!.items.push(item);
  }
  const rank = (g: Group) => (g.key === "mine" ? 0 : g.key === "device" ? 1 : 2);
  return [...groups.values()]
    .sort((a, b) => rank(a) - rank(b) || collate(a.label, b.label))
    .map((g) => ({ ...g, items: g.items.sort(byTitle) }));
}

export interface NavCounts {
  all: number;
  categories: Array<{ kind: string; label: string; icon: string; count: number }>;
  served: string[];
  favourites: number | null;
  recent: number | null;
  attention: number;
}

// The counts both navigations show, over the items of the current profile. "Keys" and
// "Documents" are listed only when served or held; favourites and recent use are null when the
// server does not serve them.
export function navCounts(items: Json[], types: Json, health: unknown): NavCounts {
  const categories = itemTypes
    .filter((t) => t.category !== null)
    .filter((t) => (t.key !== "key" && t.key !== "document") || obj(types[t.key]) !== null || items.some((i) => i.item_type === t.key))
    .map((t) => ({ kind: t.key, label: t.category as string, icon: t.icon, count: items.filter((i) => i.item_type === t.key).length }));
  const favourites = listFor(items, { kind: "favourites" }, health);
  const recent = listFor(items, { kind: "recent" }, health);
  return {
    all: items.length,
    categories,
    served: Object.keys(types),
    favourites: favourites.available ? favourites.items.length : null,
    recent: recent.available ? recent.items.length : null,
    attention: listFor(items, { kind: "attention" }, health).items.length,
  };
}

export function unavailableText(scope: Scope): string {
  if (scope.kind === "favourites") return "Favourites are not available from your vault yet.";
  if (scope.kind === "recent") return "Recently used is not available from your vault yet.";
  return "Password health is not available from your vault yet.";
}

export function scopeTitle(scope: Scope, answer: Json, query: string): string {
  if (query.trim()) return "Search";
  if (scope.kind === "favourites") return "Favourites";
  if (scope.kind === "recent") return "Recently used";
  if (scope.kind === "attention") return "Needs attention";
  if (scope.kind === "vault") {
    if (scope.id === "device") return "This device only";
    if (!scope.id) return "My vault";
    const item = (answer.items as Json[]).find((i) => vaultKey(i) === scope.id);
    return text(obj(item?.vault)?.name) || "Organisation";
  }
  if (scope.key === "all") return "All";
  return typeInfo(scope.key)?.category ?? scope.key;
}

export function syncText(schedule: RefreshSchedule, failed: boolean, at: (ms: number) => string): { text: string; title: string; stale: boolean } {
  const label = schedule.inFlight > 0 ? "Refreshing your vault…" : "Refresh your vault";
  const shown = schedule.lastSynced !== null ? `Last synced ${at(schedule.lastSynced)}` : schedule.inFlight > 0 ? "Syncing…" : "";
  const title = [label, shown, failed ? "Could not reach Tavlin just now — it tries again by itself." : ""].filter(Boolean).join(" · ");
  return { text: shown, title, stale: failed };
}

function clockOf(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// ---- The pane -----------------------------------------------------------------------------------

export const rowHeight = 56;
const spareRows = 8;

interface Kept {
  list: number;
  detail: number;
  focus: { id: string | null; label: string | null; part: string } | null;
}

type Entry = { kind: "group"; group: Group } | { kind: "item"; item: Json };

const panes = new WeakMap<VaultPage, VaultPane>();

export function paneOf(page: VaultPage): VaultPane {
  let pane = panes.get(page);
  if (!pane) {
    pane = new VaultPane(page);
    panes.set(page, pane);
  }
  return pane;
}

export class VaultPane {
  readonly page: VaultPage;
  readonly schedule: RefreshSchedule;
  query = "";
  profile: string;
  syncFailed = false;
  form: ItemForm | null = null;
  picker = false;
  detail: DetailState;
  generator: GeneratorView;
  #entries: Entry[] = [];
  #kept: Kept | null = null;
  #shownFor: string | null = null;
  #rows: HTMLElement | null = null;
  #told = "";

  constructor(page: VaultPage) {
    this.page = page;
    this.schedule = new RefreshSchedule(page.now);
    const stored = this.#storage()?.getItem("tavlin.vault.profile");
    this.profile = validProfileKey(stored) ? (stored as string) : "personal";
    this.detail = new DetailState(this);
    this.generator = new GeneratorView({ native: page.native, secrets: page.secrets, overlays: page.overlays, redraw: () => page.redrawView() });
    page.every(1000, () => {
      if (page.view !== "generator" && this.generator.value) this.generator.leave();
    });
    page.ui.search.addEventListener("input", () => {
      this.query = page.ui.search.value;
      // An open item the search no longer lists closes, so its detail never stands beside
      // another list's result.
      if (page.selected !== null && !this.form && this.query.trim()) {
        const listed = listFor(this.itemsOfProfile(), page.scope, page.vault.health);
        if (!searchItems(listed.items, this.query).some((i) => i.id === page.selected)) {
          this.select(null);
          return;
        }
      }
      this.drawList();
    });
    page.ui.list.addEventListener("scroll", () => this.drawRows());
  }

  #storage(): Storage | null {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  }

  // ---- Data ----

  canKeepFiles(): boolean {
    const n = this.page.native as unknown as Record<string, unknown>;
    return typeof n.localFileAdd === "function" && typeof n.localFilePick === "function" && typeof n.localItemSave === "function";
  }

  types(): Json {
    return withDocumentType(obj(this.page.vault.types) ?? {}, this.canKeepFiles());
  }

  answer(): Json {
    return { ...this.page.vault, types: this.types() };
  }

  allItems(): Json[] {
    const server = (this.page.vault.items as unknown[]).map(obj).filter((i): i is Json => i !== null);
    const local = this.page.localItems.map(deviceItem).filter((i): i is Json => i !== null);
    return [...server, ...local];
  }

  find(id: string | null): Json | null {
    if (id === null) return null;
    return this.allItems().find((i) => i.id === id) ?? null;
  }

  apiOrigin(): string {
    return this.page.tier?.api ?? "";
  }

  profiles(): ProfileEntry[] {
    return profilesOf(this.allItems(), this.apiOrigin());
  }

  currentProfile(): string {
    const profiles = this.profiles();
    if (profiles.filter((p) => p.count > 0).length <= 1) return "all";
    if (this.profile === "all" || profiles.some((p) => p.key === this.profile)) return this.profile;
    return "personal";
  }

  chooseProfile(key: string): void {
    this.profile = key;
    this.#storage()?.setItem("tavlin.vault.profile", key);
    if (this.page.scope.kind === "vault") this.page.scope = { kind: "category", key: "all" };
    this.redraw();
  }

  itemsOfProfile(): Json[] {
    const profile = this.currentProfile();
    const items = this.allItems();
    return profile === "all" ? items : items.filter((i) => profileOf(i).key === profile);
  }

  counts(): NavCounts {
    return navCounts(this.itemsOfProfile(), this.types(), this.page.vault.health);
  }

  // The classic navigation's categories, with their counts.
  categoryButtons(): HTMLElement[] {
    const page = this.page;
    const counts = this.counts();
    const entry = (key: string, label: string, iconName: string, count: number) =>
      el(
        "button",
        {
          type: "button",
          class: "nav",
          "aria-current": page.isCurrent({ kind: "scope", scope: { kind: "category", key } }) ? "true" : null,
          onclick: () => page.showScope({ kind: "category", key }),
        },
        icon(iconName, 18),
        el("span", null, label),
        el("span", { class: "num" }, count),
      );
    return [entry("all", "All items", "grid", counts.all), ...counts.categories.map((c) => entry(c.kind, c.label, c.icon, c.count))];
  }

  // The classic navigation's favourites and recent use: counts, or "—" when not served.
  quickButtons(): HTMLElement[] {
    const page = this.page;
    const counts = this.counts();
    const entry = (scope: Scope, label: string, iconName: string, count: number | null, missing: string) =>
      el(
        "button",
        { type: "button", class: "nav", "data-tip": count === null ? missing : null, "aria-description": count === null ? missing : null, "aria-current": page.isCurrent({ kind: "scope", scope }) ? "true" : null, onclick: () => page.showScope(scope) },
        icon(iconName, 18),
        el("span", null, label),
        el("span", { class: "num" }, count === null ? "—" : count),
      );
    return [
      entry({ kind: "favourites" }, "Favourites", "star", counts.favourites, "Favourites are not available from your vault yet"),
      entry({ kind: "recent" }, "Recently used", "clock", counts.recent, "Recently used is not available from your vault yet"),
    ];
  }

  // What an empty list offers: its add button's label, or why nothing can be added there. A
  // category, "All" and "My vault" are places to add to; the other lists are not.
  emptyAdd(scope: Scope, profile: string): { label: string | null; why: string | null } {
    const addable = this.addableTypes();
    const none = "Adding is not available from your vault yet.";
    if ((scope.kind === "category" && scope.key === "all") || (scope.kind === "vault" && scope.id === null)) {
      if (profile === "shared") return { label: null, why: null };
      return addable.length > 0 ? { label: "Add an item", why: null } : { label: null, why: none };
    }
    if (scope.kind !== "category") return { label: null, why: null };
    if (addable.includes(scope.key)) return { label: addLabel(scope.key), why: null };
    if (scope.key === "payment_card" && this.page.vault.cards_enabled === false) {
      return { label: null, why: "Your organisation switched cards off, so no card can be added here." };
    }
    if (addable.length === 0) return { label: null, why: none };
    const kind = itemTypes.find((t) => t.key === scope.key)?.category ?? scope.key;
    return { label: null, why: `Your vault doesn’t offer ${kind === "API secrets" ? kind : kind.toLowerCase()} to this app yet, so none can be added here.` };
  }

  addableTypes(): string[] {
    const types = this.types();
    return itemTypes
      .map((t) => t.key)
      .filter((k) => k !== "signing_key" && obj(types[k]) && !(k === "payment_card" && this.page.vault.cards_enabled === false));
  }

  tellDevicePerson(): void {
    const person = obj(this.page.vault.person);
    const device = text(this.page.device?.device_id);
    const email = text(person?.email);
    const pair = `${device}\n${email}`;
    if (!email || pair === this.#told) return;
    this.#told = pair;
    const n = this.page.native as unknown as { devicePerson?: (d: string, e: string) => Promise<unknown> };
    n.devicePerson?.(device, email).catch(() => undefined);
  }

  afterFreshAnswer(): void {
    const page = this.page;
    this.generator.startFrom(readPolicy(page.vault.generator));
    if (page.selected !== null && !this.form && !this.find(page.selected)) {
      page.selected = null;
      this.detail.clear();
      if (page.view === "vault" && page.overlays.clipboard === null) page.toast("This item was removed from your vault.", null, 6);
    }
    if (page.phase === "app") page.redrawAll();
  }

  // ---- Selection and forms ----

  select(id: string | null): void {
    this.page.selected = id;
    this.form = null;
    this.picker = false;
    this.page.formOpen = false;
    this.page.kindPickerOpen = false;
    this.detail.clear();
    this.#shownFor = id;
    if (id !== null) this.detail.selected(this.find(id));
    this.redraw();
  }

  startAdding(): void {
    const scope = this.page.scope;
    const addable = this.addableTypes();
    if (scope.kind === "category" && addable.includes(scope.key)) return this.openForm(scope.key, null);
    this.picker = true;
    this.page.kindPickerOpen = true;
    this.page.view = "vault";
    this.page.redrawAll();
  }

  openForm(type: string, item: Json | null): void {
    this.picker = false;
    this.page.kindPickerOpen = false;
    this.form = new ItemForm(this, type, item);
    this.page.formOpen = true;
    this.page.view = "vault";
    this.page.redrawAll();
  }

  closeForm(): void {
    this.form = null;
    this.picker = false;
    this.page.formOpen = false;
    this.page.kindPickerOpen = false;
    this.redraw();
  }

  // After a save, move, trash or file change.
  async changed(select: string | null | undefined): Promise<void> {
    await readDeviceItems(this.page);
    await readVault(this.page, true);
    if (select !== undefined) this.page.selected = select;
    this.redraw();
  }

  // ---- Drawing ----

  refresh(quiet: boolean): Promise<boolean> {
    return readVault(this.page, quiet);
  }

  redraw(): void {
    if (this.page.phase === "app") this.page.redrawView();
  }

  // The home view: greeting, what the page puts after it (the lock strip, the AI-agents card),
  // profiles, health, quick actions, recent use and favourites, all in one column.
  homeBody(afterGreeting: Child[] = []): HTMLElement {
    const page = this.page;
    const person = obj(page.vault.person) ?? {};
    const name = text(person.display_name).split(/\s+/)[0] || text(person.email).split("@")[0];
    const hour = new Date(page.now()).getHours();
    const greeting = `${hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening"}${name ? `, ${name}` : ""}`;
    const items = this.allItems();
    const profiles = this.profiles().filter((p) => p.kind !== "personal" && p.count > 0);
    const open = (item: Json) => {
      const key = profileOf(item).key;
      if (this.currentProfile() !== "all" && this.currentProfile() !== key) this.chooseProfile(key);
      page.scope = { kind: "category", key: "all" };
      page.view = "vault";
      this.select(text(item.id));
      page.redrawAll();
    };
    const card = (title: string, scope: Scope, empty: string) => {
      const listed = listFor(items, scope, page.vault.health);
      if (!listed.available) return null;
      const shown = (scope.kind === "favourites" ? [...listed.items].sort(byTitle) : listed.items).slice(0, 5);
      return el(
        "div",
        { class: "card pad homecard" },
        el("div", { class: "listhead" }, el("h3", { class: "t-over" }, title), el("span", { class: "spacer" }), button("Show all", "ghost sm", () => page.showScope(scope))),
        shown.length === 0
          ? el("p", { class: "muted" }, empty)
          : shown.map((i) => el("button", { type: "button", class: "row", onclick: () => open(i) }, el("span", { class: "rowtext" }, el("span", { class: "rowtitle" }, text(i.title)), el("span", { class: "rowsub muted" }, itemSubtitle(i))))),
      );
    };
    const addable = this.addableTypes().length > 0;
    return el(
      "div",
      { class: "home" },
      el("h1", { class: "t-headline" }, greeting),
      afterGreeting,
      profiles.length
        ? el(
            "section",
            { class: "homeprofiles" },
            el("h2", { class: "t-over" }, "Profiles"),
            profiles.map((p) =>
              el("button", { type: "button", class: "card pad", onclick: () => {
                this.chooseProfile(p.key);
                page.showScope({ kind: "category", key: "all" });
              } }, el("strong", null, p.label), el("span", { class: "muted" }, p.kind === "shared" ? `${p.count} · use only` : `${p.count} ${p.count === 1 ? "item" : "items"} you can use`)),
            ),
            button("Sharing", "outline sm", () => page.openWebPage("/account/sharing"), { icon: "share" }),
            el("p", { class: "muted" }, "Sharing is managed on the web: share an item from its page, or see who you share with, in your browser."),
          )
        : null,
      this.detail.healthCard(),
      el(
        "div",
        { class: "acts" },
        button("Add", "primary sm", () => {
          page.view = "vault";
          this.startAdding();
        }, { icon: "plus", disabled: !addable }),
        button("Search", "outline sm", () => {
          page.goToView("vault");
          page.ui.search.focus();
        }, { icon: "search" }),
        button("Generate", "outline sm", () => page.goToView("generator"), { icon: "wand" }),
        page.layout === "v2" ? null : button("Import", "outline sm", () => page.goToView("import"), { icon: "upload" }),
      ),
      card("Recently used", { kind: "recent" }, "Nothing used from this vault yet."),
      card("Favourites", { kind: "favourites" }, "Star an item to keep it here."),
    );
  }

  // What the generator case of the page's view switch shows.
  generatorBody(): Child {
    const ui = this.page.ui;
    return [
      this.page.layout === "v2" ? null : el("div", { class: "toolbar" }, el("div", { class: "spacer" }), ui.toolright),
      this.generator.draw(readPolicy(this.page.vault.generator)),
    ];
  }

  // What the vault case of the page's view switch shows.
  body(): Child {
    const page = this.page;
    if (this.generator.value) this.generator.leave();
    const ui = page.ui;
    const locked = page.session.status().locked;
    if (!page.formOpen) this.form = null;
    if (!page.kindPickerOpen) this.picker = false;
    // A selection changed elsewhere (Escape, another scope) drops what was shown for the last one.
    if (page.selected !== this.#shownFor) {
      if (this.#shownFor !== null) this.detail.clear();
      this.#shownFor = page.selected;
    }
    const mode = this.form || this.picker ? "focus" : page.selected === null ? "list" : "detail";
    const addable = this.addableTypes();
    const add = button("Add", "primary sm", () => this.startAdding(), {
      icon: "plus",
      disabled: addable.length === 0,
      title: addable.length === 0 ? "Adding is not available from your vault yet" : "Add a login, a server, a note…",
    });
    ui.lockslab.hidden = !(locked && page.selected === null);
    this.drawLock();
    this.drawSync();
    const keep = this.#kept ?? this.#remember();
    this.#kept = null;
    this.drawList(keep.list);
    this.drawDetailPane();
    queueMicrotask(() => this.#restore(keep));
    return [
      page.layout === "v2" ? ui.roots.header : el("div", { class: "toolbar" }, ui.searchField, el("div", { class: "spacer" }), add, ui.toolright),
      ui.lockslab,
      el("div", { class: "split vaultsplit", "data-mode": mode }, ui.list, ui.detail),
    ];
  }

  // The toolbar's lock slot and, while locked, the strip above the list.
  drawLock(): void {
    const page = this.page;
    const view = page.lockView();
    drawLockSlot(page.ui.lockslot, view);
    setChildren(page.ui.lockslab, page.session.status().locked ? lockedStrip(view) : null);
  }

  drawSync(): void {
    const s = syncText(this.schedule, this.syncFailed, clockOf);
    const busy = this.schedule.inFlight > 0;
    setChildren(
      this.page.ui.sync,
      el("span", { class: this.syncFailed ? "synctext stale" : "synctext", "data-sync": "" }, s.text),
      el(
        "button",
        { type: "button", class: "ib", "aria-label": busy ? "Refreshing your vault…" : "Refresh your vault", title: s.title, disabled: busy, onclick: () => void readVault(this.page, false) },
        icon("refresh", 18),
      ),
    );
  }

  #remember(): Kept {
    const ui = this.page.ui;
    const active = this.page.doc.activeElement as HTMLElement | null;
    let focus = null;
    if (active && active !== this.page.doc.body) {
      const part = ui.list.contains(active) ? "list" : ui.detail.contains(active) ? "detail" : "";
      if (part) {
        focus = {
          id: active.closest("[data-item-id]")?.getAttribute("data-item-id") ?? null,
          label: active.getAttribute("aria-label") ?? active.getAttribute("name") ?? active.textContent,
          part,
        };
      }
    }
    return { list: ui.list.scrollTop, detail: ui.detail.scrollTop, focus };
  }

  #restore(keep: Kept): void {
    const ui = this.page.ui;
    ui.list.scrollTop = keep.list;
    ui.detail.scrollTop = keep.detail;
    this.drawRows();
    const f = keep.focus;
    if (!f || (this.page.doc.activeElement && this.page.doc.activeElement !== this.page.doc.body)) return;
    const root = f.part === "list" ? ui.list : ui.detail;
    let target: HTMLElement | null = null;
    if (f.id !== null) target = root.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(f.id)}"] button, button[data-item-id="${CSS.escape(f.id)}"]`);
    if (!target && f.label) {
      target = [...root.querySelectorAll<HTMLElement>("button, input, select, textarea")].find(
        (n) => (n.getAttribute("aria-label") ?? n.getAttribute("name") ?? n.textContent) === f.label,
      ) ?? null;
    }
    target?.focus({ preventScroll: true });
  }

  // Called before the page redraws its whole frame, which moves the panes and so drops their
  // scroll positions and focus: the next draw of the vault puts them back.
  beforeRedraw(): void {
    if (this.page.view === "vault" && this.page.ui.list.isConnected) this.#kept = this.#remember();
  }

  drawList(top = this.page.ui.list.scrollTop): void {
    const page = this.page;
    const ui = page.ui;
    const scope = page.scope;
    const answer = page.vault as Json;
    const profile = this.currentProfile();
    const profiles = this.profiles();
    const query = this.query.trim();
    const base = this.itemsOfProfile();
    const listed = listFor(base, scope, answer.health);
    const items = query ? searchItems(listed.items, query) : listed.items;
    const title = scopeTitle(scope, answer, query);
    const head = el(
      "div",
      { class: "listhead" },
      el("h2", { class: "t-head" }, title),
      listed.available ? el("span", { class: "num", "data-count": "" }, items.length) : null,
      profiles.filter((p) => p.count > 0).length > 1 ? el("span", { class: "badge" }, `Showing ${profile === "all" ? "All" : (profiles.find((p) => p.key === profile)?.label ?? "Personal")}`) : null,
      scope.kind === "attention" ? button("Show all", "ghost sm", () => page.showScope({ kind: "category", key: "all" })) : null,
    );
    this.#entries = [];
    let empty: Child = null;
    if (!listed.available) empty = el("p", { class: "empty", "data-unavailable": "" }, unavailableText(scope));
    else if (items.length === 0) {
      const adding = query ? { label: null, why: null } : this.emptyAdd(scope, profile);
      empty = el(
        "div",
        { class: "empty" },
        el("p", null, query ? "Nothing matches." : "Nothing here yet."),
        adding.label ? button(adding.label, "outline sm", () => this.startAdding(), { icon: "plus" }) : null,
        adding.why ? el("p", { class: "muted", "data-no-add": "" }, adding.why) : null,
      );
    } else if (listed.ordered && !query) {
      for (const item of items) this.#entries.push({ kind: "item", item });
    } else {
      const groups = groupItems(items, profile, profiles);
      const headed = groups.length > 1 || (groups[0] && groups[0].key !== "mine" && groups[0].key !== "shared");
      for (const group of groups) {
        if (headed) this.#entries.push({ kind: "group", group });
        for (const item of group.items) this.#entries.push({ kind: "item", item });
      }
    }
    // `top` is read before the old rows go: the list's height collapses while it is refilled.
    this.#rows = el("div", { class: "rows", role: "list" });
    const health = scope.kind === "category" && scope.key === "all" && !query && (profile === "personal" || profile === "all") ? this.detail.healthCard() : null;
    setChildren(ui.list, head, health, empty, this.#rows);
    this.drawRows(top);
    ui.list.scrollTop = top;
  }

  // Draws the rows in view between two spacers of the rows' height.
  drawRows(scrollTop?: number): void {
    const rows = this.#rows;
    if (!rows) return;
    const list = this.page.ui.list;
    const height = list.clientHeight || 800;
    const top = Math.max(0, (scrollTop ?? list.scrollTop) - (rows.offsetTop || 0));
    const first = Math.max(0, Math.floor(top / rowHeight) - spareRows);
    const last = Math.min(this.#entries.length, Math.ceil((top + height) / rowHeight) + spareRows);
    const drawnFirst = Number(rows.dataset.first ?? -1);
    const drawnLast = Number(rows.dataset.last ?? -1);
    if (drawnFirst === first && drawnLast === last && rows.dataset.n === String(this.#entries.length) && rows.childElementCount > 0) return;
    const active = this.page.doc.activeElement;
    const focusedId = active && rows.contains(active) ? active.closest("[data-item-id]")?.getAttribute("data-item-id") : null;
    rows.dataset.first = String(first);
    rows.dataset.last = String(last);
    rows.dataset.n = String(this.#entries.length);
    const before = el("div", { class: "spacer-rows", "aria-hidden": "true" });
    before.style.height = `${first * rowHeight}px`;
    const after = el("div", { class: "spacer-rows", "aria-hidden": "true" });
    after.style.height = `${(this.#entries.length - last) * rowHeight}px`;
    const drawn = this.#entries.slice(first, last).map((e) => (e.kind === "group" ? this.#groupRow(e.group) : this.#itemRow(e.item)));
    setChildren(rows, before, drawn, after);
    if (focusedId) rows.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(focusedId)}"] button`)?.focus({ preventScroll: true });
  }

  #groupRow(group: Group): HTMLElement {
    return el("div", { class: "grouphead", role: "presentation" }, group.icon ? icon(group.icon, 16) : null, el("span", null, group.label));
  }

  #itemRow(item: Json): HTMLElement {
    const id = text(item.id);
    const type = text(item.item_type);
    const info = typeInfo(type);
    const types = this.types();
    const health = healthOf(item, this.page.vault.health);
    const device = obj(item.vault)?.kind === "device";
    const ownerOnly = isOwnerOnly(type, types);
    const profile = profileOf(item, this.apiOrigin());
    let badge: Child = null;
    if (isUseOnly(item)) badge = el("span", { class: "badge" }, useOnlyBadge(item));
    else if (device) badge = el("span", { class: "badge" }, "This device only");
    else if (ownerOnly) badge = el("span", { class: "badge" }, "Only you");
    else if (profile.kind === "organization") badge = el("span", { class: "badge" }, text(obj(item.vault)?.name) || "Organisation");
    const second = [needsAttention(health) && health ? healthLabels[health].label : "", itemSubtitle(item)].filter(Boolean).join(" · ");
    const selected = this.page.selected === id;
    return el(
      "div",
      { class: "rowwrap", role: "listitem", "data-item-id": id },
      el(
        "button",
        { type: "button", class: selected ? "row selected" : "row", "aria-current": selected ? "true" : null, onclick: () => this.select(id) },
        el("span", { class: ownerOnly ? "ticon accent" : "ticon" }, icon(info?.icon ?? "note", 18)),
        el(
          "span",
          { class: "rowtext" },
          el("span", { class: "rowtitle" }, text(item.title), item.favourite === true ? icon("starFilled", 14) : null),
          el("span", { class: "rowsub muted" }, second),
        ),
        badge,
      ),
    );
  }

  drawDetailPane(): void {
    const ui = this.page.ui;
    if (this.form) {
      setChildren(ui.detail, this.form.draw());
      return;
    }
    if (this.picker) {
      setChildren(ui.detail, this.#picker());
      return;
    }
    const item = this.find(this.page.selected);
    if (!item) {
      setChildren(ui.detail, el("div", { class: "detailhint muted", "data-detail-hint": "" }, icon("grid", 24), el("p", null, "Choose an item in the list to see it here.")));
      return;
    }
    setChildren(
      ui.detail,
      el("div", { class: "toolbar detailbar" }, button("All items", "ghost sm", () => this.select(null), { icon: "chevronLeft", title: "Back to the full list (Esc)" })),
      drawDetail(this, item),
    );
  }

  // The type picker: one choice per addable kind, its icon in the shared icon square beside its
  // label. The first choice takes the focus when the picker opens.
  #picker(): HTMLElement {
    const choices = this.addableTypes().map((k) =>
      el(
        "button",
        { type: "button", class: "kindchoice", "data-kind": k, onclick: () => this.openForm(k, null) },
        el("span", { class: "tile" }, icon(typeInfo(k)?.icon ?? "note", 20)),
        el("span", { class: "kindlabel" }, typeInfo(k)?.label ?? k),
      ),
    );
    if (choices[0] && !this.page.ui.detail.querySelector(".picker")) queueMicrotask(() => choices[0].isConnected && choices[0].focus());
    return el(
      "div",
      { class: "focusin picker", role: "group", "aria-labelledby": "picker-title" },
      el("div", { class: "toolbar" }, button("Back", "ghost sm", () => this.closeForm(), { icon: "chevronLeft" })),
      el("h2", { class: "t-title", id: "picker-title" }, "What do you want to add?"),
      el("div", { class: "kindchoices" }, choices),
      el("div", { class: "acts" }, button("Cancel", "outline", () => this.closeForm())),
    );
  }
}
