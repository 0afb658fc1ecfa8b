// The agent-tools switch of this computer, its warnings and the agent-browser rows. One
// AgentTools object holds the last state read; the Security pane, the Agents view and the
// welcome screen draw from it.
import { button, notice } from "../base/blocks";
import { el, type Child } from "../base/dom";
import type { AgentToolsStatus } from "../base/native";
import { failureText } from "../base/wording";
import { copyPlain, olderAgentSentence, serversOffered, type AgentsHost } from "./host";
import { commandLines } from "./quote";

export const hiddenRevokeKey = "tavlin.vault.hidden_revoke";

export type NoticeAction = "check" | "turn-off" | "try-again" | "hide";

export interface ToolsNotice {
  n: number;
  title: string;
  text: string;
  action: NoticeAction | null;
  label: string | null;
}

// The one warning the state calls for (first match wins), or none. `hidden` is the lost sign-in
// the person chose to hide; `disconnected` is the welcome screen's wording after a disconnect.
// The core says a clean-up is unfinished only where a sign-in is kept here and was not removed,
// so a brand-new computer whose keyring cannot be asked is never told it could not remove one.
export function toolsNotice(s: AgentToolsStatus, hidden: string | null, disconnected = false): ToolsNotice | null {
  const cleanup = s.cleanup_unfinished;
  const file = s.file ?? "whole";
  if (file === "unreadable") {
    return {
      n: 1,
      title: "Agents may still have access",
      text: "Tavlin Zuzid can't read its settings file on this computer, so it can't check agent access or turn it off. Restart this computer, then press Check again. You can also disconnect your agents in your vault.",
      action: "check",
      label: "Check again",
    };
  }
  if (file === "missing" || file === "damaged") {
    return {
      n: 2,
      title: "Tavlin Zuzid's settings on this computer are damaged or missing",
      text: "This version won't let agents use your vault until you turn Agent tools on. But an agent sign-in may still be saved here, and an agent that an older version started may still be using one. Turn off agent access to find, remove and end what is saved here.",
      action: "turn-off",
      label: "Turn off agent access",
    };
  }
  if (!s.on && s.save_unproven) {
    return {
      n: 3,
      title: disconnected ? "This computer is disconnected, but a power cut could undo that" : "Agent tools are off, but a power cut could turn them back on",
      text:
        "This computer couldn't confirm that the change is saved on its disk. Check that the disk isn't full, then press Try again." +
        (cleanup ? " It also couldn't remove its saved agent sign-in. Try again does both." : ""),
      action: "try-again",
      label: "Try again",
    };
  }
  if (s.revoke_unconfirmed && s.revoke_lost !== undefined && !cleanup) {
    const lost = s.revoke_lost;
    if (lost !== "" && lost === hidden) return null;
    return {
      n: 4,
      title: s.on ? "This computer can't confirm that an earlier agent sign-in ended" : "Agent tools are off, but this computer can't confirm that their sign-in ended",
      text: "It was removed from this computer, and nothing here can use it. But nothing here can ask Corvane about it any more. To be sure it's ended, disconnect this computer's agents in your vault.",
      action: lost !== "" ? "hide" : "check",
      label: lost !== "" ? "Hide this message" : "Check again",
    };
  }
  if (s.revoke_unconfirmed && !cleanup) {
    return {
      n: 5,
      title: s.on ? "Tavlin hasn't confirmed that an earlier agent sign-in ended" : "Agent tools are off, but Tavlin hasn't confirmed that their sign-in ended",
      text: "It was removed from this computer, and nothing here can use it. Tavlin Zuzid couldn't confirm that Corvane ended it too. Check your connection, then press Try again. Tavlin Zuzid also tries each time it starts.",
      action: "try-again",
      label: "Try again",
    };
  }
  if (cleanup) {
    return {
      n: 6,
      title: s.on ? "Removing an earlier agent sign-in isn't finished" : "Agent tools are off, but cleanup isn't finished",
      text: "This computer couldn't remove its saved agent sign-in, or Tavlin didn't confirm that it ended. This version of Tavlin Zuzid won't use it, but an older version could, so don't go back to one yet. If your keyring is locked, unlock it. If you're offline, check your connection. Then press Try again. Tavlin Zuzid also tries each time it starts.",
      action: "try-again",
      label: "Try again",
    };
  }
  return null;
}

