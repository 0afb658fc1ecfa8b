// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { FetchLike } from "../base/api";
import { NativeClient, type ShellBridge } from "../base/native";
import { startPage } from "./page";
import { readBytes } from "../vault/import";
import { copyNote } from "../vault/detail";
import { paneOf } from "../vault/views";
import { loadAllViews } from "./later";

// The views behind the navigation are loaded on first use; loaded before, they draw at once.
beforeAll(loadAllViews);

type Json = Record<string, unknown>;
type Route = Json | ((body: Json | null) => Json);

// The text of a request's body (jsdom's Blob has no text()).
const textOf = async (blob: Blob) => new TextDecoder().decode(await readBytes(blob));

// The whole page over a shell answering from a table and a vault answering from routes
// ("METHOD path" under /vault/desktop/); every call and request is recorded in order.
async function itemPage(vault: Json, routes: Record<string, Route> = {}, native: Record<string, unknown> = {}) {
  const handlers = new Map<string, (e: { payload: unknown }) => void>();
  const calls: Array<[string, Json]> = [];
  const shell: ShellBridge = {
    invoke: async (command, args) => {
      calls.push([command, (args ?? {}) as Json]);
      const answers: Record<string, unknown> = {
        state_get: { tier: "production", api_origin: "https://api.tavlin.ai", device_id: "dev-1", name: "desk", key_storage: "secret_service" },
        device_key_sign: "MEUCIQ==",
        local_items_list: [],
        agent_access_list: [],
        ...native,
      };
      if (!(command in answers)) throw `command ${command} not found`;
      const a = answers[command];
      return typeof a === "function" ? (a as (x: unknown) => unknown)(args) : a;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => undefined;
    },
  };
  const requests: Array<{ route: string; body: Json | null }> = [];
  const fetchImpl: FetchLike = async (url, init) => {
    const route = `${init.method ?? "GET"} ${new URL(url).pathname.replace("/vault/desktop/", "")}`;
    const body = init.body instanceof Blob ? (JSON.parse(await textOf(init.body)) as Json) : null;
    requests.push({ route, body });
    const answer = route === "GET items" ? vault : routes[route];
    if (answer === undefined) return new Response(JSON.stringify({ detail: { code: "not_found", message: "" } }), { status: 404 });
    return new Response(JSON.stringify(typeof answer === "function" ? answer(body) : answer), { status: 200 });
  };
  document.body.innerHTML = '<div id="app"></div>';
  const page = await startPage(document, new NativeClient(shell), { target: "linux-x86_64-deb", name: "desk", version: "1.0.0" }, {
    now: () => 1_700_000_000_000,
    storage: null,
    every: () => () => undefined,
    fetchImpl,
  });
  page.session.open({ session: "s-1", window_seconds: 600 });
  page.goToView("vault");
  const detail = () => page.ui.detail;
  const button = (name: string) => [...detail().querySelectorAll("button")].find((b) => b.textContent === name)!;
  const emit = (event: string, payload: unknown) => handlers.get(event)!({ payload });
  return { page, pane: paneOf(page), calls, requests, detail, button, emit, commands: () => calls.map(([c]) => c) };
}

// Lets the page's awaited calls run until the condition holds.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function until(what: string, holds: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !holds(); i++) await settle();
  if (!holds()) throw new Error(`never: ${what}`);
}

afterEach(() => document.body.replaceChildren());

const settings = { attachments: { max_bytes: 10_000_000, per_item: 5 } };
const me = { kind: "desktop", id: "dev-1", name: "desk", last_used_at: null, chosen: false };
const phone = { kind: "app", id: "p1", name: "", last_used_at: null, chosen: false };

