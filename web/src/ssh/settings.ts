// The SSH card of the Security pane: "Use Zuzid for ssh in my terminal", the servers that work that
// way, the servers the person manages with their trust of Zuzid's SSH certificates, access
// requests and decisions; and the bar that tells why an ssh sign-in used the person's own keys.
// Every action ends by reading the card again, so the rows show what the core holds.
import type { DesktopVaultClient } from "../base/api";
import { button } from "../base/blocks";
import { el, icon, setChildren, type Child } from "../base/dom";
import type { NativeClient, SshManaged, SshStatus } from "../base/native";
import { personTapRowText, type TapBanners } from "../connect/tap_banners";
import { hostTrustFailure, hostTrustNote, sayError, splitFailure, sshRefusedSentence } from "../base/wording";
import { redrawKeepingFocus } from "./focus";

export type Obj = Record<string, unknown>;

export function obj(value: unknown): Obj | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Obj) : null;
}

const text = (v: unknown): v is string => typeof v === "string" && v !== "";

export const unlockFirst = "Unlock your vault first.";
export const exampleAddress = "203.0.113.10";

// ---- Periods ------------------------------------------------------------------------------------

export const offeredPeriods = [1, 8, 24, 72, 168, 720, 2160] as const;
export const defaultPeriod = 168;

export function periodLabel(hours: number): string {
  if (hours % 24 === 0) {
    const d = hours / 24;
    return `${d} ${d === 1 ? "day" : "days"}`;
  }
  return `${hours} ${hours === 1 ? "hour" : "hours"}`;
}

export function periodsWith(own?: number | null): number[] {
  const list: number[] = [...offeredPeriods];
  if (own !== undefined && own !== null && !list.includes(own)) list.push(own);
  return list.sort((a, b) => a - b);
}

// ---- Access requests ----------------------------------------------------------------------------

export type AccessStatus = "pending" | "active" | "denied" | "ended" | "expired";
const accessStatuses: readonly string[] = ["pending", "active", "denied", "ended", "expired"];

export interface AccessRequest {
  request_id: string;
  item_id: string;
  server: string | null;
  status: AccessStatus;
  period_hours: number;
  via: "agent" | "person";
  requested_at: string | null;
  expires_at: string | null;
  person: { user_id: string; name: string; email: string } | null;
  reason: string | null;
  login: string | null;
}

function readAccessRequest(value: unknown): AccessRequest | null {
  const e = obj(value);
  if (!e || !text(e.request_id) || !text(e.item_id) || !accessStatuses.includes(e.status as string)) return null;
  if (!Number.isInteger(e.period_hours) || (e.period_hours as number) <= 0) return null;
  if (e.via !== "agent" && e.via !== "person") return null;
  if (e.server !== undefined && e.server !== null && typeof e.server !== "string") return null;
  const p = obj(e.person);
  const optional = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return {
    request_id: e.request_id,
    item_id: e.item_id,
    server: optional(e.server),
    status: e.status as AccessStatus,
    period_hours: e.period_hours as number,
    via: e.via,
    requested_at: optional(e.requested_at),
    expires_at: optional(e.expires_at),
    person: p ? { user_id: String(p.user_id ?? ""), name: typeof p.name === "string" ? p.name : "", email: typeof p.email === "string" ? p.email : "" } : null,
    reason: optional(e.reason),
    login: optional(e.login),
  };
}

export function readAccessRequests(answer: unknown): { mine: AccessRequest[]; to_decide: AccessRequest[] } {
  const a = obj(answer);
  const list = (v: unknown) => (Array.isArray(v) ? v.map(readAccessRequest).filter((r): r is AccessRequest => r !== null) : []);
  return { mine: list(a?.mine), to_decide: list(a?.to_decide) };
}

