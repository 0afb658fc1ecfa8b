// The assistant panel beside a live tab: asking, the suggestions with their effects, "Run" at the
// prompt, "Let the AI run it" with the on-screen question and the phone's approval, the output,
// and the AI-runs tap setting with its own loop.
import { button, notice, spinner, type Clock } from "../base/blocks";
import { el, type Child } from "../base/dom";
import {
  AssistError,
  hiddenWords,
  shownEffect,
  type Answer,
  type Effect,
  type HiddenKind,
  type Mode,
  type ModelList,
  type RunsSetting,
  type Suggestion,
  type TabAssist,
} from "./assist";
import { record, said } from "./tab";

export const phoneLateRun = "Your phone did not answer in time. Ask the AI to run it again.";
export const phoneLateTap = "Your phone did not answer in time, so nothing changed.";
export const tapNotSaved = "The setting was not saved. Try again.";
export const waitMs = 3 * 60 * 1000;
export const repeatMs = 2000;

export type Pause = (ms: number) => Promise<void>;
export const realPause: Pause = (ms) => new Promise((done) => setTimeout(done, ms));

export interface PanelState {
  question: string;
  mode: Mode;
  model: string;
  models: ModelList | null;
  busy: boolean;
  answer: Answer | null;
  hidden: HiddenKind[];
  error: string | null;
  confirming: { suggestion: Suggestion; effect: Effect } | null;
  running: { suggestion: Suggestion; state: "approval"; instruction: string } | null;
  output: { command: string; exit: number | null; stdout: string; stderr: string; timedOut: boolean } | null;
  resolve: ((yes: boolean) => void) | null;
}

export function emptyPanel(): PanelState {
  return {
    question: "",
    mode: "default",
    model: "",
    models: null,
    busy: false,
    answer: null,
    hidden: [],
    error: null,
    confirming: null,
    running: null,
    output: null,
    resolve: null,
  };
}

export interface PanelContext {
  client: TabAssist;
  state: PanelState;
  local: boolean;
  runs(): RunsSetting | null;
  now: Clock;
  pause: Pause;
  redraw(): void;
  focus(): void;
}

export function loadModels(ctx: PanelContext): void {
  ctx.client.models().then(
    (models) => {
      ctx.state.models = models;
      ctx.redraw();
    },
    () => undefined,
  );
}

export async function ask(ctx: PanelContext): Promise<void> {
  const s = ctx.state;
  if (s.busy || s.question.trim() === "") return;
  s.busy = true;
  s.error = null;
  s.answer = null;
  ctx.redraw();
  try {
    const window = await ctx.client.window();
    s.hidden = [...window.hidden];
    const models = await ctx.client.models();
    s.models = models;
    s.answer = await ctx.client.ask(s.question, { mode: s.mode, model: s.model, window });
  } catch (failure) {
    s.error = said(failure);
  } finally {
    s.busy = false;
    ctx.redraw();
  }
}

// The on-screen question; only its buttons answer it.
export function confirmOnScreen(ctx: PanelContext, suggestion: Suggestion, effect: Effect): Promise<boolean> {
  const s = ctx.state;
  return new Promise((resolve) => {
    s.confirming = { suggestion, effect };
    s.resolve = (yes) => {
      s.confirming = null;
      s.resolve = null;
      ctx.redraw();
      resolve(yes);
    };
    ctx.redraw();
  });
}

export async function runAtPrompt(ctx: PanelContext, suggestion: Suggestion): Promise<void> {
  const s = ctx.state;
  if (s.confirming || s.running) return;
  s.error = null;
  try {
    if (await ctx.client.run(suggestion, (sg, effect) => confirmOnScreen(ctx, sg, effect))) ctx.focus();
  } catch (failure) {
    s.error = said(failure);
  }
  ctx.redraw();
}