describe("an item's page", () => {
  it("says where a vault item is available, between its body and its files, and chooses this computer alone", async () => {
    const item: Json = { id: "g1", item_type: "login", title: "GitHub", fields: { username: "me" }, devices: "all" };
    const vault = { items: [item], settings, item_devices_enabled: true };
    const p = await itemPage(vault, {
      "GET items/g1/attachments": { attachments: [] },
      "GET items/g1/devices": { item_id: "g1", devices: "all", registered: [me, phone] },
      "PUT items/g1/devices": (body) => ({ item_id: "g1", devices: body!.devices, registered: [me, phone] }),
    }, { local_cache_evict: [] });
    p.pane.select("g1");
    const parts = [...p.detail().querySelectorAll(".dbody > *")];
    const at = (test: (e: Element) => boolean) => parts.findIndex(test);
    const row = p.detail().querySelector('[data-row="available-on"]')!;
    expect(row.textContent).toBe("Available onAll my devicesChoose devices");
    expect(at((e) => e.contains(row))).toBeGreaterThan(at((e) => e.textContent === "Sign-in"));
    expect(at((e) => e.contains(row))).toBe(at((e) => e.classList.contains("filespane")) - 1);

    p.button("Choose devices").click();
    await until("the devices read", () => p.detail().querySelector('[data-chooser="devices"] input') !== null);
    // A redraw of the detail keeps the open chooser.
    p.pane.redraw();
    const chooser = () => p.detail().querySelector('[data-chooser="devices"]')!;
    const labelled = (text: string) => [...chooser().querySelectorAll("label")].find((l) => l.textContent!.startsWith(text))!.querySelector("input")!;
    labelled("Only the devices I choose").click();
    expect(chooser().textContent).toContain("desk (this computer)Computer");
    expect(chooser().textContent).toContain("Phone appPhone app");
    labelled("desk (this computer)").click();
    vault.items = [{ ...item, devices: [{ kind: "desktop", id: "dev-1" }] }];
    p.button("Save").click();
    await until("the vault read again", () => p.requests.filter((r) => r.route === "GET items").length === 2 && p.detail().textContent!.includes("This computer"));
    expect(p.requests.filter((r) => r.route === "PUT items/g1/devices").map((r) => r.body)).toEqual([{ session: "s-1", devices: [{ kind: "desktop", id: "dev-1" }] }]);
    expect(p.page.overlays.confirm).toBeNull();
    expect(document.getElementById("toast")!.textContent).toBe("Saved.");
    expect(p.detail().querySelector('[data-chooser="devices"]')).toBeNull();
    expect(p.detail().querySelector('[data-row="available-on"]')!.textContent).toBe("Available onThis computerChoose devices");
  });

  it.each([
    ["devices that cannot be read", undefined, true, null],
    ["a vault that does not let the person choose", [{ kind: "app", id: "p1" }], false, "Available onPhone app"],
  ])("with %s the row is left out or offers no chooser", async (_, devices, enabled, row) => {
    const p = await itemPage({ items: [{ id: "g1", item_type: "login", title: "GitHub", fields: {}, devices }], item_devices_enabled: enabled });
    p.pane.select("g1");
    expect(p.detail().querySelector('[data-row="available-on"]')?.textContent ?? null).toBe(row);
  });

  it("a server's page holds its agent windows card, read once and kept over redraws", async () => {
    const server = { id: "s1", item_type: "server", title: "web-01", fields: { addresses: [{ kind: "public", host: "203.0.113.10" }] } };
    const windows = { agents: [{ agent: "claude", client_id: "c1" }], history: [], default_minutes: 60, min_minutes: 5, shortcuts_minutes: [60] };
    const p = await itemPage({ items: [server, { id: "g1", item_type: "login", title: "GitHub", fields: {} }] }, { "GET items/s1/agent-windows": windows });
    p.pane.select("s1");
    await until("the windows read", () => p.detail().querySelector('[data-card="agent-windows"]') !== null);
    const card = () => p.detail().querySelector('[data-card="agent-windows"]');
    expect(card()!.textContent).toContain("Agents working here without askingclaudeAsks your phone before commands that need it");
    const parts = [...p.detail().querySelectorAll(".dbody > *")].map((e) => (e.querySelector('[data-card="agent-windows"]') ? "card" : e.textContent));
    expect(parts.slice(0, 3)).toEqual(["Server", "card", "Public address203.0.113.10Copy"]);
    p.button("Let claude work here without asking").click();
    p.pane.redraw();
    expect(card()!.querySelector('[data-form="agent-window"]')).not.toBeNull();
    p.pane.select("g1");
    expect(card()).toBeNull();
    p.pane.select("s1");
    expect(card()!.querySelector('[data-form="agent-window"]')).not.toBeNull();
    expect(p.requests.filter((r) => r.route === "GET items/s1/agent-windows")).toHaveLength(1);
  });
});

