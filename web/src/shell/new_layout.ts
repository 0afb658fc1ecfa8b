// The new layout's four fixed roots (sidebar, top bar, unlock card, vault header), drawn by the
// small renderer so that each draw completes synchronously and the page's own elements (the
// search input, the sync indicator) stay the same nodes.
import { type SheetModel } from "../base/blocks";
import { shellText } from "../base/catalogue";
import { glyph, icon } from "../base/dom";
import { navIconFallback, navIcons } from "../base/icons";
import { h, render, slot, type VChild } from "../base/render";
import { statusText } from "../connect/session";
import { blockedText, unlockCard as lockedCard, type LockView } from "../connect/unlock";
import type { NavTarget } from "../base/page_model";

export interface NewLayoutRoots {
  side: HTMLElement;
  top: HTMLElement;
  unlock: HTMLElement;
  header: HTMLElement;
}

export interface NavEntry {
  key: string;
  label: string;
  icon: string;
  value: string | null;
  target: NavTarget;
  web: boolean;
  neverCurrent?: boolean;
}

export interface NavGroup {
  key: string;
  label: string | null;
  entries: NavEntry[];
}

export interface Category {
  kind: string;
  label: string;
  count: number;
}

export interface NavInput {
  counts: { all: number };
  categories: Category[];
  served?: string[];
  waiting: number;
  terminal: boolean;
  breach: boolean | null;
  attention: number;
  favourites: number;
}

const kindIcons = new Set(["login", "server", "api_secret", "secure_note", "identity", "payment_card", "key"]);
const webNote = "opens on the web";

export function navModel(input: NavInput): NavGroup[] {
  const t = (key: string, vars?: Record<string, string>) => shellText(`account.vault.v2.${key}`, vars);
  const entry = (key: string, label: string, iconName: string, value: string | null, target: NavTarget, extra: Partial<NavEntry> = {}): NavEntry => ({
    key,
    label,
    icon: iconName,
    value,
    target,
    web: target.kind === "web",
    ...extra,
  });
  const served = input.served ?? [];
  const categories = input.categories
    .filter((c) => c.kind !== "all" && (served.length === 0 || served.includes(c.kind) || c.count > 0))
    .map((c) => entry(`type:${c.kind}`, c.label, kindIcons.has(c.kind) ? c.kind : c.kind, String(c.count), { kind: "scope", scope: { kind: "category", key: c.kind } }));
  return [
    { key: "home", label: null, entries: [entry("home", t("nav.home"), "home", null, { kind: "view", view: "home" })] },
    {
      key: "vault",
      label: t("group.vault"),
      entries: [
        entry("all", t("nav.all_items"), "all", String(input.counts.all), { kind: "scope", scope: { kind: "category", key: "all" } }),
        entry("favourites", t("nav.favourites"), "favourites", String(input.favourites), { kind: "scope", scope: { kind: "favourites" } }),
        ...categories,
      ],
    },
    {
      key: "connect",
      label: t("group.connect"),
      entries: [
        entry("sharing", t("nav.sharing"), "sharing", null, { kind: "web", path: "/account/sharing" }),
        entry("agents", t("nav.agents"), "agents", input.waiting > 0 ? String(input.waiting) : null, { kind: "view", view: "agents" }),
        input.terminal ? entry("terminal", t("nav.terminal"), "terminal", null, { kind: "view", view: "terminal" }) : null,
        entry("devices", t("nav.devices"), "devices", null, { kind: "web", path: "/account/devices" }),
      ].filter((e): e is NavEntry => e !== null),
    },
    {
      key: "security",
      label: t("group.security"),
      entries: [
        entry("health", t("nav.health"), "health", String(input.attention), { kind: "scope", scope: { kind: "attention" } }),
        input.breach === null
          ? null
          : entry("breach", t("nav.breach"), "breach", input.breach ? t("nav.on") : t("nav.off"), { kind: "scope", scope: { kind: "attention" } }, { neverCurrent: true }),
        entry("activity", t("nav.activity"), "activity", null, { kind: "web", path: "/account/activity" }),
      ].filter((e): e is NavEntry => e !== null),
    },
    {
      key: "account",
      label: t("group.account"),
      entries: [
        entry("settings", t("nav.settings"), "settings", null, { kind: "view", view: "settings" }),
        entry("trash", t("nav.trash"), "trash", null, { kind: "web", path: "/account/vault?view=trash" }),
      ],
    },
  ];
}

