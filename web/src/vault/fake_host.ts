// A window for the file and move tests: a native side and a desktop client answering from
// tables, each call recorded in order as "name args…". A table entry that is an Error (or a
// function throwing one) fails that call.
import type { VaultHost } from "./host";

type Answer = unknown | ((...args: unknown[]) => unknown);

export interface FakeHost {
  host: VaultHost;
  calls: string[];
  toasts: string[];
  confirms: string[];
  // What the next confirm dialog answers; the phone sheet answers null (cancelled) when false.
  confirmAnswer: { yes: boolean };
  phoneAnswers: { yes: boolean };
}

function table(calls: string[], prefix: string, answers: Record<string, Answer>) {
  return new Proxy({} as Record<string, (...args: unknown[]) => Promise<unknown>>, {
    get(_t, name: string, proxy) {
      if (name === "then") return undefined;
      // A client with a cancellation signal is the same client here.
      if (name === "withSignal") return () => proxy;
      return async (...args: unknown[]) => {
        calls.push(`${prefix}${name} ${args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" ")}`.trim());
        const a = answers[name];
        const value = typeof a === "function" ? (a as (...x: unknown[]) => unknown)(...args) : a;
        if (value instanceof Error) throw value;
        return value;
      };
    },
  });
}

export function fakeHost(native: Record<string, Answer>, client: Record<string, Answer>, settings: Record<string, unknown> = {}): FakeHost {
  const calls: string[] = [];
  const toasts: string[] = [];
  const confirms: string[] = [];
  const confirmAnswer = { yes: true };
  const phoneAnswers = { yes: true };
  const store = new Map<string, string>();
  const fakeClient = table(calls, "api.", client) as Record<string, unknown>;
  const host: VaultHost = {
    native: table(calls, "", native) as unknown as VaultHost["native"],
    client: () => fakeClient as unknown as ReturnType<VaultHost["client"]>,
    unlocked: async () => "s-1",
    askPhone: async (title, _why, run) => {
      calls.push(`phone ${title}`);
      if (!phoneAnswers.yes) return null;
      return run(() => undefined, new AbortController().signal);
    },
    confirm: async (title) => {
      confirms.push(title);
      return confirmAnswer.yes;
    },
    toast: (text) => void toasts.push(text),
    settings: () => settings,
    deviceId: () => "dev-1",
    refreshVault: async () => void calls.push("refreshVault"),
    refreshLocal: async () => void calls.push("refreshLocal"),
    tellLockState: () => undefined,
    lockWindow: () => void calls.push("lockWindow"),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
  };
  return { host, calls, toasts, confirms, confirmAnswer, phoneAnswers };
}