describe("a server's section", () => {
  const types = { server: { public: ["addresses", "services", "environment", "dynamic_db", "ssh_certificates"], secret: ["logins", "username", "private_key"] } };
  const server: Json = {
    id: "s1", item_type: "server", title: "web-01",
    fields: {
      addresses: [{ kind: "public", host: "203.0.113.10" }, { kind: "private", host: "10.0.0.5" }],
      services: [{ protocol: "ssh", port: 2222, address: 1 }, { protocol: "https", address: null }, { protocol: "other" }],
      environment: "production",
      os: "linux",
      dynamic_db: { database: "shop", templates: [{ name: "reader" }, { name: "writer", write: true }] },
      ssh_certificates: { principals: ["deploy", "ops"], ttl_minutes: 30 },
    },
    secret_fields_set: ["logins", "username", "private_key"],
    copyable: ["username"],
    ssh_login_cannot_sign_in: true, ssh_login_why: "owner_key", root_without_password: true,
  };
  const parts = (p: Awaited<ReturnType<typeof itemPage>>) =>
    [...p.detail().querySelectorAll(".dbody > *")].map((e) => (e.classList.contains("windowscard") ? "card" : e.textContent));

  it("warns of a login that cannot sign in, a key of its owner's alone and sudo without a password, then lists the server", async () => {
    const p = await itemPage({ items: [server], types, settings: { engine_shapes: { dynamic_db: { ttl_minutes_default: 20 } } } });
    p.pane.select("s1");
    expect(parts(p)).toEqual([
      "Server",
      "This server's SSH login has a user name but no password and no key. Unless the server trusts one of your vault signing keys or Zuzid SSH certificates, it cannot sign in: every SSH use, and every secret sent to a file on it, will fail. Edit the login and add its password.Add its password",
      "You sign in with this login's key from your own Tavlin Zuzid app (Send to a server…). An AI agent uses it only after you approve on your phone, for a time you choose, where your Zuzid has that turned on; otherwise, for agents, give the login a password or let it use Zuzid SSH certificates.",
      "Any command on this server can run as root: sudo needs no password here, so every command an agent runs on it asks your phone. Re-check root access in your vault on the web.",
      "card",
      "Public address203.0.113.10Copy",
      "Private address10.0.0.5Copy",
      "ServicesSSH 2222 on 10.0.0.5 · HTTPS 443 · Other",
      "EnvironmentProduction",
      "Operating systemLinux",
      "Short-lived database loginsDatabase shop · reader, writer · each login lasts 20 minChange it in your vault on the web",
      "Short-lived SSH certificatesdeploy, ops · each certificate lasts 30 minChange it in your vault on the web",
      "User name••••••••Copy",
      "Private keyNot copied on the desktop",
      "A later version lends it to SSH through Tavlin Zuzid’s own agent (Phase 2).",
      "Read in the Tavlin console — notes are not shown on the desktop.",
      expect.stringContaining("Copies are cleared after 30 s if the clipboard still holds them."),
    ]);
    p.button("Add its password").click();
    expect(p.pane.form?.item?.id).toBe("s1");
  });

  it.each([
    ["a server the person may only use", { permission: "use" }, false],
    ["a server shared with the person", { profile: { kind: "shared" } }, false],
    ["the person's own server", {}, true],
  ])("%s offers “Add its password” only to editors", async (_, extra, offered) => {
    const p = await itemPage({ items: [{ ...server, ...extra, ssh_login_why: undefined, root_without_password: false }], types });
    p.pane.select("s1");
    const warnings = p.detail().querySelectorAll(".dbody > .notice");
    expect(warnings).toHaveLength("profile" in extra ? 0 : 1);
    expect(p.button("Add its password") !== undefined).toBe(offered);
  });

  it("while locked a secret user name says it asks the phone, and a server without flags has no warning", async () => {
    const p = await itemPage({ items: [{ ...server, ssh_login_cannot_sign_in: false, ssh_login_why: "no_secret", root_without_password: "yes" }], types });
    p.page.session.lock("manual");
    p.pane.select("s1");
    expect(p.detail().querySelectorAll(".dbody > .notice")).toHaveLength(0);
    expect(parts(p)).toContain("A server’s user name is a secret field — asks your phone");
  });
});

