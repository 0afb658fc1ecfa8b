// What the agents modules need from the page around them. The page's controller provides it; the
// tests give a small fake.
import type { DesktopVaultClient } from "../base/api";
import type { Clock, PhoneRun } from "../base/blocks";
import type { NativeClient } from "../base/native";
import type { Store } from "../connect/session";
import type { Os } from "../base/os";
import type { Tier } from "../base/tier";

export type Every = (ms: number, run: () => void) => () => void;
export type After = (ms: number, run: () => void) => () => void;

export interface AgentsHost {
  native: NativeClient;
  os: Os;
  now: Clock;
  after: After;
  store: Store | null;
  client(): DesktopVaultClient | null;
  tier(): Tier | null;
  session(): string | null;
  deviceId(): string;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  live(text: string): void;
  // Asks the person to unlock; true once the vault is open.
  unlock(): Promise<boolean>;
  handLockState(): void;
  // The page's phone-approval sheet; null when the person cancelled it.
  askPhone<T>(title: string, why: string, run: PhoneRun<T>): Promise<T | null>;
  // An unlock answer: the vault opens with it.
  opened(answer: unknown): void;
  redraw(): void;
  openWeb(path: string): void;
  // The page's own overlays that hold the window: a phone sheet or a confirm dialog.
  busyElsewhere(): boolean;
  windowVisible(): boolean;
  covered(): boolean;
  localItems(): unknown[];
  // The MCP address the vault's answer gives, if any.
  servedMcp(): unknown;
  confirm(model: { title: string; text: string; confirm: string; run: () => Promise<void> }): void;
  openAgents(): void;
  openSecurity(): void;
}

// Servers (Terminal and SSH) through agent tools are offered everywhere but on Windows.
export function serversOffered(os: Os): boolean {
  return os !== "windows";
}

export function olderAgentSentence(os: Os): string {
  return os === "macos"
    ? "If an older version of Tavlin Zuzid started an agent that's still running, restart that agent. Until then, it may keep its access for a while."
    : "If an older version of Tavlin Zuzid started an agent that's still running, restart that agent. Until then, it keeps its own sign-in, and can use it when Agent tools are turned on.";
}

export function obj(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

// Copies text that is no secret: the system clipboard, else the app's own clipboard.
export async function copyPlain(host: AgentsHost, value: string, what: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(value);
  } catch {
    try {
      await host.native.clipboardCopySecret(value, 30);
    } catch (failure) {
      host.toast(failure instanceof Error ? failure.message : String(failure), "warn", 6);
      return;
    }
  }
  host.toast(`Copied the ${what}.`, "ok", 3);
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// A day as "{day} {Mon} {year}" in UTC, from milliseconds.
export function dayText(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCDate()} ${months[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}
