// The "AI agents" view: how to connect agents, the one-click installs and Claude applications of
// this computer, the agent sign-in they share, older sessions, and the lists of the consent and
// channel modules. Also the home view's agents card.
import { button } from "../base/blocks";
import { el, icon, type Child } from "../base/dom";
import { mcpServerAddress } from "../base/tier";
import { failureText } from "../base/wording";
import type { Channel } from "./channel";
import type { Consent } from "./consent";
import { copyPlain, list, obj, serversOffered, text, type AgentsHost } from "./host";
import { claudeCodeInternetLine, claudeCodeLine, claudeFallback, installLinks, joinWords } from "./quote";
import { noticeBlock, type AgentTools } from "./tools_card";

export interface Connection {
  signed_in: boolean;
  waiting: boolean;
  apart: "anothers" | "unshown" | null;
  shown: string | null;
}

export interface AgentConfig {
  agent: string;
  project: string;
  name: string;
  label: string;
  over: string;
  path: string;
}

export function readConnection(value: unknown): Connection {
  const v = obj(value) ?? {};
  return {
    signed_in: v.signed_in === true,
    waiting: v.waiting === true,
    apart: v.apart === "anothers" || v.apart === "unshown" ? v.apart : null,
    shown: typeof v.shown === "string" && v.shown !== "" ? v.shown : null,
  };
}

export function readConfigs(value: unknown): AgentConfig[] {
  const entries = Array.isArray(value) ? value : list(obj(value)?.configs ?? obj(value)?.entries);
  return entries
    .map(obj)
    .filter((e): e is Record<string, unknown> => e !== null)
    .map((e) => ({ agent: text(e.agent), project: text(e.project), name: text(e.name), label: text(e.label), over: text(e.over), path: text(e.path) }));
}

const agentNames: Record<string, string> = { "claude-code": "Claude Code", "claude-ai": "Claude app", "cursor-vscode": "Cursor", "Visual Studio Code": "VS Code" };

export function sessionAgentName(agent: string): string {
  if (agent === "") return "An agent session";
  return Object.hasOwn(agentNames, agent) ? agentNames[agent] : agent;
}

type Outcome = { kind: "done" } | { kind: "newer" } | { kind: "failed"; text: string; shown: boolean } | null;

export class AgentsView {
  readonly #host: AgentsHost;
  readonly #tools: AgentTools;
  readonly #consent: Consent;
  readonly #channel: Channel;
  readonly version: string;
  connection: Connection | null = null;
  configs: AgentConfig[] | null = null;
  sessions: unknown[] | null = null;
  claude: Array<{ kind: string; label: string; connected: boolean }> | null = null;
  outcome: Outcome = null;
  apartOutcome: string | null = null;
  readonly rowMessages = new Map<string, { text: string; entry?: string; fallback?: string }>();

  constructor(host: AgentsHost, tools: AgentTools, consent: Consent, channel: Channel, version: string) {
    this.#host = host;
    this.#tools = tools;
    this.#consent = consent;
    this.#channel = channel;
    this.version = version;
  }

  async readClaude(): Promise<void> {
    try {
      this.claude = list(await this.#host.native.claudeApps())
        .map(obj)
        .filter((e): e is Record<string, unknown> => e !== null)
        .map((e) => ({ kind: text(e.kind), label: text(e.label), connected: e.connected === true }));
    } catch {
      this.claude = null;
    }
    this.#host.redraw();
  }

  // On start, on entering the view and on each "agent-tools" event while it shows.
  async read(): Promise<void> {
    const n = this.#host.native;
    const [connection, configs, sessions] = await Promise.allSettled([n.agentConnection(), n.agentConfigs(), n.agentSessions()]);
    if (connection.status === "fulfilled") {
      this.connection = readConnection(connection.value);
      if (this.connection.signed_in && this.outcome && !(this.outcome.kind === "failed" && this.outcome.shown)) this.outcome = null;
    } else this.connection = null;
    this.configs = configs.status === "fulfilled" ? readConfigs(configs.value) : null;
    this.sessions = sessions.status === "fulfilled" ? (Array.isArray(sessions.value) ? sessions.value : list(obj(sessions.value)?.sessions)) : null;
    const c = this.connection;
    this.#tools.sawAgents((c !== null && (c.signed_in || c.apart !== null)) || this.#older().length > 0);
    this.#host.redraw();
  }

  #older(): Record<string, unknown>[] {
    return (this.sessions ?? []).map(obj).filter((s): s is Record<string, unknown> => s !== null && (s.stale === true || text(s.version) !== this.version));
  }

