// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { DesktopVaultClient } from "../base/api";
import type { NativeClient } from "../base/native";
import { Consent, endedNotice } from "./consent";
import {
  choiceProblem,
  consentBody,
  initialChoice,
  isIpRange,
  localGrant,
  readConsentRequest,
  sheetItems,
  toggleItem,
  toggleOption,
  type RequestItem,
} from "./consent_model";
import type { AgentsHost } from "./host";

const opts = (allowed: string[], def: string[] = []) => ({ allowed, refused: [], default: def });

function item(id: string, extra: Record<string, unknown> = {}) {
  return { item_id: id, title: `Item ${id}`, item_type: "login", hosts: ["example.com"], permissions: opts(["see", "use", "sign"]), channels: opts(["http", "browser"]), ...extra };
}

const baseRequest = {
  id: "req-1",
  status: "pending",
  oauth_request_id: "oauth-1",
  client: { name: "bridge-agent", client_id: "cid-1", redirect_kind: "loopback" },
  client_class: "local",
  items: [item("a"), item("b")],
  rules: { local_item_rules: { api_secret: { permissions: opts(["see", "use"], ["use"]), channels: opts(["shell"], ["shell"]) } } },
};

describe("the consent choice and its checks", () => {
  it.each([
    ["10.0.0.0/24", true],
    ["10.0.0.0/32", true],
    ["10.0.0.0/33", false],
    ["256.0.0.0/8", false],
    ["10.0.0/8", false],
    ["2001:db8::/8", true],
    ["2001:db8::/129", false],
    ["2001:zz8::/32", false],
  ])("%s is a range: %s", (value, ok) => {
    expect(isIpRange(value)).toBe(ok);
  });

  it.each([
    ["no item", (c: ReturnType<typeof initialChoice>) => c.chosen.clear(), "Choose at least one item."],
    ["a bad range", (c: ReturnType<typeof initialChoice>) => Object.assign(c, { network_mode: "chosen", cidrs: "2001:db8::/8, 10.0.0.0/33" }), "10.0.0.0/33 is not an IP range — write it like 203.0.113.0/24."],
    ["no range", (c: ReturnType<typeof initialChoice>) => Object.assign(c, { network_mode: "chosen", cidrs: " \n " }), "Add at least one network, or choose another option."],
    ["any unconfirmed", (c: ReturnType<typeof initialChoice>) => Object.assign(c, { network_mode: "any" }), "Tick the box to allow any network."],
    ["a bad country", (c: ReturnType<typeof initialChoice>) => Object.assign(c, { countries: "de, DEU" }), "DEU is not a two-letter country code."],
    ["no permission", (c: ReturnType<typeof initialChoice>) => (c.chosen.get("a")!.permissions = []), "Choose what the agent may do with Item a."],
    ["a good choice", () => undefined, null],
  ])("%s", (_name, change, problem) => {
    const r = readConsentRequest({ ...baseRequest, requested_item_ids: ["a"] });
    const items = sheetItems(r, []);
    const c = initialChoice(r, items);
    change(c);
    expect(choiceProblem(c, items)).toBe(problem);
  });

  it("refuses 1001 items before anything is sent", () => {
    const many = Array.from({ length: 1001 }, (_, i) => item(`i${i}`));
    const r = readConsentRequest({ ...baseRequest, items: many });
    const items = sheetItems(r, []);
    const c = initialChoice(r, items);
    for (const i of items) toggleItem(c, i);
    expect(c.chosen.size).toBe(1001);
    expect(choiceProblem(c, items)).toBe("You can choose at most 1000 items at once.");
    c.chosen.delete("i0");
    expect(choiceProblem(c, items)).toBeNull();
  });

  it("makes an item ask every time once it is given sign", () => {
    const r = readConsentRequest({ ...baseRequest, requested_item_ids: ["a"] });
    const items = sheetItems(r, []);
    const c = initialChoice(r, items);
    const a = items.find((i) => i.item_id === "a") as RequestItem;
    expect(c.chosen.get("a")!.approve_every_use).toBeUndefined();
    toggleOption(c, a, "permissions", "sign");
    expect(c.chosen.get("a")!.permissions).toEqual(["see", "use", "sign"]);
    expect(c.chosen.get("a")!.approve_every_use).toBe(true);
  });

  it("lists local items only for an agent on this computer, and keeps them out of the consent body", () => {
    const local = [{ id: "loc-1", item_type: "api_secret", title: "Deploy key" }, { id: "loc-2", item_type: "note", title: "No rule" }];
    const hosted = readConsentRequest({ ...baseRequest, client_class: "hosted", items: [item("a"), item("d", { device_only: true })] });
    expect(sheetItems(hosted, local).map((i) => i.item_id)).toEqual(["a"]);
    const r = readConsentRequest({ ...baseRequest, requested_item_ids: ["a", "loc-1"] });
    const items = sheetItems(r, local);
    expect(items.map((i) => i.item_id)).toEqual(["a", "b", "loc-1"]);
    const c = initialChoice(r, items);
    expect([...c.chosen.keys()]).toEqual(["a", "loc-1"]);
    const body = consentBody(c, items, r);
    expect((body.items as Array<{ item_id: string }>).map((i) => i.item_id)).toEqual(["a"]);
    const grant = localGrant(c, items, r, "number_match")!;
    expect(grant).toMatchObject({ request_id: "req-1", client_id: "cid-1", agent: "bridge-agent", phone: "number" });
    expect(grant.items).toEqual([{ item_id: "loc-1", permissions: ["use"], channels: ["shell"], hosts: [] }]);
  });
});

