// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { DesktopVaultClient } from "../base/api";
import { NativeClient, type ShellBridge } from "../base/native";
import { TapBanners } from "../connect/tap_banners";
import { deferred, settle } from "./testing";
import { drawSshCard, periodLabel, periodsWith, readSshCard, SshCard, SshRefusedBar, trustRow } from "./settings";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

// A core that answers from a table; a "code: message" text, or a function throwing, fails.
function fakeNative(answers: Record<string, Answer>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const shell: ShellBridge = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: (args ?? {}) as Record<string, unknown> });
      if (!(cmd in answers)) throw `command ${cmd} not found`;
      const a = answers[cmd];
      return typeof a === "function" ? await (a as (x: unknown) => unknown)(args ?? {}) : a;
    },
    listen: async () => () => undefined,
  };
  return { native: new NativeClient(shell), calls };
}

const web01 = { item_id: "srv-1", title: "web-01", ssh_host: "203.0.113.5", status: null, reason: null, changed_at: null, jump: false };
const status = (managed: unknown[], extra: Record<string, unknown> = {}) => ({ on: true, line: "Include ~/.tavlin/ssh/config", servers: [], managed, ...extra });

function card(answers: Record<string, Answer>, options: { session?: string | null; client?: Partial<DesktopVaultClient> } = {}) {
  const { native, calls } = fakeNative(answers);
  const bannerEl = document.createElement("div");
  const taps = new TapBanners(bannerEl, () => 0);
  const session = options.session === undefined ? "sess-1" : options.session;
  const client = (options.client ?? { sshAccessRequests: async () => ({ mine: [], to_decide: [] }) }) as DesktopVaultClient;
  const element = document.createElement("div");
  document.body.append(element);
  const c = new SshCard({ native, client: () => client, session: () => session, taps });
  c.mount(element);
  return { c, calls, element, taps, bannerEl };
}

const row = (element: HTMLElement, id = "srv-1") => element.querySelector<HTMLElement>(`[data-item="${id}"]`)!;
const press = (scope: HTMLElement, label: string) => {
  const b = [...scope.querySelectorAll("button")].find((x) => x.textContent === label);
  if (!b) throw new Error(`no button ${label} in ${scope.textContent}`);
  b.click();
};

afterEach(() => document.body.replaceChildren());

describe("reading the card", () => {
  it("reads the servers with a session and the remembered status without one", async () => {
    for (const [session, command] of [
      ["sess-1", "ssh_servers"],
      [null, "ssh_terminal_status"],
    ] as const) {
      const { c, calls, element } = card({ ssh_servers: status([]), ssh_terminal_status: status([]) }, { session });
      await c.read();
      expect(calls.map((x) => x.cmd)).toEqual([command]);
      expect(element.querySelector(".sshaccess") !== null).toBe(session !== null);
    }
  });

  it.each([
    ["not_enabled: Zuzid SSH certificates are not turned on for your organisation yet.", true, null],
    ["Your SSH is not turned on here.", true, null],
    ["cvn_unreachable: Corvane did not answer.", false, "Corvane could not be reached. Check your connection, then try again."],
    ["unexpected_answer: The answer was odd.", false, "The answer was odd."],
  ])("a failure %j hides the card: %s", async (failure, hidden, shown) => {
    const { c, element } = card({ ssh_servers: () => Promise.reject(failure) });
    await c.read();
    expect(element.hidden).toBe(hidden);
    if (shown) expect(element.querySelector('[role="alert"]')!.textContent).toBe(shown);
  });

  it("lists servers, with -p only off port 22, and says when there are none", async () => {
    const servers = [
      { item_id: "a", title: "web-01", ssh_host: "web-01", host: "203.0.113.5", port: 22, asks_every_use: false },
      { item_id: "b", title: "db", ssh_host: "db:2222", host: "db.example.com", port: 2222, asks_every_use: true },
    ];
    const { c, element } = card({ ssh_servers: status([], { servers }) });
    await c.read();
    expect([...element.querySelectorAll(".sshservers code")].map((x) => x.textContent)).toEqual(["ssh 203.0.113.5", "ssh db.example.com -p 2222"]);
    expect(element.querySelector('[data-server="b"] .pill')!.textContent).toBe("Asks every use");
    c.status = { ...c.status!, servers: [] };
    c.draw();
    expect(element.querySelector(".empty")!.textContent).toBe("No servers yet — None of the servers you have in Zuzid trusts Zuzid certificates yet.");
  });
});

