// One item's page: its header and actions, a body by type, and every read of a secret — copies
// that the core clears from the clipboard after 30 s, the one-time code read while unlocked
// without counting as activity, identity and card reveals — each asked of Corvane with the vault
// session, or of the core for this computer's own items.
import { revealCardFields } from "../base/api";
import { button, clipboardSeconds, Deadline, minutesSeconds, notice } from "../base/blocks";
import { el, icon, ring, type Child } from "../base/dom";
import { lockedError, useOnlyError } from "../base/errors";
import { sayError } from "../base/wording";
import { availableOnBody, deviceFilesBody, vaultFilesBody } from "./files";
import { unlockSpan, unlockVault } from "./locking";
import { startMove } from "./moves";
import type { VaultPage } from "./page";
import {
  brandName,
  choiceLabel,
  displayLabel,
  healthLabels,
  healthOf,
  isOwnerOnly,
  isUseOnly,
  keyKinds,
  obj,
  ownerKeyReason,
  ownerName,
  profileOf,
  serverWarnings,
  servicesLine,
  shortLivedRows,
  shownSecretFields,
  text,
  typeInfo,
  typeLabel,
  useOnlyBadge,
  type Json,
} from "./model";

export function shownFor(seconds: number): string {
  return `Shown for ${minutesSeconds(seconds)}`;
}

const fieldWords: Record<string, string> = { username: "user name", password: "password", totp: "code", value: "secret", number: "card number" };

export function fieldWord(field: string): string {
  return fieldWords[field] ?? field;
}

