// The agent channel of this computer in the page: the prompts of credential bridges (pair a new
// one, allow one use), the local grants, the bridges allowed here and their activity.
import { approveAgentUse, unlockWithPhone } from "../base/api";
import { button } from "../base/blocks";
import { el, icon, setChildren, type Child } from "../base/dom";
import { failureText } from "../base/wording";
import { dayText, list, obj, text, type AgentsHost } from "./host";

export interface PairPrompt {
  kind: "pair";
  id: string;
  client_id: string;
  name: string;
  code: string;
  agents: string[];
}

export interface UsePrompt {
  kind: "use";
  id: string;
  agent: string;
  title: string;
  operation: string;
  host: string;
  field: string | null;
  phone: boolean;
}

export type Prompt = PairPrompt | UsePrompt;

export function readPrompt(payload: unknown): Prompt | null {
  const p = obj(payload);
  if (!p || typeof p.id !== "string") return null;
  if (p.kind === "pair") {
    return { kind: "pair", id: p.id, client_id: text(p.client_id), name: text(p.name), code: text(p.code), agents: list(p.agents).filter((a): a is string => typeof a === "string") };
  }
  if (p.kind === "use") {
    return {
      kind: "use",
      id: p.id,
      agent: text(p.agent),
      title: text(p.title),
      operation: text(p.operation),
      host: text(p.host),
      field: typeof p.field === "string" ? p.field : null,
      phone: p.phone === true,
    };
  }
  return null;
}

// The queue of prompts: a bridge that asks to pair again replaces its earlier ask, shown or queued.
export class PromptQueue {
  shown: Prompt | null = null;
  waiting: Prompt[] = [];

  add(p: Prompt): void {
    const samePair = (q: Prompt | null) => q?.kind === "pair" && p.kind === "pair" && q.client_id === p.client_id;
    if (!this.shown) {
      this.shown = p;
    } else if (samePair(this.shown)) {
      this.shown = p;
    } else {
      const at = this.waiting.findIndex((q) => samePair(q));
      if (at >= 0) this.waiting[at] = p;
      else this.waiting.push(p);
    }
  }

  next(): Prompt | null {
    this.shown = this.waiting.shift() ?? null;
    return this.shown;
  }
}

export function useWhat(operation: string, host: string): string {
  if (operation === "browser_sign_in") return `sign in at ${host}`;
  if (operation === "run_with_secret") return `run a command for ${host}`;
  return operation;
}

export interface PromptWords {
  over: string;
  title: string;
  text: string;
  allow: string;
  deny: string;
}

export function promptWords(p: Prompt): PromptWords {
  if (p.kind === "pair") {
    const agents = [...new Set(p.agents.filter(Boolean))];
    return {
      over: "A credential bridge",
      title: `Allow ${p.name} on this computer?`,
      text:
        "It asks to use the items you keep only on this computer, as your grants allow — never more, and never their values on screen." +
        (agents.length > 0 ? ` It will use what you gave ${agents.join(", ")}.` : "") +
        ` Check that the agent shows the code ${p.code.slice(0, 3)} ${p.code.slice(3)}.`,
      allow: "Allow",
      deny: "Don’t allow",
    };
  }
  return {
    over: "An agent asks",
    title: `Allow ${p.agent} to use “${p.title}”?`,
    text: `To ${useWhat(p.operation, p.host)}, this once.` + (p.phone ? " Your phone confirms it next." : ""),
    allow: p.phone ? "Allow on my phone" : "Allow once",
    deny: "Deny",
  };
}

// ---- Activity words -----------------------------------------------------------------------------

export const reasonWords: Readonly<Record<string, string>> = {
  no_grant: "no grant covers it",
  network: "this computer is on another network",
  country: "the grant is limited to countries",
  device: "the grant is not for this computer",
  locked: "the vault was locked",
  approval_declined: "you declined it",
  approval_timed_out: "nobody answered in time",
  host_not_allowed: "the item is not for that host",
  host_invalid: "the host was not a host",
  url_invalid: "the page was not an https:// address",
  no_such_item: "no such item on this computer",
  item_type_not_usable: "that kind of item cannot do that",
  field_not_released: "that field is never given",
  field_not_set: "the item holds no such value",
  protocol_not_released: "only a database password is given to a command",
  secret_expired: "the secret has expired",
  record_failed: "the use could not be recorded",
  unavailable: "this computer's items could not be read",
};

