import { describe, expect, it } from "vitest";
import {
  AssistError,
  assistFailure,
  readAnswer,
  readModels,
  readRunAnswer,
  readWindow,
  TabAssist,
  type AssistBackend,
  type Suggestion,
} from "./assist";
import { estimateSize, readFontSize, readLogins, TerminalFontSize, type StorageEventSource } from "./look";
import { changeTapSetting, emptyPanel, letTheAiRun, phoneLateRun, phoneLateTap, runAtPrompt, tapNotSaved, type PanelContext } from "./panel";
import { earlyLimit, endSentence, readEvent, TerminalTab, type TabCalls } from "./tab";
import { readListed, TerminalService, terminalTransport, type AssistHooks } from "./transport";
import { readAttach, readPalavine } from "./view";
import { widgetsOwnRules, zoomAction, type KeyLike } from "./widget_rules";

const b64 = (text: string) => btoa(text);
const noCalls: TabCalls = {
  write: async () => undefined,
  resize: async () => undefined,
  end: async () => undefined,
  detach: async () => undefined,
};

function received(tab: TerminalTab): string[] {
  const out: string[] = [];
  tab.onOutput((bytes) => out.push(new TextDecoder().decode(bytes)));
  return out;
}

describe("terminal events and tabs", () => {
  it("reads only the two event shapes", () => {
    const cases: Array<[unknown, boolean]> = [
      [{ t: "out", seq: 1, data: b64("hi") }, true],
      [{ t: "out", seq: 0, data: b64("hi") }, false],
      [{ t: "out", seq: 1.5, data: b64("hi") }, false],
      [{ t: "out", seq: -1, data: b64("hi") }, false],
      [{ t: "out", seq: "2", data: b64("hi") }, false],
      [{ t: "out", seq: 2, data: "not base64!" }, false],
      [{ t: "out", seq: 2 }, false],
      [{ t: "ended", reason: "lock" }, true],
      [{ t: "ended", reason: "something new" }, true],
      [{ t: "resize" }, false],
      ["out", false],
      [null, false],
    ];
    for (const [message, valid] of cases) expect(readEvent(message) !== null, JSON.stringify(message)).toBe(valid);
  });

  it("delivers each sequence number once, in order, and nothing below the last", () => {
    const tab = new TerminalTab(noCalls, "", "", true);
    const out = received(tab);
    for (const [seq, text] of [[1, "a"], [2, "b"], [2, "B"], [1, "A"], [4, "d"], [3, "c"]] as const) {
      tab.feed(readEvent({ t: "out", seq, data: b64(text) })!);
    }
    expect(out).toEqual(["a", "b", "d"]);
    expect(tab.lastSeq).toBe(4);
  });

  it("keeps at most 1 MiB before anything listens, unless one chunk is all it holds", () => {
    const chunk = (n: number, fill: string) => b64(fill.repeat(n));
    const tab = new TerminalTab(noCalls, "", "", true);
    const half = 512 * 1024;
    tab.feed({ t: "out", seq: 1, data: chunk(half, "a") });
    tab.feed({ t: "out", seq: 2, data: chunk(half, "b") });
    tab.feed({ t: "out", seq: 3, data: chunk(half, "c") });
    expect(tab.earlyBytes).toBeLessThanOrEqual(earlyLimit);
    const out = received(tab);
    expect(out.map((t) => t[0])).toEqual(["b", "c"]);
    expect(tab.early).toEqual([]);

    const big = new TerminalTab(noCalls, "", "", true);
    big.feed({ t: "out", seq: 1, data: chunk(1536 * 1024, "x") });
    expect(big.earlyBytes).toBe(1536 * 1024);
    expect(big.early.length).toBe(1);
  });

  it("says why a session ended; an unknown reason ends it as a close", () => {
    const cases: Array<[string, boolean, string]> = [
      ["closed", false, "You closed this session."],
      ["exit", false, "The server ended this session (the shell exited or the connection closed)."],
      ["exit", true, "The shell on this computer exited, so this session ended."],
      ["lock", true, "Your vault locked, so this session ended."],
      ["sign_out", false, "This computer was disconnected from Tavlin Zuzid, so this session ended."],
      ["quit", false, "Tavlin Zuzid quit, so this session ended."],
      ["access_ended", false, "Your access to this server ended, so this session ended."],
      ["network", false, "This window lost the session for more than 30 seconds, so it ended."],
      ["host_gone", false, "The computer running this session stopped answering, so it ended."],
      ["policy", false, "Your organization turned the terminal off, so this session ended."],
      ["meteor", false, "You closed this session."],
    ];
    for (const [reason, local, sentence] of cases) {
      const tab = new TerminalTab(noCalls, "i1", local ? "" : "deploy", local);
      const seen: string[] = [];
      tab.onEnded((_, words) => seen.push(words));
      tab.feed(readEvent({ t: "ended", reason })!);
      expect(seen, reason).toEqual([sentence]);
      expect(endSentence(reason, local)).toBe(sentence);
      expect(() => tab.write("x")).toThrow(sentence);
      const late: string[] = [];
      tab.onEnded((r) => late.push(r));
      expect(late).toEqual([tab.ended]);
    }
  });

  it("ignores output once ended and sends no end or detach then", async () => {
    const calls: string[] = [];
    const tab = new TerminalTab(
      { ...noCalls, end: async (id) => calls.push(`end ${id}`), detach: async (id) => calls.push(`detach ${id}`) },
      "",
      "",
      true,
    );
    tab.id = "tl_1";
    const out = received(tab);
    await tab.detach();
    tab.feed({ t: "ended", reason: "exit" });
    tab.feed({ t: "out", seq: 9, data: b64("late") });
    await tab.end();
    await tab.detach();
    expect(out).toEqual([]);
    expect(calls).toEqual(["detach tl_1"]);
  });
});