  address(): string {
    const tier = this.#host.tier();
    return tier ? mcpServerAddress(tier, this.#host.servedMcp()) : "";
  }

  exe(): string | null {
    const b = this.#tools.state?.binary;
    return b ? b : null;
  }

  disconnect(): void {
    const host = this.#host;
    const confirm = {
      title: "Disconnect every agent on this computer?",
      text: ["Claude Code, Cursor and VS Code stop until you approve again here and on your phone.", this.#tools.olderSentence()].filter(Boolean).join(" "),
      confirm: "Disconnect",
      run: async () => {
        try {
          const answer = obj(await host.native.agentDisconnect(null));
          if (answer?.newer_kept === true) {
            try {
              this.connection = readConnection(await host.native.agentConnection());
            } catch {
              this.connection = { signed_in: true, waiting: false, apart: null, shown: null };
            }
            this.outcome = this.connection.signed_in ? { kind: "newer" } : { kind: "done" };
          } else {
            this.connection = { signed_in: false, waiting: false, apart: this.connection?.apart ?? null, shown: this.connection?.shown ?? null };
            this.outcome = { kind: "done" };
          }
        } catch (failure) {
          this.outcome = { kind: "failed", text: failureText(failure), shown: false };
          await this.read();
          await this.#tools.read();
        }
        host.redraw();
      },
    };
    host.confirm(confirm);
  }

  endApart(shown: string): void {
    const host = this.#host;
    host.confirm({
      title: "End this saved sign-in?",
      text: "It's removed from this computer and ended in Tavlin, with any other sign-in it shares its connection with.",
      confirm: "End it",
      run: async () => {
        try {
          const answer = obj(await host.native.agentDisconnect(shown));
          this.apartOutcome =
            "The saved sign-in was removed from this computer and ended in Tavlin." + (answer?.newer_kept === true ? " A newer one was saved since, and it wasn't changed." : "");
          await this.read();
        } catch (failure) {
          this.apartOutcome = failureText(failure);
        }
        host.redraw();
      },
    });
  }

  // ---- Drawing --------------------------------------------------------------------------------

  body(): Child {
    const host = this.#host;
    const consent = this.#consent;
    const channel = this.#channel;
    const grants = consent.grantRows();
    const local = channel.localGrantRows();
    const grantsKnown = consent.grants !== null || local.length > 0;
    return el(
      "div",
      { class: "agents" },
      el("h1", { class: "t-title", tabindex: "-1", "data-heading": "" }, "AI agents (MCP)"),
      el("p", { class: "lead" }, "Let AI agents use your passwords and keys without ever seeing them. You approve each one, and can stop it any time."),
      consent.waitingSection(),
      this.#olderSessions(),
      this.#connectCard(),
      grantsKnown
        ? el(
            "section",
            { class: "card pad", "data-section": "grants" },
            el("h2", { class: "t-head" }, "What agents can use"),
            grants.length + local.length === 0 ? el("p", { class: "muted" }, "No agent has access yet.") : [grants, local],
          )
        : null,
      channel.bridgesSection(),
      channel.activitySection(),
      button("Manage agents' access", "outline", () => host.openWeb("/account/agents"), { icon: "external" }),
    );
  }

  #olderSessions(): HTMLElement | null {
    const older = this.#older();
    if (older.length === 0) return null;
    return el(
      "section",
      { class: "card pad", "data-section": "older-sessions" },
      el("h2", { class: "t-head" }, "Agent sessions with older tools"),
      el("p", { class: "muted" }, "To see the new tools, reconnect tavlin-vault in each session (in Claude Code: /mcp → tavlin-vault → Reconnect) or start a new session."),
      older.map((s) =>
        el(
          "div",
          { class: "setrow" },
          el("strong", null, sessionAgentName(text(s.agent))),
          el(
            "p",
            { class: "muted" },
            s.stale === true ? "Still holds the tools it listed before Tavlin Zuzid was updated." : `Still on Tavlin Zuzid ${text(s.version) || "an earlier version"}'s tools.`,
          ),
        ),
      ),
    );
  }

  #connectCard(): HTMLElement {
    const host = this.#host;
    const offered = serversOffered(host.os);
    const tools = this.#tools.state;
    const exe = this.exe();
    const address = this.address();
    const links = installLinks(exe, address || null);
    const claude = this.claude ?? [];
    const internet = " Over the internet it can't use Terminal or SSH.";
    let hint: string;
    if (claude.length > 0) {
      const notAdded = claude.filter((c) => !c.connected);
      if (notAdded.length > 0) {
        hint = ` For ${joinWords(notAdded.map((c) => c.label), "or")} on this computer, use ${joinWords(notAdded.map((c) => `Connect ${c.label}`), "or")} below.`;
      } else {
        hint = ` ${joinWords(claude.map((c) => c.label), "and")} on this computer ${claude.length === 1 ? "is" : "are"} already added below.`;
      }
    } else {
      hint = tools?.on ? " For Claude Code on this computer, copy its line below." : " For Claude Code on this computer, turn on Agent tools below.";
    }
    const row = (title: string, body: string) => el("div", { class: "setrow" }, el("strong", null, title), el("p", { class: "muted" }, body));
    const editors =
      links.length > 0
        ? `Use ${joinWords(links.map((l) => `Add to ${l.app}`), "or")} below${offered ? " — on this computer they get your servers, Terminal and SSH" : ""}.`
        : "Add Tavlin Zuzid in its MCP settings, as Any other MCP agent below says.";
    const windowsSentence = "Server access through the vault (Terminal and SSH) isn’t available on Windows yet — use it from macOS or Linux for now.";
    return el(
      "section",
      { class: "card pad", "data-card": "connect" },
      el("h2", { class: "t-head" }, "Connect an AI agent"),
      el(
        "div",
        { class: "setrow" },
        el("strong", null, "MCP server address"),
        el("code", { class: "mono", "data-mcp-address": "" }, address),
        button("Copy", "ghost sm", () => void copyPlain(host, address, "MCP server address"), { label: "Copy the MCP server address" }),
      ),
      row("Claude on the web or your phone", `Settings → Connectors → Add custom connector, then paste the address above.${offered ? internet : ""}${hint}`),
      row("ChatGPT", `Settings → Connectors → add a custom connector (MCP), then paste the address above.${offered ? internet : ""}`),
      row("Cursor, VS Code", editors),
      row(
        "Any other MCP agent",
        `On this computer, add a local (stdio) MCP server that runs Tavlin Zuzid with mcp${tools?.on && claude.length === 0 ? ", as Claude Code's line below does" : ""}. An agent on the internet adds a remote (HTTP) server with the address above.`,
      ),
      offered ? null : row("Servers", windowsSentence),
      this.#internetRows(offered),
      // Only the unfinished clean-ups here; the settings file's notices are the Security pane's.
      (this.#tools.notice()?.n ?? 0) >= 3 ? noticeBlock(this.#tools) : null,
      this.#claudeRows(offered, exe, address),
      this.#connectionRow(),
      this.#apartRow(),
      links.map((l) =>
        el(
          "div",
          { class: "setrow", "data-install": l.app },
          el("strong", null, l.app),
          el(
            "p",
            { class: "muted" },
            exe
              ? `One click adds Tavlin Zuzid on this computer to ${l.app}${offered ? " — your servers, Terminal and SSH included" : ""}. You approve it in this window, then on your phone.`
              : `One click adds Tavlin Zuzid to ${l.app}. You approve it the first time it asks, then on your phone.`,
          ),
          button(`Add to ${l.app}`, "outline sm", () => {
            host.native.agentAppInstall(l.href).catch((failure) => host.toast(failureText(failure), "warn", 6));
          }),
        ),
      ),
    );
  }

  #internetRows(offered: boolean): Child[] {
    const host = this.#host;
    return (this.configs ?? [])
      .filter((c) => c.over === "internet")
      .map((c) => {
        const key = `config|${c.agent}|${c.project}|${c.name}`;
        const message = this.rowMessages.get(key);
        return el(
          "div",
          { class: "setrow", "data-config": `${c.agent}|${c.project}|${c.name}` },
          el("p", null, `${c.label}${c.project ? ` (in ${c.project})` : ""} is connected over the internet — ${offered ? "it can’t use Terminal or SSH" : "it can’t use this computer’s own items"}.`),
          el("p", { class: "mono muted" }, c.path),
          button("Use this computer instead", "outline sm", async () => {
            try {
              // An entry outside any project is asked for with no project, as the core lists it.
              const answer = obj(await host.native.agentConfigSwitch({ agent: c.agent, project: c.project === "" ? null : c.project, name: c.name }));
              const label = text(answer?.label) || c.label;
              const backup = text(answer?.backup);
              host.toast(`${label} now uses Tavlin Zuzid on this computer — restart ${label} to pick it up.${backup ? ` The file as it was is kept at ${backup}.` : ""}`, "ok", 8);
              this.rowMessages.delete(key);
            } catch (failure) {
              this.rowMessages.set(key, { text: failureText(failure) });
            }
            await this.read();
          }),
          message ? el("p", { role: "status" }, message.text) : null,
        );
      });
  }

