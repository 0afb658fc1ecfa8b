// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { DesktopVaultClient } from "../base/api";
import type { NativeClient } from "../base/native";
import {
  activitySentence,
  Channel,
  fillWords,
  localGrantConditions,
  promptWords,
  PromptQueue,
  readPrompt,
  reasonWords,
  startReasonWords,
  type ActivityRecord,
  type Prompt,
} from "./channel";
import type { AgentsHost } from "./host";
import { AgentWindows, formPeriod, periodText, shortcutsWithin, readWindows } from "./windows";

const pair = (id: string, client: string, code = "123456"): Prompt => readPrompt({ kind: "pair", id, client_id: client, name: "bridge.py", code, agents: [] })!;
const use = (id: string): Prompt => readPrompt({ kind: "use", id, agent: "claude", title: "GitHub", operation: "browser_sign_in", host: "github.com", phone: false })!;

describe("the prompt queue", () => {
  it.each([
    ["a pair prompt of the shown bridge replaces it", [pair("p1", "c1"), pair("p2", "c1")], "p2", []],
    ["another bridge queues", [pair("p1", "c1"), pair("p2", "c2")], "p1", ["p2"]],
    ["a queued pair prompt of the same bridge is replaced in its place", [use("u1"), pair("p1", "c1"), use("u2"), pair("p2", "c1")], "u1", ["p2", "u2"]],
    ["a use prompt never replaces", [use("u1"), use("u2")], "u1", ["u2"]],
  ])("%s", (_name, prompts, shown, waiting) => {
    const q = new PromptQueue();
    for (const p of prompts) q.add(p);
    expect(q.shown?.id).toBe(shown);
    expect(q.waiting.map((p) => p.id)).toEqual(waiting);
  });

  it("words pair and use prompts", () => {
    const p = readPrompt({ kind: "pair", id: "p", client_id: "c", name: "bridge.py", code: "482913", agents: ["claude", "cursor", "claude"] })!;
    expect(promptWords(p)).toEqual({
      over: "A credential bridge",
      title: "Allow bridge.py on this computer?",
      text: "It asks to use the items you keep only on this computer, as your grants allow — never more, and never their values on screen. It will use what you gave claude, cursor. Check that the agent shows the code 482 913.",
      allow: "Allow",
      deny: "Don’t allow",
    });
    const u = readPrompt({ kind: "use", id: "u", agent: "claude", title: "Deploy", operation: "run_with_secret", host: "web-01", phone: true })!;
    expect(promptWords(u)).toMatchObject({ title: "Allow claude to use “Deploy”?", text: "To run a command for web-01, this once. Your phone confirms it next.", allow: "Allow on my phone", deny: "Deny" });
  });
});

const rec = (extra: Partial<ActivityRecord>): ActivityRecord => ({ at: 0, outcome: "", agent: "claude", title: "", operation: "", host: "", reason: "", ...extra });