describe("the transport and the service", () => {
  function fakePart(answers: Record<string, (args: Record<string, unknown> | null | undefined) => unknown>) {
    const calls: Array<{ command: string; args: unknown }> = [];
    const channels: Array<(m: unknown) => void> = [];
    return {
      calls,
      channels,
      part: {
        invoke: async (command: string, args?: Record<string, unknown> | null) => {
          calls.push({ command, args });
          const answer = answers[command];
          if (!answer) throw new Error(`command ${command} not found`);
          return answer(args);
        },
        channel: (handler: (m: unknown) => void) => {
          channels.push(handler);
          return { onmessage: handler };
        },
      },
    };
  }
  const hooks: AssistHooks<null> = { state: () => ({ on: false, message: null }), runs: () => null, client: () => null };

  it("refuses to open while locked without a call, and refuses an answer that is not a session id", async () => {
    const { part, calls } = fakePart({ terminal_open_local: () => 42 });
    let session: string | null = null;
    const t = terminalTransport(part, () => session)!;
    await expect(t.openLocal({ cols: 80, rows: 24 }, () => undefined)).rejects.toThrow("vault_locked: Unlock your vault to use the terminal.");
    expect(calls).toEqual([]);
    session = "s1";
    await expect(t.openLocal({ cols: 80, rows: 24 }, () => undefined)).rejects.toThrow("The terminal host's answer is not the documented shape.");
  });

  it("hands a tab only the valid events of its channel", async () => {
    const { part, channels } = fakePart({ terminal_status: () => ({ enabled: true, local_shell: true }), terminal_open_local: () => "tl_1" });
    const service = await TerminalService.build(terminalTransport(part, () => "s1")!, hooks);
    const tab = await service.openLocal(80, 24);
    const out = received(tab);
    channels[0]({ t: "out", seq: 1, data: b64("echo hi") });
    channels[0]({ t: "out", seq: 0, data: b64("zero") });
    channels[0]({ t: "bogus" });
    expect(out).toEqual(["echo hi"]);
    expect(tab.id).toBe("tl_1");
  });

  it("reads the status leniently and turns off on a failure", async () => {
    const cases: Array<[unknown, boolean, boolean]> = [
      [{ enabled: true, local_shell: true }, true, true],
      [{ enabled: "true", local_shell: true }, false, false],
      [{ enabled: true, local_shell: 1 }, true, false],
      [new Error("no"), false, false],
    ];
    for (const [answer, enabled, local] of cases) {
      const { part } = fakePart({
        terminal_status: () => {
          if (answer instanceof Error) throw answer;
          return answer;
        },
      });
      const service = await TerminalService.build(terminalTransport(part, () => "s1")!, hooks);
      expect([service.enabled, service.localShell], JSON.stringify(answer)).toEqual([enabled, local]);
    }
    const { part } = fakePart({ terminal_status: () => ({ enabled: false }) });
    const off = await TerminalService.build(terminalTransport(part, () => "s1")!, hooks);
    await expect(off.open("i1", "deploy", 80, 24)).rejects.toThrow("The terminal is not turned on for you.");
    await expect(off.openLocal(80, 24)).rejects.toThrow("Opening a terminal on this computer is not turned on for you.");
  });

  it("resumes the listed sessions it can attach to", async () => {
    const { part } = fakePart({
      terminal_status: () => ({ enabled: true }),
      terminal_list: () => [
        { session_id: "a", item_id: "i1", login: "deploy", attached: false },
        { session_id: "b", item_id: "", login: "", attached: false, local: true },
        { session_id: "c", item_id: "i2", login: "ubuntu", attached: true },
        { session_id: "", item_id: "i3", login: "x", attached: false },
        { session_id: "d", item_id: "i4", login: "x", attached: false, local: false },
      ],
      terminal_attach: (args) => {
        if (args?.sessionId === "c") throw new Error("not_found: gone");
        return null;
      },
    });
    const service = await TerminalService.build(terminalTransport(part, () => null)!, hooks);
    const tabs = await service.resume();
    expect(tabs.map((t) => [t.id, t.local])).toEqual([["a", false], ["b", true]]);
    expect(readListed("nope")).toEqual([]);
  });
});

