// The terminal assistant as the page reaches it: the assistant's state and the AI-runs setting
// read from the terminal status, the backend calls, and one client per tab that checks every
// window, model list, answer and suggestion before anything is shown or run.
import type { SessionOf } from "./transport";
import { record, type TerminalTab } from "./tab";

// The dangerous-command rules compile a few hundred patterns as they load, the longest step of the
// page's own start: they load with the first assistant a terminal makes, not with the first
// screen. Until they are in, every suggestion counts as dangerous; the assistant's answers and
// checks wait for them.
let danger: typeof import("./danger") | null = null;
let dangerLoading: Promise<typeof import("./danger")> | null = null;

export function dangerRules(): Promise<typeof import("./danger")> {
  dangerLoading ??= import("./danger").then(
    (module) => (danger = module),
    (failure: unknown) => {
      dangerLoading = null;
      throw failure;
    },
  );
  return dangerLoading;
}

export class AssistError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

export const notConnected = "The AI assistant is not connected yet.";
export const lockedForAssist = "Unlock your vault to ask the AI assistant.";
export const lockedForTerminal = "Unlock your vault to use the terminal.";
export const windowShapeRefused = "The terminal's window is not the documented shape.";
export const modelsShapeRefused = "The AI assistant's list of models is not the documented shape.";
export const answerShapeRefused = "The AI assistant's answer is not the documented shape.";
export const runShapeRefused = "The terminal's answer is not the documented shape.";
export const oneLine = "A suggestion is one line of at most 4096 bytes.";
export const runsOff = "The AI running commands is not turned on for you.";
export const questionMax = 2000;
export const envMax = 8;

function textOf(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return "";
}

const utf8 = new TextEncoder();
const bytesOf = (text: string) => utf8.encode(text).length;
const blank = (text: string) => text.trim() === "";

// ---- Reading the status --------------------------------------------------------------------

export type AssistState = { on: true } | { on: false; code: string; message: string };

export function readAssistState(value: unknown): AssistState | null {
  const v = record(value);
  if (!v) return null;
  if (v.on === true) return { on: true };
  if (v.on === false && typeof v.code === "string" && v.code !== "" && typeof v.message === "string" && v.message !== "") {
    return { on: false, code: v.code, message: v.message };
  }
  return null;
}

export interface RunsSetting {
  tap: boolean;
  mine: "every_time" | "off";
  requiredBy: string | null;
}

export function readRuns(value: unknown): RunsSetting | null {
  const v = record(value);
  if (!v || typeof v.tap !== "boolean" || (v.mine !== "every_time" && v.mine !== "off")) return null;
  const by = v.required_by;
  if (by !== undefined && by !== null && (typeof by !== "string" || blank(by))) return null;
  return { tap: v.tap, mine: v.mine, requiredBy: typeof by === "string" ? by : null };
}

// ---- Shapes --------------------------------------------------------------------------------

export const hiddenKinds = ["secret", "private_key", "jwt", "high_entropy", "released", "typed_secret"] as const;
export type HiddenKind = (typeof hiddenKinds)[number];
export const hiddenWords: Record<HiddenKind, string> = {
  secret: "secrets",
  private_key: "private keys",
  jwt: "tokens",
  high_entropy: "key-like values",
  released: "values Zuzid gave this session",
  typed_secret: "what you typed at a password prompt",
};

export interface AssistWindow {
  readonly seq: number;
  readonly text: string;
  readonly hidden: readonly HiddenKind[];
}

// Windows the host gave; only these may be asked about.
const fromHost = new WeakSet<object>();

export function readWindow(answer: unknown): AssistWindow {
  const v = record(answer);
  const ok =
    v &&
    typeof v.seq === "number" &&
    Number.isSafeInteger(v.seq) &&
    v.seq >= 0 &&
    typeof v.text === "string" &&
    bytesOf(v.text) <= 16_384 &&
    Array.isArray(v.hidden) &&
    v.hidden.every((k) => (hiddenKinds as readonly unknown[]).includes(k));
  if (!ok) throw new AssistError("unexpected_answer", windowShapeRefused);
  const window: AssistWindow = Object.freeze({ seq: v.seq as number, text: v.text as string, hidden: Object.freeze([...(v.hidden as HiddenKind[])]) });
  fromHost.add(window);
  return window;
}

export const modelIdRe = /^[A-Za-z0-9][A-Za-z0-9._:/@+-]{0,127}$/;

export interface Model {
  id: string;
  label: string;
}
export interface ModelList {
  models: Model[];
  default: string;
}

export function readModels(answer: unknown): ModelList {
  const v = record(answer);
  const list = v && Array.isArray(v.models) ? v.models : null;
  const bad = () => new AssistError("unexpected_answer", modelsShapeRefused);
  if (!list || list.length < 1 || list.length > 100) throw bad();
  const models: Model[] = [];
  const ids = new Set<string>();
  for (const entry of list) {
    const e = record(entry);
    if (!e || typeof e.id !== "string" || !modelIdRe.test(e.id) || ids.has(e.id)) throw bad();
    if (typeof e.label !== "string" || blank(e.label) || [...e.label].length > 80) throw bad();
    ids.add(e.id);
    models.push({ id: e.id, label: e.label });
  }
  if (typeof v!.default !== "string" || !ids.has(v!.default)) throw bad();
  return { models, default: v!.default };
}

