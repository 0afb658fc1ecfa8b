// The agents part of the page in headless Chromium over the window's own bridge script, its core
// a table (see harness.mjs) and its Corvane the stand-in: an agent's connect claimed, approved on
// the phone and delivered once; a connect that ends closes its sheet; a bridge's pair prompt asked
// again replaces the first; the activity shows its twenty newest records.
// Run with Node's test runner: node --test agents_test.mjs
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
const ended = "Agent tools were turned off, so this request has ended. Ask the agent to connect again.";

const request = {
  client: { name: "bridge-agent", client_id: "cid-1", redirect_kind: "loopback" },
  client_class: "local",
  redirect_base: "http://127.0.0.1:9/cb",
  items: [
    { item_id: "i1", title: "GitHub", item_type: "login", hosts: ["github.com"],
      permissions: { allowed: ["see", "use"] }, channels: { allowed: ["http", "browser"] } },
    { item_id: "i2", title: "Mail", item_type: "login", hosts: ["mail.example"],
      permissions: { allowed: ["see", "use"] }, channels: { allowed: ["http"] } },
  ],
  rules: { local_item_rules: { api_secret: { permissions: { allowed: ["use"], default: ["use"] },
                                             channels: { allowed: ["shell"], default: ["shell"] } } } },
};

// A paired computer whose core answers the agents' commands from `answers` and records them.
async function pairedPage(answers = {}, options = {}) {
  const corvane = standIn();
  const control = (path, body) =>
    fetch(corvane.control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) })
      .then((r) => r.json());
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/agents/requests", { template: request });
  const device = { tier: "production", api_origin: settings.api, device_id: "device-page", name: "test-computer",
                   key_storage: "keychain" };
  const native = new Native({
    platform_target: platform, state_get: device, diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
    local_items_list: [{ id: "loc-1", item_type: "api_secret", title: "Deploy key" }],
    agent_connect_answer: null, agent_connect_deliver: null, agent_grant_add: null, agent_channel_answer: null,
    agent_access_list: { pairings: [], grants: [], activity: [] }, window_show: null,
    agent_channel_lock_state: null, ssh_terminal_session: null,
    ...answers,
  });
  const made = await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`);
  await control("/devices", { device_id: "device-page", public_key: JSON.parse(made).public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  const opened = await openPage(browser, served.origin, native, options);
  await until(() => opened.page.locator(".appbody").count(), "the app");
  // The first look for waiting requests comes once the app has read this computer's own items.
  await until(async () => (await control("/log")).entries.some((e) => e.target === "/vault/desktop/authorizations/pending"),
              "the first look for waiting requests");
  return { native, control, opened, page: opened.page };
}

async function closing(opened, body) {
  try {
    await body();
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened.close();
  }
}

const calls = (native, cmd) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const shown = (page, selector) => until(async () => (await page.locator(selector).count()) > 0, selector, 15000);

test("a connect is claimed, approved on the phone and delivered once", { skip: !standIn() }, async () => {
  const { native, control, opened, page } = await pairedPage();
  await closing(opened, async () => {
    await opened.emit("agent-connect", { id: "conn-1", oauth_request_id: "oar-1", client_name: "bridge-agent" });
    await until(async () => (await control("/agents")).claims.includes("oar-1"), "the claim");
    await until(() => calls(native, "agent_connect_answer").length > 0, "the hand-off's answer");
    assert.deepEqual(calls(native, "agent_connect_answer"), [{ id: "conn-1", handed: true }]);
    await shown(page, "#consent .sheet");
    assert.equal(await page.locator("#consent-title").textContent(), "bridge-agent wants to use your vault");

    await page.locator('[data-key="item-i1"]').check();
    await page.locator('[data-key="item-loc-1"]').check();
    assert.equal(await page.locator('[data-item="loc-1"] .badge').textContent(), "Stays on this computer");
    await page.getByRole("button", { name: "Approve", exact: true }).click();
    await shown(page, "#consent .bignum");
    assert.equal(await page.locator("#consent .bignum").textContent(), "42");
    assert.match(await page.locator("#consent .sheet").textContent(), /Tap this number on your phone/);

    const { consents, requests } = await control("/agents");
    assert.deepEqual(consents[0].body.items.map((i) => i.item_id), ["i1"], "a device-only item went to Corvane");
    await control("/approvals/latest/approve", {});
    await shown(page, '#consent [data-settled="approved"]');
    await until(async () => /bridge-agent is connected\./.test(await page.locator("#consent .sheet").textContent()),
                "the delivered sentence");
    const rid = requests[0].id;
    assert.deepEqual(calls(native, "agent_connect_deliver"), [{ id: "conn-1", redirectTo: `http://127.0.0.1:9/cb?code=code-${rid}` }]);
    const grants = calls(native, "agent_grant_add");
    assert.equal(grants.length, 1);
    assert.deepEqual(grants[0].grant.items, [{ item_id: "loc-1", permissions: ["use"], channels: ["shell"], hosts: [] }]);
    assert.equal(grants[0].grant.agent, "bridge-agent");
    assert.equal(grants[0].grant.phone, "number");
  });
});