export function entryLabel(e: NavEntry): string {
  const base = e.value !== null ? `${e.label}, ${e.value}` : e.label;
  return e.web ? `${base} — ${webNote}` : base;
}

function navGlyph(name: string, current: boolean): SVGElement {
  const markup = Object.hasOwn(navIcons, name) ? navIcons[name] : navIcons[navIconFallback];
  return glyph(markup, 18, current ? 2.25 : 1.9);
}

export interface NewLayoutInput {
  nav: NavGroup[];
  current: (t: NavTarget) => boolean;
  pick: (t: NavTarget) => void;
  search: HTMLInputElement;
  sync: HTMLElement;
  searchLabel: string;
  lock: LockView;
  waiting: number;
  person: { name: string; email: string };
  computer: string;
  sheet: SheetModel | null;
  account: { profile: () => void; settings: () => void; lock: () => void; signOut: () => void };
  openWaiting: () => void;
  scopeTitle: string;
  chipCounts: { all: number; favourites: number; recent: number; attention: number };
}

const menus = new WeakMap<NewLayoutRoots, { open: boolean }>();

function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w.charAt(0).toUpperCase())
    .join("");
}

function sidebar(input: NewLayoutInput): VChild {
  return h(
    "nav",
    { class: "flex flex-col gap-4 p-3", "aria-label": shellText("account.vault.v2.nav.label") },
    input.nav.map((group) =>
      h(
        "div",
        { class: "flex flex-col gap-1", "data-group": group.key },
        group.label ? h("h2", { class: "px-2 text-11 uppercase font-semibold text-muted" }, group.label) : null,
        group.entries.map((e) => {
          const current = !e.neverCurrent && input.current(e.target);
          return h(
            "button",
            {
              type: "button",
              class: current ? "v2nav flex items-center gap-2 px-2 rounded-md bg-primary-soft" : "v2nav flex items-center gap-2 px-2 rounded-md hover-bg-sunken",
              "aria-current": current ? "true" : null,
              "aria-label": entryLabel(e),
              "data-entry": e.key,
              onclick: () => input.pick(e.target),
            },
            slot(navGlyph(e.icon, current)),
            h("span", { class: "flex-1 text-13" }, e.label),
            e.value !== null ? h("span", { class: "text-12 text-muted" }, e.value) : null,
          );
        }),
      ),
    ),
  );
}

function topBar(roots: NewLayoutRoots, input: NewLayoutInput, redraw: () => void): VChild {
  const menu = menus.get(roots) ?? { open: false };
  menus.set(roots, menu);
  const waiting = input.waiting;
  const bellLabel = waiting > 0 ? shellText("account.vault.v2.waiting.some", { count: String(waiting) }) : shellText("account.vault.v2.waiting.none");
  const toggle = () => {
    menu.open = !menu.open;
    redraw();
  };
  const run = (f: () => void) => () => {
    menu.open = false;
    f();
  };
  const person = input.person;
  return h(
    "div",
    { class: "flex items-center gap-3 px-4 h-14 border-b" },
    h("label", { class: "v2search flex items-center gap-2 flex-1 px-3 h-9 rounded-lg border" }, slot(input.search), h("span", { class: "kbd text-11" }, input.searchLabel)),
    slot(input.sync),
    lockPill(input.lock),
    h(
      "button",
      { type: "button", class: "v2bell relative", "aria-label": bellLabel, title: bellLabel, onclick: input.openWaiting },
      waiting > 0 ? h("span", { class: "text-11 font-semibold" }, waiting > 9 ? "9+" : String(waiting)) : null,
    ),
    h(
      "div",
      { class: "relative" },
      h(
        "button",
        { type: "button", class: "v2acct rounded-full", "aria-label": shellText("account.vault.v2.account.menu"), "aria-expanded": String(menu.open), onclick: toggle },
        initials(person.name) || "·",
      ),
      menu.open
        ? h(
            "div",
            { class: "v2menu absolute flex flex-col rounded-lg border", role: "menu" },
            h(
              "div",
              { class: "flex items-center gap-2 p-3" },
              h("span", { class: "av" }, initials(person.name)),
              h("div", { class: "flex flex-col" }, h("strong", null, person.name), h("span", { class: "text-12 text-muted" }, [person.email, input.computer].filter(Boolean).join(" · "))),
            ),
            h("button", { type: "button", role: "menuitem", class: "mi", onclick: run(input.account.profile) }, shellText("account.vault.v2.account.profile")),
            h("button", { type: "button", role: "menuitem", class: "mi", onclick: run(input.account.settings) }, shellText("account.vault.v2.nav.settings")),
            input.lock.status.locked ? null : h("button", { type: "button", role: "menuitem", class: "mi", onclick: run(input.account.lock) }, shellText("account.vault.v2.lock.now")),
            h("button", { type: "button", role: "menuitem", class: "mi text-danger", onclick: run(input.account.signOut) }, "Disconnect this computer"),
          )
        : null,
    ),
  );
}

