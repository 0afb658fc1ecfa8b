// "Send to a server": writes a secret of the vault into an environment file on one of the
// person's servers. The value never reaches the page: the core asks the phone, opens it and writes
// it over ssh as the file's owner. The page checks what the person typed and shows the number to
// tap while the core waits.
import type { DesktopVaultClient } from "../base/api";
import { button, spinner } from "../base/blocks";
import { el, setChildren } from "../base/dom";
import type { NativeClient } from "../base/native";
import type { TapBanners, TapText } from "../connect/tap_banners";
import { sayError, splitFailure } from "../base/wording";
import { redrawKeepingFocus } from "./focus";
import { obj, unlockFirst, type Obj } from "./settings";


export const agentDays = 7;

// ---- Checks -------------------------------------------------------------------------------------

export interface SendFields {
  server: string;
  path: string;
  variable: string;
  owner: string;
}

const pathShape = /^\/(?:[A-Za-z0-9._@+-]+\/)*[A-Za-z0-9._@+-]+$/;
const variableShape = /^[A-Za-z_][A-Za-z0-9_]{0,127}$/;
const ownerShape = /^[a-z_][a-z0-9_.-]{0,31}$/;

export function plainPath(path: string): boolean {
  return path.length <= 512 && pathShape.test(path) && path.split("/").every((part) => part !== "." && part !== "..");
}

// The first thing wrong with the form, or null.
export function sendProblem(f: SendFields): string | null {
  if (f.server === "") return "Choose the server.";
  if (!plainPath(f.path.trim())) return "The file is one absolute path of plain names, like /home/deploy/app/production.env.";
  if (!variableShape.test(f.variable.trim())) return "The variable is one name of letters, digits and _ (not starting with a digit), like KTR_LLM_TOKEN_ASK.";
  const owner = f.owner.trim();
  if (owner !== "" && !ownerShape.test(owner)) return "The owner is a login name (lower-case letters, digits, _ . -).";
  return null;
}

// ---- The vault's servers and their logins -------------------------------------------------------

export interface ServerChoice {
  id: string;
  title: string;
  sshService: number | null;
}

// The vault's server items that are not kept on this device only.
export function serverChoices(items: readonly unknown[]): ServerChoice[] {
  const out: ServerChoice[] = [];
  for (const x of items) {
    const e = obj(x);
    if (!e || e.item_type !== "server" || typeof e.id !== "string" || e.id === "" || e.id.startsWith("local-")) continue;
    if (obj(e.vault)?.kind === "device") continue;
    const services = obj(e.fields)?.services;
    const at = Array.isArray(services) ? services.findIndex((s) => String(obj(s)?.protocol ?? "").toLowerCase() === "ssh") : -1;
    out.push({ id: e.id, title: typeof e.title === "string" && e.title !== "" ? e.title : e.id, sshService: at >= 0 ? at : null });
  }
  return out;
}

export interface LoginChoice {
  id: string;
  label: string;
}

// The logins of a server for its ssh service, from the revealed "logins" field.
export function loginChoices(revealed: unknown, sshService: number | null): LoginChoice[] {
  const r = obj(revealed);
  const list = Array.isArray(revealed) ? revealed : Array.isArray(r?.value) ? r!.value : [];
  const out: LoginChoice[] = [];
  for (const x of list as unknown[]) {
    const e = obj(x);
    if (!e || typeof e.id !== "string" || e.id === "") continue;
    if (e.service !== undefined && e.service !== null && e.service !== sshService) continue;
    const label = [e.label, e.username].find((v) => typeof v === "string" && v !== "") as string | undefined;
    out.push({ id: e.id, label: label ?? e.id });
  }
  return out;
}

// ---- Outcome ------------------------------------------------------------------------------------

export interface SendOutcome {
  done: boolean;
  text: string;
}

export function sendOutcome(answer: unknown): SendOutcome {
  const a = obj(answer) ?? {};
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const where = `${str(a.var)} in ${str(a.path)} on ${str(a.server)}` + (str(a.via) !== "" ? ` (via ${str(a.via)})` : "");
  const note = str(a.note);
  if (a.outcome === "written") return { done: true, text: `Written: ${where} — file sha256 ${str(a.sha256_prefix)}…` };
  if (a.outcome === "unchanged") return { done: true, text: `Already there: ${where} holds this secret.` };
  if (a.outcome === "unknown") return { done: false, text: `Not known: ${note || "it may have been written. Check the file."}` };
  return { done: false, text: `Not written: ${note || "the file is unchanged."}` };
}

