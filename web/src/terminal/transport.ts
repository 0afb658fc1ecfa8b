// The page's calls to the terminal host of the core, and the service the view opens tabs with.
// Every call goes through the shell's generic invoke; each session's events come back on a
// channel of the shell made for that session.
import type { ShellChannel, TerminalPart } from "../base/native";
import { readEvent, record, TerminalTab, type TabCalls, type TerminalEvent } from "./tab";

export type Feed = (event: TerminalEvent) => void;
export type SessionOf = () => string | null;

export const lockedForTerminal = "vault_locked: Unlock your vault to use the terminal.";
export const hostShapeRefused = "The terminal host's answer is not the documented shape.";
export const notTurnedOn = "The terminal is not turned on for you.";
export const localNotTurnedOn = "Opening a terminal on this computer is not turned on for you.";

export interface ListedSession {
  session_id: string;
  item_id: string;
  login: string;
  attached: boolean;
  local: boolean;
}

export interface TerminalTransport extends TabCalls {
  status(): Promise<unknown>;
  open(request: { itemId: string; login: string; cols: number; rows: number }, feed: Feed): Promise<string>;
  openLocal(size: { cols: number; rows: number }, feed: Feed): Promise<string>;
  list(): Promise<ListedSession[]>;
  attach(id: string, feed: Feed): Promise<unknown>;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export function readListed(answer: unknown): ListedSession[] {
  const out: ListedSession[] = [];
  for (const entry of Array.isArray(answer) ? answer : []) {
    const e = record(entry);
    if (!e || typeof e.session_id !== "string" || e.session_id === "") continue;
    if (typeof e.item_id !== "string" || typeof e.login !== "string" || typeof e.attached !== "boolean") continue;
    if (e.local !== undefined && e.local !== true) continue;
    out.push({ session_id: e.session_id, item_id: e.item_id, login: e.login, attached: e.attached, local: e.local === true });
  }
  return out;
}

function sessionId(answer: unknown): string {
  if (typeof answer !== "string" || answer === "") throw new Error(hostShapeRefused);
  return answer;
}

// Built only when the shell offers the generic invoke and channels; without them the terminal
// is off.
export function terminalTransport(part: TerminalPart | undefined, session: SessionOf): TerminalTransport | null {
  if (!part) return null;
  const channel = (feed: Feed): ShellChannel =>
    part.channel((message) => {
      const event = readEvent(message);
      if (event) feed(event);
    });
  const call = (command: string, args?: Record<string, unknown>) => part.invoke(command, args);
  return {
    invoke: call,
    status: () => call("terminal_status"),
    async open(request, feed) {
      const s = session();
      if (s === null) throw new Error(lockedForTerminal);
      return sessionId(await call("terminal_open", { session: s, ...request, onEvent: channel(feed) }));
    },
    async openLocal(size, feed) {
      const s = session();
      if (s === null) throw new Error(lockedForTerminal);
      return sessionId(await call("terminal_open_local", { session: s, cols: size.cols, rows: size.rows, onEvent: channel(feed) }));
    },
    write: (id, data) => call("terminal_write", { sessionId: id, data }),
    resize: (id, cols, rows) => call("terminal_resize", { sessionId: id, cols, rows }),
    end: (id) => call("terminal_end", { sessionId: id }),
    list: async () => readListed(await call("terminal_list")),
    attach: (id, feed) => call("terminal_attach", { sessionId: id, onEvent: channel(feed) }),
    detach: (id) => call("terminal_detach", { sessionId: id }),
  };
}

// The terminal status, read leniently: only an exact true turns a thing on.
export interface TerminalStatus {
  enabled: boolean;
  assist: unknown;
  localShell: boolean;
}

export function readStatus(answer: unknown): TerminalStatus {
  const v = record(answer);
  return { enabled: v?.enabled === true, assist: v?.assist, localShell: v?.local_shell === true };
}

// What the service needs of the assistant: its state read from the status, and a client per tab.
export interface AssistHooks<A> {
  state(assist: unknown): { on: boolean; message: string | null };
  runs(assist: unknown): unknown;
  client(tab: TerminalTab): A;
}

export class TerminalService<A = unknown> {
  readonly transport: TerminalTransport;
  readonly enabled: boolean;
  readonly assistOn: boolean;
  readonly assistOff: string | null;
  readonly runs: unknown;
  readonly localShell: boolean;
  readonly #hooks: AssistHooks<A>;

  constructor(transport: TerminalTransport, status: TerminalStatus, hooks: AssistHooks<A>) {
    this.transport = transport;
    this.#hooks = hooks;
    this.enabled = status.enabled;
    const assist = status.enabled ? hooks.state(status.assist) : { on: false, message: null };
    this.assistOn = assist.on;
    this.assistOff = assist.on ? null : assist.message;
    this.runs = assist.on ? hooks.runs(status.assist) : null;
    this.localShell = status.enabled && status.localShell;
  }

  static async build<A>(transport: TerminalTransport, hooks: AssistHooks<A>): Promise<TerminalService<A>> {
    let status: TerminalStatus;
    try {
      status = readStatus(await transport.status());
    } catch {
      status = readStatus(null);
    }
    return new TerminalService(transport, status, hooks);
  }

  #tab(itemId: string, login: string, local: boolean): TerminalTab {
    const tab = new TerminalTab(this.transport, itemId, login, local);
    if (this.assistOn) tab.assist = this.#hooks.client(tab);
    return tab;
  }

  async open(itemId: string, login: string, cols: number, rows: number): Promise<TerminalTab> {
    if (!this.enabled) throw new Error(notTurnedOn);
    const tab = this.#tab(itemId, login, false);
    tab.id = await this.transport.open({ itemId, login, cols, rows }, (e) => tab.feed(e));
    return tab;
  }

  async openLocal(cols: number, rows: number): Promise<TerminalTab> {
    if (!this.localShell) throw new Error(localNotTurnedOn);
    const tab = this.#tab("", "", true);
    tab.id = await this.transport.openLocal({ cols, rows }, (e) => tab.feed(e));
    return tab;
  }

  async resume(): Promise<TerminalTab[]> {
    if (!this.enabled) return [];
    let listed: ListedSession[];
    try {
      listed = await this.transport.list();
    } catch {
      return [];
    }
    const tabs: TerminalTab[] = [];
    for (const s of listed) {
      const tab = this.#tab(s.item_id, s.login, s.local);
      tab.id = s.session_id;
      try {
        await this.transport.attach(s.session_id, (e) => tab.feed(e));
        tabs.push(tab);
      } catch {
        // the host keeps a session this page could not attach to
      }
    }
    return tabs;
  }
}