describe("size, font size and logins", () => {
  it("estimates columns and rows within their bounds", () => {
    const cases: Array<[number, number, number, { cols: number; rows: number }]> = [
      [0, 0, 12, { cols: 80, rows: 24 }],
      [800, 0, 12, { cols: 80, rows: 24 }],
      [10, 10, 12, { cols: 20, rows: 5 }],
      [1000, 616, 12, { cols: Math.floor(964 / 7.44), rows: 40 }],
      [100000, 100000, 10, { cols: 500, rows: 200 }],
    ];
    for (const [w, h, size, want] of cases) expect(estimateSize(w, h, size), `${w}x${h}`).toEqual(want);
  });

  it("reads the stored font size as an integer from 10 to 20, else 12", () => {
    const cases: Array<[string | null, number]> = [["25", 20], ["abc", 12], ["", 12], [null, 12], ["9.6", 10], ["14.4", 14], ["16", 16]];
    for (const [text, size] of cases) expect(readFontSize(text), String(text)).toBe(size);
  });

  function storage() {
    const data = new Map<string, string>();
    const listeners: Array<(e: { key: string | null; newValue: string | null }) => void> = [];
    const store = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    // A window that sees another window's writes as storage events, as the webview delivers them.
    const window = (): StorageEventSource & { fire(key: string, value: string): void } => {
      const own: typeof listeners = [];
      return {
        addEventListener: (_, l) => {
          own.push(l);
          listeners.push(l);
        },
        fire: (key, value) => {
          for (const l of listeners) if (!own.includes(l)) l({ key, newValue: value });
        },
      };
    };
    return { data, store, window };
  }

  it("shares one font size between windows through storage events", () => {
    const { data, store, window } = storage();
    data.set("tavlin.terminal.font-size", "25");
    const w1 = window();
    const w2 = window();
    const one = new TerminalFontSize(store, w1);
    const two = new TerminalFontSize(store, w2);
    expect([one.size, two.size]).toEqual([20, 20]);
    const followed: number[] = [];
    two.follow((n) => followed.push(n));
    one.apply("smaller");
    w1.fire("tavlin.terminal.font-size", data.get("tavlin.terminal.font-size")!);
    expect(data.get("tavlin.terminal.font-size")).toBe("19");
    expect(two.size).toBe(19);
    expect(followed).toEqual([19]);
    w1.fire("some.other.key", "11");
    expect(two.size).toBe(19);
    for (let i = 0; i < 15; i++) one.apply("smaller");
    expect(one.size).toBe(10);
    one.apply("reset");
    expect(one.size).toBe(12);
  });

  it("keeps only sound remembered logins", () => {
    const long = "k".repeat(129);
    const text = JSON.stringify({ i1: "deploy", i2: "Ubuntu", i3: "a b", i4: "x@y", [long]: "ok", "": "ok", i5: 7, i6: "_svc.x-1" });
    expect(readLogins(text)).toEqual({ i1: "deploy", i6: "_svc.x-1" });
    expect(readLogins("[1]")).toEqual({});
    expect(readLogins("{")).toEqual({});
  });
});