describe("the switch", () => {
  it("refuses to turn on while locked without asking the core, and says what it did otherwise", async () => {
    const locked = card({ ssh_terminal_status: status([], { on: false }) }, { session: null });
    await locked.c.setSwitch(true);
    expect(locked.calls.map((x) => x.cmd)).toEqual([]);
    expect(locked.element.querySelector('[data-row="switch"]')!.textContent).toBe("Unlock your vault first.");

    const cases = [
      [true, { on: true }, "Done. Open a new terminal tab and ssh to any server listed here — nothing else to set up."],
      [false, { on: false }, "Off. Your ~/.ssh/config is as it was before."],
      [true, "cannot_write: ~/.ssh/config could not be written (read-only)", "~/.ssh/config could not be written (read-only)"],
    ] as const;
    for (const [on, answer, shown] of cases) {
      const set = deferred();
      const { c, element, calls } = card({ ssh_terminal_set: () => set.promise, ssh_servers: status([]) });
      const running = c.setSwitch(on);
      expect(element.querySelector<HTMLInputElement>('[role="switch"]')!.disabled).toBe(true);
      if (typeof answer === "string") set.reject(answer);
      else set.resolve(status([], answer));
      await running;
      expect(calls[0].args).toEqual({ on, session: "sess-1" });
      expect(element.querySelector('[data-row="switch"]')!.textContent).toBe(shown);
    }
  });
});

