// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { DesktopVaultClient } from "../base/api";
import { NativeClient, type ShellBridge } from "../base/native";
import { TapBanners } from "../connect/tap_banners";
import { deferred, settle } from "./testing";
import { loginChoices, offersSendToServer, openSendToServer, sendOutcome, sendProblem, serverChoices, type SendContext } from "./send";

const items = [
  { id: "srv-1", item_type: "server", title: "web-01", fields: { services: [{ protocol: "https" }, { protocol: "ssh", port: 22 }] } },
  { id: "srv-2", item_type: "server", title: "db-02", fields: {} },
  { id: "local-3", item_type: "server", title: "on this computer only", fields: {} },
  { id: "hf-1", item_type: "api_secret", title: "hf-1", fields: {} },
];

function dialog(options: { send?: (ask: unknown) => unknown; reveal?: (id: string) => Promise<unknown>; session?: string | null; unlock?: () => Promise<string | null> } = {}) {
  const asks: unknown[] = [];
  const shell: ShellBridge = {
    invoke: async (cmd, args) => {
      if (cmd !== "secret_send_to_server") throw `command ${cmd} not found`;
      const ask = (args as { ask: unknown }).ask;
      asks.push(ask);
      return options.send ? await options.send(ask) : { outcome: "written" };
    },
    listen: async () => () => undefined,
  };
  const reveals: string[] = [];
  const client = {
    revealField: (body: { item_id: string; field: string }) => {
      reveals.push(`${body.item_id} ${body.field}`);
      return options.reveal ? options.reveal(body.item_id) : Promise.resolve(null);
    },
  } as unknown as DesktopVaultClient;
  const container = document.createElement("div");
  container.hidden = true;
  document.body.append(container);
  const toasts: Array<[string, number]> = [];
  const taps = new TapBanners(document.createElement("div"), () => 0);
  const session = options.session === undefined ? "sess-1" : options.session;
  const ctx: SendContext = {
    native: new NativeClient(shell),
    client: () => client,
    session: () => session,
    unlock: options.unlock ?? (async () => null),
    items: () => items,
    taps,
    container,
    toast: (text, _tone, seconds) => toasts.push([text, seconds]),
  };
  const d = openSendToServer({ id: "hf-1", title: "hf-1" }, ctx);
  const q = <T extends HTMLElement>(sel: string) => container.querySelector<T>(sel)!;
  const type = (sel: string, value: string) => {
    const input = q<HTMLInputElement>(sel);
    input.value = value;
    input.dispatchEvent(new Event("input"));
  };
  const choose = (id: string) => {
    const s = q<HTMLSelectElement>("#send-server");
    s.value = id;
    s.dispatchEvent(new Event("change"));
  };
  return { d, container, asks, reveals, toasts, taps, q, type, choose };
}

afterEach(() => document.body.replaceChildren());