describe("the widget's rules", () => {
  const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods });

  it("zooms only with the mode's own keys", () => {
    const cases: Array<[KeyLike, "meta" | "ctrl", string | null]> = [
      [key("=", { ctrlKey: true }), "ctrl", "bigger"],
      [key("=", { ctrlKey: true, shiftKey: true }), "ctrl", null],
      [key("+", { ctrlKey: true, shiftKey: true }), "ctrl", "bigger"],
      [key("-", { ctrlKey: true }), "ctrl", "smaller"],
      [key("0", { ctrlKey: true }), "ctrl", "reset"],
      [key("=", { ctrlKey: true, metaKey: true }), "ctrl", null],
      [key("=", { metaKey: true }), "ctrl", null],
      [key("=", { metaKey: true }), "meta", "bigger"],
      [key("=", { metaKey: true, altKey: true }), "meta", null],
      [key("=", { metaKey: true, ctrlKey: true }), "meta", null],
      [key("-", { ctrlKey: true }), "meta", null],
      [key("a", { ctrlKey: true }), "ctrl", null],
    ];
    for (const [e, mode, want] of cases) expect(zoomAction(e, mode), `${mode} ${JSON.stringify(e)}`).toBe(want);
  });

  it("adopts a sheet only when every rule is the widget's own", () => {
    const style = (selectorText: string, nested = 0) => ({ type: 1, selectorText, cssRules: { length: nested } });
    const frames = (name: string) => ({ type: 7, name });
    const cases: Array<[string, ArrayLike<{ type: number }>, boolean]> = [
      ["owner rules and blink frames", [style(".xterm-dom-renderer-owner-1 .xterm-rows span"), frames("blink_block_1")], true],
      ["a list of owner selectors", [style(".xterm-dom-renderer-owner-2 .a, .xterm-dom-renderer-owner-2 .b")], true],
      ["one foreign selector", [style(".xterm-dom-renderer-owner-2 .a, body")], false],
      ["a nested rule", [style(".xterm-dom-renderer-owner-1 .a", 1)], false],
      ["foreign keyframes", [frames("spin")], false],
      ["a media rule", [{ type: 4 }], false],
      ["no rules", [], false],
    ];
    for (const [what, rules, admitted] of cases) expect(widgetsOwnRules(rules), what).toBe(admitted);
  });
});