describe("trust rows", () => {
  it.each([
    [{ jump: true }, "Not set up", [], "reached through a jump host"],
    [{ status: "installed", mode: "user" }, "Its login trusts Zuzid", ["Stop trusting"], "as its login from their own terminal"],
    [{ status: "installed", reason: "reload_failed" }, "Trusts Zuzid", ["Stop trusting"], "The last change did not finish: sshd could not be reloaded, so every file was put back. It still trusts Zuzid. Everyone"],
    [{ status: "failed", reason: "sudo_refused" }, "Not changed", ["Trust Zuzid certificates", "Trust for its login only"], "could not use sudo"],
    [{ status: "removed" }, "Not set up", ["Trust Zuzid certificates", "Trust for its login only"], null],
  ])("%j shows %j", (change, pill, buttons, note) => {
    const r = trustRow({ ...web01, ...change } as never);
    expect(r.pill).toBe(pill);
    expect([r.main, r.second].filter(Boolean).map((b) => b!.label)).toEqual(buttons);
    if (note === null) expect(r.note).toBeNull();
    else expect(r.note).toContain(note);
  });

  it("asks nothing when the row changed or left the list while its confirmation was open", async () => {
    const cases = [
      [[{ ...web01, status: "installed" }], "web-01 changed while this was open, so nothing was asked. Look at its row, then press again."],
      [[], "That server is no longer in the list, so nothing was asked."],
    ] as const;
    for (const [later, said] of cases) {
      let managed: unknown[] = [web01];
      const { c, element, calls } = card({ ssh_servers: () => status(managed) });
      await c.read();
      press(row(element), "Trust Zuzid certificates");
      expect(element.textContent).toContain("Set web-01 (203.0.113.5) to trust Zuzid SSH certificates? Zuzid changes its sshd settings");
      managed = [...later];
      // The confirmation of a server still listed survives a read; it is checked again on the press.
      press(row(element), "Ask my phone");
      await settle();
      await settle();
      expect(calls.some((x) => x.cmd === "ssh_host_trust")).toBe(false);
      if (later.length === 0) expect(element.textContent).not.toContain("Ask my phone");
      expect(c.message?.text).toBe(said);
    }
  });

  it("a login-only install stays valid while the row offers it", async () => {
    const { c, element, calls } = card({
      ssh_servers: status([{ ...web01, status: "failed", reason: "no_include" }]),
      ssh_host_trust: { outcome: "installed", note: "web-01's login now trusts Zuzid." },
    });
    await c.read();
    press(row(element), "Trust for its login only");
    expect(element.textContent).toContain("for its login only? Zuzid adds one line");
    await c.askPhone();
    expect(calls.find((x) => x.cmd === "ssh_host_trust")!.args).toEqual({ itemId: "srv-1", action: "install", session: "sess-1", mode: "user", pasted: null });
    expect(row(element).querySelector('[data-row="trust:srv-1"]')!.textContent).toBe("web-01's login now trusts Zuzid.");
  });

  it.each([
    ["something broke on the way", "something broke on the way"],
    ["", "Tavlin Zuzid could not change web-01. (unknown)"],
    ["approval_declined: no", "You declined it on your phone, so nothing changed on web-01. (approval_declined)"],
    ["odd_code: the disk is full", "Tavlin Zuzid could not change web-01: the disk is full. (odd_code)"],
  ])("a failure %j shows %j", async (failure, shown) => {
    const { c, element } = card({ ssh_servers: status([web01]), ssh_host_trust: () => Promise.reject(failure) });
    await c.read();
    press(row(element), "Trust Zuzid certificates");
    await c.askPhone();
    expect(row(element).querySelector('[data-row="trust:srv-1"]')!.textContent).toBe(shown);
  });

  it("mirrors the person's tap on the busy row, cancels, and offers the authorized_keys line", async () => {
    const trust = deferred();
    const cancel = deferred();
    const { c, element, calls, taps } = card({
      ssh_servers: status([web01]),
      ssh_host_trust: (args: Record<string, unknown>) => (args.pasted === true ? { outcome: "installed", note: "Done by hand." } : trust.promise),
      ssh_host_trust_cancel: () => cancel.promise,
    });
    await c.read();
    press(row(element), "Trust Zuzid certificates");
    const asking = c.askPhone();
    await settle();
    expect(row(element).textContent).toContain("Asking your phone…");
    // Every trust button is disabled while it runs.
    expect([...row(element).querySelectorAll("button")].filter((b) => b.textContent !== "Cancel request").every((b) => b.disabled)).toBe(true);
    taps.show("person", "Tap 42 on your Tavlin Authenticator. (trust Zuzid on web-01)");
    expect(row(element).querySelector("[data-tap-row]")!.textContent).toBe("Waiting for your phone… Tap 42 on your phone to trust Zuzid on web-01.");
    press(row(element), "Cancel request");
    expect(row(element).textContent).toContain("Cancelling… your phone's request is being withdrawn.");
    cancel.resolve({ too_late: true });
    await settle();
    expect(row(element).textContent).toContain("Too late to cancel: your phone approved it and the server is being changed now. Finishing…");
    trust.resolve({ outcome: "failed", note: "sudo was refused.", user_line: "cert-authority ssh-ed25519 AAAA zuzid" });
    await asking;
    expect(row(element).textContent).toContain("Add this line to ~/.ssh/authorized_keys of its login");
    expect(row(element).querySelector("code")!.textContent).toBe("cert-authority ssh-ed25519 AAAA zuzid");
    press(row(element), "I added it");
    await settle();
    await settle();
    const trusts = calls.filter((x) => x.cmd === "ssh_host_trust").map((x) => x.args);
    expect(trusts[1]).toEqual({ itemId: "srv-1", action: "install", session: "sess-1", mode: "user", pasted: true });
    expect(row(element).querySelector('[data-row="trust:srv-1"]')!.textContent).toBe("Done by hand.");
  });

  it("a trust press while locked asks nothing", async () => {
    const { c, element, calls } = card({ ssh_terminal_status: status([web01]) }, { session: null });
    await c.read();
    press(row(element), "Trust Zuzid certificates");
    await c.askPhone();
    expect(calls.some((x) => x.cmd === "ssh_host_trust")).toBe(false);
    expect(row(element).querySelector('[data-row="trust:srv-1"]')!.textContent).toBe("Unlock your vault first.");
  });
});