describe("the checks", () => {
  const good = { server: "srv-1", path: "/home/deploy/app/production.env", variable: "KTR_LLM_TOKEN_ASK", owner: "" };
  const path = "The file is one absolute path of plain names, like /home/deploy/app/production.env.";
  const variable = "The variable is one name of letters, digits and _ (not starting with a digit), like KTR_LLM_TOKEN_ASK.";
  const owner = "The owner is a login name (lower-case letters, digits, _ . -).";
  it.each([
    [{}, null],
    [{ server: "" }, "Choose the server."],
    [{ path: "/etc/../x.env" }, path],
    [{ path: "/etc/./x.env" }, path],
    [{ path: "/home/deploy/" }, path],
    [{ path: "app/.env" }, path],
    [{ path: "/home/de ploy/.env" }, path],
    [{ path: `/${"a".repeat(512)}` }, path],
    [{ path: "/home/tvz-deploy/app/.env" }, null],
    [{ path: "/srv/a@b+c/x..y.env" }, null],
    [{ variable: "1TOKEN" }, variable],
    [{ variable: "HF-TOKEN" }, variable],
    [{ variable: `A${"B".repeat(128)}` }, variable],
    [{ variable: "_x9" }, null],
    [{ owner: "Deploy" }, owner],
    [{ owner: "www-data" }, null],
  ])("%j → %j", (change, problem) => {
    expect(sendProblem({ ...good, ...change })).toBe(problem);
  });

  it("offers the vault's servers only, and a server's ssh logins", () => {
    expect(serverChoices(items).map((s) => [s.id, s.sshService])).toEqual([
      ["srv-1", 1],
      ["srv-2", null],
    ]);
    const revealed = { value: [{ id: "l1", label: "deploy login", service: 1 }, { id: "l2", username: "root" }, { id: "l3", service: 0 }, { username: "no id" }, { id: "l4" }] };
    expect(loginChoices(revealed, 1)).toEqual([
      { id: "l1", label: "deploy login" },
      { id: "l2", label: "root" },
      { id: "l4", label: "l4" },
    ]);
  });

  it.each([
    [{ id: "hf-1", item_type: "api_secret" }, true],
    [{ id: "gh", item_type: "login" }, true],
    [{ id: "local-1", item_type: "api_secret" }, false],
    [{ id: "x", item_type: "login", vault: { kind: "device", name: "This device only" } }, false],
    [{ id: "srv", item_type: "server" }, false],
  ])("%j offers sending: %s", (item, offered) => {
    expect(offersSendToServer(item)).toBe(offered);
  });

  it.each([
    [{ outcome: "written", var: "V", path: "/a.env", server: "web-01", sha256_prefix: "0123456789ab" }, true, "Written: V in /a.env on web-01 — file sha256 0123456789ab…"],
    [{ outcome: "unchanged", var: "V", path: "/a.env", server: "web-01", via: "bastion" }, true, "Already there: V in /a.env on web-01 (via bastion) holds this secret."],
    [{ outcome: "unknown" }, false, "Not known: it may have been written. Check the file."],
    [{ outcome: "unknown", note: "The connection dropped." }, false, "Not known: The connection dropped."],
    [{ outcome: "refused" }, false, "Not written: the file is unchanged."],
    [{ outcome: "refused", note: "The owner is not a login there." }, false, "Not written: The owner is not a login there."],
  ])("%j", (answer, done, text) => {
    expect(sendOutcome(answer)).toEqual({ done, text });
  });
});