function list(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function valueOf(answer: unknown): string {
  if (typeof answer === "string") return answer;
  return text(obj(answer)?.value);
}

interface Code {
  id: string;
  value: string;
  deadline: Deadline;
  error: string | null;
}

interface Card {
  id: string;
  values: Record<string, string>;
  deadline: Deadline;
}

// What the detail shows of the selected item beyond its record, and the flows that read it.
// What an item's detail needs of the vault pane that shows it; the vault's views' pane is one.
export interface DetailPane {
  readonly page: VaultPage;
  readonly detail: DetailState;
  readonly schedule: { dueOnFocus(): boolean };
  types(): Json;
  allItems(): Json[];
  find(id: string | null): Json | null;
  apiOrigin(): string;
  openForm(type: string, item: Json | null): void;
  changed(select: string | null | undefined): Promise<void>;
  redraw(): void;
  // Reads the vault answer again; true when a fresh one was taken.
  refresh(quiet: boolean): Promise<boolean>;
}

export class DetailState {
  readonly pane: DetailPane;
  code: Code | null = null;
  codeError: { id: string; text: string } | null = null;
  identity: { id: string; values: Record<string, string> } | null = null;
  card: Card | null = null;
  local: { id: string; field: string; value: string } | null = null;
  #reading = false;
  // The agent-windows card of each server item shown so far, kept for the page's lifetime so that
  // a redraw of the detail keeps what the card read and an open form.
  readonly #windowCards = new Map<string, HTMLElement>();

  constructor(pane: DetailPane) {
    this.pane = pane;
    pane.page.every(1000, () => this.tick());
    pane.page.session.onLock(() => this.clear());
  }

  get page() {
    return this.pane.page;
  }

  clear(): void {
    this.code = null;
    this.codeError = null;
    this.identity = null;
    this.card = null;
    this.local = null;
    for (const kind of ["code", "identity", "card"] as const) this.page.secrets.release(kind);
  }

  selected(item: Json | null): void {
    if (item) void this.readCode(item);
  }

  // Each second: the card's shown time, the code's countdown and its next read.
  tick(): void {
    const page = this.page;
    let redraw = false;
    if (this.card && this.card.deadline.over()) {
      this.card = null;
      page.secrets.release("card");
      redraw = true;
    }
    const item = this.pane.find(page.selected);
    if (this.code && (this.code.id !== page.selected || !this.codeShowable(item))) {
      this.code = null;
      page.secrets.release("code");
      redraw = true;
    } else if (this.code && this.code.deadline.over() && item) {
      void this.readCode(item);
    }
    if (redraw) this.pane.redraw();
    else this.#drawCountdowns();
  }

  #drawCountdowns(): void {
    const detail = this.page.ui.detail;
    const card = detail.querySelector("[data-card-left]");
    if (card && this.card) card.textContent = shownFor(this.card.deadline.left());
    const left = detail.querySelector("[data-code-left]");
    if (left && this.code) left.textContent = String(this.code.deadline.left());
  }

  codeShowable(item: Json | null): boolean {
    const page = this.page;
    if (!item || isUseOnly(item) || !list(item.copyable).includes("totp")) return false;
    if (page.view !== "vault" || !page.windowVisible || page.covered) return false;
    if (page.doc.visibilityState === "hidden") return false;
    return page.session.peek() !== null;
  }

  async readCode(item: Json): Promise<void> {
    if (this.#reading || !this.codeShowable(item)) return;
    const page = this.page;
    const client = page.client;
    const session = page.session.peek();
    if (!client || !session) return;
    const id = text(item.id);
    this.#reading = true;
    try {
      const answer = obj(await client.code(session, id, vaultIdOf(item)));
      if (page.selected !== id) return;
      const seconds = typeof answer?.valid_for_seconds === "number" ? Math.max(1, answer.valid_for_seconds) : 30;
      this.code = { id, value: valueOf(answer), deadline: new Deadline(seconds, page.now), error: null };
      this.codeError = null;
      page.secrets.hold("code");
    } catch (failure) {
      this.code = null;
      this.codeError = { id, text: sayError(failure, "The code") };
    } finally {
      this.#reading = false;
    }
    this.pane.redraw();
  }

  async copy(value: string, field: string): Promise<void> {
    await this.page.native.clipboardCopySecret(value, clipboardSeconds);
    this.page.overlays.clipboardToast(fieldWord(field));
  }

  warn(textLine: string, seconds = 6): void {
    this.page.toast(textLine, "warn", seconds);
  }

  async copyField(item: Json, field: string): Promise<void> {
    const page = this.page;
    if (isUseOnly(item)) return this.warn(useOnlyError.message, 5);
    const id = text(item.id);
    try {
      if (obj(item.vault)?.kind === "device") {
        if (!(await unlockVault(page, "copy"))) return;
        const value = valueOf(await page.native.localItemReveal(id, field));
        if (!value) return this.warn(`This item holds no ${fieldWord(field)}.`);
        return await this.copy(value, field);
      }
      if (field === "totp" && this.code && this.code.id === id && !this.code.deadline.over()) return await this.copy(this.code.value, field);
      const copyable = list(item.copyable);
      if (field === "username" && !copyable.includes("username")) {
        const name = text(obj(item.fields)?.username);
        if (!name) return this.warn("This item has no username.");
        return await this.copy(name, field);
      }
      if (!copyable.includes(field)) return this.warn(`This item's ${field} is not copied on the desktop.`);
      let unlocked = false;
      let session = page.session.current();
      if (!session) {
        session = await unlockVault(page, "copy");
        unlocked = true;
        if (!session) return this.warn(lockedError.message);
      }
      const client = page.client;
      if (!client) return;
      const vaultId = vaultIdOf(item);
      const answer = await client.revealField(vaultId ? { session, item_id: id, field, vault_id: vaultId } : { session, item_id: id, field });
      const value = valueOf(answer);
      if (!value) return this.warn(`This item holds no ${field}.`);
      await this.copy(value, field);
      if (unlocked && this.pane.schedule.dueOnFocus()) void this.pane.refresh(true);
    } catch (failure) {
      this.warn(sayError(failure));
    }
  }

  async showIdentity(item: Json): Promise<void> {
    const page = this.page;
    const session = await unlockVault(page);
    const client = page.client;
    if (!session || !client) return;
    const id = text(item.id);
    const values: Record<string, string> = {};
    try {
      for (const field of shownSecretFields(item, this.pane.types())) {
        if (!list(item.copyable).includes(field)) continue;
        values[field] = valueOf(await client.revealField({ session, item_id: id, field }));
      }
    } catch (failure) {
      return this.warn(sayError(failure, "Identity details"));
    }
    if (page.selected !== id) return;
    this.identity = { id, values };
    page.secrets.hold("identity");
    this.pane.redraw();
  }

  async showCard(item: Json): Promise<void> {
    const page = this.page;
    const session = await unlockVault(page);
    const client = page.client;
    if (!session || !client) return;
    const id = text(item.id);
    const title = text(item.title);
    const shown = obj(page.vault.card_reveal)?.shown_seconds;
    const got = await page.overlays.askPhone(`Show card details — ${title}`, "Card details ask every time — even while your vault is unlocked.", (show, signal) =>
      revealCardFields(client, session, id, ["number", "cardholder_name", "exp_month", "exp_year", "cvv"], show, signal, typeof shown === "number" ? shown : 60),
    );
    if (!got || page.selected !== id) return;
    this.card = { id, values: got.values, deadline: new Deadline(got.shown_for_seconds, page.now) };
    page.secrets.holdFor("card", got.shown_for_seconds);
    this.pane.redraw();
  }

  hideCard(): void {
    this.card = null;
    this.page.secrets.release("card");
    this.pane.redraw();
  }

  async copyCardNumber(item: Json): Promise<void> {
    const page = this.page;
    const session = await unlockVault(page);
    const client = page.client;
    if (!session || !client) return;
    const id = text(item.id);
    const got = await page.overlays.askPhone(`Copy the card number — ${text(item.title)}`, "Copying a card number asks every time.", (show, signal) =>
      revealCardFields(client, session, id, ["number"], show, signal),
    );
    if (!got) return;
    if (!got.values.number) return this.warn("This item holds no card number.");
    try {
      await this.copy(got.values.number, "number");
    } catch (failure) {
      this.warn(sayError(failure));
    }
  }

  async setFavourite(item: Json): Promise<void> {
    const client = this.page.client;
    if (!client) return;
    try {
      const answer = obj(await client.setFavourite(text(item.id), item.favourite !== true));
      const now = typeof answer?.favourite === "boolean" ? answer.favourite : item.favourite !== true;
      for (const i of this.page.vault.items) if (obj(i)?.id === item.id) (i as Json).favourite = now;
      this.pane.redraw();
    } catch (failure) {
      this.warn(sayError(failure, "Favourites"));
    }
  }

  async trash(item: Json): Promise<void> {
    const page = this.page;
    const session = await unlockVault(page);
    const client = page.client;
    if (!session || !client) return;
    try {
      await client.trashItem(text(item.id), session);
      page.selected = null;
      this.clear();
      await this.pane.changed(null);
      page.toast("Moved to the trash. Restore it from the trash in the Tavlin console.", null, 6);
    } catch (failure) {
      this.warn(sayError(failure));
    }
  }

  deleteHere(item: Json): void {
    const page = this.page;
    page.overlays.openConfirm({
      title: "Delete it from this computer?",
      text: "It is kept nowhere else, so it cannot be restored.",
      confirm: "Delete",
      busy: false,
      run: async () => {
        try {
          await page.native.localItemDelete(text(item.id));
          page.overlays.closeConfirm();
          page.selected = null;
          this.clear();
          await this.pane.changed(null);
          page.toast("Deleted from this computer.", null, 4);
        } catch (failure) {
          page.overlays.closeConfirm();
          this.warn(sayError(failure));
        }
      },
    });
  }

  // The card of the agents that may work on this server without asking, or null when no part of
  // the page draws one.
  windowsCard(itemId: string): HTMLElement | null {
    const page = this.page;
    if (!page.agentWindows) return null;
    let card = this.#windowCards.get(itemId);
    if (!card) {
      card = el("div", { class: "windowscard" });
      page.agentWindows(card, itemId);
      this.#windowCards.set(itemId, card);
    }
    return card;
  }

  healthCard(): HTMLElement {
    const page = this.page;
    const health = obj(page.vault.health);
    const ringCounts = obj(obj(health?.counts)?.ring);
    const head = el("h3", { class: "t-over" }, "Password health");
    if (!ringCounts) return el("div", { class: "card pad health" }, head, el("p", { class: "muted" }, "Not available — your vault does not serve password health to this app yet."));
    if (page.session.status().locked) return el("div", { class: "card pad health" }, head, el("p", { class: "muted" }, "Unlock to see which passwords are reused or weak."));
    const n = (k: string) => (typeof ringCounts[k] === "number" ? (ringCounts[k] as number) : 0);
    const fix = typeof obj(health?.counts)?.needs_attention === "number" ? (obj(health?.counts)!.needs_attention as number) : n("reused") + n("weak_or_breached");
    const check = obj(health?.breach_check);
    const at = text(check?.checked_at) ? new Date(text(check?.checked_at)).toLocaleDateString() : "";
    const checkLine = check?.weekly === true ? (at ? `checked weekly · last checked ${at}` : "checked weekly · not checked yet") : at ? `checked ${at}` : "";
    const total = Math.max(1, n("strong") + n("reused") + n("weak_or_breached") + n("unchecked"));
    return el(
      "div",
      { class: "card pad health" },
      head,
      el(
        "div",
        { class: "healthrow" },
        el(
          "div",
          { class: "ringbox" },
          ring(72, 8, segments(total, [["s-strong", n("strong")], ["s-reused", n("reused")], ["s-weak", n("weak_or_breached")], ["s-unchecked", n("unchecked")]])),
          el("span", { class: "ringmid" }, el("strong", null, fix), el("span", null, "to fix")),
        ),
        el(
          "ul",
          { class: "legend" },
          el("li", null, `Strong ${n("strong")}`),
          el("li", null, `Reused ${n("reused")}`),
          el("li", null, `Weak or breached ${n("weak_or_breached")}`),
          el("li", null, `Not checked ${n("unchecked")}`),
        ),
      ),
      checkLine ? el("p", { class: "muted" }, checkLine) : null,
      fix > 0 ? button(`Fix ${fix} ${fix === 1 ? "password" : "passwords"}`, "outline sm", () => page.showScope({ kind: "attention" })) : null,
    );
  }
}

function segments(total: number, parts: Array<[string, number]>): Array<{ cls: string; len: number; from: number }> {
  let from = 0;
  return parts.map(([cls, count]) => {
    const seg = { cls, len: count / total, from };
    from += count / total;
    return seg;
  });
}

export function vaultIdOf(item: Json): string | undefined {
  const v = obj(item.vault);
  if (v?.kind !== "organization") return undefined;
  return text(v.vault_id) || text(v.id) || undefined;
}

function period(page: DetailPane["page"]): string {
  const span = unlockSpan(page.vault);
  return span.startsWith("for ") ? `for the next ${span.slice(4)}` : span;
}

// ---- Drawing ------------------------------------------------------------------------------------

// The note under a vault item's copies: only macOS and Windows have a mark that keeps a copy out
// of clipboard history, so elsewhere it says what holds on every desktop.
export function copyNote(os: string): string {
  const history = os === "linux" ? " Copies are cleared after 30 s if the clipboard still holds them." : " Copies are hidden from clipboard history and cleared after 30 s if the clipboard still holds them.";
  return `${history} Every password, code or secret read shows in your vault’s activity.`;
}

function row(label: string, value: Child, ...actions: Child[]): HTMLElement {
  return el("div", { class: "drow" }, el("span", { class: "dlabel" }, label), el("span", { class: "dvalue" }, value), ...actions);
}

const dots = "••••••••";

export function drawDetail(pane: DetailPane, item: Json): HTMLElement {
  const page = pane.page;
  const state = pane.detail;
  const type = text(item.item_type);
  const info = typeInfo(type);
  const types = pane.types();
  const device = obj(item.vault)?.kind === "device";
  const useOnly = isUseOnly(item);
  const profile = profileOf(item, pane.apiOrigin());
  const health = healthOf(item, page.vault.health);
  const ownerOnly = isOwnerOnly(type, types);
  const locked = page.session.status().locked;
  const served = pane.allItems().some((i) => "favourite" in i);
  const favouriteOk = served && !device && profile.kind === "personal";
  const favourite = item.favourite === true;
  const star = el(
    "button",
    {
      type: "button",
      class: "ib star",
      "aria-pressed": String(favourite),
      "aria-label": !served ? "Favourites are not available from your vault yet" : favourite ? "Remove from favourites" : "Add to favourites",
      title: !served ? "Favourites are not available from your vault yet" : favourite ? "Remove from favourites" : "Add to favourites",
      disabled: !favouriteOk,
      onclick: () => void state.setFavourite(item),
    },
    icon(favourite ? "starFilled" : "star", 20),
  );
  const badge = useOnly ? useOnlyBadge(item) : profile.kind === "organization" ? text(obj(item.vault)?.name) || profile.label : device ? "This device only" : "My vault";
  const header = el(
    "div",
    { class: "dhead" },
    el("span", { class: ownerOnly ? "ticon accent" : "ticon" }, icon(info?.icon ?? "note", 22)),
    el(
      "div",
      { class: "dtitle" },
      el("h2", { class: "t-title" }, text(item.title)),
      el("p", { class: "muted" }, [typeLabel(type), badge, health ? healthLabels[health].label : ""].filter(Boolean).join(" · ")),
      device ? el("p", { class: "muted" }, "Kept only on this computer — never synced, never used by an agent") : ownerOnly ? el("p", { class: "muted" }, "Only you — never shared with an agent") : null,
    ),
    star,
  );
  const copyButton = (label: string, field: string, disabled = false) =>
    button(label, "outline sm", () => void state.copyField(item, field), { icon: locked && field !== "username" ? "phone" : "copy", disabled });
  const lockedNote = (what: string) => (locked ? el("p", { class: "muted locknote" }, `Asks your phone first, then ${what} ${period(page)}`) : null);
  const fields = obj(item.fields) ?? {};
  const copyable = list(item.copyable);
  const set = list(item.secret_fields_set);
  const body: Child[] = [];

  if (device) {
    for (const [name, value] of Object.entries(fields)) {
      const shown = Array.isArray(value) ? value.map((v) => (typeof v === "string" ? v : JSON.stringify(v))).join(" · ") : text(value);
      if (shown) body.push(row(displayLabel(name), shown));
    }
    for (const name of set) body.push(row(displayLabel(name), dots, copyButton("Copy", name)));
    if (locked) body.push(el("p", { class: "muted" }, "Unlock first — then copied from this computer’s own store"));
    body.push(el("p", { class: "muted" }, " Kept only on this computer, sealed with a key your system keeps. It is gone if this computer is lost or wiped. Move it to Sync to keep it in your vault."));
  } else if (useOnly) {
    const host = text(list(fields.urls)[0]);
    body.push(
      el("h3", { class: "t-over" }, "Use only"),
      row("User name", text(fields.username) || "—"),
      row(type === "api_secret" ? "Secret" : type === "server" ? "Sign-in" : "Password", el("span", { class: "badge" }, "Use only")),
      host ? row(type === "api_secret" ? "Service" : "Website", host) : null,
      el("p", null, "How you use it"),
      el(
        "p",
        { class: "muted" },
        type === "login"
          ? "Tavlin Zuzid in your browser fills it on the sign-in page. It is not shown in any app — the sign-in page itself receives it to sign you in."
          : ["api_secret", "server", "key"].includes(type)
            ? "Use it through an AI agent you connected (MCP) — the value stays on the server and is never shown to you."
            : "It can be used, never shown or copied.",
      ),
      el("p", { class: "muted" }, `Only ${ownerName(item)} can see its value. ${ownerName(item)} decides how long, from where and on which devices you can use it. Every use is checked against the share’s conditions and shows in its owner’s activity.`),
    );
  } else if (type === "server") {
    body.push(el("h3", { class: "t-over" }, "Server"), ...serverNotices(pane, item), state.windowsCard(text(item.id)));
    for (const a of Array.isArray(fields.addresses) ? fields.addresses : []) {
      const r = obj(a);
      if (!r) continue;
      const kind = text(r.kind) || "public";
      body.push(row(`${kind.charAt(0).toUpperCase()}${kind.slice(1)} address`, text(r.host), button("Copy", "outline sm", () => void copyShown(state, "address", text(r.host)), { icon: "copy" })));
    }
    const services = servicesLine(fields);
    if (services) body.push(row("Services", services));
    for (const name of ["environment", "os", "host_fingerprint", "host", "port"]) {
      const value = text(fields[name]);
      // The two choices show their names, as the form offers them; the rest as they are.
      if (value) body.push(row(displayLabel(name), name === "environment" || name === "os" ? choiceLabel(value) : value));
    }
    for (const r of shortLivedRows(fields, obj(page.vault.settings) ?? {})) {
      body.push(row(r.label, r.text, button("Change it in your vault on the web", "outline sm", () => page.openWebPage(`/account/vault?item=${encodeURIComponent(text(item.id))}`))));
    }
    if (copyable.includes("username")) {
      body.push(row("User name", dots, copyButton("Copy", "username")));
      if (locked) body.push(el("p", { class: "muted locknote" }, "A server’s user name is a secret field — asks your phone"));
    } else body.push(row("User name", text(fields.username) || "—", text(fields.username) ? copyButton("Copy", "username") : null));
    body.push(...passwordRows(copyable, set, copyButton, lockedNote));
    if (set.includes("private_key") || copyable.includes("private_key")) {
      body.push(row("Private key", "Not copied on the desktop"), el("p", { class: "muted" }, "A later version lends it to SSH through Tavlin Zuzid’s own agent (Phase 2)."));
    }
  } else if (type === "login") {
    body.push(el("h3", { class: "t-over" }, "Sign-in"));
    body.push(row("User name", text(fields.username) || "—", text(fields.username) || copyable.includes("username") ? copyButton("Copy", "username") : null));
    body.push(...passwordRows(copyable, set, copyButton, lockedNote));
    if (copyable.includes("totp")) body.push(codeRow(state, item, locked));
    const url = list(fields.urls)[0];
    if (url) body.push(row("Website", url));
  } else if (type === "api_secret") {
    const can = copyable.includes("value");
    body.push(
      el("h3", { class: "t-over" }, "API secret"),
      row("Service", list(fields.allowed_hosts)[0] ?? "—"),
      row("Secret", dots, copyButton("Copy secret", "value", !can)),
      can ? lockedNote("copies") : el("p", { class: "muted" }, "Your organisation lets you see this item, not copy its secret."),
    );
  } else if (type === "secure_note") {
    body.push(el("p", null, "Read this note in the Tavlin console"), el("p", { class: "muted" }, "A note’s text is not shown or copied on the desktop in this version — only its title is listed here."));
  } else if (type === "identity") {
    const shown = state.identity && state.identity.id === item.id ? state.identity.values : null;
    const names = shownSecretFields(item, types);
    body.push(
      el("h3", { class: "t-over" }, "Details"),
      shown ? button("Hide", "outline sm", () => {
        state.identity = null;
        page.secrets.release("identity");
        pane.redraw();
      }) : button("Show details", "outline sm", () => void state.showIdentity(item), { icon: locked ? "phone" : "eye" }),
      names.length === 0 ? el("p", { class: "muted" }, "No details saved.") : null,
      names.map((n) => row(displayLabel(n), shown ? shown[n] || "—" : dots, shown && shown[n] ? button("Copy", "outline sm", () => void copyShown(state, displayLabel(n).toLowerCase(), shown[n]), { icon: "copy" }) : null)),
      el("p", { class: "muted" }, "Every field is sealed in your vault; only the title is readable without unlocking. Shown inside your unlock window — no second prompt."),
    );
  } else if (type === "payment_card") {
    body.push(cardBody(state, item));
  } else if (type === "key") {
    body.push(el("h3", { class: "t-over" }, "Key"));
    if (text(fields.kind)) body.push(row("Kind", keyKinds[text(fields.kind)] ?? text(fields.kind)));
    for (const [name, label] of [["algorithm", "Algorithm"], ["fingerprint", "Fingerprint"], ["subject", "Subject"], ["expires_on", "Expires on"], ["comment", "Comment"]]) {
      if (text(fields[name])) body.push(row(label, text(fields[name])));
    }
    if (text(fields.public_key)) body.push(row("Public key", el("code", null, text(fields.public_key)), button("Copy", "outline sm", () => void copyShown(state, "public key", text(fields.public_key)), { icon: "copy" })));
    body.push(row("Private key", "Not copied on the desktop"), el("p", { class: "muted" }, "A later version lends it to SSH through Tavlin Zuzid’s own agent."));
  } else {
    if (copyable.length) for (const f of copyable) body.push(row(displayLabel(f), dots, copyButton("Copy", f)));
    else body.push(row("Secret", "Not copied on the desktop"), el("p", { class: "muted" }, "A later version lends signing keys through Tavlin Zuzid’s own agent (Phase 2)."));
  }
  if (!device && ["login", "server", "api_secret"].includes(type)) {
    body.push(el("p", { class: "muted" }, "Read in the Tavlin console — notes are not shown on the desktop."));
  }
  if (!device && !useOnly) {
    body.push(el("p", { class: "muted foot" }, copyNote(page.os)));
  }
  if (!device) body.push(availableOnBody(page, { id: text(item.id), devices: item.devices }));
  if (!useOnly) {
    const files = device
      ? deviceFilesBody(page, { id: text(item.id), files: item.files })
      : vaultFilesBody(page, { id: text(item.id), title: text(item.title), item_type: type });
    if (files) body.push(files);
  }
  return el("div", { class: "dpane", "data-item-id": text(item.id) }, header, actions(pane, item), el("div", { class: "dbody" }, body));
}

// "Password" with its copy, for logins and servers alike.
function passwordRows(copyable: string[], set: string[], copyButton: (label: string, field: string, disabled?: boolean) => HTMLElement, lockedNote: (what: string) => HTMLElement | null): Child[] {
  if (!set.includes("password") && !copyable.includes("password")) return [];
  const can = copyable.includes("password");
  return [
    row("Password", dots, copyButton("Copy password", "password", !can)),
    can ? lockedNote("copies") : el("p", { class: "muted" }, "Your organisation lets you see this item, not copy its password."),
  ];
}

// What the vault says is wrong with a server's SSH login or its root access.
function serverNotices(pane: DetailPane, item: Json): HTMLElement[] {
  const out: HTMLElement[] = [];
  if (item.ssh_login_cannot_sign_in === true) {
    out.push(notice("warn", "alert", null, el("p", null, serverWarnings.cannotSignIn),
      canEdit(pane, item) ? button("Add its password", "outline sm", () => pane.openForm("server", item), { icon: "pencil" }) : null));
  }
  if (item.ssh_login_why === ownerKeyReason) out.push(notice("warn", "alert", null, el("p", null, serverWarnings.ownerKey)));
  if (item.root_without_password === true) out.push(notice("warn", "alert", null, el("p", null, serverWarnings.rootWithoutPassword)));
  return out;
}

async function copyShown(state: DetailState, label: string, value: string): Promise<void> {
  try {
    await state.copy(value, label);
  } catch (failure) {
    state.warn(sayError(failure));
  }
}

function codeRow(state: DetailState, item: Json, locked: boolean): HTMLElement {
  const code = state.code?.id === item.id ? state.code : null;
  const failed = state.codeError && state.codeError.id === item.id ? state.codeError.text : null;
  if (code) {
    const left = code.deadline.left();
    const tone = left <= 5 ? "danger" : left <= 10 ? "warning" : "ok";
    return row(
      "One-time code",
      el("span", { class: "mono code", "data-code": "" }, `${code.value.slice(0, 3)} ${code.value.slice(3)}`),
      el("span", { class: `secs ${tone}`, "data-code-left": "" }, String(left)),
      button("Copy code", "outline sm", () => void state.copyField(item, "totp"), { icon: "copy" }),
    );
  }
  return el(
    "div",
    null,
    row("One-time code", "••• •••", button("Show code", "outline sm", async () => {
      if (locked && !(await unlockVault(state.page))) return;
      void state.readCode(item);
    }, { icon: locked ? "phone" : "eye" })),
    failed ? el("p", { class: "muted error" }, failed) : el("p", { class: "muted" }, "Codes are read from your vault while unlocked"),
  );
}

function cardBody(state: DetailState, item: Json): HTMLElement {
  const page = state.page;
  const fields = obj(item.fields) ?? {};
  const brand = brandName(text(fields.brand)) || "Card";
  const last4 = text(fields.last4);
  const shown = state.card?.id === item.id ? state.card : null;
  const v = shown?.values ?? {};
  const number = shown && v.number ? v.number.replace(/\s/g, "").replace(/(.{4})/g, "$1 ").trim() : `•••• •••• •••• ${last4}`;
  const month = v.exp_month ? v.exp_month.padStart(2, "0") : "";
  const expires = shown && month ? `${month}/${(v.exp_year ?? "").slice(-2)}` : "••/••";
  if (page.vault.cards_enabled === false) {
    return el("div", { class: "cardbody" }, notice("neutral", "info", "Your organisation switched cards off", `The card stays listed as ${brand} •••• ${last4}, but its details are not shown or copied.`));
  }
  const left = shown ? shown.deadline.left() : 0;
  return el(
    "div",
    { class: "cardbody" },
    el(
      "div",
      { class: "cardpic" },
      el("strong", null, brand.toUpperCase()),
      el("span", { class: "muted", "data-card-left": "" }, shown ? shownFor(left) : "Hidden"),
      el("span", { class: "mono", "data-card-number": "" }, number),
      row("Cardholder", shown ? v.cardholder_name || "—" : text(fields.cardholder_name) || "—"),
      row("Expires", expires),
      row("CVV", shown ? v.cvv || "—" : "•••"),
    ),
    shown
      ? el("div", { class: "acts" }, button("Hide", "outline sm", () => state.hideCard()), button("Copy number", "outline sm", () => void state.copyCardNumber(item), { icon: "copy" }))
      : el("div", { class: "acts" }, button("Show card details", "outline sm", () => void state.showCard(item), { icon: "phone" })),
    el("p", { class: "muted" }, "Showing or copying the full number asks your phone — every time, even while your vault is unlocked. Shown for one minute, then hidden. Never kept on this computer."),
  );
}

// This computer's items, and vault items of a served type other than signing keys that are not
// shared with the person and that they own (personal vault) or manage (organisation vault).
function canEdit(pane: DetailPane, item: Json): boolean {
  const type = text(item.item_type);
  if (obj(item.vault)?.kind === "device") return true;
  const profile = profileOf(item);
  const permission = text(item.permission);
  return obj(pane.types()[type]) !== null && type !== "signing_key" && profile.kind !== "shared" &&
    (profile.kind === "personal" ? permission === "" || permission === "owner" : permission === "manage" || permission === "owner");
}

function actions(pane: DetailPane, item: Json): HTMLElement {
  const page = pane.page;
  const state = pane.detail;
  const type = text(item.item_type);
  const device = obj(item.vault)?.kind === "device";
  const profile = profileOf(item);
  const shared = profile.kind === "shared";
  const permission = text(item.permission);
  const editable = canEdit(pane, item);
  const shareable = !device && !shared && (profile.kind === "personal" ? permission === "" || permission === "owner" : page.vault.org_sharing_enabled === true && (permission === "manage" || permission === "owner"));
  const shareQuery = profile.kind === "organization" ? `&profile=${encodeURIComponent(profile.key)}` : "";
  const out: Child[] = [];
  if (editable) out.push(button("Edit", "outline sm", () => pane.openForm(type, item), { icon: "pencil" }));
  if (shareable) {
    out.push(
      button("Share…", "outline sm", () => page.openWebPage(`/account/vault?item=${encodeURIComponent(text(item.id))}&action=share${shareQuery}`), { icon: "share", title: "Sharing is managed on the web — opens this item in Tavlin on the web" }),
      button("Share trail…", "outline sm", () => page.openWebPage(`/account/vault?item=${encodeURIComponent(text(item.id))}&action=log${shareQuery}`)),
    );
  }
  if (!device && profile.kind === "personal" && !shared && type !== "payment_card" && type !== "signing_key") {
    out.push(button("History…", "outline sm", () => page.openWebPage(`/account/vault?item=${encodeURIComponent(text(item.id))}`), { title: "Every change keeps the earlier version. Open History to see or restore one." }));
  }
  if (!device && (type === "login" || type === "api_secret") && page.sendToServer) {
    out.push(button("Send to a server…", "outline sm", () => page.sendToServer?.(item)));
  }
  if (!device && page.offerToAgents) {
    out.push(button("Let my AI agents use this…", "outline sm", () => void page.offerToAgents?.(item)));
  }
  if (editable && !device) {
    if (profile.kind === "personal" && !isUseOnly(item)) {
      out.push(button("Keep only on this computer", "outline sm", () => void startMove(page, item), { icon: "laptop" }));
    }
    out.push(button("Move to trash", "dangerout sm", () => void state.trash(item), { icon: "trash" }));
  }
  if (device) {
    const files = Array.isArray(item.files) && item.files.length > 0;
    out.push(button(files || type === "document" ? "Move to File Manager" : "Move to Sync", "outline sm", () => void startMove(page, item), { icon: "upload" }));
    out.push(button("Delete from this device", "dangerout sm", () => state.deleteHere(item), { icon: "trash" }));
  }
  if (shareable) out.push(el("span", { class: "muted" }, "Sharing is managed on the web."));
  return el("div", { class: "acts dacts" }, out);
}