describe("access requests", () => {
  const pending = {
    request_id: "r1",
    item_id: "srv-1",
    server: "web-01",
    status: "pending",
    period_hours: 36,
    via: "agent",
    requested_at: "2026-12-19T10:00:00Z",
    person: { user_id: "u2", name: "Asha", email: "asha@example.com" },
    reason: "deploy a fix",
    login: "deploy",
  };

  it("offers the periods with the asked one, and words periods", () => {
    expect(periodsWith(36)).toEqual([1, 8, 24, 36, 72, 168, 720, 2160]);
    expect(periodsWith(168)).toEqual([1, 8, 24, 72, 168, 720, 2160]);
    expect([1, 8, 24, 36, 168, 720].map(periodLabel)).toEqual(["1 hour", "8 hours", "1 day", "36 hours", "7 days", "30 days"]);
  });

  it("requests access with the trimmed values, and refuses without a server", async () => {
    const sent: unknown[] = [];
    const client = {
      sshAccessRequests: async () => ({ mine: [{ ...pending, via: "person", status: "active", expires_at: null }, { bad: true }], to_decide: [] }),
      sshAccessRequest: async (_s: string, body: unknown) => {
        sent.push(body);
        return { managers_told: sent.length };
      },
    };
    const { c, element } = card({ ssh_servers: status([]) }, { client: client as never });
    await c.read();
    expect(element.querySelector("[data-mine]")!.textContent).toBe("web-01 36 hours · Approved");
    expect(element.querySelectorAll("[data-mine]").length).toBe(1);
    await c.requestAccess();
    expect(element.querySelector('[data-row="request"]')!.textContent).toBe("Name the server: its address, like 203.0.113.10.");
    const typeIn = (name: string, value: string) => {
      const input = element.querySelector<HTMLInputElement>(`[name="ssh-request-${name}"]`)!;
      input.value = value;
      input.dispatchEvent(new Event("input"));
    };
    typeIn("server", "  203.0.113.5 ");
    typeIn("login", " deploy ");
    typeIn("reason", " fix it ");
    await c.requestAccess();
    expect(sent).toEqual([{ server: "203.0.113.5", login: "deploy", period_hours: 168, reason: "fix it" }]);
    expect(element.querySelector('[data-row="request"]')!.textContent).toBe("Asked. 1 manager was told; you will see here when one approves, and then ssh just works.");
    typeIn("server", "db");
    await c.requestAccess();
    expect(element.querySelector('[data-row="request"]')!.textContent).toContain("Asked. 2 managers were told;");
  });

  it("a decision asked on the phone shows its number on the row and the banner until answered", async () => {
    const decided: unknown[] = [];
    const again = deferred();
    const client = {
      sshAccessRequests: async () => ({ mine: [], to_decide: [pending] }),
      sshAccessDecide: async (body: unknown) => {
        decided.push(body);
        return { approval_required: true, approval_id: "ap-1", display_number: 42 };
      },
      again: (rest: string, body: unknown) => {
        decided.push([rest, body]);
        return again.promise;
      },
    };
    const { c, element, bannerEl } = card({ ssh_servers: status([]) }, { client: client as never });
    await c.read();
    const r = element.querySelector<HTMLElement>('[data-decide="r1"]')!;
    expect(r.textContent).toContain("Asha asks to ssh to web-01 as deploy for 36 hours");
    expect(r.textContent).toContain("“deploy a fix” · asked by their AI agent");
    const approveFor = r.querySelector<HTMLSelectElement>("select")!;
    expect(approveFor.value).toBe("36");
    approveFor.value = "24";
    approveFor.dispatchEvent(new Event("change"));
    press(r, "Approve");
    await settle();
    expect(element.querySelector('[data-row="decide:r1"]')!.textContent).toBe("Tap 42 on your phone to approve this access.");
    expect(bannerEl.hidden).toBe(false);
    expect(bannerEl.querySelector(".bignum")!.textContent).toBe("42");
    again.resolve({ decided: true });
    await settle();
    await settle();
    expect(decided).toEqual([
      { session: "sess-1", request_id: "r1", decision: "approve", period_hours: 24 },
      ["ssh/access-decide", { session: "sess-1", request_id: "r1", decision: "approve", period_hours: 24, approval_id: "ap-1" }],
    ]);
    expect(element.querySelector('[data-row="decide:r1"]')!.textContent).toBe("Approved. They can ssh to it now.");
    expect(bannerEl.hidden).toBe(true);
  });
});