describe("the form's place for a new item with files", () => {
  const big = { token: "t-big", name: "big.bin", size: 60 * 1024 * 1024 };
  const small = { token: "t-small", name: "a.txt", size: 1024 };
  const openLogin = (p: Awaited<ReturnType<typeof itemPage>>) => {
    p.pane.openForm("login", null);
    const title = document.querySelector<HTMLInputElement>('input[name="title"]')!;
    title.value = "Deeds";
    title.dispatchEvent(new Event("input"));
  };
  const choiceLabel = (text: string) => [...document.querySelectorAll('fieldset.places label')].find((l) => l.textContent!.startsWith(text))!.querySelector("input")!;

  it.each([
    ["Only on this device", ["local_item_save", "local_file_add"], []],
    ["This device and Tavlin (encrypted)", ["local_file_take", "local_cache_put"], ["POST items", "POST items/n1/attachments"]],
    ["Only in Tavlin (encrypted)", ["local_file_take"], ["POST items", "POST items/n1/attachments"]],
  ])("chosen after “Keep only on this device”, “%s” decides where it goes", async (place, commands, sent) => {
    const p = await itemPage({ items: [], settings }, {
      "POST items": { item: { id: "n1", item_type: "login", title: "Deeds" } },
      "POST items/n1/attachments": { attachment: { id: "a1", file_name: "a.txt", size_bytes: 1024, created_at: "2026-01-01T00:00:00Z" } },
    }, {
      local_item_save: { id: "local-1" },
      local_file_add: { files: [{ id: "f1", name: "a.txt", size: 1024 }] },
      local_file_pick: [],
      local_file_take: { name: "a.txt", content: "YQ==" },
      local_cache_put: { item_id: "n1", attachment_id: "a1", name: "a.txt", size: 1024 },
    });
    openLogin(p);
    (document.querySelector('input[name="where"][value="device"]') as HTMLInputElement).click();
    p.emit("local-files-dropped", [big, small]);
    await until("the files in the form", () => document.querySelector('[data-files="pending"] li') !== null);
    const files = document.querySelector('[data-files="pending"]')!;
    expect(files.querySelector(".err")!.textContent).toBe("big.bin: a file is at most 50 MB.");
    expect([...files.querySelectorAll("li")].map((l) => l.textContent)).toEqual(["a.txt1 KB"]);
    // The files' place takes over from where the form was to keep it, preset to this device.
    expect(document.querySelector('input[name="where"]')).toBeNull();
    expect(choiceLabel("Only on this device").checked).toBe(true);
    choiceLabel(place).click();
    document.querySelector<HTMLFormElement>("form.itemform")!.requestSubmit();
    await until("the form saved", () => document.querySelector("form.itemform") === null);
    const fileCommands = ["local_item_save", "local_file_add", "local_file_take", "local_cache_put"];
    expect(p.commands().filter((c) => fileCommands.includes(c))).toEqual(commands);
    expect(p.requests.map((r) => r.route).filter((r) => r.startsWith("POST"))).toEqual(sent);
    expect(p.calls.filter(([c]) => c === "local_file_add" || c === "local_file_take").map(([, a]) => a.token)).toEqual(["t-small"]);
  });

  it("a place that is not available is refused before anything is saved", async () => {
    const p = await itemPage({ items: [] }, {}, { local_item_save: { id: "local-1" }, local_file_add: null, local_file_pick: [] });
    openLogin(p);
    p.emit("local-files-dropped", [small]);
    await until("the file in the form", () => document.querySelector('[data-files="pending"] li') !== null);
    expect(choiceLabel("Only on this device").checked).toBe(true);
    expect(choiceLabel("This device and Tavlin (encrypted)").disabled).toBe(true);
    p.pane.form!.keep = "server";
    document.querySelector<HTMLFormElement>("form.itemform")!.requestSubmit();
    await until("the refusal", () => document.querySelector(".itemform > .notice") !== null);
    expect(document.querySelector(".itemform > .notice")!.textContent).toBe("Not savedThat place is not available yet. Choose Only on this device.");
    expect(p.commands()).not.toContain("local_item_save");
  });
});