// Whether an item's page offers "Send to a server…": an API secret or a login of the vault (not
// one kept on this device only).
export function offersSendToServer(item: unknown): boolean {
  const e = obj(item);
  if (!e || (e.item_type !== "api_secret" && e.item_type !== "login")) return false;
  return typeof e.id === "string" && e.id !== "" && !e.id.startsWith("local-") && obj(e.vault)?.kind !== "device";
}

// ---- The dialog ---------------------------------------------------------------------------------

export interface SendContext {
  native: NativeClient;
  client: () => DesktopVaultClient | null;
  // The unlocked vault session, or null while locked; `unlock` runs the unlock and gives it.
  session: () => string | null;
  unlock: () => Promise<string | null>;
  // The vault answer's items.
  items: () => readonly unknown[];
  taps: TapBanners;
  // The overlay the dialog is drawn in.
  container: HTMLElement;
  toast: (text: string, tone: "ok" | "warn", seconds: number) => void;
}

export class SendDialog {
  readonly ctx: SendContext;
  readonly item: { id: string; title: string };
  readonly servers: ServerChoice[];
  fields: SendFields = { server: "", path: "", variable: "", owner: "" };
  allowAgents = false;
  logins: LoginChoice[] = [];
  loginId = "";
  sending = false;
  status: string | null = null;
  problem: string | null = null;
  tap: TapText | null = null;
  closed = false;
  #lookup = 0;
  readonly #stopTap: () => void;

  constructor(item: { id: string; title: string }, ctx: SendContext) {
    this.ctx = ctx;
    this.item = item;
    this.servers = serverChoices(ctx.items());
    this.#stopTap = ctx.taps.listen("agent", (tap) => {
      if (!this.sending) return;
      this.tap = tap;
      this.draw();
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.#lookup++;
    this.#stopTap();
    const node = this.ctx.container;
    node.hidden = true;
    setChildren(node);
  }

