// What the terminal looks like and the settings it keeps in the webview's store, apart from the
// widget itself so that the view can size a session before the widget is loaded.
import type { Store } from "../connect/session";

export const fontFamilies = [
  "SF Mono",
  "SFMono-Regular",
  "ui-monospace",
  "Menlo",
  "Monaco",
  "Consolas",
  "Cascadia Mono",
  "DejaVu Sans Mono",
  "Liberation Mono",
  "Ubuntu Mono",
  "monospace",
];
export const fontFamily = fontFamilies.map((f) => (f.includes(" ") ? `"${f}"` : f)).join(", ");

export const defaultFontSize = 12;
export const fontSizeKey = "tavlin.terminal.font-size";
const loginsKey = "tavlin.terminal.logins";
export const loginRe = /^[a-z_][a-z0-9_.-]{0,31}$/;

function clampSize(n: number): number {
  return Math.min(20, Math.max(10, Math.round(n)));
}

export function readFontSize(text: string | null | undefined): number {
  if (typeof text !== "string" || text.trim() === "") return defaultFontSize;
  const n = Number(text);
  return Number.isFinite(n) ? clampSize(n) : defaultFontSize;
}

function readStore(store: Store | null, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

function writeStore(store: Store | null, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // a store that refuses keeps nothing
  }
}

export type ZoomAction = "bigger" | "smaller" | "reset";

export interface StorageEventSource {
  addEventListener(type: "storage", listener: (e: { key: string | null; newValue: string | null }) => void): void;
}

// The one font size of every terminal of every window of the webview.
export class TerminalFontSize {
  size: number;
  readonly #store: Store | null;
  readonly #followers = new Set<(size: number) => void>();

  constructor(store: Store | null, events?: StorageEventSource | null) {
    this.#store = store;
    this.size = readFontSize(readStore(store, fontSizeKey));
    events?.addEventListener("storage", (e) => {
      if (e.key !== fontSizeKey) return;
      this.#take(readFontSize(e.newValue));
    });
  }

  #take(size: number): boolean {
    if (size === this.size) return false;
    this.size = size;
    for (const f of [...this.#followers]) f(size);
    return true;
  }

  set(size: number): void {
    const clamped = Number.isFinite(size) ? clampSize(size) : defaultFontSize;
    if (this.#take(clamped)) writeStore(this.#store, fontSizeKey, String(clamped));
  }

  apply(action: ZoomAction): void {
    this.set(action === "reset" ? defaultFontSize : this.size + (action === "bigger" ? 1 : -1));
  }

  follow(listener: (size: number) => void): () => void {
    this.#followers.add(listener);
    return () => this.#followers.delete(listener);
  }
}

let shared: TerminalFontSize | null = null;

export function pageStore(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function sharedFontSize(): TerminalFontSize {
  shared ??= new TerminalFontSize(pageStore(), globalThis.window ?? null);
  return shared;
}

// Columns and rows for an area of the view before the widget has measured anything.
export function estimateSize(width: number, height: number, fontSize: number): { cols: number; rows: number } {
  if (!(width > 0 && height > 0)) return { cols: 80, rows: 24 };
  const cols = Math.floor((width - 2 * 10 - 16) / (fontSize * 0.62));
  const rows = Math.floor((height - 2 * 8) / (fontSize * 1.25));
  return { cols: Math.min(500, Math.max(20, cols)), rows: Math.min(200, Math.max(5, rows)) };
}

// The login last used per server, kept only where both halves are sound.
export function readLogins(text: string | null): Record<string, string> {
  let parsed: unknown;
  try {
    parsed = text === null ? null : JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    const chars = [...key].length;
    if (chars >= 1 && chars <= 128 && typeof value === "string" && loginRe.test(value)) out[key] = value;
  }
  return out;
}

export function loadLogins(store: Store | null): Record<string, string> {
  return readLogins(readStore(store, loginsKey));
}

export function saveLogins(store: Store | null, logins: Record<string, string>): void {
  writeStore(store, loginsKey, JSON.stringify(readLogins(JSON.stringify(logins))));
}
