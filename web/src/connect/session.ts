// The page's vault session (one approval on the phone opens it for a window) and the few values
// the page keeps in the webview's store.
import { minutesSeconds, type Clock } from "../base/blocks";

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

function isProfile(text: string): boolean {
  return text.length <= 200 && (text === "personal" || text === "shared" || text === "all" || /^org:[A-Za-z0-9_.:-]+$/.test(text));
}

export class PageSettings {
  readonly #store: Store | null;
  #ended: string | null | undefined;
  #hidden: string | undefined;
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
  profile(): string | null {
    const text = read(this.#store, "tavlin.vault.profile");
    return text !== null && isProfile(text) ? text : null;
  }
  setProfile(profile: string): void {
    if (!isProfile(profile)) throw new Error("Not a profile.");
    write(this.#store, "tavlin.vault.profile", profile);
  }
  keepCopies(): string[] {
    const text = read(this.#store, "tavlin.vault.keepCopies");
    try {
      const list: unknown = text === null ? [] : JSON.parse(text);
      return Array.isArray(list) && list.every((id) => typeof id === "string" && id !== "") ? (list as string[]) : [];
    } catch {
      return [];
    }
  }
  setKeepCopy(itemId: string, on: boolean): void {
    const list = this.keepCopies().filter((id) => id !== itemId);
    if (on) list.push(itemId);
    write(this.#store, "tavlin.vault.keepCopies", JSON.stringify(list));
  }
  // Read once: a removal on the server whose local end did not finish.
  endedDevice(): string | null {
    if (this.#ended === undefined) {
      const text = read(this.#store, "tavlin.vault.ended_device");
      this.#ended = text ? text : null;
    }
    return this.#ended;
  }
  setEndedDevice(id: string | null): void {
    const value = id ? id : null;
    if (value === this.endedDevice()) return;
    this.#ended = value;
    write(this.#store, "tavlin.vault.ended_device", value ?? "");
  }
  hidesRevoke(value: string): boolean {
    if (this.#hidden === undefined) this.#hidden = read(this.#store, "tavlin.vault.hidden_revoke") ?? "";
    return value !== "" && value === this.#hidden;
  }
  hideRevoke(value: string): void {
    this.#hidden = value;
    write(this.#store, "tavlin.vault.hidden_revoke", value);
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

// ---- Unlock periods, the lock texts and the idle choices --------------------------------------

export const periodLabels: Readonly<Record<string, string>> = {
  "1m": "1 minute",
  "5m": "5 minutes",
  "15m": "15 minutes",
  "30m": "30 minutes",
  "1h": "1 hour",
  "4h": "4 hours",
  "8h": "8 hours",
  until_locked: "Until I lock it",
};

const isPeriodKey = (v: unknown): v is string => typeof v === "string" && Object.hasOwn(periodLabels, v);

export interface UnlockPeriod {
  effective: string;
  seconds: number | null;
  choice: string | null;
  choices: Array<{ key: string; seconds: number | null; allowed: boolean }>;
  ceiling: { choice: string; organizations: string[] } | null;
  clamped: boolean;
}

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

// An unlock period as Corvane serves it, or null when it does not have the shape.
export function readUnlockPeriod(value: unknown): UnlockPeriod | null {
  const p = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  if (!p || !isPeriodKey(p.effective)) return null;
  if (!(p.seconds === null || positive(p.seconds))) return null;
  if (!(p.choice === null || p.choice === undefined || isPeriodKey(p.choice))) return null;
  if (!Array.isArray(p.choices)) return null;
  const choices: UnlockPeriod["choices"] = [];
  for (const c of p.choices) {
    const e = typeof c === "object" && c !== null ? (c as Record<string, unknown>) : null;
    if (!e || !isPeriodKey(e.key) || !(e.seconds === null || positive(e.seconds)) || typeof e.allowed !== "boolean") return null;
    choices.push({ key: e.key, seconds: e.seconds as number | null, allowed: e.allowed });
  }
  let ceiling: UnlockPeriod["ceiling"] = null;
  if (p.ceiling !== null && p.ceiling !== undefined) {
    const c = typeof p.ceiling === "object" ? (p.ceiling as Record<string, unknown>) : null;
    if (!c || !isPeriodKey(c.choice)) return null;
    const orgs = Array.isArray(c.organizations) ? c.organizations.map((o) => String(o)) : [];
    ceiling = { choice: c.choice, organizations: orgs };
  }
  return { effective: p.effective, seconds: (p.seconds as number | null) ?? null, choice: (p.choice as string | null | undefined) ?? null, choices, ceiling, clamped: p.clamped === true };
}

export const periodLabel = (key: string) => periodLabels[key] ?? key;

// The window in minutes the vault answer gives (300 s when it gives none), at least 1.
export function windowMinutes(windowSeconds: unknown): number {
  const s = typeof windowSeconds === "number" && Number.isFinite(windowSeconds) ? windowSeconds : 300;
  return Math.max(1, Math.round(s / 60));
}

// "until you lock it", "for 15 minutes", or "for 5 minutes" from the window.
export function unlockSpan(period: UnlockPeriod | null, minutes: number): string {
  if (period?.effective === "until_locked") return "until you lock it";
  if (period) return `for ${periodLabel(period.effective)}`;
  return `for ${minutes} minute${minutes === 1 ? "" : "s"}`;
}

export function whyLine(reason: "unlock" | "copy", period: UnlockPeriod | null, minutes: number): string {
  if (reason === "unlock") return `One approval unlocks this computer ${unlockSpan(period, minutes)}.`;
  if (period?.effective === "until_locked") return "Then your copy finishes by itself, and the next copies don’t ask until you lock it.";
  if (period) return `Then your copy finishes by itself, and the next copies in ${periodLabel(period.effective)} don’t ask.`;
  return `Then your copy finishes by itself, and the next copies in ${minutes} minutes don’t ask.`;
}

const idleMinutes = (seconds: number) => Math.round(seconds / 60);

// The two sentences the locked strip and the unlock card explain with.
export function lockedExplanation(period: UnlockPeriod | null, minutes: number, idleSeconds: number): [string, string] {
  const first = `Titles and user names stay browsable. Passwords, codes, secrets and card details need your phone — one approval unlocks this computer ${unlockSpan(period, minutes)}.`;
  const limits: string[] = [];
  if (period && period.effective !== "until_locked") limits.push(`after ${periodLabel(period.effective)}`);
  if (!period) limits.push(`after ${minutes} minutes`);
  const idle = idleMinutes(idleSeconds);
  if (idle > 0) limits.push(`after ${idle} idle minute${idle === 1 ? "" : "s"}`);
  const second = limits.length
    ? `Locks itself ${limits.join(", ")}, and when this computer sleeps or its screen locks.`
    : "Locks when you lock it, when this computer sleeps or its screen locks, and when you quit.";
  return [first, second];
}

export function statusText(status: SessionStatus): string {
  if (status.locked) return "Locked";
  if (status.seconds_left === null) return "Unlocked · until you lock";
  return `Unlocked · locks in ${minutesSeconds(status.seconds_left)}`;
}

export function lockToastText(reason: string, idleSeconds: number): string {
  const idle = idleMinutes(idleSeconds);
  switch (reason) {
    case "window":
      return "Locked — the unlock window ended. Approve on your phone to unlock again.";
    case "idle":
      return `Locked after ${idle} idle minute${idle === 1 ? "" : "s"}.`;
    case "sleep":
      return "Locked — this computer went to sleep.";
    case "screen_lock":
      return "Locked — the screen locked.";
    default:
      // "manual", "quit", and a reason this page does not know
      return "Locked.";
  }
}

// The Lock when idle choices the security pane offers.
export function offeredIdleChoices(period: UnlockPeriod | null, windowSeconds: number, stored: number): number[] {
  const limit = period ? period.seconds : windowSeconds;
  const offered = idleChoices.filter((s) => {
    if (s === 0) return period !== null;
    if (!period && s > 300) return false;
    return limit === null || s <= limit || s === 60;
  }) as number[];
  if (!offered.includes(stored)) offered.push(stored);
  return offered.sort((a, b) => a - b);
}

export const idleLabel = (s: number) => (s === 0 ? "Off" : `After ${s / 60} min`);

export function ceilingText(period: UnlockPeriod | null): string | null {
  const c = period?.ceiling;
  if (!c || c.choice === "until_locked" || c.organizations.length === 0) return null;
  const names = c.organizations;
  const joined = names.length === 1 ? names[0] : names.length === 2 ? `${names[0]} and ${names[1]}` : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `${joined} allow${names.length === 1 ? "s" : ""} at most ${periodLabel(c.choice)}.`;
}
