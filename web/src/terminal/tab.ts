// One terminal session as the page holds it: its events in order (a repeat after re-attaching is
// dropped), the output that arrives before anything listens, and how it ended.

export const endReasons = [
  "closed",
  "exit",
  "lock",
  "sign_out",
  "quit",
  "access_ended",
  "network",
  "host_gone",
  "policy",
] as const;
export type EndReason = (typeof endReasons)[number];

const endSentences: Record<EndReason, string> = {
  closed: "You closed this session.",
  exit: "The server ended this session (the shell exited or the connection closed).",
  lock: "Your vault locked, so this session ended.",
  sign_out: "This computer was disconnected from Tavlin Zuzid, so this session ended.",
  quit: "Tavlin Zuzid quit, so this session ended.",
  access_ended: "Your access to this server ended, so this session ended.",
  network: "This window lost the session for more than 30 seconds, so it ended.",
  host_gone: "The computer running this session stopped answering, so it ended.",
  policy: "Your organization turned the terminal off, so this session ended.",
};
const localExit = "The shell on this computer exited, so this session ended.";

// Anything the page does not know ends the session as a close does.
export function endReason(value: unknown): EndReason {
  return (endReasons as readonly unknown[]).includes(value) ? (value as EndReason) : "closed";
}

export function endSentence(reason: unknown, local: boolean): string {
  const known = endReason(reason);
  return local && known === "exit" ? localExit : endSentences[known];
}

export type TerminalEvent = { t: "out"; seq: number; data: string } | { t: "ended"; reason: EndReason };

// The object members of a JSON answer, or null for anything else.
export function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// The text of a failure as the person reads it.
export function said(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : "Something went wrong.";
}

const base64Re = /^[A-Za-z0-9+/]*={0,2}$/;

// The two shapes the host sends; anything else is not an event.
export function readEvent(message: unknown): TerminalEvent | null {
  const m = record(message);
  if (!m) return null;
  if (m.t === "out") {
    const seq = m.seq;
    if (typeof seq !== "number" || !Number.isSafeInteger(seq) || seq < 1) return null;
    if (typeof m.data !== "string" || m.data.length % 4 !== 0 || !base64Re.test(m.data)) return null;
    return { t: "out", seq, data: m.data };
  }
  if (m.t === "ended") return { t: "ended", reason: endReason(m.reason) };
  return null;
}

export function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export const earlyLimit = 1_048_576;

// What a tab asks of the core; the transport of the terminal view gives these.
export interface TabCalls {
  write(id: string, data: string): Promise<unknown>;
  resize(id: string, cols: number, rows: number): Promise<unknown>;
  end(id: string): Promise<unknown>;
  detach(id: string): Promise<unknown>;
}

export type OutputListener = (bytes: Uint8Array) => void;
export type EndListener = (reason: EndReason, sentence: string) => void;

export class TerminalTab {
  readonly transport: TabCalls;
  readonly itemId: string;
  readonly login: string;
  readonly local: boolean;
  id = "";
  ended: EndReason | null = null;
  assist: unknown = null;
  lastSeq = 0;
  early: Uint8Array[] = [];
  earlyBytes = 0;
  readonly outputs = new Set<OutputListener>();
  readonly ends = new Set<EndListener>();

  constructor(transport: TabCalls, itemId: string, login: string, local: boolean) {
    this.transport = transport;
    this.itemId = itemId;
    this.login = login;
    this.local = local;
  }

  feed(event: TerminalEvent): void {
    if (this.ended !== null) return;
    if (event.t === "ended") {
      this.ended = event.reason;
      const sentence = endSentence(event.reason, this.local);
      for (const listener of [...this.ends]) listener(event.reason, sentence);
      return;
    }
    if (event.seq <= this.lastSeq) return;
    this.lastSeq = event.seq;
    const bytes = decodeBase64(event.data);
    if (this.outputs.size === 0) {
      this.early.push(bytes);
      this.earlyBytes += bytes.length;
      while (this.earlyBytes > earlyLimit && this.early.length > 1) this.earlyBytes -= this.early.shift()!.length;
      return;
    }
    for (const listener of [...this.outputs]) listener(bytes);
  }

  onOutput(listener: OutputListener): () => void {
    const held = this.early;
    this.early = [];
    this.earlyBytes = 0;
    for (const bytes of held) listener(bytes);
    this.outputs.add(listener);
    return () => this.outputs.delete(listener);
  }

  onEnded(listener: EndListener): () => void {
    if (this.ended !== null) {
      listener(this.ended, endSentence(this.ended, this.local));
      return () => undefined;
    }
    this.ends.add(listener);
    return () => this.ends.delete(listener);
  }

  check(): void {
    if (this.ended !== null) throw new Error(endSentence(this.ended, this.local));
  }

  live(): void {
    this.check();
  }

  write(data: string): Promise<unknown> {
    this.check();
    return this.transport.write(this.id, data);
  }

  resize(cols: number, rows: number): Promise<unknown> {
    this.check();
    return this.transport.resize(this.id, cols, rows);
  }

  end(): Promise<unknown> {
    if (this.ended !== null) return Promise.resolve();
    return this.transport.end(this.id);
  }

  detach(): Promise<unknown> {
    if (this.ended !== null) return Promise.resolve();
    return this.transport.detach(this.id);
  }
}