export const startReasonWords: Readonly<Record<string, string>> = {
  agent_tools_off: "agent tools were off",
  vault_locked: "the vault was locked",
  opted_out: "you turned it off",
  agent_browser_failed: "the browser closed as it started",
  release_evidence_missing: "the agent's tools are from before an update",
  release_evidence_invalid: "the sign-in's release didn't hold",
  receipt_spent: "that sign-in had already started it once",
  receipt_other_desktop: "the sign-in was approved for another computer",
  receipt_other_site: "the sign-in was approved for another site",
  receipt_expired: "the approval had lapsed",
  receipt_invalid: "Corvane didn't approve it",
  cvn_unreachable: "Corvane didn't answer",
};

export const fillWords: Readonly<Record<string, string>> = {
  signed_in: "signed in",
  mfa_required: "waiting for the second step",
  needs_person: "needs you",
  host_not_allowed: "the page went to another site, so it stopped",
  page_left_host: "the tab left the site, so it stopped",
  no_matching_tab: "no tab was on that site",
  filled_not_confirmed: "filled, not confirmed",
  not_filled: "nothing to fill",
};

function word(table: Readonly<Record<string, string>>, key: string, fallback: string): string {
  if (key === "") return fallback;
  return Object.hasOwn(table, key) ? table[key] : key;
}

export interface ActivityRecord {
  at: number;
  outcome: string;
  agent: string;
  title: string;
  operation: string;
  host: string;
  reason: string;
}

export function readActivity(value: unknown): ActivityRecord | null {
  const v = obj(value);
  if (!v) return null;
  return {
    at: typeof v.at === "number" ? v.at : 0,
    outcome: text(v.outcome),
    agent: text(v.agent),
    title: text(v.title),
    operation: text(v.operation),
    host: text(v.host),
    reason: text(v.reason),
  };
}

export function activitySentence(r: ActivityRecord): string {
  const op = r.operation !== "" && r.host !== "" && (r.operation === "browser_sign_in" || r.operation === "run_with_secret") ? useWhat(r.operation, r.host) : "";
  const withTitle = r.title !== "" ? ` with “${r.title}”` : "";
  const to = (pre: string) => (r.host !== "" ? `${pre}${r.host}` : "");
  switch (r.outcome) {
    case "released":
      return `${r.agent} used it to ${op || "act"}${withTitle}`;
    case "refused":
      return `Refused ${r.agent}${op ? ` to ${op}` : ""}${withTitle}: ${word(reasonWords, r.reason, "refused")}`;
    case "paired":
      return `${r.agent} was allowed on this computer`;
    case "unpaired":
      return `${r.agent} was removed from this computer`;
    case "revoked":
      return `You revoked ${r.agent}’s access to this computer’s items`;
    case "agent_browser_set":
      return "You saved the browser agents sign in with";
    case "agent_browser_cleared":
      return "You cleared the browser agents sign in with";
    case "agent_tools_on":
      return `Approving ${r.agent} turned on agent tools on this computer`;
    case "agent_browser_start_asked":
      return `An agent asked to start Tavlin Zuzid’s agent browser${to(" to sign in to ")}`;
    case "agent_browser_started":
      return `Tavlin Zuzid started its agent browser${to(" to sign in to ")}`;
    case "agent_browser_start_running":
      return `Tavlin Zuzid’s agent browser was already running for a sign-in${to(" to ")}`;
    case "agent_browser_start_refused": {
      const because = Object.hasOwn(startReasonWords, r.reason) ? startReasonWords[r.reason] : word(reasonWords, r.reason, "refused");
      return `Tavlin Zuzid did not start its agent browser${to(" for ")}: ${because}`;
    }
    case "chrome_fill_asked":
      return `${r.agent} asked to sign in${to(" to ")} in your Chrome`;
    case "chrome_fill_done":
      return `${r.agent}’s sign-in${to(" to ")} in your Chrome: ${word(fillWords, r.reason, "ended")}`;
    default:
      return r.agent;
  }
}

// Unix seconds as "{day} {Mon} {year}" in UTC.
export function unixDay(seconds: number): string {
  return dayText(seconds * 1000);
}

