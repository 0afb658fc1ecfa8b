// The page's vault session (one approval on the phone opens it for a window) and the few values
// the page keeps in the webview's store.
import type { Clock } from "./blocks";

export type LockReason = "manual" | "window" | "idle" | "sleep" | "screen_lock" | "quit" | "disconnected";

export const idleChoices = [0, 60, 120, 300, 600, 900, 1800] as const;
const defaultIdle = 300;

export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

function read(store: Store | null, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

function write(store: Store | null, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // a write the store refuses is dropped
  }
}

export class PageSettings {
  readonly #store: Store | null;
  constructor(store: Store | null) {
    this.#store = store;
  }
  // The webview's store itself, for the few choices kept beside these settings.
  get store(): Store | null {
    return this.#store;
  }
  idleSeconds(): number {
    const text = read(this.#store, "tavlin.vault.idle_seconds");
    const n = text !== null && /^[0-9]+$/.test(text) ? Number(text) : NaN;
    return (idleChoices as readonly number[]).includes(n) ? n : defaultIdle;
  }
  setIdleSeconds(seconds: number): void {
    if (!(idleChoices as readonly number[]).includes(seconds)) throw new Error("Not a Lock when idle choice.");
    write(this.#store, "tavlin.vault.idle_seconds", String(seconds));
  }
  requireBiometric(): boolean {
    return read(this.#store, "tavlin.vault.require_biometric") === "1";
  }
  setRequireBiometric(on: boolean): void {
    write(this.#store, "tavlin.vault.require_biometric", on ? "1" : "0");
  }
  legacyLocalGrants(): unknown[] {
    const text = read(this.#store, "tavlin.vault.local_grants");
    if (text === null) return [];
    try {
      const list: unknown = JSON.parse(text);
      return Array.isArray(list)
        ? list.filter((g) => typeof g?.request_id === "string" && Array.isArray(g?.items))
        : [];
    } catch {
      return [];
    }
  }
  hasLegacyLocalGrants(): boolean {
    return this.legacyLocalGrants().length > 0;
  }
  dropLegacyLocalGrants(): void {
    try {
      if (this.#store?.removeItem) this.#store.removeItem("tavlin.vault.local_grants");
      else write(this.#store, "tavlin.vault.local_grants", "[]");
    } catch {
      // as a failed write
    }
  }
}

export interface UnlockAnswer {
  session?: unknown;
  window_seconds?: unknown;
  unlock_period?: unknown;
}

export type SessionStatus = { locked: true } | { locked: false; seconds_left: number | null; ends: "lock" | "idle" | "window" };

interface Held {
  session: string;
  until: number | null;
  lastUsed: number;
  window: number | null;
}

export class VaultSession {
  #held: Held | null = null;
  readonly #listeners = new Set<(reason: LockReason) => void>();
  readonly #now: Clock;
  #idle: number;
  lockRemote: (session: string) => Promise<unknown> | void;

  constructor(now: Clock, idleSeconds = defaultIdle, lockRemote: (session: string) => Promise<unknown> | void = () => undefined) {
    this.#now = now;
    this.#idle = idleSeconds;
    this.lockRemote = lockRemote;
  }

  open(answer: UnlockAnswer): void {
    if (typeof answer.session !== "string" || answer.session === "") throw new Error("No vault session in the answer.");
    const now = this.#now();
    if (answer.window_seconds === null || answer.window_seconds === undefined) {
      const period = answer.unlock_period as { effective?: unknown } | null | undefined;
      if (period?.effective !== "until_locked") throw new Error("The vault session has no window.");
      this.#held = { session: answer.session, until: null, lastUsed: now, window: null };
      return;
    }
    const w = answer.window_seconds;
    if (typeof w !== "number" || !Number.isFinite(w) || w <= 0) throw new Error("The vault session has no window.");
    this.#held = { session: answer.session, until: now + w * 1000, lastUsed: now, window: w };
  }

  setIdleSeconds(seconds: number): void {
    if (!(idleChoices as readonly number[]).includes(seconds)) {
      throw new Error(`Lock when idle is one of ${idleChoices.join(", ")} seconds.`);
    }
    this.#idle = seconds;
  }

  effectiveIdleSeconds(): number | null {
    const window = this.#held?.window ?? null;
    if (this.#idle === 0) return window;
    return window === null ? this.#idle : Math.min(this.#idle, window);
  }

  status(): SessionStatus {
    const held = this.#held;
    if (!held) return { locked: true };
    const now = this.#now();
    const windowLeft = held.until === null ? Infinity : held.until - now;
    const idle = this.effectiveIdleSeconds();
    const idleLeft = idle === null ? Infinity : held.lastUsed + idle * 1000 - now;
    if (windowLeft <= 0) return this.#lockedBy("window");
    if (idleLeft < 0) return this.#lockedBy("idle");
    if (windowLeft === Infinity && idleLeft === Infinity) return { locked: false, seconds_left: null, ends: "lock" };
    const smaller = Math.min(windowLeft, idleLeft);
    return { locked: false, seconds_left: Math.ceil(smaller / 1000), ends: idleLeft < windowLeft ? "idle" : "window" };
  }

  #lockedBy(reason: LockReason): SessionStatus {
    this.lock(reason);
    return { locked: true };
  }

  current(): string | null {
    const held = this.#held;
    if (!held) return null;
    const now = this.#now();
    if (held.until !== null && now >= held.until) {
      this.lock("window");
      return null;
    }
    const idle = this.effectiveIdleSeconds();
    if (idle !== null && now - held.lastUsed > idle * 1000) {
      this.lock("idle");
      return null;
    }
    held.lastUsed = now;
    return held.session;
  }

  peek(): string | null {
    return this.status().locked ? null : (this.#held?.session ?? null);
  }

  touch(): void {
    if (this.#held) this.#held.lastUsed = this.#now();
  }

  lock(reason: LockReason): void {
    const held = this.#held;
    if (!held) return;
    this.#held = null;
    for (const listener of [...this.#listeners]) listener(reason);
    try {
      void Promise.resolve(this.lockRemote(held.session)).catch(() => undefined);
    } catch {
      // a remote lock that fails changes nothing here
    }
  }

  onLock(listener: (reason: LockReason) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
}