describe("the ssh-refused bar", () => {
  function bar() {
    const node = document.createElement("div");
    node.hidden = true;
    const notices: string[] = [];
    return { node, notices, b: new SshRefusedBar(node, (t) => notices.push(t)) };
  }
  const sentence = (s: string) => `Tavlin Zuzid is locked, so ssh to ${s} used your own keys. Unlock to use your Zuzid certificate.`;

  it("names each server once while locked; closing hides it until another server joins; unlocking clears it", () => {
    const { node, notices, b } = bar();
    for (let i = 0; i < 10; i++) b.refused({ code: "vault_locked", server: "web-01" }, true);
    expect(node.hidden).toBe(false);
    expect(node.querySelector(".sshtext")!.textContent).toBe(sentence("web-01"));
    node.querySelector<HTMLButtonElement>('[aria-label="Close this notice"]')!.click();
    expect(node.hidden).toBe(true);
    b.refused({ code: "vault_locked", server: "web-01" }, true);
    expect(node.hidden).toBe(true);
    b.refused({ code: "vault_locked", server: "db-02" }, true);
    expect(node.hidden).toBe(false);
    expect(node.querySelector(".sshtext")!.textContent).toBe(`${sentence("web-01")} ${sentence("db-02")}`);
    expect(notices).toEqual([]);
    b.clear();
    expect(node.hidden).toBe(true);
    expect(b.servers()).toEqual([]);
  });

  it.each([
    [{ code: "vault_locked", server: "web-01" }, false, sentence("web-01")],
    [{ code: "host_not_trusting", server: "web-01", message: "ignored" }, true, 'web-01 does not trust Zuzid SSH certificates yet. Someone who manages it turns on "Trust Zuzid certificates" in Tavlin Zuzid → Settings.'],
    [{ code: "approval_denied", server: "web-01" }, true, "Your phone did not approve the ssh to web-01."],
    [{ code: "socket_gone", server: "web-01" }, true, "Tavlin Zuzid could not sign you in to web-01. Try again, or ask the person who manages it."],
  ])("%j (locked %s) is the notice %j", (payload, locked, shown) => {
    const { node, notices, b } = bar();
    b.refused(payload, locked);
    expect(notices).toEqual([shown]);
    expect(node.hidden).toBe(true);
  });
});

describe("the pane's hook", () => {
  it("keeps one card across the pane's redraws", async () => {
    const { native, calls } = fakeNative({ ssh_servers: status([web01]) });
    const ctx = { native, client: () => null, session: () => "s", taps: new TapBanners(document.createElement("div"), () => 0) };
    const first = document.createElement("div");
    const a = drawSshCard(first, ctx);
    await settle();
    a.openConfirm("srv-1", "install", "sshd");
    const second = document.createElement("div");
    const b = drawSshCard(second, ctx);
    await settle();
    expect(b).toBe(a);
    expect(second.textContent).toContain("Trust Zuzid certificates?");
    // A draw that does not read asks nothing; the read redraws the card where it now is.
    const reads = calls.length;
    const third = document.createElement("div");
    drawSshCard(third, ctx, false);
    expect(calls.length).toBe(reads);
    await readSshCard(ctx);
    expect(calls.length).toBe(reads + 1);
    expect(third.querySelector('[data-item="srv-1"]')).not.toBeNull();
  });
});