// `older` is the older-agent sentence where it applies, else empty.
export function offSentence(s: AgentToolsStatus, older: string): string {
  const first =
    s.kept_in === "keychain"
      ? "Agent tools are off, and this computer's agent sign-in is forgotten."
      : "Agent tools are off. Running agents on this version can't use their sign-ins any more.";
  return older ? `${first} ${older}` : first;
}

// Whether a state shows that agents were let in on this computer: agent tools on, a sign-in
// kept here that could not be removed, one removed whose end is not confirmed, or a settings
// file that may hide one.
function showsAgents(s: AgentToolsStatus): boolean {
  const file = s.file ?? "whole";
  return s.on || s.cleanup_unfinished || s.revoke_unconfirmed || s.revoke_lost !== undefined || file !== "whole";
}

// After a change redraws the part that held the focus, the focus goes to the first of these.
const focusOrder = ["[data-notice]", '[data-card="agent-tools"]', "[data-claude-message]", '[data-row="connection"]', "[data-heading]"];

function refocus(): void {
  const doc = globalThis.document;
  if (!doc || (doc.activeElement && doc.activeElement !== doc.body)) return;
  for (const selector of focusOrder) {
    const target = doc.querySelector<HTMLElement>(selector);
    if (target) {
      target.focus({ preventScroll: true });
      return;
    }
  }
}

export class AgentTools {
  state: AgentToolsStatus | null = null;
  message: string | null = null;
  browserMessage: string | null = null;
  browserDraft = "";
  readonly #host: AgentsHost;
  #lastLive = "";
  #agentsSeen = false;
  // Changes under way, and how many were started: a quiet read that a change overlapped may
  // answer the state from before it, and must not undo the change's own answer.
  #changing = 0;
  #changes = 0;

  constructor(host: AgentsHost) {
    this.#host = host;
  }

  // Agents seen elsewhere (a saved agent sign-in, an agent session of an older version).
  sawAgents(seen: boolean): void {
    if (seen) this.#agentsSeen = true;
  }

  // Whether agents were let in on this computer, as far as this window has seen.
  agentsSeen(): boolean {
    if (this.state !== null) this.sawAgents(showsAgents(this.state));
    return this.#agentsSeen;
  }

  // The sentence about agents an older version started, only where agents were ever let in
  // (or nothing could be read yet): a computer that never had one is not told to restart them.
  olderSentence(): string {
    return this.state === null || this.agentsSeen() ? olderAgentSentence(this.#host.os) : "";
  }

  hidden(): string | null {
    try {
      return this.#host.store?.getItem(hiddenRevokeKey) ?? null;
    } catch {
      return null;
    }
  }

  notice(disconnected = false): ToolsNotice | null {
    return this.state ? toolsNotice(this.state, this.hidden(), disconnected) : null;
  }

  // The quiet read: at start and on each "agent-tools" event; a failure keeps the last state.
  async read(): Promise<void> {
    const changes = this.#changes;
    try {
      const s = await this.#host.native.agentToolsGet();
      if (this.#changing === 0 && this.#changes === changes) this.#take(s, false);
    } catch {
      // the last good state stays shown
    }
    this.#done();
  }

  // A change's call, counted while it runs.
  async #change<T>(run: () => Promise<T>): Promise<T> {
    this.#changing++;
    this.#changes++;
    try {
      return await run();
    } finally {
      this.#changing--;
    }
  }

  #take(s: AgentToolsStatus, fromChange: boolean): void {
    // What the state it replaces showed still counts: turned off, the agents may run on.
    if (this.state !== null) this.sawAgents(showsAgents(this.state));
    this.state = s;
    if (!fromChange && this.message !== null && !(s.on === false && this.message === offSentence(s, this.olderSentence()))) {
      this.message = null;
    }
  }