  #claudeRows(offered: boolean, exe: string | null, address: string): Child[] {
    const host = this.#host;
    const tools = this.#tools.state;
    const claude = this.claude ?? [];
    if (claude.length === 0) {
      if (!tools) return [el("div", { class: "setrow" }, el("strong", null, "Claude Code (terminal)"), el("code", { class: "mono" }, claudeCodeInternetLine(address)))];
      if (tools.on) {
        const line = claudeCodeLine(tools.binary);
        return [
          el(
            "div",
            { class: "setrow" },
            el("strong", null, offered ? "Claude Code on this computer (servers, SSH, databases)" : "Claude Code on this computer"),
            el("code", { class: "mono" }, line),
            button("Copy", "ghost sm", () => void copyPlain(host, line, "Claude Code command"), { label: "Copy the Claude Code command" }),
          ),
        ];
      }
      return [
        el(
          "div",
          { class: "setrow" },
          el("strong", null, "Claude Code on this computer"),
          el("p", { class: "muted" }, offered ? "Turn on Agent tools in Settings → Security to let Claude Code use servers on this computer" : "Turn on Agent tools in Settings → Security to let Claude Code use your vault on this computer"),
          button("Open Agent tools", "outline sm", () => host.openSecurity()),
        ),
      ];
    }
    return claude.map((c) => {
      const key = `claude|${c.kind}`;
      const message = this.rowMessages.get(key);
      return el(
        "div",
        { class: "setrow", "data-claude": c.kind },
        el("strong", null, `${c.label} on this computer`),
        el(
          "p",
          { class: "muted" },
          c.connected
            ? `Added — ${c.label} can ask to use your vault. The first time it asks, you approve it here and on your phone.`
            : `One click adds Tavlin Zuzid to ${c.label}. You approve each agent here and on your phone.`,
        ),
        c.connected ? null : button(`Connect ${c.label}`, "primary sm", () => void this.#connectClaude(c, exe)),
        message
          ? el(
              "div",
              { role: "status", "data-claude-message": "" },
              el("p", null, message.text),
              message.entry ? el("pre", { class: "mono" }, message.entry) : null,
              message.fallback
                ? [el("pre", { class: "mono" }, message.fallback), button("Copy command", "ghost sm", () => void copyPlain(host, message.fallback!, "command"))]
                : null,
            )
          : null,
      );
    });
  }