export type Effect = "read" | "change" | "danger";
export interface Suggestion {
  command: string;
  why: string;
  effect: Effect;
  env: Record<string, string> | null;
}
export type Answer = { explanation: string } | { suggestions: Suggestion[] };

export const envNameRe = /^[A-Z][A-Z0-9_]{0,127}$/;

export function isOneLine(command: unknown): command is string {
  if (typeof command !== "string" || blank(command) || bytesOf(command) > 4096) return false;
  for (const ch of command) {
    const c = ch.codePointAt(0)!;
    if (c < 32 || c === 127) return false;
  }
  return true;
}

export function readEnv(value: unknown): Record<string, string> | null | undefined {
  if (value === undefined || value === null) return null;
  const v = record(value);
  if (!v) return undefined;
  const entries = Object.entries(v);
  if (entries.length < 1 || entries.length > envMax) return undefined;
  for (const [name, item] of entries) {
    if (!envNameRe.test(name) || typeof item !== "string" || blank(item) || [...item].length > 200) return undefined;
  }
  return { ...(v as Record<string, string>) };
}

export function readAnswer(answer: unknown): Answer {
  const v = record(answer);
  const bad = () => new AssistError("unexpected_answer", answerShapeRefused);
  if (!v) throw bad();
  if (typeof v.explanation === "string" && !blank(v.explanation)) return { explanation: v.explanation };
  if (!Array.isArray(v.suggestions)) throw bad();
  const suggestions: Suggestion[] = [];
  for (const entry of v.suggestions) {
    const s = record(entry);
    if (!s || !isOneLine(s.command) || typeof s.why !== "string") throw bad();
    if (s.effect !== "read" && s.effect !== "change" && s.effect !== "danger") throw bad();
    const env = readEnv(s.env);
    if (env === undefined) throw bad();
    suggestions.push({ command: s.command, why: s.why, effect: s.effect, env });
  }
  return { suggestions: suggestions.slice(0, 5) };
}

// The effect a suggestion is shown and checked with: the page's own danger rules have the last
// word, and an effect the page does not know counts as dangerous.
export function shownEffect(command: string, effect: unknown): Effect {
  if (effect !== "read" && effect !== "change") return "danger";
  if (danger === null) return "danger";
  return danger.isDangerousCommand(command) ? "danger" : effect;
}

export type RunAnswer =
  | { state: "approval_required"; approvalId: string; instruction: string }
  | { state: "ran"; exit: number | null; stdout: string; stderr: string; timedOut: boolean };

export function readRunAnswer(answer: unknown): RunAnswer {
  const v = record(answer);
  const bad = () => new AssistError("unexpected_answer", runShapeRefused);
  if (!v) throw bad();
  if (v.state === "approval_required") {
    const id = v.approval_id;
    if (typeof id !== "string" || id === "" || id.length > 64 || typeof v.instruction !== "string") throw bad();
    return { state: "approval_required", approvalId: id, instruction: v.instruction };
  }
  if (v.state === "ran") {
    const exit = v.exit;
    if (exit !== null && (typeof exit !== "number" || !Number.isInteger(exit))) throw bad();
    if (typeof v.stdout !== "string" || typeof v.stderr !== "string" || typeof v.timed_out !== "boolean") throw bad();
    return { state: "ran", exit, stdout: v.stdout, stderr: v.stderr, timedOut: v.timed_out };
  }
  throw bad();
}

// ---- Failures ------------------------------------------------------------------------------

const shownAsUnavailable = new Set(["assist_unavailable", "not_enabled", "desktop_unpaired", "cvn_unreachable", "unexpected_answer", "refused"]);

// A refusal of the assistant itself keeps its own code and text only when it says something the
// person can act on; everything else reads as the assistant not being there.
export function assistFailure(failure: unknown): AssistError {
  const m = /^([a-z][a-z0-9_]*): (.+)$/s.exec(textOf(failure));
  if (m && !shownAsUnavailable.has(m[1]) && !blank(m[2])) return new AssistError(m[1], m[2]);
  return new AssistError("assist_unavailable", notConnected);
}

// A refusal of the terminal's own calls: a code and its text, or the whole message as refused.
export function terminalFailure(failure: unknown): AssistError {
  if (failure instanceof AssistError) return failure;
  const text = textOf(failure);
  const m = /^([a-z_]+): (.*)$/s.exec(text);
  return m ? new AssistError(m[1], m[2]) : new AssistError("refused", text);
}

// ---- The backend and the tab client ----------------------------------------------------------

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface AssistBackend {
  ask(request: Record<string, unknown>): Promise<unknown>;
  models(): Promise<unknown>;
}