  #done(): void {
    const n = this.notice();
    const said = n ? `${n.title}. ${n.text}` : "";
    if (said !== this.#lastLive) {
      this.#lastLive = said;
      if (said) this.#host.live(said);
    }
    this.#host.redraw();
    refocus();
  }

  #messageFor(s: AgentToolsStatus): string | null {
    if (s.on) return "Agent tools are on. Paste a command below where you need it.";
    if (this.notice()) return null;
    return offSentence(s, this.olderSentence());
  }

  async set(on: boolean): Promise<void> {
    try {
      const s = await this.#change(() => this.#host.native.agentToolsSet(on));
      this.#take(s, true);
      this.message = this.#messageFor(s);
    } catch (failure) {
      this.message = failureText(failure);
    }
    this.#done();
  }

  async act(action: NoticeAction): Promise<void> {
    const s = this.state;
    if (!s) return;
    if (action === "check") return this.read();
    if (action === "turn-off") return this.set(false);
    if (action === "hide") {
      try {
        this.#host.store?.setItem(hiddenRevokeKey, s.revoke_lost ?? "");
      } catch {
        // a store that refuses keeps the notice showing
      }
      return this.#done();
    }
    if (!s.on && s.save_unproven) return this.set(false);
    try {
      const next = await this.#change(() => this.#host.native.agentCleanup());
      this.#take(next, true);
      this.message = next.on ? null : this.#messageFor(next);
    } catch (failure) {
      this.message = failureText(failure);
    }
    this.#done();
  }

  async #withUnlock(refused: string, run: () => Promise<AgentToolsStatus>, ok: string | null, failed: string): Promise<void> {
    const host = this.#host;
    if (host.session() === null && !(await host.unlock())) {
      this.browserMessage = refused;
      return this.#done();
    }
    host.handLockState();
    try {
      this.#take(await this.#change(run), true);
      this.browserMessage = ok;
    } catch (failure) {
      this.browserMessage = `${failed}: ${failureText(failure)}`;
    }
    this.#done();
  }

  saveBrowser(address: string | null): Promise<void> {
    const n = this.#host.native;
    return this.#withUnlock(
      "Not changed: unlock Tavlin Zuzid first.",
      () => n.agentBrowserSet(address),
      address === null ? "Cleared. No agent browser is saved here now." : "Saved. Agents on this computer now use this browser.",
      "Not changed",
    );
  }

  startOwn(): Promise<void> {
    return this.#withUnlock("Not started: unlock Tavlin Zuzid first.", () => this.#host.native.agentBrowserOwnStart(), null, "Not started");
  }

  async stopOwn(): Promise<void> {
    try {
      this.#take(await this.#change(() => this.#host.native.agentBrowserOwnStop()), true);
      this.browserMessage = null;
    } catch (failure) {
      this.browserMessage = `Not stopped: ${failureText(failure)}`;
    }
    this.#done();
  }
}

export function noticeBlock(tools: AgentTools, disconnected = false): HTMLElement | null {
  const n = tools.notice(disconnected);
  if (!n) return null;
  const block = notice("warn", "alert", n.title, el("p", null, n.text), n.label ? button(n.label, "outline sm", () => void tools.act(n.action!)) : null);
  block.setAttribute("data-notice", String(n.n));
  block.tabIndex = -1;
  return block;
}

function browserRows(tools: AgentTools, host: AgentsHost, s: AgentToolsStatus): Child[] {
  const field = el("input", {
    type: "text",
    class: "mono",
    placeholder: "http://127.0.0.1:9222",
    "aria-label": "Agent browser address",
    "data-key": "agent-browser-address",
    value: tools.browserDraft,
    spellcheck: "false",
  });
  field.addEventListener("input", () => (tools.browserDraft = field.value));
  const save = () => {
    const value = field.value.trim();
    if (value !== "") void tools.saveBrowser(value);
  };
  const saved = s.browser !== null || s.browser_unreadable;
  const address = [
    el(
      "p",
      { class: "muted" },
      "When an agent signs its browser in with a stored login, Tavlin Zuzid types your password and code into the browser at this address. Use only one you started yourself, on this computer, with remote debugging on. Its debugging port is open to every program on this computer, not only to Tavlin Zuzid. Tavlin Zuzid never starts it. With none saved here, the agent app's TAVLIN_CDP_URL is used.",
    ),
    s.browser_unreadable ? el("p", { class: "warn" }, "The saved address could not be read, so agents can't use a browser. Save it again, or clear it.") : null,
    s.browser ? el("p", { class: "mono" }, s.browser) : null,
    el("div", { class: "row" }, field, button("Save", "outline sm", save), saved ? button("Clear", "ghost sm", () => void tools.saveBrowser(null)) : null),
  ];
  const message = tools.browserMessage ? el("p", { role: "status", "data-browser-message": "" }, tools.browserMessage) : null;
  const own = s.own;
  if (!own) return [el("div", { class: "setrow", "data-row": "agent-browser" }, el("strong", null, "Agent browser"), ...address, message)];
  const unanswered = s.browser !== null && (s.browser_answers === false || s.browser_unconfirmed === true);
  return [
    el(
      "div",
      { class: "setrow", "data-row": "own-browser" },
      el(
        "p",
        { class: "muted" },
        "Tavlin Zuzid starts a separate browser for your agents and fills in its address for you. It has a profile of its own, kept by Tavlin Zuzid — never your everyday one — and it runs only while Agent tools are on and your vault is unlocked. Every sign-in still asks your phone.",
      ),
      el("strong", null, `Agent browser: Tavlin's own (${own.running ? "running" : "stopped"})`),
      own.running && own.address ? el("p", null, `${own.browser_name ?? "The browser"} is running on this computer at ${own.address}. Agents sign in through it.`) : null,
      !own.running
        ? el("p", null, "When an agent signs in and this browser isn't running, Tavlin Zuzid starts it for that sign-in. The agent is told, and every start is recorded in agent activity.")
        : null,
      unanswered
        ? el(
            "p",
            null,
            "The address saved under Advanced didn't answer, so agents use Tavlin's own agent browser instead. It isn't used again until you choose Keep. Clear it if you no longer use that browser.",
            button("Keep", "outline sm", () => void tools.saveBrowser(s.browser)),
            button("Clear", "ghost sm", () => void tools.saveBrowser(null)),
          )
        : saved
          ? el("p", null, "Not used now: the address saved under Advanced is used instead. Clear it to use Tavlin's own.")
          : null,
      !own.running && own.browser === null
        ? el("p", null, "No Google Chrome, Microsoft Edge or Chromium is installed on this computer. Install Google Chrome, then press Start.")
        : null,
      own.running
        ? button("Stop", "outline sm", () => void tools.stopOwn())
        : own.browser !== null
          ? button("Start", "primary sm", () => void tools.startOwn())
          : button("Get Google Chrome", "outline sm", () => {
              host.native.agentBrowserInstallOpen().catch((failure) => {
                tools.browserMessage = failureText(failure);
                host.redraw();
              });
            }),
      message,
      el("details", null, el("summary", null, "Advanced"), ...address),
    ),
  ];
}

