// The built page in headless Chromium over the window's own bridge script (see harness.mjs).
// Run with Node's test runner: node --test page_test.mjs
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Native, launch, openPage, servePage, settings, standIn, until } from "./harness.mjs";

let browser;
let served;

before(async () => {
  browser = await launch();
  served = await servePage();
});

after(async () => {
  await browser?.close();
  await served?.close();
});

const platform = { target: "linux-x86_64-deb", name: "test-computer", version: "0.1.0" };

// Opens the page and checks, once the test is done with it, that the policy was never violated.
async function withPage(native, options, body) {
  const opened = await openPage(browser, served.origin, native, options);
  try {
    await body(opened);
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened.close();
  }
}

test("the page asks the core for its platform over the bridge and shows the answer", async () => {
  const native = new Native({ platform_target: platform, diag_log: null });
  await withPage(native, {}, async ({ page }) => {
    await until(() => page.locator("#platform-target").textContent().then((t) => t === platform.target),
                "the platform target on the page");
    await until(() => native.calls.some((c) => c.cmd === "diag_log"), "the page's ready note");
    assert.deepEqual(native.calls.find((c) => c.cmd === "diag_log").args, { line: `page ready ${platform.target}` });
    assert.deepEqual(native.calls[0], { cmd: "platform_target", args: null });
  });
});

test("without the shell the page says it runs inside its desktop app", async () => {
  await withPage(new Native(), { shell: false }, async ({ page }) => {
    await until(() => page.locator("body").textContent().then((t) => t.includes("Tavlin Zuzid runs inside its desktop app.")),
                "the outside-the-app text");
  });
});

test("a content security policy violation is seen by the harness", async () => {
  const native = new Native({ platform_target: platform, diag_log: null });
  const opened = await openPage(browser, served.origin, native);
  try {
    await opened.page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true";
      document.body.append(s);
    });
    await until(() => opened.seen.violations.length > 0, "the violation");
    assert.match(opened.seen.violations[0], /^script-src/);
    assert.equal(await opened.page.evaluate(() => window.inlineRan), undefined);
  } finally {
    await opened.close();
  }
});

// The page's own calls to Corvane go straight from the page: a signed GET of the vault, signed
// through device_key_sign, passes the stand-in's CORS and its signature check.
test("a device-signed GET from the page reaches the stand-in from the page's origin", { skip: !standIn() }, async () => {
  const corvane = standIn();
  const control = (path, body) =>
    fetch(corvane.control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) })
      .then((r) => r.json());
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [{ id: "i1" }] } });
  const native = new Native({ platform_target: platform, diag_log: null });
  const made = await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`);
  await control("/devices", { device_id: "device-page", public_key: JSON.parse(made).public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);

  await withPage(native, {}, async ({ page }) => {
    const answer = await page.evaluate(async (api) => {
      const target = "/vault/desktop/items";
      const time = String(Math.floor(Date.now() / 1000));
      const empty = [...new Uint8Array(await crypto.subtle.digest("SHA-256", new Uint8Array()))]
        .map((b) => b.toString(16).padStart(2, "0")).join("");
      const text = ["tavlin-authenticator/v1", "desktop_request", "GET", target, "device-page", time, empty].join("\n");
      const signature = await window.tavlinShell.invoke("device_key_sign", { message: text });
      const response = await fetch(api + target, {
        credentials: "omit", cache: "no-store", redirect: "error",
        headers: { "X-Tavlin-Device": "device-page", "X-Tavlin-Time": time, "X-Tavlin-Signature": signature },
      });
      return { status: response.status, body: await response.json() };
    }, settings.api);
    assert.deepEqual(answer, { status: 200, body: { items: [{ id: "i1" }] } });
  });
  const { entries } = await control("/log");
  const get = entries.find((e) => e.method === "GET" && e.target === "/vault/desktop/items");
  assert.equal(get.signature, "ok");
  assert.equal(new Map(get.headers.map(([n, v]) => [n.toLowerCase(), v])).get("origin"), served.origin);
  assert.ok(entries.some((e) => e.method === "OPTIONS" && e.note === "preflight"), "no preflight reached the stand-in");
});
