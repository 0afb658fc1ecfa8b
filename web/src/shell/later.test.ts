// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { NativeClient } from "../base/native";
import type { PageController } from "./page";

const device = { tier: "production", api_origin: "https://api.tavlin.ai", device_id: "dev-1", name: "desk", key_storage: "secret_service" };

// A page started from a fresh module registry, so that no view behind the navigation is loaded
// yet; `connected` gives it a stored device whose vault holds one login. Reading the whole page
// again is slow on a loaded machine, so each case has a generous ceiling.
async function freshPage(connected: boolean): Promise<PageController> {
  vi.resetModules();
  const { startPage } = await import("./page");
  document.body.innerHTML = '<div id="app"></div>';
  const answers: Record<string, unknown> = { state_get: connected ? device : null, device_key_sign: btoa("\x30\x06") };
  const shell = { invoke: async (command: string) => answers[command] ?? null, listen: async () => () => undefined };
  const vault = { items: [{ id: "l1", item_type: "login", title: "GitHub", vault: { kind: "personal" } }] };
  const fetchImpl = async (url: string) => new Response(JSON.stringify(url.endsWith("/items") ? vault : {}), { status: 200 });
  return startPage(document, new NativeClient(shell), { target: "linux-x86_64-deb", name: "desk", version: "0.9.22" }, {
    now: () => 1_700_000_000_000,
    storage: null,
    every: () => () => undefined,
    fetchImpl,
  });
}

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!;

afterEach(() => document.body.replaceChildren());

describe("the views behind the navigation", () => {
  it.each<[string, boolean, (page: PageController) => void, string]>([
    ["Settings", true, (page) => page.goToView("settings"), ".mainarea .set .setnav"],
    ["Import", true, (page) => page.goToView("import"), ".mainarea .importview"],
    ["Profile", true, (page) => page.goToView("profile"), ".mainarea > .profile"],
    ["About and updates before connecting", false, () => button("About and updates").click(), "#stage .set .setnav"],
    ["the send dialog", true, (page) => page.sendToServer({ id: "l1", item_type: "login", title: "GitHub" }), "#send-server"],
  ])("%s is loaded when first opened and then drawn", async (_, connected, open, drawn) => {
    const page = await freshPage(connected);
    open(page);
    // Not loaded with the first screen: the first open draws it once its module is in.
    expect(document.querySelector(drawn)).toBeNull();
    await vi.waitFor(() => expect(document.querySelector(drawn)).not.toBeNull(), { timeout: 60_000 });
  }, 120_000);
});