describe("activity sentences", () => {
  it.each([
    [{ outcome: "released", operation: "browser_sign_in", host: "github.com", title: "GitHub" }, "claude used it to sign in at github.com with “GitHub”"],
    [{ outcome: "released" }, "claude used it to act"],
    [{ outcome: "refused", operation: "run_with_secret", host: "web-01", reason: "network" }, "Refused claude to run a command for web-01: this computer is on another network"],
    [{ outcome: "refused" }, "Refused claude: refused"],
    [{ outcome: "refused", reason: "brand_new" }, "Refused claude: brand_new"],
    [{ outcome: "paired" }, "claude was allowed on this computer"],
    [{ outcome: "unpaired" }, "claude was removed from this computer"],
    [{ outcome: "revoked" }, "You revoked claude’s access to this computer’s items"],
    [{ outcome: "agent_browser_set" }, "You saved the browser agents sign in with"],
    [{ outcome: "agent_browser_cleared" }, "You cleared the browser agents sign in with"],
    [{ outcome: "agent_tools_on" }, "Approving claude turned on agent tools on this computer"],
    [{ outcome: "agent_browser_start_asked", host: "x.io" }, "An agent asked to start Tavlin Zuzid’s agent browser to sign in to x.io"],
    [{ outcome: "agent_browser_started" }, "Tavlin Zuzid started its agent browser"],
    [{ outcome: "agent_browser_start_running", host: "x.io" }, "Tavlin Zuzid’s agent browser was already running for a sign-in to x.io"],
    [{ outcome: "agent_browser_start_refused", host: "x.io", reason: "receipt_spent" }, "Tavlin Zuzid did not start its agent browser for x.io: that sign-in had already started it once"],
    [{ outcome: "agent_browser_start_refused", reason: "locked" }, "Tavlin Zuzid did not start its agent browser: the vault was locked"],
    [{ outcome: "chrome_fill_asked", host: "x.io" }, "claude asked to sign in to x.io in your Chrome"],
    [{ outcome: "chrome_fill_done", host: "x.io", reason: "mfa_required" }, "claude’s sign-in to x.io in your Chrome: waiting for the second step"],
    [{ outcome: "chrome_fill_done" }, "claude’s sign-in in your Chrome: ended"],
    [{ outcome: "something_new" }, "claude"],
  ])("%j", (extra, sentence) => {
    expect(activitySentence(rec(extra))).toBe(sentence);
  });

  it("says every reason, start reason and fill word from its table", () => {
    for (const [reason, words] of Object.entries(reasonWords)) expect(activitySentence(rec({ outcome: "refused", reason }))).toBe(`Refused claude: ${words}`);
    for (const [reason, words] of Object.entries(startReasonWords)) {
      expect(activitySentence(rec({ outcome: "agent_browser_start_refused", reason }))).toBe(`Tavlin Zuzid did not start its agent browser: ${words}`);
    }
    for (const [reason, words] of Object.entries(fillWords)) expect(activitySentence(rec({ outcome: "chrome_fill_done", reason }))).toBe(`claude’s sign-in in your Chrome: ${words}`);
    expect(Object.keys(reasonWords)).toHaveLength(18);
    expect(Object.keys(startReasonWords)).toHaveLength(12);
    expect(Object.keys(fillWords)).toHaveLength(8);
  });

  it("words a local grant's conditions", () => {
    expect(localGrantConditions({ legacy: true })).toBe("Made before this computer checked agents — revoke it and ask again.");
    expect(
      localGrantConditions({ expires_at: 1_767_225_600, last_used_at: 1_767_312_000, conditions: { networks: { mode: "chosen" }, approve_every_use: true, countries: ["DE", "FR"] } }),
    ).toBe("Ends 1 Jan 2026 · chosen networks only · asks you and your phone every use · only in DE, FR · last used 2 Jan 2026");
  });
});

function channelFixture(opts: { locked: boolean; useFails?: boolean; cancel?: boolean; access?: unknown }) {
  const answers: Array<[string, boolean]> = [];
  const native = {
    agentChannelAnswer: async (id: string, allow: boolean) => void answers.push([id, allow]),
    agentAccessList: async () => opts.access ?? { pairings: [], grants: [], activity: [] },
  } as unknown as NativeClient;
  const posted: string[] = [];
  const client = {
    withSignal: () => client,
    agentUseApprove: async () => {
      posted.push("agent-use");
      if (opts.useFails) throw new Error("no");
      return { approval_id: "ap-1", display_number: 42 };
    },
    agentUseWait: async () => ({ approved: true }),
    unlockStart: async () => {
      posted.push("unlock");
      return { approval_id: "un-1", display_number: 17 };
    },
    unlockWait: async () => ({ session: "s-1", window_seconds: 600 }),
  } as unknown as DesktopVaultClient;
  const opened: unknown[] = [];
  const shown: Array<string | null> = [];
  const host = {
    native,
    client: () => client,
    session: () => (opts.locked ? null : "s-0"),
    toast: () => undefined,
    redraw: () => undefined,
    busyElsewhere: () => false,
    opened: (a: unknown) => opened.push(a),
    askPhone: async (_t: string, _w: string, run: (show: (n: string | null, t: string) => void, s: AbortSignal) => Promise<unknown>) =>
      opts.cancel ? null : run((n) => shown.push(n), new AbortController().signal),
  } as unknown as AgentsHost;
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  return { channel: new Channel(host, root), root, answers, posted, opened, shown };
}

const phoneUse = { kind: "use", id: "u1", agent: "claude", title: "DB", operation: "run_with_secret", host: "db-1", phone: true };

