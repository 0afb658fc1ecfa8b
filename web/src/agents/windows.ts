// The card "Agents working here without asking" of a server item: the windows in which an agent
// may run commands there without a phone approval, the form that opens one, and the recent runs.
import { button } from "../base/blocks";
import { el, setChildren, type Child } from "../base/dom";
import { failureText } from "../base/wording";
import { list, obj, text, type AgentsHost } from "./host";

// A period in minutes in the largest unit that divides it.
export function periodText(minutes: number): string {
  const say = (n: number, unit: string) => `${n} ${unit}${n === 1 ? "" : "s"}`;
  if (minutes % 1440 === 0) return say(minutes / 1440, "day");
  if (minutes % 60 === 0) return say(minutes / 60, "hour");
  return say(minutes, "minute");
}

function unitOf(minutes: number): [number, 1 | 60 | 1440] {
  if (minutes % 1440 === 0) return [minutes / 1440, 1440];
  if (minutes % 60 === 0) return [minutes / 60, 60];
  return [minutes, 1];
}

export interface Policy {
  organization: string;
  max_minutes: number | null;
  forbid_until_removed: boolean;
  forbid_root: boolean;
}

export interface WindowsAnswer {
  policy: Policy;
  agents: Array<{ agent: string; client_id: string; window: { expires: string | null; root: boolean; capped: boolean } | null }>;
  history: Array<{ at: string; event: string; agent: string; program: string; reason: string }>;
  default_minutes: number;
  shortcuts: number[];
  min_minutes: number;
}

export function readWindows(value: unknown): WindowsAnswer {
  const v = obj(value) ?? {};
  const p = obj(v.policy) ?? {};
  const num = (x: unknown, d: number) => (typeof x === "number" && Number.isFinite(x) ? x : d);
  return {
    policy: {
      organization: text(p.organization),
      max_minutes: typeof p.max_minutes === "number" ? p.max_minutes : null,
      forbid_until_removed: p.forbid_until_removed === true,
      forbid_root: p.forbid_root === true,
    },
    agents: list(v.agents).map((raw) => {
      const a = obj(raw) ?? {};
      const w = obj(a.window);
      return {
        agent: text(a.agent),
        client_id: text(a.client_id),
        window: w ? { expires: typeof w.effective_expires_at === "string" ? w.effective_expires_at : null, root: w.root === true, capped: w.capped === true } : null,
      };
    }),
    history: list(v.history).map((raw) => {
      const h = obj(raw) ?? {};
      return { at: text(h.at), event: text(h.event), agent: text(h.agent), program: text(h.program), reason: text(h.reason) };
    }),
    default_minutes: num(v.default_minutes, 60),
    shortcuts: list(v.shortcuts_minutes).filter((m): m is number => typeof m === "number" && m > 0),
    min_minutes: num(v.min_minutes, 1),
  };
}

// The shortcuts the policy's maximum lets through.
export function shortcutsWithin(w: WindowsAnswer): number[] {
  const max = w.policy.max_minutes;
  return w.shortcuts.filter((m) => max === null || m <= max);
}

export type Period = { until_removed: true } | { until: string } | { minutes: number };

// What the form sends, or the sentence of why it sends nothing.
export function formPeriod(
  form: { mode: "length" | "until" | "forever"; amount: number; unit: 1 | 60 | 1440; until: string },
  minMinutes: number,
  now: number,
): Period | string {
  const least = `At least ${minMinutes} minutes.`;
  if (form.mode === "forever") return { until_removed: true };
  if (form.mode === "until") {
    const at = Date.parse(form.until);
    if (Number.isNaN(at) || at - now < minMinutes * 60_000) return least;
    return { until: new Date(at).toISOString() };
  }
  const minutes = Math.round(form.amount * form.unit);
  if (!(minutes >= minMinutes)) return least;
  return { minutes };
}

function localTime(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t).toLocaleString();
}