  // A newer choice makes an older lookup's answer stale.
  async chooseServer(id: string): Promise<void> {
    this.fields.server = id;
    this.logins = [];
    this.loginId = "";
    const lookup = ++this.#lookup;
    this.draw();
    const server = this.servers.find((s) => s.id === id);
    const session = this.ctx.session();
    const client = this.ctx.client();
    if (!server || !session || !client) return;
    let logins: LoginChoice[];
    try {
      logins = loginChoices(await client.revealField({ session, item_id: id, field: "logins" }), server.sshService);
    } catch {
      logins = [];
    }
    if (lookup !== this.#lookup || this.closed) return;
    this.logins = logins;
    this.loginId = logins.length >= 2 ? logins[0].id : "";
    this.draw();
  }

  async send(): Promise<void> {
    if (this.sending) return;
    this.problem = sendProblem(this.fields);
    this.status = null;
    if (this.problem) {
      this.draw();
      return;
    }
    this.sending = true;
    this.tap = null;
    this.status = "Approve it on your phone — it names the secret, the variable, the file and the server.";
    this.draw();
    try {
      let session = this.ctx.session();
      if (!session) {
        try {
          session = await this.ctx.unlock();
        } catch {
          session = null;
        }
      }
      if (!session) {
        this.status = unlockFirst;
        return;
      }
      const f = this.fields;
      const ask: Obj = { secret: this.item.id, server: f.server, path: f.path.trim(), var: f.variable.trim(), session };
      if (f.owner.trim() !== "") ask.owner = f.owner.trim();
      if (this.allowAgents) ask.allow_agent_days = agentDays;
      if (this.logins.length >= 2 && this.loginId !== "") ask.login_id = this.loginId;
      const outcome = sendOutcome(await this.ctx.native.secretSendToServer(ask));
      if (outcome.done) {
        this.close();
        this.ctx.toast(outcome.text, "ok", 8);
        return;
      }
      this.status = outcome.text;
      this.ctx.toast(outcome.text, "warn", 15);
    } catch (failure) {
      const { message } = splitFailure(failure);
      this.status = `Not written: ${message || sayError(failure)}`;
    } finally {
      this.sending = false;
      this.tap = null;
      if (!this.closed) this.draw();
    }
  }

  draw(): void {
    if (this.closed) return;
    const node = this.ctx.container;
    node.hidden = false;
    redrawKeepingFocus(node, () => setChildren(node, this.body()));
  }

  body(): HTMLElement {
    const f = this.fields;
    const typed = (id: string, name: keyof SendFields, placeholder: string) =>
      el("input", {
        id,
        type: "text",
        placeholder,
        value: f[name],
        autocomplete: "off",
        spellcheck: "false",
        disabled: this.sending,
        oninput: (e: Event) => {
          this.fields[name] = (e.target as HTMLInputElement).value;
        },
      });
    const field = (label: string, input: HTMLElement) => el("label", { class: "field" }, el("span", null, label), input);
    const serverSelect = el(
      "select",
      { id: "send-server", disabled: this.sending, onchange: (e: Event) => void this.chooseServer((e.target as HTMLSelectElement).value) },
      el("option", { value: "", selected: f.server === "" }, "Choose a server…"),
      this.servers.map((s) => el("option", { value: s.id, selected: s.id === f.server }, s.title)),
    );
    const loginSelect =
      this.logins.length >= 2
        ? field(
            "Login",
            el(
              "select",
              { id: "send-login", disabled: this.sending, onchange: (e: Event) => (this.loginId = (e.target as HTMLSelectElement).value) },
              this.logins.map((l) => el("option", { value: l.id, selected: l.id === this.loginId }, l.label)),
            ),
          )
        : null;
    const agents = el("input", {
      id: "send-agents",
      type: "checkbox",
      checked: this.allowAgents,
      disabled: this.sending,
      onchange: (e: Event) => (this.allowAgents = (e.target as HTMLInputElement).checked),
    });
    const tap = this.tap;
    const box = this.sending
      ? el(
          "div",
          { class: "approvalbox", "data-approval": "" },
          tap?.number ? el("div", { class: "bignum t-number", "aria-label": `The number is ${tap.number}` }, tap.number) : null,
          tap ? el("p", null, tap.number ? "Tap this number on your Tavlin Authenticator to approve it." : "Approve it on your Tavlin Authenticator.") : null,
          tap?.what ? el("p", { "data-what": "" }, `To ${tap.what}.`) : null,
          el("p", { class: "muted wait" }, spinner(), "Waiting for your phone…"),
        )
      : null;
    return el(
      "div",
      {
        class: "sheet",
        role: "dialog",
        "aria-modal": "true",
        "aria-labelledby": "send-title",
        onkeydown: (e: KeyboardEvent) => {
          if (e.key === "Escape" && !this.sending) {
            e.stopPropagation();
            this.close();
          }
        },
      },
      el("h2", { id: "send-title", class: "t-title" }, `Send “${this.item.title}” to a server`),
      el("p", { class: "muted" }, "The secret is written into the file by this computer, as the file's owner. It is never shown here or to an agent."),
      field("Server", serverSelect),
      loginSelect,
      field("Env file", typed("send-path", "path", "/home/deploy/app/production.env")),
      field("Variable", typed("send-var", "variable", "KTR_LLM_TOKEN_ASK")),
      field("File owner on the server (optional)", typed("send-owner", "owner", "empty: written as the file's owner")),
      el("label", { class: "check" }, agents, el("span", null, `Let agents on this computer do this again (this file and variable only, ${agentDays} days)`)),
      this.problem ? el("p", { class: "fielderr", role: "alert" }, this.problem) : null,
      box,
      this.status ? el("p", { class: "status", role: "status", "data-send-status": "" }, this.status) : null,
      el(
        "div",
        { class: "acts" },
        button("Send", "primary", () => void this.send(), { disabled: this.sending }),
        button("Close", "outline", () => this.close(), { disabled: this.sending }),
      ),
    );
  }
}

let open: SendDialog | null = null;

// Opens the dialog for an API secret or login item of the vault (never a device-only one).
export function openSendToServer(item: { id: string; title: string }, ctx: SendContext): SendDialog {
  open?.close();
  const dialog = new SendDialog(item, ctx);
  open = dialog;
  dialog.draw();
  ctx.container.querySelector<HTMLElement>("#send-server")?.focus();
  return dialog;
}