describe("answering a prompt", () => {
  it("focuses Don’t allow, and a second pair prompt replaces the first before Allow", async () => {
    const f = channelFixture({ locked: false });
    f.channel.onPrompt({ kind: "pair", id: "p1", client_id: "c1", name: "bridge.py", code: "111222", agents: [] });
    f.channel.onPrompt({ kind: "pair", id: "p2", client_id: "c1", name: "bridge.py", code: "333444", agents: [] });
    expect(f.root.querySelector("[role=alertdialog] .pair-code")?.textContent).toBe("333444");
    expect(document.activeElement?.textContent).toBe("Don’t allow");
    [...f.root.querySelectorAll("button")].find((b) => b.textContent === "Allow")!.click();
    await new Promise((r) => setTimeout(r, 0));
    expect(f.answers).toEqual([["p2", true]]);
    expect(f.root.hidden).toBe(true);
  });

  it.each([
    ["unlocked: the one-use approval", { locked: false }, ["agent-use"], true, 0],
    ["locked: the unlock stands in", { locked: true }, ["unlock"], true, 1],
    ["a failed one-use approval falls back to the unlock", { locked: false, useFails: true }, ["agent-use", "unlock"], true, 1],
    ["a cancelled sheet denies", { locked: true, cancel: true }, [], false, 0],
  ])("%s", async (_name, opts, posted, allow, opened) => {
    const f = channelFixture(opts);
    f.channel.onPrompt(phoneUse);
    await f.channel.answer(true);
    expect(f.posted).toEqual(posted);
    expect(f.answers).toEqual([["u1", allow]]);
    expect(f.opened).toHaveLength(opened);
  });

  it("shows the 20 newest of 30 activity records", async () => {
    const activity = Array.from({ length: 30 }, (_, i) => ({ at: 1_767_225_600 - i * 86400, outcome: "paired", agent: `agent-${i}` }));
    const f = channelFixture({ locked: false, access: { pairings: [], grants: [], activity } });
    await f.channel.readAccess();
    const rows = f.channel.activitySection()!.querySelectorAll("li");
    expect(rows).toHaveLength(20);
    expect(rows[0].textContent).toContain("agent-0 was allowed on this computer");
    expect(rows[19].textContent).toContain("agent-19");
  });
});

describe("agent windows", () => {
  it.each([
    [168 * 60, "7 days"],
    [8 * 60, "8 hours"],
    [1440, "1 day"],
    [60, "1 hour"],
    [90, "90 minutes"],
    [1, "1 minute"],
  ])("%i minutes → %s", (minutes, words) => {
    expect(periodText(minutes)).toBe(words);
  });

  it("offers only the shortcuts within the policy's maximum, and keeps the minimum", () => {
    const w = readWindows({ policy: { max_minutes: 480 }, shortcuts_minutes: [60, 480, 1440], min_minutes: 15 });
    expect(shortcutsWithin(w)).toEqual([60, 480]);
    const now = Date.parse("2026-01-01T10:00:00Z");
    expect(formPeriod({ mode: "length", amount: 10, unit: 1, until: "" }, 15, now)).toBe("At least 15 minutes.");
    expect(formPeriod({ mode: "length", amount: 2, unit: 60, until: "" }, 15, now)).toEqual({ minutes: 120 });
    expect(formPeriod({ mode: "until", amount: 0, unit: 1, until: "2026-01-01T10:10:00Z" }, 15, now)).toBe("At least 15 minutes.");
    expect(formPeriod({ mode: "until", amount: 0, unit: 1, until: "2026-01-01T11:00:00Z" }, 15, now)).toEqual({ until: "2026-01-01T11:00:00.000Z" });
    expect(formPeriod({ mode: "forever", amount: 0, unit: 1, until: "" }, 15, now)).toEqual({ until_removed: true });
  });

  it("repeats the approval 1.5 s apart with its id until the window comes", async () => {
    const bodies: Array<Record<string, unknown>> = [];
    const waits: Array<() => void> = [];
    const client = {
      agentWindows: async () => ({ agents: [{ agent: "claude", client_id: "c1" }], default_minutes: 60, min_minutes: 5 }),
      setAgentWindow: async (b: Record<string, unknown>) => {
        bodies.push(b);
        if (bodies.length === 1) return { approval_required: true, approval_id: "ap-9", display_number: 42 };
        return bodies.length === 2 ? { approval_pending: true, approval_id: "ap-9" } : { window: { effective_expires_at: "2026-01-01T11:00:00Z" } };
      },
    } as unknown as DesktopVaultClient;
    const host = {
      client: () => client,
      session: () => "s",
      now: () => 0,
      after: (ms: number, run: () => void) => {
        expect(ms).toBe(1500);
        waits.push(run);
        return () => undefined;
      },
    } as unknown as AgentsHost;
    const into = document.createElement("div");
    const card = new AgentWindows(host, into, "srv-1");
    await card.read();
    card.openForm("c1", "claude");
    const done = card.approve();
    const tick = () => new Promise((r) => setTimeout(r, 0));
    await tick();
    expect(into.querySelector("[data-window-message]")?.textContent).toBe("Tap 42 on your Tavlin Authenticator to approve.");
    expect(bodies).toHaveLength(1);
    waits.shift()!();
    await tick();
    expect(bodies).toHaveLength(2);
    waits.shift()!();
    await done;
    expect(bodies.map((b) => b.approval_id)).toEqual([undefined, "ap-9", "ap-9"]);
    expect(bodies[0]).toMatchObject({ session: "s", item_id: "srv-1", client_id: "c1", minutes: 60, root: false });
    expect(card.form).toBeNull();
  });
});