function dateTime(iso: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return iso;
  return at.toLocaleString("en-GB", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function accessStatusWords(r: AccessRequest): string {
  switch (r.status) {
    case "pending":
      return "Waiting for a manager";
    case "active":
      return r.expires_at ? `Approved until ${dateTime(r.expires_at)}` : "Approved";
    case "denied":
      return "Not approved";
    case "expired":
      return "Ended — its time passed";
    default:
      return "Ended";
  }
}

export function askedToDecide(r: AccessRequest): string {
  return (
    `${r.person?.name || "Someone"} asks to ssh to ${r.server ?? "a server"}` +
    (r.login ? ` as ${r.login}` : "") +
    ` for ${periodLabel(r.period_hours)}`
  );
}

export type Decision = "approve" | "deny" | "end";
const decisionWords: Readonly<Record<Decision, string>> = { approve: "approve this access", deny: "deny this access", end: "end this access" };
const decisionDone: Readonly<Record<Decision, string>> = {
  approve: "Approved. They can ssh to it now.",
  deny: "Not approved. They were told.",
  end: "Ended. No new certificate will be issued.",
};

// ---- Trust rows ---------------------------------------------------------------------------------

export type TrustAction = "install" | "remove";
export type TrustMode = "sshd" | "user";
export interface TrustButton {
  action: TrustAction;
  mode: TrustMode;
  label: string;
}
export interface TrustRow {
  pill: string;
  tone: "neutral" | "ok" | "warning";
  main: TrustButton | null;
  second: TrustButton | null;
  note: string | null;
}

const trustButton: TrustButton = { action: "install", mode: "sshd", label: "Trust Zuzid certificates" };
const loginOnlyButton: TrustButton = { action: "install", mode: "user", label: "Trust for its login only" };

export function trustRow(m: SshManaged): TrustRow {
  if (m.jump) return { pill: "Not set up", tone: "neutral", main: null, second: null, note: hostTrustNote("jump_not_supported") };
  if (m.status === "installed") {
    const user = m.mode === "user";
    const note = user
      ? "Everyone with access to it in Zuzid can ssh to it as its login from their own terminal."
      : "Everyone with access to it in Zuzid can ssh to it from their own terminal.";
    const unfinished = m.reason ? `The last change did not finish: ${hostTrustNote(m.reason, m.ssh_host)} ${user ? "Its login" : "It"} still trusts Zuzid. ` : "";
    return {
      pill: user ? "Its login trusts Zuzid" : "Trusts Zuzid",
      tone: "ok",
      main: { action: "remove", mode: user ? "user" : "sshd", label: "Stop trusting" },
      second: null,
      note: unfinished + note,
    };
  }
  if (m.status === "failed") return { pill: "Not changed", tone: "warning", main: trustButton, second: loginOnlyButton, note: hostTrustNote(m.reason, m.ssh_host) };
  return { pill: "Not set up", tone: "neutral", main: trustButton, second: loginOnlyButton, note: null };
}

// Whether the row still offers what a confirmation opened for.
function stillOffered(m: SshManaged, action: TrustAction, mode: TrustMode): boolean {
  const row = trustRow(m);
  const same = (b: TrustButton | null) => b !== null && b.action === action && b.mode === mode;
  return same(row.main) || (action === "install" && mode === "user" && same(row.second));
}

export function confirmText(m: Pick<SshManaged, "title" | "ssh_host">, action: TrustAction, mode: TrustMode): string {
  const server = `${m.title} (${m.ssh_host})`;
  if (action === "install" && mode === "sshd") return `Set ${server} to trust Zuzid SSH certificates? Zuzid changes its sshd settings through its login, with sudo. Your phone asks next.`;
  if (action === "install") return `Set ${server} to trust Zuzid SSH certificates for its login only? Zuzid adds one line to that login's ~/.ssh/authorized_keys and nothing else. Your phone asks next.`;
  if (mode === "sshd") return `Stop ${server} trusting Zuzid SSH certificates? Zuzid puts its sshd back as it was. Your phone asks next.`;
  return `Stop ${server} trusting Zuzid SSH certificates for its login? Zuzid removes its one line from that login's ~/.ssh/authorized_keys. Your phone asks next.`;
}

// A failure of the core or of Corvane as the card shows it.
function said(failure: unknown): string {
  const { code, message } = splitFailure(failure);
  if (code === "cvn_unreachable") return "Corvane could not be reached. Check your connection, then try again.";
  if (message !== "") return message;
  return sayError(failure);
}

// ---- The card -----------------------------------------------------------------------------------

export interface SshCardContext {
  native: NativeClient;
  client: () => DesktopVaultClient | null;
  // The unlocked vault session, or null while the vault is locked.
  session: () => string | null;
  taps: TapBanners;
  copy?: (text: string) => Promise<unknown>;
}

type Busy =
  | { kind: "trust"; itemId: string; action: TrustAction; mode: TrustMode }
  | { kind: "request" }
  | { kind: "decide"; requestId: string };

const emptyStatus: SshStatus = { on: false, line: null, servers: [], managed: [] };

export class SshCard {
  readonly ctx: SshCardContext;
  element: HTMLElement | null = null;
  status: SshStatus | null = null;
  access: { mine: AccessRequest[]; to_decide: AccessRequest[] } | null = null;
  hidden = false;
  cardError: string | null = null;
  switchBusy = false;
  busy: Busy | null = null;
  message: { row: string; text: string } | null = null;
  confirm: { itemId: string; action: TrustAction; mode: TrustMode } | null = null;
  cancelAsked = false;
  pendingLine: { itemId: string; line: string } | null = null;
  form = { server: "", login: "", period: defaultPeriod, reason: "" };
  approveFor = new Map<string, number>();
  #reads = 0;

  constructor(ctx: SshCardContext) {
    this.ctx = ctx;
    ctx.taps.listen("person", () => {
      if (this.busy?.kind === "trust") this.draw();
    });
  }

  mount(element: HTMLElement): void {
    this.element = element;
    this.draw();
  }

  say(row: string, text: string | null): void {
    this.message = text === null ? null : { row, text };
  }

  // Reads the card: with the vault unlocked the servers through Corvane and the access requests
  // (left out when Corvane fails them), while locked what the core remembers.
  async read(): Promise<void> {
    const reading = ++this.#reads;
    const { native } = this.ctx;
    const session = this.ctx.session();
    const client = this.ctx.client();
    try {
      let status: SshStatus;
      let access: SshCard["access"] = null;
      if (session) {
        const requests = client ? client.sshAccessRequests(session).then(readAccessRequests, () => null) : Promise.resolve(null);
        [status, access] = await Promise.all([native.sshServers(session), requests]);
      } else {
        status = await native.sshTerminalStatus();
      }
      if (reading !== this.#reads) return;
      this.status = status;
      this.access = access;
      this.hidden = false;
      this.cardError = null;
      const open = this.confirm;
      if (open && !status.managed.some((m) => m.item_id === open.itemId)) this.confirm = null;
    } catch (failure) {
      if (reading !== this.#reads) return;
      const { code, message } = splitFailure(failure);
      if (code === "not_enabled" || /not_enabled|not turned on/.test(message)) this.hidden = true;
      else {
        this.status ??= { ...emptyStatus };
        this.cardError = said(failure);
      }
    }
    this.draw();
  }

  // ---- The switch ----

  async setSwitch(on: boolean): Promise<void> {
    const session = this.ctx.session();
    if (on && !session) {
      this.say("switch", unlockFirst);
      this.draw();
      return;
    }
    this.switchBusy = true;
    this.say("switch", null);
    this.draw();
    try {
      this.status = await this.ctx.native.sshTerminalSet(on, session ?? "");
      this.say("switch", this.status.on ? "Done. Open a new terminal tab and ssh to any server listed here — nothing else to set up." : "Off. Your ~/.ssh/config is as it was before.");
    } catch (failure) {
      this.say("switch", said(failure));
    } finally {
      this.switchBusy = false;
    }
    await this.read();
  }

  // ---- Trust ----

  openConfirm(itemId: string, action: TrustAction, mode: TrustMode): void {
    this.confirm = { itemId, action, mode };
    this.say(`trust:${itemId}`, null);
    this.draw();
  }

  closeConfirm(): void {
    this.confirm = null;
    this.draw();
  }

  // "Ask my phone": the row is checked again against what the core holds now.
  async askPhone(): Promise<void> {
    const open = this.confirm;
    if (!open || this.busy) return;
    await this.read();
    const m = this.status?.managed.find((s) => s.item_id === open.itemId);
    this.confirm = null;
    if (!m) {
      this.say(`trust:${open.itemId}`, "That server is no longer in the list, so nothing was asked.");
    } else if (!stillOffered(m, open.action, open.mode)) {
      this.say(`trust:${open.itemId}`, `${m.title} changed while this was open, so nothing was asked. Look at its row, then press again.`);
    } else {
      await this.runTrust(m, open.action, open.mode, false);
      return;
    }
    this.draw();
  }

  async runTrust(m: SshManaged, action: TrustAction, mode: TrustMode, pasted: boolean): Promise<void> {
    const row = `trust:${m.item_id}`;
    const session = this.ctx.session();
    if (!session) {
      this.say(row, unlockFirst);
      this.draw();
      return;
    }
    const busy: Busy = { kind: "trust", itemId: m.item_id, action, mode };
    this.busy = busy;
    this.cancelAsked = false;
    this.pendingLine = null;
    this.say(row, "Asking your phone…");
    this.draw();
    try {
      const answer = obj(await this.ctx.native.sshHostTrust(m.item_id, action, session, mode, pasted ? true : null));
      this.say(row, typeof answer?.note === "string" && answer.note !== "" ? answer.note : null);
      if (answer?.outcome === "failed" && text(answer.user_line)) this.pendingLine = { itemId: m.item_id, line: answer.user_line };
    } catch (failure) {
      this.say(row, hostTrustFailure(failure, m.title));
    } finally {
      this.busy = null;
      this.cancelAsked = false;
    }
    await this.read();
  }

  async addedLine(): Promise<void> {
    const pending = this.pendingLine;
    const m = pending ? this.status?.managed.find((s) => s.item_id === pending.itemId) : undefined;
    if (!pending || !m || this.busy) return;
    await this.runTrust(m, "install", "user", true);
  }

  async cancelTrust(): Promise<void> {
    const busy = this.busy;
    if (busy?.kind !== "trust") return;
    const row = `trust:${busy.itemId}`;
    this.cancelAsked = true;
    this.say(row, "Cancelling… your phone's request is being withdrawn.");
    this.draw();
    try {
      const answer = obj(await this.ctx.native.sshHostTrustCancel());
      if (answer?.too_late === true && this.busy === busy) {
        this.say(row, "Too late to cancel: your phone approved it and the server is being changed now. Finishing…");
      }
    } catch (failure) {
      if (this.busy === busy) this.say(row, said(failure));
    }
    this.draw();
  }

  // ---- Access ----

  async requestAccess(): Promise<void> {
    if (this.busy) return;
    const session = this.ctx.session();
    const client = this.ctx.client();
    if (!session || !client) {
      this.say("request", unlockFirst);
      this.draw();
      return;
    }
    const server = this.form.server.trim();
    if (server === "") {
      this.say("request", `Name the server: its address, like ${exampleAddress}.`);
      this.draw();
      return;
    }
    this.busy = { kind: "request" };
    this.say("request", null);
    this.draw();
    try {
      const answer = obj(
        await client.sshAccessRequest(session, { server, login: this.form.login.trim(), period_hours: this.form.period, reason: this.form.reason.trim() }),
      );
      const n = typeof answer?.managers_told === "number" ? answer.managers_told : 0;
      this.say("request", `Asked. ${n} manager${n === 1 ? " was" : "s were"} told; you will see here when one approves, and then ssh just works.`);
      this.form = { server: "", login: "", period: defaultPeriod, reason: "" };
    } catch (failure) {
      this.say("request", sayError(failure));
    } finally {
      this.busy = null;
    }
    await this.read();
  }

  async decide(r: AccessRequest, decision: Decision): Promise<void> {
    if (this.busy) return;
    const row = `decide:${r.request_id}`;
    const session = this.ctx.session();
    const client = this.ctx.client();
    if (!session || !client) {
      this.say(row, unlockFirst);
      this.draw();
      return;
    }
    const body: Obj = { session, request_id: r.request_id, decision };
    if (decision === "approve") body.period_hours = this.approveFor.get(r.request_id) ?? r.period_hours;
    this.busy = { kind: "decide", requestId: r.request_id };
    this.say(row, decision === "approve" ? "Asking your phone…" : null);
    this.draw();
    let tapShown = false;
    try {
      let answer = obj(await client.sshAccessDecide(body));
      if (answer?.approval_required === true && text(answer.approval_id)) {
        const words = decisionWords[decision];
        const n = answer.display_number;
        const number = Number.isInteger(n) ? String(n) : null;
        const instruction = text(answer.instruction) ? answer.instruction : "Approve it on your Tavlin Authenticator.";
        this.say(row, number !== null ? `Tap ${number} on your phone to ${words}.` : `${instruction} (${words})`);
        this.ctx.taps.show("person", number !== null ? `Tap ${number} on your Tavlin Authenticator. (${words})` : `${instruction} (${words})`);
        tapShown = true;
        this.draw();
        answer = obj(await client.again("ssh/access-decide", { ...body, approval_id: answer.approval_id }));
      }
      this.say(row, decisionDone[decision]);
    } catch (failure) {
      this.say(row, sayError(failure));
    } finally {
      if (tapShown) this.ctx.taps.show("person", null);
      this.busy = null;
    }
    await this.read();
  }

  // ---- Drawing ----

  draw(): void {
    const node = this.element;
    if (!node) return;
    node.hidden = this.hidden;
    if (this.hidden) {
      setChildren(node);
      return;
    }
    redrawKeepingFocus(node, () => setChildren(node, this.body()));
  }

  rowMessage(row: string): Child {
    return this.message?.row === row ? el("p", { class: "rowmsg", role: "status", "data-row": row }, this.message.text) : null;
  }

  body(): Child {
    const status = this.status ?? emptyStatus;
    return el(
      "section",
      { class: "card pad sshcard", "aria-label": "SSH", "data-ssh-card": "" },
      el("h2", { class: "t-head" }, "SSH"),
      this.cardError ? el("p", { class: "notice warning", role: "alert" }, this.cardError) : null,
      this.switchPart(status),
      status.managed.length > 0 ? this.managedPart(status.managed) : null,
      this.access ? this.accessPart(this.access) : null,
    );
  }

  switchPart(status: SshStatus): Child {
    const input = el("input", {
      type: "checkbox",
      class: "switch",
      role: "switch",
      id: "ssh-terminal-switch",
      checked: status.on,
      "aria-checked": String(status.on),
      disabled: this.switchBusy,
      onchange: (e: Event) => void this.setSwitch((e.target as HTMLInputElement).checked),
    });
    return [
      el(
        "label",
        { class: "switchrow" },
        input,
        el(
          "span",
          null,
          el("strong", null, "Use Zuzid for ssh in my terminal"),
          el(
            "span",
            { class: "muted" },
            "Your own ssh, scp and git sign in to your Zuzid servers with a short-lived certificate from this app — nothing to paste on a server, no key file here. Your phone is asked only where a server asks every use.",
          ),
        ),
      ),
      this.rowMessage("switch"),
      status.on
        ? [
            status.line ? el("p", { class: "sshline" }, el("span", { class: "muted" }, "Added to ~/.ssh/config"), " ", el("code", null, status.line)) : null,
            status.servers.length === 0
              ? el("p", { class: "empty" }, el("strong", null, "No servers yet"), " — ", "None of the servers you have in Zuzid trusts Zuzid certificates yet.")
              : el(
                  "ul",
                  { class: "sshservers" },
                  status.servers.map((s) =>
                    el(
                      "li",
                      { "data-server": s.item_id },
                      el("strong", null, s.title),
                      " ",
                      el("code", null, `ssh ${s.host}${s.port !== 22 ? ` -p ${s.port}` : ""}`),
                      s.asks_every_use ? el("span", { class: "pill neutral" }, "Asks every use") : null,
                    ),
                  ),
                ),
          ]
        : null,
    ];
  }

  managedPart(managed: SshManaged[]): Child {
    return el("div", { class: "sshmanaged" }, el("h3", { class: "t-over" }, "Servers you manage"), managed.map((m) => this.managedRow(m)));
  }

  managedRow(m: SshManaged): HTMLElement {
    const row = trustRow(m);
    const key = `trust:${m.item_id}`;
    const busyHere = this.busy?.kind === "trust" && this.busy.itemId === m.item_id;
    const anyBusy = this.busy !== null;
    const open = this.confirm?.itemId === m.item_id ? this.confirm : null;
    const tap = busyHere ? this.ctx.taps.current("person") : null;
    const pending = this.pendingLine?.itemId === m.item_id && !busyHere ? this.pendingLine : null;
    const press = (b: TrustButton) => button(b.label, b === row.main ? "outline sm" : "ghost sm", () => this.openConfirm(m.item_id, b.action, b.mode), { disabled: anyBusy });
    return el(
      "div",
      { class: "sshrow", "data-item": m.item_id, "aria-busy": busyHere ? "true" : null },
      el("div", { class: "sshhead" }, el("strong", null, m.title), el("span", { class: `pill ${row.tone === "warning" ? "warn" : row.tone}`, "data-pill": "" }, row.pill)),
      el("p", { class: "muted mono" }, m.ssh_host),
      row.note ? el("p", { class: "note" }, row.note) : null,
      el("div", { class: "acts" }, row.main ? press(row.main) : null, row.second ? press(row.second) : null),
      open
        ? el(
            "div",
            { class: "confirmrow", role: "group", "aria-label": open.action === "install" ? "Trust Zuzid certificates?" : "Stop trusting?" },
            el("strong", null, open.action === "install" ? "Trust Zuzid certificates?" : "Stop trusting?"),
            el("p", null, confirmText(m, open.action, open.mode)),
            el(
              "div",
              { class: "acts" },
              button("Ask my phone", "primary sm", () => void this.askPhone(), { disabled: anyBusy }),
              button("Cancel", "outline sm", () => this.closeConfirm()),
            ),
          )
        : null,
      this.rowMessage(key),
      tap ? el("p", { class: "wait", "data-tap-row": "" }, "Waiting for your phone… ", personTapRowText(tap)) : null,
      busyHere && !this.cancelAsked ? button("Cancel request", "outline sm", () => void this.cancelTrust()) : null,
      pending
        ? el(
            "div",
            { class: "userline" },
            el("p", null, "Add this line to ~/.ssh/authorized_keys of its login"),
            el("code", { class: "mono" }, pending.line),
            el(
              "div",
              { class: "acts" },
              button("Copy line", "outline sm", () => void (this.ctx.copy ?? ((t: string) => navigator.clipboard.writeText(t)))(pending.line).catch(() => undefined)),
              button("I added it", "primary sm", () => void this.addedLine(), { disabled: anyBusy }),
            ),
          )
        : null,
    );
  }

  accessPart(access: { mine: AccessRequest[]; to_decide: AccessRequest[] }): Child {
    const anyBusy = this.busy !== null;
    const f = this.form;
    const field = (label: string, input: HTMLElement) => el("label", { class: "field" }, el("span", null, label), input);
    const periodSelect = (name: string, chosen: number, own: number | null, change: (hours: number) => void) =>
      el(
        "select",
        { name, onchange: (e: Event) => change(Number((e.target as HTMLSelectElement).value)) },
        periodsWith(own).map((h) => el("option", { value: String(h), selected: h === chosen }, periodLabel(h))),
      );
    const typed = (name: keyof typeof f, placeholder: string) =>
      el("input", {
        name: `ssh-request-${name}`,
        type: "text",
        placeholder,
        value: String(f[name]),
        autocomplete: "off",
        spellcheck: "false",
        oninput: (e: Event) => {
          (this.form as Record<string, unknown>)[name] = (e.target as HTMLInputElement).value;
        },
      });
    return el(
      "div",
      { class: "sshaccess" },
      el("h3", { class: "t-over" }, "Request access to a server"),
      el(
        "div",
        { class: "sshrow", "data-request": "" },
        el("strong", null, "Ask the server's Zuzid managers"),
        el("p", { class: "muted" }, "One of them approves on their phone; then plain ssh works from your terminal."),
        field("Server address", typed("server", exampleAddress)),
        field("Login", typed("login", "the server's login")),
        field("For how long", periodSelect("ssh-request-period", f.period, null, (h) => (this.form.period = h))),
        field("Why", typed("reason", "what you need it for")),
        el("div", { class: "acts" }, button("Request access", "primary sm", () => void this.requestAccess(), { disabled: anyBusy })),
        this.rowMessage("request"),
      ),
      access.mine.length > 0
        ? [
            el("h3", { class: "t-over" }, "My requests"),
            el(
              "ul",
              { class: "sshmine" },
              access.mine.map((r) => el("li", { "data-mine": r.request_id }, el("strong", null, r.server ?? "A server"), " ", el("span", { class: "muted" }, `${periodLabel(r.period_hours)} · ${accessStatusWords(r)}`))),
            ),
          ]
        : null,
      access.to_decide.length > 0
        ? [el("h3", { class: "t-over" }, "Access requests"), access.to_decide.map((r) => this.decideRow(r, anyBusy, periodSelect))]
        : null,
    );
  }

  decideRow(r: AccessRequest, anyBusy: boolean, periodSelect: (name: string, chosen: number, own: number | null, change: (h: number) => void) => HTMLElement): HTMLElement {
    const row = `decide:${r.request_id}`;
    let actions: Child = null;
    if (r.status === "active") {
      actions = [el("span", { class: "muted" }, accessStatusWords(r)), button("End now", "outline sm", () => void this.decide(r, "end"), { disabled: anyBusy })];
    } else if (r.status === "pending") {
      const chosen = this.approveFor.get(r.request_id) ?? r.period_hours;
      actions = [
        el("label", { class: "field inline" }, el("span", null, "Approve for"), periodSelect(`ssh-approve-${r.request_id}`, chosen, r.period_hours, (h) => this.approveFor.set(r.request_id, h))),
        button("Approve", "primary sm", () => void this.decide(r, "approve"), { disabled: anyBusy }),
        button("Deny", "outline sm", () => void this.decide(r, "deny"), { disabled: anyBusy }),
      ];
    } else {
      actions = el("span", { class: "muted" }, accessStatusWords(r));
    }
    return el(
      "div",
      { class: "sshrow", "data-decide": r.request_id },
      el("strong", null, askedToDecide(r)),
      r.status === "pending" && (r.reason || r.via === "agent")
        ? el("p", { class: "muted" }, r.reason ? `“${r.reason}”` : "", r.via === "agent" ? " · asked by their AI agent" : "")
        : null,
      el("div", { class: "acts" }, actions),
      this.rowMessage(row),
    );
  }
}

// The card, kept across redraws of the pane that holds it: one per native client.
const cards = new WeakMap<NativeClient, SshCard>();

function cardOf(ctx: SshCardContext): SshCard {
  let card = cards.get(ctx.native);
  if (!card) {
    card = new SshCard(ctx);
    cards.set(ctx.native, card);
  }
  return card;
}

// Draws the SSH card into `element` and, unless told not to, reads it (a pane that reads the card
// only when it is opened passes false and calls readSshCard then).
export function drawSshCard(element: HTMLElement, ctx: SshCardContext, read = true): SshCard {
  const card = cardOf(ctx);
  card.mount(element);
  if (read) void card.read();
  return card;
}

export function readSshCard(ctx: SshCardContext): Promise<void> {
  return cardOf(ctx).read();
}

// ---- Refused ssh sign-ins -----------------------------------------------------------------------

// The bar under the window's top names each server whose ssh used the person's own keys because
// the vault was locked, once each; any other refusal is a notice of its own.
export class SshRefusedBar {
  readonly #element: HTMLElement;
  readonly #notify: (text: string) => void;
  readonly #servers: string[] = [];

  constructor(element: HTMLElement, notify: (text: string) => void) {
    this.#element = element;
    this.#notify = notify;
  }

  servers(): readonly string[] {
    return this.#servers;
  }

  refused(payload: unknown, locked: boolean): void {
    const p = obj(payload);
    const code = typeof p?.code === "string" ? p.code : "";
    const server = typeof p?.server === "string" ? p.server : "";
    if (code !== "vault_locked" || !locked) {
      this.#notify(sshRefusedSentence(code, server));
      return;
    }
    if (this.#servers.includes(server)) return;
    this.#servers.push(server);
    this.#draw();
  }

  clear(): void {
    this.#servers.length = 0;
    this.#draw();
  }

  #draw(): void {
    const node = this.#element;
    if (this.#servers.length === 0) {
      node.hidden = true;
      setChildren(node);
      return;
    }
    const close = el("button", { type: "button", class: "ib", "aria-label": "Close this notice", title: "Close this notice" }, icon("x", 20));
    close.addEventListener("click", () => {
      node.hidden = true;
    });
    node.hidden = false;
    setChildren(node, el("span", { class: "sshtext" }, this.#servers.map((s) => sshRefusedSentence("vault_locked", s)).join(" ")), close);
  }
}