export function localGrantUses(i: Record<string, unknown>): string {
  const perms = list(i.permissions);
  const chans = list(i.channels);
  const uses: string[] = [];
  if (perms.includes("use") && chans.includes("browser")) uses.push("sign in");
  if (perms.includes("use") && chans.includes("shell")) uses.push("run a command");
  return uses.length > 0 ? uses.join(", ") : "see only";
}

export function localGrantConditions(g: Record<string, unknown>): string {
  if (g.legacy === true) return "Made before this computer checked agents — revoke it and ask again.";
  const c = obj(g.conditions) ?? {};
  const parts: string[] = [typeof g.expires_at === "number" ? `Ends ${unixDay(g.expires_at)}` : "Until you stop it"];
  const mode = text(obj(c.networks)?.mode);
  const modes: Record<string, string> = { any: "any network", this: "this network only", chosen: "chosen networks only" };
  if (Object.hasOwn(modes, mode)) parts.push(modes[mode]);
  if (c.approve_every_use === true) parts.push("asks you and your phone every use");
  const countries = list(c.countries).filter((x): x is string => typeof x === "string");
  if (countries.length > 0) parts.push(`only in ${countries.join(", ")}`);
  return parts.join(" · ") + (typeof g.last_used_at === "number" ? ` · last used ${unixDay(g.last_used_at)}` : "");
}

// ---- The channel in the page --------------------------------------------------------------------

export class Channel {
  readonly #host: AgentsHost;
  readonly root: HTMLElement;
  readonly queue = new PromptQueue();
  access: { pairings: unknown[]; grants: unknown[]; activity: unknown[] } | null = null;
  sending = false;

  constructor(host: AgentsHost, root: HTMLElement) {
    this.#host = host;
    this.root = root;
  }

  get open(): boolean {
    return this.queue.shown !== null;
  }

  onPrompt(payload: unknown): void {
    const p = readPrompt(payload);
    if (!p) return;
    const before = this.queue.shown;
    this.queue.add(p);
    if (this.queue.shown !== before) {
      this.sending = false;
      this.draw();
    }
  }

  async readAccess(): Promise<void> {
    try {
      const a = obj(await this.#host.native.agentAccessList());
      this.access = a ? { pairings: list(a.pairings), grants: list(a.grants), activity: list(a.activity) } : null;
    } catch {
      this.access = null;
    }
    this.#host.redraw();
  }

  async answer(allow: boolean): Promise<void> {
    const p = this.queue.shown;
    if (!p || this.sending) return;
    const host = this.#host;
    this.sending = true;
    this.draw();
    let result = allow;
    if (allow && p.kind === "use" && p.phone) result = await this.#confirmOnPhone(p);
    try {
      await host.native.agentChannelAnswer(p.id, result);
      if (result && p.kind === "pair") host.toast(`${p.name} is allowed on this computer.`, "ok", 5);
    } catch (failure) {
      host.toast(failureText(failure), "warn", 6);
    }
    if (this.queue.shown === p) this.queue.next();
    this.sending = false;
    this.draw();
    void this.readAccess();
  }

  // One use the grant wants the phone to confirm: the one-use approval, else the unlock.
  async #confirmOnPhone(p: UsePrompt): Promise<boolean> {
    const host = this.#host;
    const client = host.client();
    if (!client) return false;
    const answer = await host.askPhone(`Confirm on your phone: ${p.agent} uses “${p.title}”`, "Your phone approves this one use.", async (show, signal) => {
      const session = host.session();
      if (session === null) {
        const opened = await unlockWithPhone(client, show, signal);
        host.opened(opened);
        return true;
      }
      const r = await approveAgentUse(client, session, { prompt_id: p.id, agent: p.agent, title: p.title, operation: p.operation, host: p.host, field: p.field }, show, signal);
      if (r.opened !== undefined) host.opened(r.opened);
      return r.approved;
    });
    return answer === true;
  }