// Draws the card "Agent tools on this computer" into the given element (the Security pane's).
export function drawAgentToolsCard(into: HTMLElement, tools: AgentTools, host: AgentsHost): void {
  const s = tools.state;
  const offered = serversOffered(host.os);
  const lead = offered
    ? "Lets a coding agent, ssh and git use your vault through this app — SSH logins and signatures with keys that never leave Tavlin. Each use follows your grants and asks your phone where they say so."
    : "Lets a coding agent use your vault through this app, and sign with keys that never leave Tavlin. Each use follows your grants and asks your phone where they say so. Server access through the vault (Terminal and SSH) isn’t available on Windows yet — use it from macOS or Linux for now.";
  const n = s ? tools.notice() : null;
  const sw =
    s && s.file !== "unreadable"
      ? el(
          "label",
          { class: "switchrow" },
          el("input", { type: "checkbox", class: "switch", role: "switch", checked: s.on, "aria-label": "Agent tools", "data-key": "agent-tools-switch", onchange: (e: Event) => void tools.set((e.target as HTMLInputElement).checked) }),
          el("span", null, "Agent tools"),
        )
      : null;
  into.replaceChildren(
    el(
      "section",
      { class: "card pad agenttools", "data-card": "agent-tools", tabindex: "-1" },
      el("div", { class: "row" }, el("h2", { class: "t-head" }, "Agent tools on this computer"), sw),
      el("p", { class: "muted" }, lead),
      tools.olderSentence() ? el("p", { class: "muted" }, tools.olderSentence()) : null,
      s ? noticeBlock(tools) : null,
      tools.message ? el("p", { role: "status", "data-tools-message": "" }, tools.message) : null,
      s && s.on && !n
        ? [
            commandLines(s.binary, offered).map((c) =>
              el(
                "div",
                { class: "cmdline" },
                el("span", null, c.label),
                el("code", { class: "mono" }, c.line),
                button("Copy", "ghost sm", () => void copyPlain(host, c.line, c.what), { label: `Copy the ${c.what}` }),
              ),
            ),
            el(
              "div",
              { class: "setrow" },
              el("strong", null, "Signed in"),
              el(
                "p",
                { class: "muted" },
                s.kept_in === "keychain" ? "The agent sign-in is kept in your keyring; the access token never leaves memory." : "This system keeps the agent sign-in for one run only.",
              ),
            ),
          ]
        : null,
      s ? browserRows(tools, host, s) : null,
    ),
  );
}

// The welcome screen's part: the settings-file notice, notices 3-6 in the disconnect wording and
// the message of the last change.
export function welcomeNotices(tools: AgentTools): Child[] {
  return [noticeBlock(tools, true), tools.message ? el("p", { role: "status" }, tools.message) : null];
}
