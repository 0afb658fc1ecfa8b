// The built page in headless Chromium over the window's own bridge script (see harness.mjs).
// Run with Node's test runner: node --test page_test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";
import { Native, openPage, pageSuite, settings, standIn, testPlatform, until } from "./harness.mjs";

let browser;
let served;
pageSuite((b, s) => {
  browser = b;
  served = s;
});

const platform = testPlatform;
const feedHost = new URL(settings.feed).host;

// What a fresh computer's core answers at start; every other command fails as the registry
// answers an unknown one, which start-up must survive where it is optional.
function freshNative(extra = {}) {
  return new Native({
    platform_target: platform, state_get: null, diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
    ...extra,
  });
}

// Opens the page and checks, once the test is done with it, that the policy was never violated
// and nothing was thrown.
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

const text = (page, selector) => page.locator(selector).first().textContent({ timeout: 10000 });
const started = (native) => until(() => native.calls.some((c) => c.cmd === "diag_log"), "the page's ready note");

test("without the shell nothing is drawn and the page throws why", async () => {
  const opened = await openPage(browser, served.origin, new Native(), { shell: false });
  try {
    await until(() => opened.seen.errors.length > 0, "the page's error");
    assert.deepEqual(opened.seen.errors, ["Tavlin Zuzid runs inside its desktop app."]);
    assert.equal(await opened.page.evaluate(() => document.getElementById("app").childElementCount), 0);
    assert.deepEqual(opened.seen.violations, []);
  } finally {
    await opened.close();
  }
});

// The check every test leans on: a violation reaches the harness.
test("a content security policy violation is seen", async () => {
  const opened = await openPage(browser, served.origin, freshNative());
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

test("a computer without a device is welcomed with the build's version", async () => {
  const cases = [
    { what: "a version", target: platform, shown: `Version 0.9.22 · updates from ${feedHost}` },
    { what: "no version", target: { ...platform, version: "" }, shown: `Version 0.0.0 · updates from ${feedHost}` },
  ];
  for (const { what, target, shown } of cases) {
    const native = freshNative({ platform_target: target });
    await withPage(native, {}, async ({ page }) => {
      assert.equal(await text(page, "#stage .welcome .foot"), shown, what);
      await started(native);
      assert.deepEqual(native.calls.find((c) => c.cmd === "diag_log").args, { line: "page ready linux-x86_64-deb" });
    });
  }
});

test("a stored device of an origin no tier knows is welcomed too", async () => {
  const device = { tier: "production", api_origin: "https://elsewhere.example", device_id: "d1", name: "n",
                   key_storage: "keychain" };
  const native = freshNative({ state_get: device });
  await withPage(native, {}, async ({ page }) => {
    await text(page, "#stage .welcome");
    await started(native);
    assert.equal(await page.locator(".appbody").count(), 0);
  });
});

test("start-up asks and listens in its order", async () => {
  const native = freshNative();
  await withPage(native, {}, async (opened) => {
    await started(native);
    // The first screen's reads and the listeners in their order; then, once that screen is drawn
    // ("page ready" in the log), what it does not show: the agents' and the terminal's reads and
    // the update check, which go out side by side.
    const order = [
      "platform_target", "state_get", "biometric_status", "listen local-files-dropped", "listen vault-lock",
      "listen agent-tools", "listen ssh-refused", "listen terminal-attach", "listen terminal-palavine-local",
      "listen window-visibility", "listen agent-connects-ended", "listen agent-connect", "listen agent-tap",
      "listen person-tap", "listen agent-channel-prompt", "listen agent-channel-locked",
      "listen agent-channel-changed", "agent_channel_lock_state", "diag_log",
    ];
    const later = ["claude_apps", "agent_connection", "agent_configs", "agent_sessions", "agent_tools_get",
      "terminal_palavine_local", "update_check", "terminal_status"];
    const trace = await until(async () => {
      const now = await opened.trace();
      return later.every((step) => now.includes(step)) && now;
    }, "the reads after the first screen");
    const said = `the page's trace: ${trace.join(", ")}`;
    assert.deepEqual(trace.filter((step) => order.includes(step)), order, said);
    const ready = trace.indexOf("diag_log");
    assert.deepEqual(trace.slice(ready).filter((step) => later.includes(step)).sort(), [...later].sort(), said);
    assert.deepEqual(trace.slice(0, ready).filter((step) => later.includes(step)), [], said);
  });
});

test("the light and the dark page draw their own background and primary colour", async () => {
  const cases = [
    { colorScheme: "light", background: [246, 247, 251] },
    { colorScheme: "dark", background: [10, 15, 28], primary: "rgb(41, 169, 224)" },
  ];
  for (const { colorScheme, background, primary } of cases) {
    const native = freshNative();
    await withPage(native, { colorScheme }, async (opened) => {
      await text(opened.page, "#stage .welcome");
      assert.deepEqual(await opened.pixel(2, 2), background, colorScheme);
      if (primary) {
        const shown = await opened.page.evaluate(() => {
          const probe = document.createElement("span");
          probe.style.color = "var(--primary)";
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return colour;
        });
        assert.equal(shown, primary);
      }
    });
  }
});

// A computer with a device the stand-in knows, its key in the native table; the stand-in answers
// GET items with `vault`.
async function pairedNative(vault) {
  const corvane = standIn();
  const control = (path, body) =>
    fetch(corvane.control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) })
      .then((r) => r.json());
  await control("/reset", {});
  await control("/desktop/items", { answer: vault });
  const device = { tier: "production", api_origin: settings.api, device_id: "device-page", name: "test-computer",
                   key_storage: "keychain" };
  const native = freshNative({ state_get: device });
  const made = await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`);
  await control("/devices", { device_id: "device-page", public_key: JSON.parse(made).public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  return { native, control };
}

// With a stored device the page enters the app and reads the vault straight from Corvane: a GET
// signed through device_key_sign that the stand-in verifies, from the page's own origin.
test("a stored device enters the app with a signed GET of the vault", { skip: !standIn() }, async () => {
  const { native, control } = await pairedNative({ items: [] });
  await withPage(native, {}, async ({ page }) => {
    await until(async () => (await control("/log")).entries.some((e) => e.target === "/vault/desktop/items"),
                "the page's GET of the vault");
    await until(() => page.locator(".appbody").count(), "the app");
  });
  const { entries } = await control("/log");
  const get = entries.find((e) => e.method === "GET" && e.target === "/vault/desktop/items");
  assert.equal(get.signature, "ok");
  assert.equal(get.status, 200);
  const headers = new Map(get.headers.map(([n, v]) => [n.toLowerCase(), v]));
  assert.equal(headers.get("origin"), served.origin);
  assert.equal(headers.has("content-type"), false);
  assert.ok(native.calls.some((c) => c.cmd === "device_key_sign"), "the page did not sign through the core");
});

test("Ctrl+K goes to the search only in the new layout", { skip: !standIn() }, async () => {
  for (const v2 of [true, false]) {
    const { native } = await pairedNative({ items: [], ui_v2_desktop: v2 });
    await withPage(native, {}, async ({ page }) => {
      await until(() => page.locator(v2 ? '[data-vault-ui="v2"] .appbody' : ".appbody").count(), "the app");
      await page.keyboard.press("Control+k");
      const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
      assert.equal(focused === "search", v2, `v2 ${v2}: the focus is on ${focused}`);
    });
  }
});