// A scheduler the test fires by hand: nothing waits for real time.
function fakeTimers() {
  const due: Array<{ ms: number; run: () => void; live: boolean }> = [];
  return {
    after: (ms: number, run: () => void) => {
      const t = { ms, run, live: true };
      due.push(t);
      return () => (t.live = false);
    },
    fire(ms: number) {
      const now = due.splice(0).filter((t) => t.live);
      for (const t of now) (t.ms === ms ? t.run : () => due.push(t))();
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function fixture(request = baseRequest) {
  const calls: Array<[string, unknown[]]> = [];
  const toasts: string[] = [];
  let status = "pending";
  let reads = 0;
  let concurrent = 0;
  let most = 0;
  const client = {
    claimAuthorization: async (id: string) => {
      calls.push(["claim", [id]]);
      return request;
    },
    authorization: async () => {
      reads++;
      concurrent++;
      most = Math.max(most, concurrent);
      await settle();
      concurrent--;
      return { ...request, status, redirect_to: status === "approved" ? "http://127.0.0.1:5000/cb?code=c1" : undefined };
    },
    consent: async (id: string, body: unknown) => {
      calls.push(["consent", [id, body]]);
      return { approval: { method: "number_match", number: 42 } };
    },
    denyAuthorization: async () => ({ redirect_to: "http://127.0.0.1:5000/cb?error=access_denied" }),
    pendingAuthorizations: async () => [],
    agentGrants: async () => ({ grants: [] }),
  } as unknown as DesktopVaultClient;
  const native = new Proxy({}, {
    get: (_t, name: string) => async (...args: unknown[]) => {
      calls.push([name, args]);
      return name === "agentLoopbackListening" ? true : null;
    },
  }) as unknown as NativeClient;
  const timers = fakeTimers();
  const host = {
    native,
    os: "linux",
    now: () => 1_700_000_000_000,
    after: timers.after,
    client: () => client,
    tier: () => null,
    deviceId: () => "dev-1",
    toast: (t: string) => toasts.push(t),
    redraw: () => undefined,
    busyElsewhere: () => false,
    windowVisible: () => true,
    covered: () => false,
    localItems: () => [{ id: "loc-1", item_type: "api_secret", title: "Deploy key" }],
  } as unknown as AgentsHost;
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  const consent = new Consent(host, root);
  return { consent, root, calls, toasts, timers, approve: () => (status = "approved"), reads: () => reads, most: () => most };
}

const named = (calls: Array<[string, unknown[]]>, name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);

function press(root: HTMLElement, label: string) {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent === label);
  if (!b) throw new Error(`no button ${label}`);
  b.click();
}

describe("the consent road", () => {
  it("claims a connect, answers it once, waits for the phone and delivers once", async () => {
    const f = fixture({ ...baseRequest, requested_item_ids: ["a", "loc-1"] } as typeof baseRequest);
    await f.consent.onConnect({ id: "conn-1", oauth_request_id: "oauth-1", client_name: "bridge-agent" });
    await f.consent.onConnect({ id: "conn-1", oauth_request_id: "oauth-1", client_name: "bridge-agent" });
    await settle();
    expect(named(f.calls, "claim")[0]).toEqual(["oauth-1"]);
    expect(named(f.calls, "agentConnectAnswer")).toEqual([["conn-1", true]]);
    expect(f.root.querySelector("#consent-title")?.textContent).toBe("bridge-agent wants to use your vault");

    press(f.root, "Approve");
    await settle();
    expect(f.root.querySelector(".bignum")?.textContent).toBe("42");
    expect(f.root.textContent).toContain("Tap this number on your phone");

    f.timers.fire(3000);
    f.timers.fire(3000); // a second tick while the first read runs does not read again
    await settle();
    await settle();
    expect(f.most()).toBe(1);
    f.approve();
    f.timers.fire(3000);
    for (let i = 0; i < 5; i++) await settle();
    expect(f.root.querySelector("[data-settled]")?.textContent).toContain("Approved");
    expect(f.root.textContent).toContain("bridge-agent is connected.");
    expect(named(f.calls, "agentConnectDeliver")).toEqual([["conn-1", "http://127.0.0.1:5000/cb?code=c1"]]);
    const grants = named(f.calls, "agentGrantAdd");
    expect(grants).toHaveLength(1);
    expect((grants[0][0] as { items: unknown[] }).items).toEqual([{ item_id: "loc-1", permissions: ["use"], channels: ["shell"], hosts: [] }]);
  });

  it("closes the shown sheet when its connect ends, and refuses a connect that already ended", async () => {
    const f = fixture();
    await f.consent.onConnect({ id: "conn-1", oauth_request_id: "oauth-1" });
    expect(f.root.hidden).toBe(false);
    f.consent.onConnectsEnded(["conn-1"]);
    expect(f.root.hidden).toBe(true);
    expect(f.toasts).toEqual([endedNotice]);
    f.consent.onConnectsEnded(["conn-2"]);
    await f.consent.onConnect({ id: "conn-2", oauth_request_id: "oauth-1" });
    expect(named(f.calls, "agentConnectAnswer")).toEqual([["conn-1", true], ["conn-2", false]]);
    expect(f.root.hidden).toBe(true);
  });

  it("denies and hands the refusal to the connect", async () => {
    const f = fixture();
    await f.consent.onConnect({ id: "conn-1", oauth_request_id: "oauth-1" });
    press(f.root, "Deny");
    for (let i = 0; i < 3; i++) await settle();
    expect(f.root.querySelector("[data-settled]")?.textContent).toBe("Not approved");
    expect(named(f.calls, "agentConnectDeliver")).toEqual([["conn-1", "http://127.0.0.1:5000/cb?error=access_denied"]]);
  });

  it("redraws only the items part on a search keystroke, keeping its focus and text", async () => {
    const f = fixture({ ...baseRequest, items: Array.from({ length: 30 }, (_, i) => item(`i${i}`)) } as typeof baseRequest);
    await f.consent.onConnect({ id: "conn-1", oauth_request_id: "oauth-1" });
    const conditions = f.root.querySelector(".conditions");
    const search = f.root.querySelector<HTMLInputElement>("[data-key=search]")!;
    search.focus();
    search.value = "i1";
    search.setSelectionRange(2, 2);
    search.dispatchEvent(new Event("input"));
    expect(f.root.querySelector(".conditions")).toBe(conditions);
    expect(document.activeElement).toBe(search);
    expect(f.root.querySelectorAll("[data-item]").length).toBe(11);
    // a whole redraw (a ticked item) keeps the focused search with its caret
    f.root.querySelector<HTMLInputElement>("[data-key=item-i1]")!.click();
    const again = f.root.querySelector<HTMLInputElement>("[data-key=search]")!;
    expect(again).not.toBe(search);
    expect(again.value).toBe("i1");
  });
});

describe("finding the requests for this computer", () => {
  it("keeps only this computer's open requests and opens the first one by itself once", async () => {
    const now = 1_700_000_000_000;
    const listed = [
      { ...baseRequest, id: "web", where: "web" },
      { ...baseRequest, id: "answered-on-web", answer_on: { surface: "web" } },
      { ...baseRequest, id: "other-device", where: "device", device: { id: "dev-2" } },
      { ...baseRequest, id: "expired", where: "device", expires_at: new Date(now - 1000).toISOString() },
      { ...baseRequest, id: "mine", where: "device", device: { id: "dev-1" } },
      { ...baseRequest, id: "anywhere", where: "both" },
    ];
    const opened: string[] = [];
    const client = {
      pendingAuthorizations: async () => listed,
      agentGrants: async () => ({ grants: [{ id: "g" }], one_tap_share: true }),
      authorization: async (id: string) => {
        opened.push(id);
        return listed.find((r) => r.id === id);
      },
    } as unknown as DesktopVaultClient;
    const host = {
      now: () => now,
      after: () => () => undefined,
      client: () => client,
      deviceId: () => "dev-1",
      busyElsewhere: () => false,
      windowVisible: () => true,
      covered: () => false,
      redraw: () => undefined,
      localItems: () => [],
      native: { windowShow: async () => null },
    } as unknown as AgentsHost;
    const consent = new Consent(host, document.createElement("div"));
    await consent.poll();
    expect(consent.pending.map((r) => r.id)).toEqual(["mine", "anywhere"]);
    expect(consent.oneTapShare).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(opened).toEqual(["mine"]);
    consent.close();
    await consent.poll();
    await new Promise((r) => setTimeout(r, 0));
    expect(opened).toEqual(["mine", "anywhere"]);
    consent.close();
    await consent.poll();
    expect(opened).toEqual(["mine", "anywhere"]);
  });
});