describe("the assistant's checks", () => {
  it("refuses a window, model list or answer that breaks a rule", () => {
    const window = (v: Record<string, unknown>) => () => readWindow({ seq: 3, text: "ok", hidden: [], ...v });
    for (const bad of [{ seq: -1 }, { seq: 1.5 }, { text: "é".repeat(8193) }, { hidden: ["password"] }, { hidden: "secret" }]) {
      expect(window(bad), JSON.stringify(bad).slice(0, 40)).toThrow("The terminal's window is not the documented shape.");
    }
    expect(readWindow({ seq: 0, text: "x".repeat(16384), hidden: ["secret", "typed_secret"] }).hidden).toEqual(["secret", "typed_secret"]);

    const model = (id: string, label = "M") => ({ id, label });
    const models = (v: unknown) => () => readModels(v);
    for (const bad of [
      { models: [], default: "a" },
      { models: [model("a"), model("a")], default: "a" },
      { models: [model("a")], default: "b" },
      { models: [model("-a")], default: "-a" },
      { models: [model("a", " ")], default: "a" },
      { models: [model("a", "x".repeat(81))], default: "a" },
      { models: Array.from({ length: 101 }, (_, i) => model(`m${i}`)), default: "m0" },
    ]) {
      expect(models(bad)).toThrow("The AI assistant's list of models is not the documented shape.");
    }
    expect(readModels({ models: [model("local/llama"), model("gpt")], default: "gpt" }).default).toBe("gpt");

    const sg = (v: Record<string, unknown> = {}) => ({ command: "ls -la", why: "lists", effect: "read", ...v });
    const seven = readAnswer({ suggestions: Array.from({ length: 7 }, () => sg()) });
    expect("suggestions" in seven && seven.suggestions.length).toBe(5);
    const nine = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`V${i}`, "item"]));
    for (const bad of [
      { command: "ls\t-la" },
      { command: " " },
      { command: "x".repeat(4097) },
      { effect: "maybe" },
      { env: nine },
      { env: { hf_token: "hf" } },
      { env: { A: "" } },
      { env: {} },
    ]) {
      expect(() => readAnswer({ suggestions: [sg(), sg(bad)] }), JSON.stringify(bad).slice(0, 40)).toThrow(
        "The AI assistant's answer is not the documented shape.",
      );
    }
    expect(readAnswer({ suggestions: [sg({ command: "x".repeat(4096), env: null })] })).toBeTruthy();
    expect(readAnswer({ explanation: "It failed." })).toEqual({ explanation: "It failed." });
    expect(() => readAnswer({ explanation: "  " })).toThrow();
    expect(() => readRunAnswer({ state: "approval_required", approval_id: "x".repeat(65), instruction: "" })).toThrow(
      "The terminal's answer is not the documented shape.",
    );
    expect(() => readRunAnswer({ state: "ran", exit: 1.5, stdout: "", stderr: "", timed_out: false })).toThrow();
  });

  it("keeps the code of a refusal the person can act on", () => {
    const cases: Array<[unknown, string, string]> = [
      ["question_invalid: Ask a shorter question.", "question_invalid", "Ask a shorter question."],
      ["cvn_unreachable: Corvane could not be reached.", "assist_unavailable", "The AI assistant is not connected yet."],
      ["refused: no", "assist_unavailable", "The AI assistant is not connected yet."],
      ["something broke", "assist_unavailable", "The AI assistant is not connected yet."],
      [new Error("rate_limited: Wait a minute."), "rate_limited", "Wait a minute."],
    ];
    for (const [failure, code, text] of cases) {
      const e = assistFailure(failure);
      expect([e.code, e.message]).toEqual([code, text]);
    }
  });
});

// A tab's assistant over a scripted core and a fake clock: `pause` moves the clock on.
function assistRig(script: (command: string, args: Record<string, unknown>) => unknown, local = false) {
  let t = 1_000_000;
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const asks: unknown[] = [];
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    return script(command, args);
  };
  const backend: AssistBackend = {
    ask: async (request) => {
      asks.push(request);
      return { suggestions: [] };
    },
    models: async () => ({ models: [{ id: "gpt", label: "GPT" }], default: "gpt" }),
  };
  const tab = new TerminalTab(noCalls, local ? "" : "i1", local ? "" : "deploy", local);
  tab.id = "ts_1";
  const client = new TabAssist(tab, backend, invoke, () => "s1", () => ({ tap: true, mine: "every_time", requiredBy: null }));
  const confirms: string[] = [];
  let answerConfirm = true;
  const state = emptyPanel();
  const ctx: PanelContext = {
    client,
    state,
    local,
    runs: () => ({ tap: true, mine: "every_time", requiredBy: null }),
    now: () => t,
    pause: async (ms) => {
      t += ms;
    },
    redraw: () => {
      if (state.confirming && state.resolve) {
        confirms.push(state.confirming.effect);
        const yes = answerConfirm;
        queueMicrotask(() => state.resolve?.(yes));
      }
    },
    focus: () => undefined,
  };
  return {
    ctx,
    calls,
    asks,
    confirms,
    client,
    setAnswer: (yes: boolean) => {
      answerConfirm = yes;
    },
    elapsed: () => t - 1_000_000,
  };
}

const suggestion = (command: string, effect: "read" | "change" | "danger" = "read", env: Record<string, string> | null = null): Suggestion => ({
  command,
  why: "",
  effect,
  env,
});