describe("the dialog", () => {
  it("keeps the focus and caret of the field being typed in when the logins come back", async () => {
    const reveal = deferred();
    const t = dialog({ reveal: () => reveal.promise });
    expect(t.q("#send-title").textContent).toBe("Send “hf-1” to a server");
    t.choose("srv-1");
    const field = t.q<HTMLInputElement>("#send-path");
    field.focus();
    t.type("#send-path", "/home/deploy/app");
    field.setSelectionRange(6, 6);
    reveal.resolve({ value: [{ id: "l1", label: "deploy" }, { id: "l2", label: "root" }] });
    await settle();
    expect(t.q("#send-login")).not.toBeNull();
    const now = document.activeElement as HTMLInputElement;
    expect(now).not.toBe(field); // drawn anew…
    expect(now.id).toBe("send-path"); // …and still the field being typed in
    expect([now.value, now.selectionStart, now.selectionEnd]).toEqual(["/home/deploy/app", 6, 6]);
  });

  it("a newer server choice wins over an older lookup", async () => {
    const answers: Record<string, ReturnType<typeof deferred>> = { "srv-1": deferred(), "srv-2": deferred() };
    const t = dialog({ reveal: (id) => answers[id].promise });
    t.choose("srv-1");
    t.choose("srv-2");
    answers["srv-2"].resolve({ value: [{ id: "b1" }] });
    await settle();
    answers["srv-1"].resolve({ value: [{ id: "a1" }, { id: "a2" }] });
    await settle();
    expect(t.reveals).toEqual(["srv-1 logins", "srv-2 logins"]);
    expect(t.container.querySelector("#send-login")).toBeNull();
    expect(t.d.logins).toEqual([{ id: "b1", label: "b1" }]);
  });

  it("refuses a path with a .. part without asking the core", async () => {
    const t = dialog();
    t.choose("srv-1");
    t.type("#send-path", "/etc/../x.env");
    t.type("#send-var", "HF_TOKEN");
    await t.d.send();
    expect(t.asks).toEqual([]);
    expect(t.q('[role="alert"]').textContent).toBe("The file is one absolute path of plain names, like /home/deploy/app/production.env.");
  });

  it("shows the agent tap in its approval box, then closes with the written line for 8 s", async () => {
    const sent = deferred();
    const t = dialog({
      send: () => sent.promise,
      reveal: async () => ({ value: [{ id: "l1", label: "deploy" }, { id: "l2", label: "root" }] }),
    });
    t.choose("srv-1");
    await settle();
    t.type("#send-path", " /home/tvz-deploy/app/.env ");
    t.type("#send-var", "HF_TOKEN");
    t.q<HTMLInputElement>("#send-agents").click();
    const sending = t.d.send();
    await settle();
    expect(t.q<HTMLButtonElement>(".acts button").disabled).toBe(true);
    expect(t.q("[data-send-status]").textContent).toBe("Approve it on your phone — it names the secret, the variable, the file and the server.");
    t.taps.show("agent", "Tap 42 on your Tavlin Authenticator. (write hf-1 into HF_TOKEN in /home/tvz-deploy/app/.env on web-01)");
    const box = t.q("[data-approval]");
    expect(box.querySelector(".bignum")!.textContent).toBe("42");
    expect([...box.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Tap this number on your Tavlin Authenticator to approve it.",
      "To write hf-1 into HF_TOKEN in /home/tvz-deploy/app/.env on web-01.",
      "Waiting for your phone…",
    ]);
    sent.resolve({ outcome: "written", var: "HF_TOKEN", path: "/home/tvz-deploy/app/.env", server: "web-01", sha256_prefix: "0123456789ab", length: 12 });
    await sending;
    expect(t.asks).toEqual([
      { secret: "hf-1", server: "srv-1", path: "/home/tvz-deploy/app/.env", var: "HF_TOKEN", session: "sess-1", allow_agent_days: 7, login_id: "l1" },
    ]);
    expect(t.container.hidden).toBe(true);
    expect(t.toasts).toEqual([["Written: HF_TOKEN in /home/tvz-deploy/app/.env on web-01 — file sha256 0123456789ab…", 8]]);
  });

  it.each([
    ["an unlock that does not happen", { session: null, unlock: async () => null }, "Unlock your vault first.", []],
    ["a refusal", { send: () => Promise.reject("agent_tools_off: Turn on agent tools, then send again.") }, "Not written: Turn on agent tools, then send again.", []],
    ["an unknown outcome", { send: () => ({ outcome: "unknown" }) }, "Not known: it may have been written. Check the file.", [["Not known: it may have been written. Check the file.", 15]]],
  ] as const)("%s keeps the dialog open and says so", async (_, options, status, toasts) => {
    const t = dialog(options as never);
    t.choose("srv-2");
    t.type("#send-path", "/a.env");
    t.type("#send-var", "A");
    await t.d.send();
    expect(t.container.hidden).toBe(false);
    expect(t.q("[data-send-status]").textContent).toBe(status);
    expect(t.toasts).toEqual(toasts);
    expect(t.q<HTMLButtonElement>(".acts button").disabled).toBe(false);
  });

  it("a locked vault is unlocked first and its session used", async () => {
    const t = dialog({ session: null, unlock: async () => "fresh" });
    t.choose("srv-2");
    t.type("#send-path", "/a.env");
    t.type("#send-var", "A");
    await t.d.send();
    expect((t.asks[0] as { session: string }).session).toBe("fresh");
  });
});