interface Form {
  client_id: string;
  agent: string;
  mode: "length" | "until" | "forever";
  amount: number;
  unit: 1 | 60 | 1440;
  until: string;
  root: boolean;
  message: string | null;
  busy: boolean;
}

export class AgentWindows {
  readonly #host: AgentsHost;
  readonly #into: HTMLElement;
  readonly #itemId: string;
  answer: WindowsAnswer | null = null;
  form: Form | null = null;

  constructor(host: AgentsHost, into: HTMLElement, itemId: string) {
    this.#host = host;
    this.#into = into;
    this.#itemId = itemId;
  }

  async read(): Promise<void> {
    const client = this.#host.client();
    if (!client) return;
    try {
      this.answer = readWindows(await client.agentWindows(this.#itemId));
    } catch {
      // the card shows once the windows are read
    }
    this.draw();
  }

  openForm(client_id: string, agent: string): void {
    const w = this.answer;
    if (!w) return;
    const [amount, unit] = unitOf(w.default_minutes);
    this.form = { client_id, agent, mode: "length", amount, unit, until: "", root: false, message: null, busy: false };
    this.draw();
  }

  async approve(): Promise<void> {
    const form = this.form;
    const w = this.answer;
    const client = this.#host.client();
    const session = this.#host.session();
    if (!form || !w || !client || form.busy) return;
    if (session === null) {
      form.message = "Unlock Tavlin Zuzid first.";
      return this.draw();
    }
    const period = formPeriod(form, w.min_minutes, this.#host.now());
    if (typeof period === "string") {
      form.message = period;
      return this.draw();
    }
    form.busy = true;
    form.message = null;
    this.draw();
    let approvalId: string | undefined;
    try {
      for (;;) {
        const body: Record<string, unknown> = { session, item_id: this.#itemId, client_id: form.client_id, ...period, root: form.root };
        if (approvalId !== undefined) body.approval_id = approvalId;
        const answer = obj(await client.setAgentWindow(body));
        if (this.form !== form) return;
        if (answer?.window) break;
        const asked = answer?.approval_required === true || answer?.status === "approval_required";
        if (asked || answer?.approval_pending === true) {
          if (typeof answer?.approval_id === "string") approvalId = answer.approval_id;
          if (asked) {
            const n = answer?.display_number ?? answer?.number;
            form.message = n === undefined || n === null ? "Approve it on your Tavlin Authenticator." : `Tap ${n} on your Tavlin Authenticator to approve.`;
            this.draw();
          }
          await new Promise<void>((resolve) => this.#host.after(1500, resolve));
          if (this.form !== form) return;
          continue;
        }
        break;
      }
      this.form = null;
    } catch (failure) {
      if (this.form !== form) return;
      form.busy = false;
      form.message = failureText(failure);
    }
    await this.read();
  }

  async end(client_id: string): Promise<void> {
    const client = this.#host.client();
    const session = this.#host.session();
    if (!client || session === null) return;
    try {
      await client.endAgentWindow(session, this.#itemId, client_id);
    } catch (failure) {
      this.#host.toast(failureText(failure), "warn", 6);
    }
    await this.read();
  }

  draw(): void {
    const w = this.answer;
    if (!w) {
      setChildren(this.#into);
      return;
    }
    const rows: Child[] = w.agents.map((a) => {
      const name = a.agent || a.client_id;
      const win = a.window;
      const status = win
        ? (win.expires ? `Without asking until ${localTime(win.expires)}` : "Without asking until you remove it") +
          (win.root ? ", including root (sudo)" : "") +
          (win.capped ? " (shortened by your organisation's limit)" : "")
        : "Asks your phone before commands that need it";
      return el(
        "div",
        { class: "setrow", "data-agent-window": a.client_id },
        el("strong", null, name),
        el("p", { class: "muted" }, status),
        win ? button("End this window now", "outline sm", () => void this.end(a.client_id)) : null,
        this.form?.client_id === a.client_id ? this.#form(w) : button(`Let ${name} work here without asking`, "ghost sm", () => this.openForm(a.client_id, name)),
      );
    });
    const recent = w.history.slice(0, 20).map((h) => {
      const what = h.event === "run" ? `${h.agent} ran ${h.program}` : h.event === "set" ? `${h.agent}: window set` : `${h.agent}: window ended (${h.reason || h.event})`;
      return el("li", null, `${localTime(h.at)} · ${what}`);
    });
    setChildren(
      this.#into,
      el(
        "section",
        { class: "card pad", "data-card": "agent-windows" },
        el("h3", null, "Agents working here without asking"),
        w.agents.length === 0 ? el("p", { class: "muted" }, "No agent can run commands here yet.") : rows,
        recent.length > 0 ? [el("h4", null, "Recent"), el("ul", null, recent)] : null,
      ),
    );
  }

  #form(w: WindowsAnswer): HTMLElement {
    const form = this.form!;
    const p = w.policy;
    const org = p.organization || "Your organisation";
    const redraw = () => this.draw();
    const amount = el("input", { type: "number", min: "1", value: String(form.amount), "aria-label": "How long", "data-key": "window-amount" });
    amount.addEventListener("input", () => {
      form.amount = Number(amount.value);
      form.mode = "length";
    });
    const unit = el(
      "select",
      { "aria-label": "Unit" },
      ([[1, "minutes"], [60, "hours"], [1440, "days"]] as const).map(([u, label]) => el("option", { value: String(u), selected: form.unit === u }, label)),
    );
    unit.addEventListener("change", () => (form.unit = Number(unit.value) as 1 | 60 | 1440));
    const until = el("input", { type: "datetime-local", value: form.until, "aria-label": "Or ends at" });
    until.addEventListener("input", () => {
      form.until = until.value;
      form.mode = "until";
    });
    const foreverOff = p.forbid_until_removed || p.max_minutes !== null;
    return el(
      "div",
      { class: "windowform", "data-form": "agent-window" },
      el(
        "div",
        { class: "row" },
        shortcutsWithin(w).map((m) =>
          button(periodText(m), "ghost sm", () => {
            [form.amount, form.unit] = unitOf(m);
            form.mode = "length";
            redraw();
          }),
        ),
      ),
      el("label", { class: "row" }, "For ", amount, unit),
      el("label", { class: "row" }, "Or ends at ", until),
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", checked: form.mode === "forever", disabled: foreverOff, onchange: (e: Event) => {
          form.mode = (e.target as HTMLInputElement).checked ? "forever" : "length";
        } }),
        "No end — until I remove it",
      ),
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", checked: form.root, disabled: p.forbid_root, onchange: (e: Event) => (form.root = (e.target as HTMLInputElement).checked) }),
        "Also cover root (sudo) commands",
      ),
      el("p", { class: "muted" }, "Only with this ticked may it run commands as root, or on a server where sudo needs no password, without asking."),
      p.max_minutes !== null ? el("p", { class: "muted" }, `${org} allows at most ${p.max_minutes} minutes.`) : null,
      p.forbid_until_removed ? el("p", { class: "muted" }, `${org} does not allow until you remove it.`) : null,
      p.forbid_root ? el("p", { class: "muted" }, `${org} does not allow root in a window.`) : null,
      el("p", { class: "muted" }, "Secrets always ask your phone, whatever you choose here."),
      form.message ? el("p", { role: "status", "data-window-message": "" }, form.message) : null,
      el(
        "div",
        { class: "acts" },
        button("Approve on my phone", "primary sm", () => void this.approve(), { disabled: form.busy }),
        button("Cancel", "outline sm", () => {
          this.form = null;
          redraw();
        }),
      ),
    );
  }
}

// Draws the card into the item page's element and reads the windows.
export function drawAgentWindows(into: HTMLElement, host: AgentsHost, itemId: string): AgentWindows {
  const card = new AgentWindows(host, into, itemId);
  void card.read();
  return card;
}
