// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { AgentToolsStatus, NativeClient } from "../base/native";
import type { AgentsHost } from "./host";
import { AgentTools, drawAgentToolsCard, toolsNotice } from "./tools_card";

const base: AgentToolsStatus = {
  on: true,
  binary: "/usr/bin/tavlin-vault",
  kept_in: "keychain",
  browser: null,
  browser_unreadable: false,
  cleanup_unfinished: false,
  revoke_unconfirmed: false,
  save_unproven: false,
};

function memoryStore() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
}

function fakeHost(answers: Record<string, () => unknown>, store = memoryStore()) {
  const said: string[] = [];
  const native = new Proxy({}, { get: (_t, name: string) => async () => {
    const a = answers[name];
    if (!a) throw new Error(`no ${name}`);
    return a();
  } }) as unknown as NativeClient;
  const host = {
    native,
    os: "linux",
    store,
    live: (t: string) => said.push(t),
    redraw: () => undefined,
    toast: () => undefined,
    session: () => "s",
    unlock: async () => true,
    handLockState: () => undefined,
  } as unknown as AgentsHost;
  return { host, said, store };
}

describe("agent-tools notices", () => {
  it.each([
    ["unreadable file first of all", { file: "unreadable", save_unproven: true, on: false }, 1, "Check again"],
    ["missing file", { file: "missing", cleanup_unfinished: true }, 2, "Turn off agent access"],
    ["damaged file", { file: "damaged" }, 2, "Turn off agent access"],
    ["off and not proven saved", { on: false, save_unproven: true, revoke_unconfirmed: true }, 3, "Try again"],
    ["on and not proven saved is no notice", { save_unproven: true }, null, null],
    ["lost sign-in", { revoke_unconfirmed: true, revoke_lost: "X" }, 4, "Hide this message"],
    ["lost sign-in without an id", { revoke_unconfirmed: true, revoke_lost: "" }, 4, "Check again"],
    ["unconfirmed end", { revoke_unconfirmed: true }, 5, "Try again"],
    ["unfinished cleanup wins over an unconfirmed end", { revoke_unconfirmed: true, revoke_lost: "X", cleanup_unfinished: true }, 6, "Try again"],
    ["nothing wrong", {}, null, null],
  ] as const)("%s", (_name, extra, n, label) => {
    const got = toolsNotice({ ...base, ...extra } as AgentToolsStatus, null);
    expect(got?.n ?? null).toBe(n);
    expect(got?.label ?? null).toBe(label);
  });

  it("words the titles for off and for the welcome screen's disconnect", () => {
    expect(toolsNotice({ ...base, on: false, save_unproven: true }, null, true)?.title).toBe("This computer is disconnected, but a power cut could undo that");
    expect(toolsNotice({ ...base, on: false, cleanup_unfinished: true }, null)?.title).toBe("Agent tools are off, but cleanup isn't finished");
    expect(toolsNotice({ ...base, on: false, save_unproven: true, cleanup_unfinished: true }, null)?.text).toMatch(/Try again does both\.$/);
  });

  it("keeps a hidden lost sign-in hidden over a new start, and shows another one", async () => {
    const store = memoryStore();
    let lost = "X";
    const answers = { agentToolsGet: () => ({ ...base, revoke_unconfirmed: true, revoke_lost: lost }) };
    const first = new AgentTools(fakeHost(answers, store).host);
    await first.read();
    expect(first.notice()?.n).toBe(4);
    await first.act("hide");
    expect(first.notice()).toBeNull();

    const { host, said } = fakeHost(answers, store);
    const again = new AgentTools(host);
    await again.read();
    expect(again.notice()).toBeNull();
    expect(said).toEqual([]);
    lost = "Y";
    await again.read();
    expect(again.notice()?.n).toBe(4);
    expect(said[0]).toMatch(/^This computer can't confirm that an earlier agent sign-in ended\. It was removed/);
  });
});

describe("the agent-tools card", () => {
  it("hides the switch for an unreadable file and re-reads on Check again", async () => {
    let file = "unreadable";
    const { host } = fakeHost({ agentToolsGet: () => ({ ...base, file }) });
    const tools = new AgentTools(host);
    await tools.read();
    const into = document.createElement("div");
    drawAgentToolsCard(into, tools, host);
    expect(into.querySelector("[role=switch]")).toBeNull();
    const check = [...into.querySelectorAll("button")].find((b) => b.textContent === "Check again")!;
    file = "whole";
    check.click();
    await new Promise((r) => setTimeout(r, 0));
    drawAgentToolsCard(into, tools, host);
    expect(into.querySelector("[role=switch]")).not.toBeNull();
  });

  it("draws its switch as the stylesheet's switch, with its words beside it", async () => {
    const { host } = fakeHost({ agentToolsGet: () => ({ ...base, on: true }) });
    const tools = new AgentTools(host);
    await tools.read();
    const into = document.createElement("div");
    drawAgentToolsCard(into, tools, host);
    const sw = into.querySelector<HTMLInputElement>("[role=switch]")!;
    expect([sw.tagName, sw.type, sw.className, sw.checked]).toEqual(["INPUT", "checkbox", "switch", true]);
    expect(sw.parentElement!.className).toBe("switchrow");
    expect(sw.nextElementSibling!.textContent).toBe("Agent tools");
  });

  it("shows the quoted command lines while on, and the off sentence after turning off", async () => {
    const { host } = fakeHost({
      agentToolsGet: () => ({ ...base, binary: "/opt/Tavlin Zuzid/tavlin-vault" }),
      agentToolsSet: () => ({ ...base, on: false }),
    });
    const tools = new AgentTools(host);
    await tools.read();
    const into = document.createElement("div");
    drawAgentToolsCard(into, tools, host);
    const codes = [...into.querySelectorAll("code")].map((c) => c.textContent);
    expect(codes[0]).toBe('claude mcp add tavlin-vault -- "/opt/Tavlin Zuzid/tavlin-vault" mcp');
    expect(codes).toHaveLength(4);
    await tools.set(false);
    drawAgentToolsCard(into, tools, host);
    expect(into.querySelector("[data-tools-message]")?.textContent).toMatch(/^Agent tools are off, and this computer's agent sign-in is forgotten\. If an older/);
    expect(into.querySelectorAll("code")).toHaveLength(0);
    // a quiet read of the same off state keeps the sentence; an on state clears it
    await tools.read();
    expect(tools.message).toBeNull(); // the fake reads "on" again
  });

  // The core says a clean-up is unfinished only where a sign-in is kept here and could not be
  // removed; a brand-new computer, whose keyring may not even be asked, is told nothing of one.
  // Where the core does say so, it warns at once, and tells of an older version's agents, with
  // nothing else seen here.
  it("a clean-up left unfinished warns, and tells of an older version, just where the core says so", async () => {
    const older = /If an older version of Tavlin Zuzid started an agent/;
    const card = (tools: AgentTools, host: AgentsHost) => {
      const into = document.createElement("div");
      drawAgentToolsCard(into, tools, host);
      return into.textContent!;
    };
    const fresh = fakeHost({ agentToolsGet: () => ({ ...base, on: false }) });
    const never = new AgentTools(fresh.host);
    await never.read();
    expect(never.notice(true)).toBeNull();
    expect(card(never, fresh.host)).not.toContain("cleanup isn't finished");
    expect(card(never, fresh.host)).not.toContain("older version");

    const kept = fakeHost({ agentToolsGet: () => ({ ...base, on: false, cleanup_unfinished: true }) });
    const left = new AgentTools(kept.host);
    await left.read();
    expect(left.notice(true)?.title).toBe("Agent tools are off, but cleanup isn't finished");
    expect(left.notice()?.n).toBe(6);
    expect(left.olderSentence()).toMatch(older);
    expect(card(left, kept.host)).toMatch(older);
    expect(card(left, kept.host)).toContain("an older version could, so don't go back to one yet");
    expect(kept.said[0]).toMatch(/^Agent tools are off, but cleanup isn't finished\. This computer couldn't remove/);
    // Tools that were on and turned off with the clean-up left over warn at once.
    const once = fakeHost({ agentToolsGet: () => ({ ...base, on: true }), agentToolsSet: () => ({ ...base, on: false, cleanup_unfinished: true }) });
    const tools = new AgentTools(once.host);
    await tools.read();
    await tools.set(false);
    expect(tools.notice()?.n).toBe(6);
  });

  // The core tells of a change while it makes it: a quiet read that answers late, with the state
  // from before the switch, must not turn the switch back.
  it("a quiet read that overlaps turning agent tools on does not turn them back off", async () => {
    let answerRead: (s: AgentToolsStatus) => void = () => undefined;
    const { host } = fakeHost({
      agentToolsGet: () => new Promise<AgentToolsStatus>((done) => (answerRead = done)),
      agentToolsSet: () => ({ ...base, on: true }),
    });
    const tools = new AgentTools(host);
    tools.state = { ...base, on: false };
    const read = tools.read();
    await tools.set(true);
    answerRead({ ...base, on: false });
    await read;
    expect(tools.state?.on).toBe(true);
    expect(tools.message).toBe("Agent tools are on. Paste a command below where you need it.");
    // A read made after the change is taken again.
    const later = tools.read();
    answerRead({ ...base, on: false });
    await later;
    expect(tools.state?.on).toBe(false);
  });

  // Only a computer where agents were ever let in can have an agent an older version started.
  it("tells a computer that never let agents in nothing about an older version's agents", async () => {
    const older = /older version/;
    const card = (tools: AgentTools, host: AgentsHost) => {
      const into = document.createElement("div");
      drawAgentToolsCard(into, tools, host);
      return into.textContent!;
    };
    const fresh = fakeHost({ agentToolsGet: () => ({ ...base, on: false }), agentToolsSet: () => ({ ...base, on: false }) });
    const never = new AgentTools(fresh.host);
    await never.read();
    expect(card(never, fresh.host)).not.toMatch(older);
    expect(never.olderSentence()).toBe("");
    await never.set(false);
    expect(never.message).toBe("Agent tools are off, and this computer's agent sign-in is forgotten.");
    // Nothing read yet: nothing is known, so the sentence stays.
    expect(new AgentTools(fresh.host).olderSentence()).toMatch(older);
    // An ending not confirmed, a saved sign-in seen elsewhere, or tools on once: it is said, and
    // still after turning them off.
    const left = fakeHost({ agentToolsGet: () => ({ ...base, on: false, revoke_unconfirmed: true }) });
    const leftTools = new AgentTools(left.host);
    await leftTools.read();
    expect(leftTools.olderSentence()).toMatch(older);
    const seen = new AgentTools(fresh.host);
    await seen.read();
    seen.sawAgents(true);
    expect(seen.olderSentence()).toMatch(older);
    const once = fakeHost({ agentToolsGet: () => ({ ...base, on: true }), agentToolsSet: () => ({ ...base, on: false }) });
    const onceTools = new AgentTools(once.host);
    await onceTools.read();
    await onceTools.set(false);
    expect(card(onceTools, once.host)).toMatch(older);
    expect(onceTools.message).toMatch(/^Agent tools are off, and this computer's agent sign-in is forgotten\. If an older/);
  });
});