describe("the assistant panel", () => {
  it("asks on screen before a dangerous line runs, whatever effect the assistant gave", async () => {
    for (const [yes, sent] of [[true, 1], [false, 0]] as const) {
      const rig = assistRig(() => null);
      rig.setAnswer(yes);
      await runAtPrompt(rig.ctx, suggestion("rm -rf build", "read"));
      expect(rig.confirms).toEqual(["danger"]);
      expect(rig.calls.filter((c) => c.command === "terminal_suggestion_run").length).toBe(sent);
    }
    const safe = assistRig(() => null);
    await runAtPrompt(safe.ctx, suggestion("ls -la"));
    expect(safe.confirms).toEqual([]);
    expect(safe.calls).toEqual([{ command: "terminal_suggestion_run", args: { session: "s1", sessionId: "ts_1", command: "ls -la" } }]);
  });

  it("a question of 2001 characters or a window the host did not give never reaches the assistant", async () => {
    const rig = assistRig(() => ({ seq: 1, text: "", hidden: [] }));
    const window = await rig.client.window();
    await expect(rig.client.ask("q".repeat(2001), { mode: "default", model: "", window })).rejects.toThrow("Ask a question of at most 2000 characters.");
    await expect(rig.client.ask("why?", { mode: "default", model: "", window: { seq: 1, text: "", hidden: [] } })).rejects.toThrow(
      "Only the host's redacted window can be asked about.",
    );
    await expect(rig.client.ask("why?", { mode: "default", model: "other", window })).rejects.toThrow("That model is not one the AI assistant offers.");
    expect(rig.asks).toEqual([]);
    await rig.client.ask("  why?  ", { mode: "explain", model: "", window });
    expect(rig.asks).toEqual([{ mode: "explain", model: "gpt", question: "why?", window: { seq: 1, text: "", hidden: [] } }]);
  });

  it("shows the dialog once when the core asks for a confirmation the page did not", async () => {
    const cases: Array<[boolean, number, boolean]> = [
      [false, 1, false],
      [true, 2, true],
    ];
    for (const [yes, runs, ran] of cases) {
      const rig = assistRig((command, args) => {
        if (command !== "terminal_ai_run") return null;
        if (args.confirmed === true) return { state: "ran", exit: 0, stdout: "ok\n", stderr: "", timed_out: false };
        throw new Error("confirm_required: This command needs your confirmation.");
      });
      rig.setAnswer(yes);
      await letTheAiRun(rig.ctx, suggestion("ls -la"));
      expect(rig.confirms).toEqual(["danger"]);
      const sent = rig.calls.filter((c) => c.command === "terminal_ai_run");
      expect(sent.length).toBe(runs);
      expect(rig.ctx.state.output !== null).toBe(ran);
      expect(rig.ctx.state.error).toBeNull();
      expect([rig.ctx.state.confirming, rig.ctx.state.running]).toEqual([null, null]);
    }
    const stubborn = assistRig(() => {
      throw new Error("confirm_required: Still needs it.");
    });
    await letTheAiRun(stubborn.ctx, suggestion("ls"));
    expect(stubborn.confirms).toEqual(["danger"]);
    expect(stubborn.ctx.state.error).toBe("Still needs it.");
  });

  it("waits for the phone with a pause between calls and gives up after 3 minutes", async () => {
    const rig = assistRig(() => ({ state: "approval_required", approval_id: "ap1", instruction: "" }));
    await letTheAiRun(rig.ctx, suggestion("printenv HF_TOKEN", "read", { HF_TOKEN: "hf" }));
    const sent = rig.calls.filter((c) => c.command === "terminal_ai_run");
    expect(rig.ctx.state.error).toBe(phoneLateRun);
    expect(sent.length).toBeLessThanOrEqual(91);
    expect(sent.length).toBeGreaterThan(80);
    expect(rig.elapsed()).toBe(180_000);
    expect(sent[0].args).toEqual({ session: "s1", sessionId: "ts_1", command: "printenv HF_TOKEN", env: [{ var: "HF_TOKEN", item: "hf" }] });
    expect(sent[1].args.approvalId).toBe("ap1");
    expect(rig.ctx.state.running).toBeNull();
  });

  it("shows what the AI ran once the phone approved", async () => {
    let n = 0;
    const rig = assistRig(() =>
      ++n < 3
        ? { state: "approval_required", approval_id: "ap1", instruction: "Tap 12 on your phone." }
        : { state: "ran", exit: null, stdout: "[HF_TOKEN]\n", stderr: "", timed_out: true },
    );
    await letTheAiRun(rig.ctx, suggestion("printenv HF_TOKEN"));
    expect(rig.ctx.state.output).toEqual({ command: "printenv HF_TOKEN", exit: null, stdout: "[HF_TOKEN]\n", stderr: "", timedOut: true });
    expect(rig.elapsed()).toBe(4000);
  });
});