export async function letTheAiRun(ctx: PanelContext, suggestion: Suggestion): Promise<void> {
  const s = ctx.state;
  if (s.confirming || s.running) return;
  s.error = null;
  s.output = null;
  const deadline = ctx.now() + waitMs;
  const confirm = (sg: Suggestion, effect: Effect) => confirmOnScreen(ctx, sg, effect);
  try {
    const checked = await ctx.client.check(suggestion, confirm);
    if (!checked.go) return;
    let confirmed = checked.confirmed;
    let asked = checked.confirmed;
    let approval: string | null = null;
    for (;;) {
      let answer;
      try {
        answer = await ctx.client.execute(suggestion, confirmed, approval);
      } catch (failure) {
        if (failure instanceof AssistError && failure.code === "confirm_required" && !asked) {
          asked = true;
          if (!(await confirm(suggestion, "danger"))) return;
          confirmed = true;
          continue;
        }
        throw failure;
      }
      if (answer.state === "ran") {
        s.running = null;
        s.output = { command: suggestion.command, exit: answer.exit, stdout: answer.stdout, stderr: answer.stderr, timedOut: answer.timedOut };
        return;
      }
      s.running = {
        suggestion,
        state: "approval",
        instruction: answer.instruction || "Approve it on your Tavlin Authenticator to run this command.",
      };
      ctx.redraw();
      if (ctx.now() >= deadline) throw new Error(phoneLateRun);
      await ctx.pause(repeatMs);
      if (ctx.now() >= deadline) throw new Error(phoneLateRun);
      approval = answer.approvalId;
    }
  } catch (failure) {
    s.error = said(failure);
  } finally {
    s.running = null;
    if (s.resolve) s.resolve(false);
    s.confirming = null;
    ctx.redraw();
  }
}

// ---- The AI-runs tap setting ------------------------------------------------------------------

export interface TapContext {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  session(): string | null;
  busy(): boolean;
  setBusy(on: boolean): void;
  setMessage(text: string | null): void;
  restart(): void;
  now: Clock;
  pause: Pause;
}

export async function changeTapSetting(ctx: TapContext, wanted: "off" | "every_time"): Promise<void> {
  if (ctx.busy() || ctx.session() === null) return;
  ctx.setBusy(true);
  const deadline = ctx.now() + waitMs;
  let approval: string | null = null;
  try {
    for (;;) {
      const session = ctx.session();
      if (session === null) throw new Error("Unlock your vault to use the terminal.");
      const args: Record<string, unknown> = { session, tap: wanted };
      if (approval !== null) args.approvalId = approval;
      const answer = record(await ctx.invoke("terminal_ai_runs_tap", args));
      if (answer?.tap === wanted) break;
      const id = answer?.approval_id;
      if (answer?.state !== "approval_required" || typeof id !== "string" || id === "") throw new Error(tapNotSaved);
      const instruction = typeof answer.instruction === "string" && answer.instruction !== "" ? answer.instruction : null;
      ctx.setMessage(instruction ?? "Approve it on your Tavlin Authenticator to stop asking for every command.");
      if (ctx.now() >= deadline) throw new Error(phoneLateTap);
      await ctx.pause(repeatMs);
      if (ctx.now() >= deadline) throw new Error(phoneLateTap);
      approval = id;
    }
    ctx.setBusy(false);
    ctx.setMessage(null);
    ctx.restart();
  } catch (failure) {
    ctx.setBusy(false);
    ctx.setMessage(said(failure));
  }
}

export function tapLine(runs: RunsSetting, ask: (wanted: "off" | "every_time") => void): HTMLElement {
  if (runs.requiredBy !== null) {
    return el("p", { class: "tline" }, `${runs.requiredBy} requires a tap on your phone for every command the AI runs.`);
  }
  if (runs.tap) {
    return el(
      "p",
      { class: "tline" },
      "Each command the AI runs asks your phone first. ",
      button("Stop asking", "ghost sm", () => ask("off"), { title: "Turning this off needs a tap on your phone" }),
    );
  }
  return el("p", { class: "tline" }, "Commands the AI runs don't ask your phone first. ", button("Ask every time", "ghost sm", () => ask("every_time")));
}

// ---- Drawing ----------------------------------------------------------------------------------

const effectLabels: Record<Effect, [string, string]> = {
  read: ["Only reads", "neutral"],
  change: ["Changes something", "warn"],
  danger: ["Dangerous", "danger"],
};

function suggestionCard(ctx: PanelContext, suggestion: Suggestion, canRun: boolean): HTMLElement {
  const s = ctx.state;
  const effect = shownEffect(suggestion.command, suggestion.effect);
  const [label, tone] = effectLabels[effect];
  const blocked = s.busy || s.confirming !== null || s.running !== null;
  return el(
    "div",
    { class: "tsug", "data-effect": effect },
    el("code", { class: "tcmd" }, suggestion.command),
    suggestion.why ? el("p", { class: "muted" }, suggestion.why) : null,
    el("span", { class: `pill ${tone}` }, label),
    el(
      "div",
      { class: "acts" },
      button("Run", effect === "danger" ? "danger sm" : "outline sm", () => void runAtPrompt(ctx, suggestion), {
        disabled: blocked,
        title: ctx.local ? "Puts it at your prompt — read it, then press Enter to run it." : undefined,
      }),
      canRun ? button("Let the AI run it", "outline sm", () => void letTheAiRun(ctx, suggestion), { disabled: blocked }) : null,
    ),
  );
}