  draw(): void {
    const root = this.root;
    const p = this.queue.shown;
    if (!p) {
      root.hidden = true;
      setChildren(root);
      return;
    }
    const w = promptWords(p);
    root.hidden = false;
    const deny = button(w.deny, "outline", () => void this.answer(false), { disabled: this.sending });
    setChildren(
      root,
      el(
        "div",
        { class: "sheet prompt", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "prompt-title", "aria-describedby": "prompt-text", "data-prompt": p.kind },
        el("p", { class: "t-over" }, w.over),
        el("h2", { id: "prompt-title", class: "t-title" }, w.title),
        el("p", { id: "prompt-text" }, w.text),
        p.kind === "pair"
          ? el(
              "div",
              { class: "bignum t-number pair-code", "aria-label": `The code is ${p.code.split("").join(" ")}` },
              el("span", null, p.code.slice(0, 3)),
              el("span", null, p.code.slice(3)),
            )
          : null,
        el("div", { class: "acts" }, button(this.sending ? `${w.allow}…` : w.allow, "primary", () => void this.answer(true), { disabled: this.sending }), deny),
      ),
    );
    if (!this.sending) deny.focus();
  }

  // Escape denies, unless a phone sheet is open over the prompt.
  escape(): boolean {
    if (!this.queue.shown || this.#host.busyElsewhere()) return false;
    void this.answer(false);
    return true;
  }

  // ---- The Agents view's parts ------------------------------------------------------------------

  localGrantRows(): Child[] {
    const host = this.#host;
    return (this.access?.grants ?? []).map((raw) => {
      const g = obj(raw) ?? {};
      const agent = text(g.agent);
      const id = text(g.id);
      return el(
        "div",
        { class: "setrow", "data-local-grant": id },
        el("strong", null, agent || "An agent"),
        el("span", { class: "badge" }, "Stays on this computer"),
        el(
          "ul",
          null,
          list(g.items).map((x) => {
            const i = obj(x) ?? {};
            const hosts = list(i.hosts).filter((h): h is string => typeof h === "string");
            return el("li", null, `${text(i.title) || text(i.item_id)} — ${localGrantUses(i)}${hosts.length > 0 ? ` · ${hosts.join(", ")}` : ""}`);
          }),
        ),
        el("p", { class: "muted" }, localGrantConditions(g)),
        button("Revoke", "outline sm", async () => {
          try {
            await host.native.agentGrantRevoke(id);
            host.toast(`${agent || "The agent"} can no longer use this computer’s own items.`, "ok", 5);
          } catch (failure) {
            host.toast(failureText(failure), "warn", 6);
          }
          void this.readAccess();
        }, { label: `Revoke ${agent}’s access to this computer’s items` }),
      );
    });
  }

  bridgesSection(): HTMLElement | null {
    const pairings = this.access?.pairings ?? [];
    if (pairings.length === 0) return null;
    const host = this.#host;
    return el(
      "section",
      { class: "card pad", "data-section": "bridges" },
      el("h2", { class: "t-head" }, "Allowed on this computer"),
      el("p", { class: "muted" }, "Credential bridges that may ask for this computer’s own items, as your grants allow."),
      pairings.map((raw) => {
        const b = obj(raw) ?? {};
        const name = text(b.name);
        const when = (typeof b.created_at === "number" ? `Allowed ${unixDay(b.created_at)}` : "") + (typeof b.last_used_at === "number" ? ` · last used ${unixDay(b.last_used_at)}` : "");
        return el(
          "div",
          { class: "setrow" },
          el("strong", null, name),
          when ? el("span", { class: "muted" }, when) : null,
          button("Remove", "outline sm", async () => {
            try {
              await host.native.agentPairingForget(text(b.id));
              host.toast(`${name || "The bridge"} was removed from this computer.`, "ok", 5);
            } catch (failure) {
              host.toast(failureText(failure), "warn", 6);
            }
            void this.readAccess();
          }, { label: `Remove ${name} from this computer` }),
        );
      }),
    );
  }

  activitySection(): HTMLElement | null {
    const records = (this.access?.activity ?? []).map(readActivity).filter((r): r is ActivityRecord => r !== null);
    if (records.length === 0) return null;
    const mark = (outcome: string) => (outcome === "refused" ? icon("x", 16) : outcome === "released" ? icon("check", 16) : icon("laptop", 16));
    return el(
      "section",
      { class: "card pad", "data-section": "activity" },
      el("h2", { class: "t-head" }, "Activity on this computer"),
      el("p", { class: "muted" }, "Every use of this computer’s own items by an agent, and every refusal."),
      el(
        "ul",
        { class: "activity" },
        records.slice(0, 20).map((r) => el("li", { "data-outcome": r.outcome }, mark(r.outcome), el("span", null, activitySentence(r)), el("span", { class: "muted" }, unixDay(r.at)))),
      ),
    );
  }
}