describe("the AI-runs tap setting", () => {
  function tapRig(answer: () => unknown) {
    let t = 0;
    const calls: unknown[] = [];
    const messages: Array<string | null> = [];
    let busy = false;
    let restarts = 0;
    const ctx = {
      invoke: async (_: string, args: Record<string, unknown>) => {
        calls.push(args);
        return answer();
      },
      session: () => "s1",
      busy: () => busy,
      setBusy: (on: boolean) => {
        busy = on;
      },
      setMessage: (text: string | null) => messages.push(text),
      restart: () => restarts++,
      now: () => t,
      pause: async (ms: number) => {
        t += ms;
      },
    };
    return { ctx, calls, messages, restarts: () => restarts, busy: () => busy };
  }

  it("repeats with the approval until the setting holds, or says why it did not", async () => {
    let n = 0;
    const ok = tapRig(() => (++n < 3 ? { state: "approval_required", approval_id: "ap9", instruction: "" } : { tap: "off" }));
    await changeTapSetting(ok.ctx, "off");
    expect(ok.calls).toEqual([{ session: "s1", tap: "off" }, { session: "s1", tap: "off", approvalId: "ap9" }, { session: "s1", tap: "off", approvalId: "ap9" }]);
    expect(ok.messages.at(-1)).toBeNull();
    expect(ok.messages[0]).toBe("Approve it on your Tavlin Authenticator to stop asking for every command.");
    expect([ok.restarts(), ok.busy()]).toEqual([1, false]);

    const late = tapRig(() => ({ state: "approval_required", approval_id: "ap9", instruction: "Tap 7." }));
    await changeTapSetting(late.ctx, "every_time");
    expect(late.messages.at(-1)).toBe(phoneLateTap);
    expect(late.calls.length).toBeLessThanOrEqual(91);
    expect(late.restarts()).toBe(0);

    const odd = tapRig(() => ({ tap: "every_time" }));
    await changeTapSetting(odd.ctx, "off");
    expect(odd.messages).toEqual([tapNotSaved]);
  });
});

describe("the view's events", () => {
  it("reads attach prompts and Palavine's sessions", () => {
    expect(readAttach({ kind: "attach", attach_id: "a1", number: 42, target: "local" })).toEqual({ kind: "attach", id: "a1", number: 42, local: true });
    for (const bad of [
      { kind: "attach", attach_id: "a1", number: 1000 },
      { kind: "attach", attach_id: "", number: 1 },
      { kind: "attach", attach_id: "x".repeat(65), number: 1 },
      { kind: "attach_done", attach_id: "a1" },
      { kind: "other", attach_id: "a1" },
    ]) {
      expect(readAttach(bad)).toBeNull();
    }
    const ok = `tl_${"a".repeat(61)}`;
    const long = `tl_${"a".repeat(62)}`;
    expect(readPalavine({ on: true, offered: true, sessions: [ok, long, "tl_", "ts_1"] })).toEqual({ on: true, offered: true, sessions: [ok] });
    expect(readPalavine({ on: "yes" })).toEqual({ on: false, offered: false, sessions: [] });
  });
});

describe("assist failures keep AssistError", () => {
  it("reads a terminal refusal without the code form as refused", async () => {
    const rig = assistRig(() => {
      throw new Error("The shell went away");
    });
    await expect(rig.client.run(suggestion("ls"), async () => true)).rejects.toMatchObject({ code: "refused", message: "The shell went away" });
    await expect(rig.client.execute(suggestion("ls"), false, null)).rejects.toBeInstanceOf(AssistError);
  });
});