function outputBox(o: NonNullable<PanelState["output"]>): HTMLElement {
  const end = o.timedOut ? "Stopped after 45 seconds." : o.exit === null ? "It ended without an exit code." : `Exit code ${o.exit}.`;
  return el(
    "div",
    { class: "tout", "data-output": "" },
    el("strong", null, "The AI ran"),
    el("code", { class: "tcmd" }, o.command),
    o.stdout !== "" ? el("pre", { class: "tstd" }, o.stdout) : null,
    o.stderr !== "" ? el("pre", { class: "tstd err" }, o.stderr) : null,
    el("p", null, end),
  );
}

export function drawPanel(ctx: PanelContext, tapRow: Child): HTMLElement {
  const s = ctx.state;
  const canRun = !ctx.local && ctx.runs() !== null;
  const question = el("textarea", { rows: 3, placeholder: "Why did this fail?", "aria-label": "Your question" }) as HTMLTextAreaElement;
  question.value = s.question;
  const askButton = button(s.busy ? "Asking…" : "Ask", "primary sm", () => void ask(ctx), { disabled: s.busy || s.question.trim() === "" });
  question.addEventListener("input", () => {
    s.question = question.value;
    askButton.disabled = s.busy || s.question.trim() === "";
  });
  const mode = el(
    "select",
    { "aria-label": "Mode" },
    el("option", { value: "default", selected: s.mode === "default" }, "Suggest"),
    el("option", { value: "explain", selected: s.mode === "explain" }, "Explain"),
  ) as HTMLSelectElement;
  mode.addEventListener("change", () => {
    s.mode = mode.value === "explain" ? "explain" : "default";
  });
  const chosen = s.model || s.models?.default || "";
  const model = el(
    "select",
    { "aria-label": "Model" },
    (s.models?.models ?? []).map((m) => el("option", { value: m.id, selected: m.id === chosen }, m.label)),
  ) as HTMLSelectElement;
  model.addEventListener("change", () => {
    s.model = model.value;
    ctx.redraw();
  });
  const answer = s.answer;
  const c = s.confirming;
  return el(
    "aside",
    { class: "tassist", "aria-label": "Ask the AI" },
    el("h3", null, "Ask the AI"),
    el(
      "p",
      { class: "muted" },
      canRun
        ? "The AI sees only the last part of this terminal's screen, with secrets hidden. It runs a command only when you let it, as a separate command on this server, never typed into your terminal."
        : "The AI sees only the last part of this terminal's screen, with secrets hidden, and never runs anything itself.",
    ),
    canRun ? tapRow : null,
    question,
    el("div", { class: "trow" }, mode, model, askButton),
    chosen.startsWith("local/")
      ? el("p", { class: "muted" }, "This model runs on your own computer. Your question and the screen's last part reach it through Veskan's cloud.")
      : null,
    s.hidden.length > 0 ? el("p", { class: "muted", "data-hidden": "" }, `Hidden from the AI: ${s.hidden.map((k) => hiddenWords[k]).join(", ")}.`) : null,
    s.error ? notice("danger", "alert", null, s.error) : null,
    answer && "explanation" in answer ? el("p", { class: "texplain" }, answer.explanation) : null,
    answer && "suggestions" in answer ? el("div", { class: "tsugs" }, answer.suggestions.map((sg) => suggestionCard(ctx, sg, canRun))) : null,
    c
      ? el(
          "div",
          { class: "tconfirm", role: "alertdialog", "aria-label": "Run this command?" },
          el("strong", null, "Run this command?"),
          el("code", { class: "tcmd" }, c.suggestion.command),
          el("p", null, `This command could harm ${ctx.local ? "this computer" : "the server"}, and it cannot be undone.`),
          el(
            "div",
            { class: "acts" },
            button("Run it", "danger sm", () => s.resolve?.(true)),
            button("Don't run", "outline sm", () => s.resolve?.(false)),
          ),
        )
      : null,
    s.running
      ? el(
          "div",
          { class: "twait", role: "status" },
          spinner(),
          el("strong", null, "Waiting for your phone"),
          el("code", { class: "tcmd" }, s.running.suggestion.command),
          el("p", null, s.running.instruction),
        )
      : null,
    s.output ? outputBox(s.output) : null,
  );
}