// The lock pill in the top bar, drawn in place each second so its button keeps the focus while
// the countdown runs.
function lockPill(v: LockView): VChild {
  const locked = v.status.locked;
  const blocked = blockedText(v);
  return h(
    "div",
    { class: "lockpill", "data-tone": locked ? "locked" : "unlocked" },
    h("span", { class: "lockstate", role: "status" }, statusText(v.status)),
    locked
      ? h("button", { type: "button", class: "btn ghost sm", disabled: blocked !== null, title: blocked ?? "Unlock with my phone", onclick: v.unlock }, slot(icon("unlock", 14)), "Unlock")
      : h("button", { type: "button", class: "btn ghost sm", onclick: v.lockNow }, slot(icon("lock", 14)), "Lock now"),
  );
}

// The unlock card on the home view. The top bar is drawn every second while unlocked; the card
// is made again only when what it shows changes, so its buttons keep their focus.
const cards = new WeakMap<NewLayoutRoots, { key: string; sheet: SheetModel | null; node: HTMLElement | null }>();

function unlockCard(roots: NewLayoutRoots, input: NewLayoutInput): VChild {
  const v = input.lock;
  const sheet = input.sheet;
  const key = JSON.stringify([
    v.status.locked,
    v.blocked,
    v.period,
    v.windowSeconds,
    v.idleSeconds,
    sheet && [sheet.title, sheet.why, sheet.number, sheet.text, sheet.refused, sheet.error],
  ]);
  let card = cards.get(roots);
  if (!card || card.key !== key || card.sheet !== sheet) {
    card = { key, sheet, node: lockedCard(v, sheet) };
    cards.set(roots, card);
  }
  return card.node ? slot(card.node) : null;
}

function vaultHeader(input: NewLayoutInput): VChild {
  const c = input.chipCounts;
  const chips: Array<[string, number, NavTarget]> = [
    ["All items", c.all, { kind: "scope", scope: { kind: "category", key: "all" } }],
    ["Favourites", c.favourites, { kind: "scope", scope: { kind: "favourites" } }],
    ["Recently used", c.recent, { kind: "scope", scope: { kind: "recent" } }],
    ["Needs attention", c.attention, { kind: "scope", scope: { kind: "attention" } }],
  ];
  return h(
    "div",
    { class: "flex items-center gap-3 px-4 py-3" },
    h("h1", { class: "text-20 font-semibold flex-1" }, input.scopeTitle),
    h(
      "div",
      { class: "flex gap-2", role: "group", "aria-label": "Show" },
      chips.map(([label, count, target]) =>
        h(
          "button",
          { type: "button", class: "chip", "aria-pressed": String(input.current(target)), onclick: () => input.pick(target) },
          label,
          h("span", { class: "text-12 text-muted" }, ` ${count}`),
        ),
      ),
    ),
    h("button", { type: "button", class: "btn primary sm", disabled: true, title: "Adding is not available from your vault yet" }, "New"),
  );
}

export function drawNewLayout(roots: NewLayoutRoots, input: NewLayoutInput): void {
  const redraw = () => drawNewLayout(roots, input);
  render(roots.side, sidebar(input));
  render(roots.top, topBar(roots, input, redraw));
  render(roots.unlock, unlockCard(roots, input));
  render(roots.header, vaultHeader(input));
}

// Back to the classic layout: the search input returns before its keyboard hint with its
// classic placeholder and attributes.
export function restoreClassic(search: HTMLInputElement, field: HTMLElement, hint: HTMLElement, placeholder: string): void {
  field.insertBefore(search, hint);
  search.placeholder = placeholder;
  search.removeAttribute("aria-keyshortcuts");
}