describe("the vault pane as a person first meets it", () => {
  const types = { login: { public: ["urls", "username"], secret: ["password"] }, secure_note: { public: [], secret: ["note"] } };
  const github = { id: "g1", item_type: "login", title: "GitHub", fields: { username: "me" } };
  const notes = { id: "n1", item_type: "secure_note", title: "Notes", fields: {} };

  it("the Add chooser offers each kind beside its icon square and takes the focus on the first", async () => {
    const p = await itemPage({ items: [github], types });
    p.pane.startAdding();
    await settle();
    const choices = [...p.detail().querySelectorAll<HTMLButtonElement>(".picker button[data-kind]")];
    expect(choices.map((c) => [c.dataset.kind, c.textContent, c.className, c.querySelector(".tile svg") !== null])).toEqual([
      ["login", "Login", "kindchoice", true],
      ["secure_note", "Secure note", "kindchoice", true],
      ["document", "Document", "kindchoice", true],
    ]);
    expect(document.activeElement).toBe(choices[0]);
  });

  it("an empty detail pane says what to do, and a search that no longer lists the open item closes it", async () => {
    const p = await itemPage({ items: [github, notes], types });
    expect(p.detail().querySelector("[data-detail-hint]")!.textContent).toBe("Choose an item in the list to see it here.");
    p.pane.select("g1");
    expect(p.detail().querySelector(".dpane")).not.toBeNull();
    const search = p.page.ui.search;
    search.value = "git";
    search.dispatchEvent(new Event("input"));
    expect(p.page.selected).toBe("g1");
    search.value = "nothing like it";
    search.dispatchEvent(new Event("input"));
    expect(p.page.selected).toBeNull();
    expect(p.page.ui.list.querySelector(".empty")!.textContent).toBe("Nothing matches.");
    expect(p.detail().querySelector(".dpane")).toBeNull();
    expect(p.detail().querySelector("[data-detail-hint]")).not.toBeNull();
  });

  // An empty list offers its Add button, or says why there is none: never a dead end.
  it.each([
    [{ login: { public: ["username"], secret: ["password"] } }, { kind: "category", key: "login" }, "Add a login", null],
    [{ login: { public: ["username"], secret: ["password"] } }, { kind: "vault", id: null }, "Add an item", null],
    [{ login: { public: ["username"], secret: ["password"] } }, { kind: "category", key: "server" }, null, "Your vault doesn’t offer servers to this app yet, so none can be added here."],
    // This computer adds documents of its own, whatever the vault serves.
    [{}, { kind: "category", key: "login" }, null, "Your vault doesn’t offer logins to this app yet, so none can be added here."],
    [{}, { kind: "category", key: "all" }, "Add an item", null],
  ])("an empty list with the types %j in %j", async (served, scope, label, why) => {
    const p = await itemPage({ items: [], types: served });
    p.page.showScope(scope as never);
    const empty = p.page.ui.list.querySelector(".empty")!;
    expect(empty.querySelector("p")!.textContent).toBe("Nothing here yet.");
    expect(empty.querySelector("button")?.textContent ?? null).toBe(label);
    expect(empty.querySelector("[data-no-add]")?.textContent ?? null).toBe(why);
  });

  // A key reaches the field only while it holds the focus, as a keyboard's would: the first key
  // closes the open item and redraws the view around the field, which must keep the focus.
  it("typing whole words into the search with an item open keeps every key and the caret", async () => {
    const p = await itemPage({ items: [github, notes, { id: "w1", item_type: "login", title: "web-01", fields: {} }], types });
    p.pane.select("g1");
    const search = p.page.ui.search;
    search.focus();
    const type = (keys: string) => {
      for (const key of keys) {
        if (document.activeElement !== search) return;
        search.setRangeText(key, search.selectionStart!, search.selectionEnd!, "end");
        search.dispatchEvent(new Event("input"));
      }
    };
    type("web");
    expect(search.value).toBe("web");
    expect(p.page.selected).toBeNull();
    expect(document.activeElement).toBe(search);
    expect([search.selectionStart, search.selectionEnd]).toEqual([3, 3]);
    expect([...p.page.ui.list.querySelectorAll(".rowtitle")].map((t) => t.textContent)).toEqual(["web-01"]);
    // A caret moved back into the word stays where it was across the next redraw.
    p.pane.select("w1");
    search.focus();
    search.setSelectionRange(1, 1);
    p.pane.select(null);
    expect(document.activeElement).toBe(search);
    expect([search.selectionStart, search.selectionEnd]).toEqual([1, 1]);
  });

  it("a copy's note promises no hiding from clipboard history where the desktop has no such mark", () => {
    expect(copyNote("linux")).toBe(" Copies are cleared after 30 s if the clipboard still holds them. Every password, code or secret read shows in your vault’s activity.");
    for (const os of ["macos", "windows"]) {
      expect(copyNote(os)).toBe(" Copies are hidden from clipboard history and cleared after 30 s if the clipboard still holds them. Every password, code or secret read shows in your vault’s activity.");
    }
  });
});