test("a connect that ends closes its sheet with the ended notice", { skip: !standIn() }, async () => {
  const { native, opened, page } = await pairedPage();
  await closing(opened, async () => {
    await opened.emit("agent-connect", { id: "conn-2", oauth_request_id: "oar-2", client_name: "bridge-agent" });
    await shown(page, "#consent .sheet");
    await opened.emit("agent-connects-ended", ["conn-2"]);
    await until(() => page.locator("#consent").isHidden(), "the sheet closed");
    assert.equal(await page.locator("#toast").textContent(), ended);
    assert.deepEqual(calls(native, "agent_connect_deliver"), []);
  });
});

test("a bridge's second pair prompt replaces the first, then Allow answers it", { skip: !standIn() }, async () => {
  const { native, opened, page } = await pairedPage();
  await closing(opened, async () => {
    const pair = (id, code) => ({ kind: "pair", id, client_id: "bridge-1", name: "bridge.py", code, agents: [] });
    await opened.emit("agent-channel-prompt", pair("p1", "111222"));
    await shown(page, "#agent-prompt [role=alertdialog]");
    await opened.emit("agent-channel-prompt", pair("p2", "333444"));
    await until(async () => (await page.locator("#agent-prompt .pair-code").textContent()) === "333444", "the new code");
    assert.equal(await page.locator("#prompt-title").textContent(), "Allow bridge.py on this computer?");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Don’t allow");
    await page.getByRole("button", { name: "Allow", exact: true }).click();
    await until(() => calls(native, "agent_channel_answer").length > 0, "the answer");
    assert.deepEqual(calls(native, "agent_channel_answer"), [{ id: "p2", allow: true }]);
    await until(() => page.locator("#agent-prompt").isHidden(), "the prompt closed");
  });
});

test("the activity shows the twenty newest of thirty records", { skip: !standIn() }, async () => {
  const activity = Array.from({ length: 30 }, (_, i) => ({ at: 1_767_225_600 - i * 60, outcome: "paired", agent: `agent-${i}` }));
  const { opened, page } = await pairedPage({ agent_access_list: { pairings: [], grants: [], activity } });
  await closing(opened, async () => {
    await page.getByRole("button", { name: "AI agents" }).first().click();
    await shown(page, '[data-section="activity"] li');
    assert.equal(await page.locator('[data-section="activity"] li').count(), 20);
    assert.match(await page.locator('[data-section="activity"] li').first().textContent(), /^agent-0 was allowed on this computer/);
  });
});