  async #connectClaude(c: { kind: string; label: string; connected: boolean }, exe: string | null): Promise<void> {
    const key = `claude|${c.kind}`;
    try {
      const answer = obj(await this.#host.native.claudeConnect(c.kind));
      const label = text(answer?.label) || c.label;
      c.connected = true;
      if (answer?.already === true) {
        this.rowMessages.set(key, { text: `${label} already uses Tavlin Zuzid on this computer. Nothing was changed.` });
      } else {
        const backup = text(answer?.backup);
        const entry = answer?.entry;
        this.rowMessages.set(key, {
          text: `Added Tavlin Zuzid to ${label} (${text(answer?.path)}).${backup ? ` The file as it was is kept at ${backup}.` : ""} ${label} uses it from its next session.`,
          entry: typeof entry === "string" ? entry : entry === undefined ? undefined : JSON.stringify(entry, null, 2),
        });
      }
    } catch (failure) {
      this.rowMessages.set(key, { text: failureText(failure), fallback: claudeFallback(c.kind, exe) });
    }
    this.#host.redraw();
  }

  #connectionRow(): HTMLElement | null {
    const c = this.connection;
    const o = this.outcome;
    const disconnect = () => button("Disconnect", "outline sm", () => this.disconnect(), { icon: "power" });
    const row = (...children: Child[]) => el("div", { class: "setrow", "data-row": "connection", tabindex: "-1" }, ...children);
    if (o?.kind === "done") {
      return row(el("p", { role: "status" }, ["Disconnected. The next time an agent asks, you approve it again in this window and on your phone.", this.#tools.olderSentence()].filter(Boolean).join(" ")));
    }
    if (!c) return null;
    if (!c.signed_in) {
      if (o?.kind === "failed" && c.apart === null) {
        const lost = this.#tools.state?.revoke_lost;
        return row(el("strong", null, "Agents on this computer are signed out"), el("p", { role: "status" }, o.text), lost ? null : disconnect());
      }
      return null;
    }
    const extra =
      o?.kind === "newer"
        ? el("p", { role: "status" }, "A newer sign-in was made while you disconnected, so it was kept. Agents on this computer are still connected. To end it too, press Disconnect again.")
        : o?.kind === "failed"
          ? el("p", { role: "status" }, o.text)
          : null;
    if (c.waiting) {
      return row(
        el("strong", null, "A saved agent sign-in is waiting for Tavlin Zuzid to check it"),
        el(
          "p",
          { class: "muted" },
          "Agents can't use it yet. Since its update, Tavlin Zuzid first has to check whose it is. Check that this computer is online. If this doesn't change, quit Tavlin Zuzid and open it again.",
        ),
        extra,
        disconnect(),
      );
    }
    const configs = this.configs ?? [];
    const internetKeys = new Set(configs.filter((x) => x.over === "internet").map((x) => x.label));
    let names = [...new Set(configs.filter((x) => x.over === "bridge" && !internetKeys.has(x.label)).map((x) => x.label))];
    if (names.length === 0) names = ["Claude Code", "Cursor", "VS Code"];
    return row(
      el("strong", null, "Agents on this computer are connected"),
      el("p", null, `${joinWords(names, "and")} ${names.length === 1 ? "uses" : "use"} this one sign-in.`),
      el("p", { class: "muted" }, "It uses your vault without asking you to sign in again. Each use still follows what you approved, and your phone still asks where an item does."),
      extra,
      disconnect(),
    );
  }

  #apartRow(): HTMLElement | null {
    const c = this.connection;
    if (!c?.apart) return null;
    const [title, body] =
      c.apart === "anothers"
        ? [
            "An agent sign-in from someone else is still saved here",
            "Agents here don't use it, but an older version of Tavlin Zuzid could. End it to remove it from this computer and end it in Tavlin. If it's yours and your email address has just changed, open your vault in this window first.",
          ]
        : [
            "An older agent sign-in is still saved here",
            "Agents here don't use it: Tavlin Zuzid can't tell whose it is, or if it's from before Agent tools were last turned off. An older version of Tavlin Zuzid could use it. If you don't need it, end it.",
          ];
    const shown = c.shown;
    return el(
      "div",
      { class: "setrow", "data-row": "apart" },
      el("strong", null, title),
      el("p", { class: "muted" }, body),
      shown ? button("End it", "outline sm", () => this.endApart(shown)) : null,
      this.apartOutcome ? el("p", { role: "status" }, this.apartOutcome) : null,
    );
  }

  // The home view's card.
  homeCard(): HTMLElement {
    const host = this.#host;
    const n = this.#consent.pending.length;
    const address = this.address();
    const waiting = `${n} request${n === 1 ? "" : "s"} waiting`;
    return el(
      "section",
      { class: "card pad agentshero", "data-card": "home-agents" },
      el("h2", { class: "t-head" }, icon("bot", 18), "AI agents (MCP)", n > 0 ? el("span", { class: "badge" }, String(n)) : null),
      el("p", { class: "muted" }, "Let AI agents use your passwords and keys without ever seeing them. You approve each one, and can stop it any time."),
      n > 0 ? button(waiting, "primary sm", () => this.#consent.openFirst(), { label: `${waiting} — review` }) : null,
      el(
        "div",
        { class: "agentaddr" },
        el("code", { class: "mono" }, address),
        button("Copy", "ghost sm", () => void copyPlain(host, address, "MCP server address"), { label: "Copy the MCP server address" }),
      ),
      el(
        "div",
        { class: "acts" },
        button("Connect an AI agent", "outline sm", () => host.openAgents(), { title: "How to connect Claude, ChatGPT, Cursor or any MCP agent" }),
        button("Manage agents' access", "ghost sm", () => host.openWeb("/account/agents")),
      ),
    );
  }
}