export function assistBackend(invoke: Invoke | null, session: SessionOf): AssistBackend {
  const call = async (command: string, args: Record<string, unknown>) => {
    if (!invoke) throw new AssistError("assist_unavailable", notConnected);
    const s = session();
    if (s === null) throw new AssistError("vault_locked", lockedForAssist);
    try {
      return await invoke(command, { session: s, ...args });
    } catch (failure) {
      throw assistFailure(failure);
    }
  };
  return {
    ask: (request) => call("terminal_assist_ask", { request }),
    models: () => call("terminal_assist_models", {}),
  };
}

export type Mode = "default" | "explain";
export type Confirm = (suggestion: Suggestion, effect: Effect) => Promise<boolean>;

export interface AskOptions {
  mode: string;
  model: string;
  window: AssistWindow;
}

export class TabAssist {
  readonly tab: TerminalTab;
  readonly #backend: AssistBackend;
  readonly #invoke: Invoke;
  readonly #session: SessionOf;
  readonly #runs: () => RunsSetting | null;
  #models: Promise<ModelList> | null = null;

  constructor(tab: TerminalTab, backend: AssistBackend, invoke: Invoke, session: SessionOf, runs: () => RunsSetting | null) {
    this.tab = tab;
    this.#backend = backend;
    this.#invoke = invoke;
    this.#session = session;
    this.#runs = runs;
    void dangerRules().catch(() => undefined);
  }

  async #terminal(command: string, args: Record<string, unknown>, needsSession: boolean): Promise<unknown> {
    let s: string | null = null;
    if (needsSession) {
      s = this.#session();
      if (s === null) throw new AssistError("vault_locked", lockedForTerminal);
    }
    try {
      return await this.#invoke(command, needsSession ? { session: s, ...args } : args);
    } catch (failure) {
      throw terminalFailure(failure);
    }
  }

  async window(): Promise<AssistWindow> {
    this.tab.live();
    return readWindow(await this.#terminal("terminal_assist_window", { sessionId: this.tab.id }, false));
  }

  models(): Promise<ModelList> {
    if (!this.#models) {
      const fetched = this.#backend.models().then(readModels);
      this.#models = fetched;
      fetched.catch(() => {
        if (this.#models === fetched) this.#models = null;
      });
    }
    return this.#models;
  }

  async ask(question: string, options: AskOptions): Promise<Answer> {
    if (blank(question)) throw new AssistError("question_invalid", "Ask a question first.");
    const list = await this.models();
    const model = options.model || list.default;
    if (!list.models.some((m) => m.id === model)) {
      throw new AssistError("model_invalid", "That model is not one the AI assistant offers. Pick one from the list.");
    }
    if (!fromHost.has(options.window)) throw new AssistError("window_invalid", "Only the host's redacted window can be asked about.");
    if (options.mode !== "default" && options.mode !== "explain") throw new AssistError("mode_invalid", "That is not a mode of the AI assistant.");
    if (!modelIdRe.test(model)) throw new AssistError("model_invalid", "Pick one of the AI assistant's models.");
    const trimmed = question.trim();
    if ([...trimmed].length > questionMax) {
      throw new AssistError("question_invalid", `Ask a question of at most ${questionMax} characters.`);
    }
    const w = options.window;
    const request = { mode: options.mode, model, question: trimmed, window: { seq: w.seq, text: w.text, hidden: [...w.hidden] } };
    const answer = await this.#backend.ask(request);
    await dangerRules();
    return readAnswer(answer);
  }

  // The checks before a suggestion runs either way; false when the person chose not to run it.
  async check(suggestion: Suggestion, confirm: Confirm): Promise<{ go: boolean; confirmed: boolean }> {
    if (!isOneLine(suggestion.command)) throw new AssistError("body_invalid", oneLine);
    this.tab.live();
    await dangerRules();
    const effect = shownEffect(suggestion.command, suggestion.effect);
    if (effect !== "danger") return { go: true, confirmed: false };
    const go = await confirm(suggestion, effect);
    return { go, confirmed: go };
  }

  async run(suggestion: Suggestion, confirm: Confirm): Promise<boolean> {
    const { go } = await this.check(suggestion, confirm);
    if (!go) return false;
    await this.#terminal("terminal_suggestion_run", { sessionId: this.tab.id, command: suggestion.command }, true);
    return true;
  }

  get canExecute(): boolean {
    return !this.tab.local && this.#runs() !== null;
  }

  async execute(suggestion: Suggestion, confirmed: boolean, approvalId: string | null): Promise<RunAnswer> {
    if (this.#runs() === null) throw new AssistError("not_enabled", runsOff);
    const env = suggestion.env;
    if (env !== null && readEnv(env) === undefined) {
      throw new AssistError("body_invalid", `env names at most ${envMax} variables, each a vault item.`);
    }
    const args: Record<string, unknown> = { sessionId: this.tab.id, command: suggestion.command };
    if (approvalId !== null) args.approvalId = approvalId;
    if (env !== null) args.env = Object.entries(env).map(([name, item]) => ({ var: name, item }));
    if (confirmed) args.confirmed = true;
    return readRunAnswer(await this.#terminal("terminal_ai_run", args, true));
  }
}