test("the consent sheet draws in the light and the dark scheme", { skip: !standIn() }, async () => {
  const backgrounds = new Set();
  for (const colorScheme of ["light", "dark"]) {
    const { opened, page } = await pairedPage({}, { colorScheme });
    await closing(opened, async () => {
      await opened.emit("agent-connect", { id: `conn-${colorScheme}`, oauth_request_id: `oar-${colorScheme}` });
      await shown(page, "#consent .sheet");
      await page.locator('[data-key="item-i1"]').check();
      const sheet = page.locator("#consent .sheet");
      assert.equal(await sheet.locator(".t-over").textContent(), "Approve an agent", colorScheme);
      assert.deepEqual(await sheet.locator('[data-item="i1"] [data-chip]').allTextContents(),
                       ["See its name", "Use it", "Web requests", "Browser sign-in"], colorScheme);
      assert.deepEqual(await sheet.locator('[data-item="i1"] [aria-pressed="true"]').allTextContents(),
                       ["See its name", "Use it", "Web requests"], colorScheme);
      const box = await sheet.boundingBox();
      assert.ok(box.width >= 600, `the sheet is wide (${box.width})`);
      backgrounds.add(await sheet.evaluate((node) => getComputedStyle(node).backgroundColor));
    });
  }
  assert.equal(backgrounds.size, 2, "the two schemes drew the sheet alike");
});

test("the Cursor link of an executable whose Base64 holds a plus reaches the core whole", { skip: !standIn() }, async () => {
  const config = (exe) => Buffer.from(JSON.stringify({ command: exe, args: ["mcp"] })).toString("base64");
  const exe = Array.from({ length: 64 }, (_, i) => `/opt/t${"~".repeat(i)}/tavlin-vault`).find((p) => config(p).includes("+"));
  const tools = { on: true, binary: exe, kept_in: "keychain", browser: null, revoke_lost: null };
  const { native, opened, page } = await pairedPage({ agent_tools_get: tools, agent_app_install: null });
  await closing(opened, async () => {
    await page.getByRole("button", { name: "AI agents" }).first().click();
    await page.getByRole("button", { name: "Add to Cursor" }).click();
    await until(() => calls(native, "agent_app_install").length > 0, "the install");
    const [{ href }] = calls(native, "agent_app_install");
    const sent = new URL(href).searchParams;
    assert.equal(sent.get("name"), "tavlin-vault");
    assert.ok(href.includes("%2B") && !href.split("config=")[1].includes("+"), href);
    assert.deepEqual(JSON.parse(Buffer.from(sent.get("config"), "base64").toString("utf8")), { command: exe, args: ["mcp"] });
  });
});

// The switch is far down the Security pane: turning it keeps the pane where the person had it,
// with the switch, in its new state, still in the window.
test("turning agent tools on keeps the Security pane where it was scrolled", { skip: !standIn() }, async () => {
  let on = false;
  const state = () => ({ on, binary: "/usr/bin/tavlin-vault", kept_in: "keychain", browser: null, revoke_lost: null });
  const { opened, page } = await pairedPage({
    agent_tools_get: state,
    agent_tools_set: (args) => {
      on = args.on;
      return state();
    },
  }, { context: { viewport: { width: 1080, height: 720 } } });
  await closing(opened, async () => {
    await page.locator(".side").getByRole("button", { name: "Settings" }).click();
    await page.locator('[data-pane-key="security"]').click();
    const toolsSwitch = page.locator('[data-key="agent-tools-switch"]');
    await toolsSwitch.scrollIntoViewIfNeeded();
    const pane = page.locator('.setbody[data-pane="security"]');
    const before = await pane.evaluate((e) => e.scrollTop);
    assert.ok(before > 0, "the switch is below the pane's first screen");
    // Clicked where it is, without Playwright scrolling it into view again.
    await toolsSwitch.dispatchEvent("click");
    await until(async () => (await page.locator("[data-tools-message]").textContent().catch(() => "")).startsWith("Agent tools are on."),
                "agent tools on");
    assert.equal(await toolsSwitch.isChecked(), true);
    assert.ok(Math.abs((await pane.evaluate((e) => e.scrollTop)) - before) <= 1, "the pane went back to its top");
    const box = await toolsSwitch.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 720, `the switch left the window (${JSON.stringify(box)})`);
  });
});
