// The vault pane of the built page in headless Chromium against the stand-in's vault items:
// search, the read schedule on Playwright's clock, copies through the core's clearing clipboard,
// card details, the item form's saves, and a list of 10,000 items. See harness.mjs.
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
const types = {
  login: { public: ["urls", "username"], secret: ["password", "totp"] },
  payment_card: { public: ["brand", "last4", "cardholder_name"], secret: ["number", "exp_month", "exp_year", "cvv"], derived: ["brand", "last4"] },
  api_secret: { public: ["allowed_hosts"], secret: ["value"] },
};
const github = { id: "g1", item_type: "login", title: "GitHub", fields: { username: "me@example.com", urls: ["https://github.com/login"] } };

const control = (path, body) =>
  fetch(standIn().control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());

// A paired computer whose stand-in holds `load` (see vault_items.py); the native table answers
// the clipboard and this computer's own items.
async function paired(load, extra = {}) {
  await control("/reset", {});
  await control("/vault-items", { answer: { types, ...(load.answer ?? {}) }, ...load });
  // The phone approves an unlock at its first read; it opens the vault for 15 minutes.
  await control("/desktop/session", { auto: { outcome: "approve" }, window_seconds: 900 });
  const device = { tier: "production", api_origin: settings.api, device_id: "device-page", name: "test-computer", key_storage: "keychain" };
  const native = new Native({
    platform_target: platform, state_get: device, diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
    clipboard_copy_secret: null, local_items_list: [], ...extra,
  });
  const made = await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`);
  await control("/devices", { device_id: "device-page", public_key: JSON.parse(made).public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  return native;
}

async function withVault(native, options, body) {
  const opened = await openPage(browser, served.origin, native, options);
  try {
    const { page } = opened;
    await until(() => page.locator(".appbody").count(), "the app");
    if (page.pauseClock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 200));
    await page.getByRole("button", { name: /All items/ }).first().click();
    try {
      await body(opened);
    } catch (failure) {
      if (opened.seen.errors.length) failure.message += `\nthe page threw: ${opened.seen.errors.join(" | ")}`;
      throw failure;
    }
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened.close();
  }
}

// Playwright's clock; withVault stops it once the app is up, and the test moves it from there.
async function pausedClock(page) {
  // now: the stand-in checks each request's signed time against its own clock
  await page.clock.install({ time: Date.now() });
  page.pauseClock = true;
}

const requests = async (path, method) =>
  (await control("/vault-items")).requests.filter((r) => r.path === `/vault/desktop/${path}` && (!method || r.method === method));
const rowTitles = (page) => page.locator(".rows .rowtitle").allTextContents();
const toast = (page) => page.locator("#toast").textContent();

test("search finds an item when every word is in it", { skip: !standIn() }, async () => {
  const native = await paired({ items: [github, { id: "n1", item_type: "login", title: "Notes", fields: {} }] });
  await withVault(native, {}, async ({ page }) => {
    await until(async () => (await rowTitles(page)).length === 2, "both rows");
    await page.locator("#search").fill("git hub");
    await until(async () => JSON.stringify(await rowTitles(page)) === '["GitHub"]', "GitHub alone");
    assert.equal(await page.locator(".listhead h2").textContent(), "Search");
    await page.locator("#search").fill("git lab");
    await until(async () => (await page.locator(".list .empty").textContent()) === "Nothing matches.", "nothing");
  });
});

// A person types into the search with an item open: the first key closes the item, and every
// later key must still reach the field, typed briskly or slowly.
test("with an item open, a word typed into the search arrives whole", { skip: !standIn() }, async () => {
  const web = { id: "w1", item_type: "login", title: "web-01", fields: {} };
  const native = await paired({ items: [github, web] });
  await withVault(native, {}, async ({ page }) => {
    for (const delay of [40, 250]) {
      await page.locator(".row", { hasText: "GitHub" }).click();
      await page.locator(".dpane").waitFor();
      await page.locator("#search").click();
      await page.keyboard.type("web", { delay });
      assert.equal(await page.locator("#search").inputValue(), "web", `typed a key every ${delay} ms`);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "search");
      await until(async () => JSON.stringify(await rowTitles(page)) === '["web-01"]', "web-01 alone");
      await page.locator("#search").fill("");
    }
  });
});

test("a vault without favourites says so on the item", { skip: !standIn() }, async () => {
  const native = await paired({ items: [github] });
  await withVault(native, {}, async ({ page }) => {
    await page.locator(".row", { hasText: "GitHub" }).click();
    const star = page.locator(".dhead .star");
    assert.equal(await star.getAttribute("title"), "Favourites are not available from your vault yet");
    assert.equal(await star.isDisabled(), true);
    assert.equal(await page.locator(".nav", { hasText: "Favourites" }).locator(".num").textContent(), "—");
    const selected = await page.locator(".row.selected").evaluate((row) => getComputedStyle(row).backgroundColor);
    assert.equal(selected, "rgb(227, 243, 251)");
  });
});

test("a one-time code is read after unlocking and again when it runs out", { skip: !standIn() }, async () => {
  const login = { ...github, copyable: ["totp"] };
  const native = await paired({ items: [login], secrets: { g1: { totp: "123456" } } });
  await withVault(native, { before: pausedClock }, async ({ page }) => {
    await page.locator(".row", { hasText: "GitHub" }).click();
    assert.equal(await page.locator(".drow", { hasText: "One-time code" }).locator(".dvalue").textContent(), "••• •••");
    await page.getByRole("button", { name: "Show code" }).click();
    await until(async () => (await page.locator("[data-code]").count()) === 1, "the code");
    assert.equal(await page.locator("[data-code]").textContent(), "123 456");
    const codeReads = async () => (await requests("reveal")).filter((r) => r.body.field === "totp").length;
    assert.equal(await codeReads(), 1);
    await page.clock.runFor(31_000);
    await until(async () => (await codeReads()) === 2, "the next read");
  });
});

test("after two failed reads the next waits 300 s, after a success 60 s", { skip: !standIn() }, async () => {
  const native = await paired({ items: [github] });
  const before = async (page) => page.clock.install({ time: Date.now() });
  await withVault(native, { before }, async ({ page }) => {
    const reads = async () => (await control("/log")).entries.filter((e) => e.target === "/vault/desktop/items" && e.method === "GET").length;
    await until(async () => (await reads()) === 1, "the first read");
    // From here time moves only with the test: each pair of steps spans one interval, the first
    // ending 10 s before the read is due, so each read falls in the second step of its pair.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await control("/script", { host: "api", path: "/vault/desktop/items", status: 503, body_json: {}, times: 2 });
    const steps = [[50_000, 0], [10_000, 1], [110_000, 0], [10_000, 1], [290_000, 0], [10_000, 1], [50_000, 0], [10_000, 1]];
    for (const [at, [ms, more]] of steps.entries()) {
      const logged = await reads();
      // the stand-in checks each signed time against its clock: keep it at the page's
      const ahead = (await page.evaluate(() => Date.now())) + ms - Date.now();
      await control("/clock", { offset: Math.round(ahead / 1000) });
      await page.clock.runFor(ms);
      if (more) await until(async () => (await reads()) === logged + 1, `a read in step ${at}`);
      // a read started in a quiet step would show at the latest in the total below
      else assert.equal(await reads(), logged, `no read in step ${at}`);
      await until(async () => (await page.locator("#stage .sync button").getAttribute("aria-label")) === "Refresh your vault", "the read's end");
    }
    assert.equal(await reads(), 5);
  });
});

test("a locked copy unlocks on the phone, copies for 30 s and says the clipboard was cleared", { skip: !standIn() }, async () => {
  const native = await paired({ items: [github], secrets: { g1: { password: "pw-1" } } });
  const before = pausedClock;
  await withVault(native, { before }, async ({ page }) => {
    await page.locator(".row", { hasText: "GitHub" }).click();
    await page.getByRole("button", { name: "Copy password" }).click();
    await until(() => native.calls.some((c) => c.cmd === "clipboard_copy_secret"), "the copy");
    assert.deepEqual(native.calls.find((c) => c.cmd === "clipboard_copy_secret").args, { value: "pw-1", clearAfterSeconds: 30 });
    assert.equal((await control("/desktop/session")).sessions.length, 1, "one unlock, on the phone");
    await until(async () => (await toast(page)).startsWith("Copied the password — the clipboard clears in 30 s"), "the countdown");
    // the toast is redrawn on the page's one-second tick, which need not fall on the copy's second
    await page.clock.runFor(10_000);
    assert.match(await toast(page), /clears in 2[01] s/);
    await page.clock.runFor(21_000);
    await until(async () => (await toast(page)) === "Clipboard cleared.", "the cleared toast");
  });
});

test("card details stay for the time the server gives, not the default", { skip: !standIn() }, async () => {
  const card = { id: "c1", item_type: "payment_card", title: "Travel card", fields: { brand: "visa", last4: "4242" } };
  const native = await paired({ items: [card], secrets: { c1: { number: "4242424242424242", cvv: "123" } }, shown_for_seconds: 20,
                                answer: { types, card_reveal: { shown_seconds: 60 } } });
  const before = pausedClock;
  await withVault(native, { before }, async ({ page }) => {
    await page.locator(".row", { hasText: "Travel card" }).click();
    await page.getByRole("button", { name: "Show card details" }).click();
    await until(async () => (await page.locator("[data-card-number]").textContent()) === "4242 4242 4242 4242", "the number");
    assert.equal(await page.locator("[data-card-left]").textContent(), "Shown for 0:20");
    await page.clock.runFor(19_000);
    assert.equal(await page.locator("[data-card-number]").textContent(), "4242 4242 4242 4242");
    await page.clock.runFor(2_000);
    await until(async () => (await page.locator("[data-card-number]").textContent()) === "•••• •••• •••• 4242", "hidden again");
  });
});

test("the item form's saves", { skip: !standIn() }, async (t) => {
  await t.test("a title-only edit sends the title alone", async () => {
    const native = await paired({ items: [github], secrets: { g1: { password: "pw" } } });
    await withVault(native, {}, async ({ page }) => {
      await page.locator(".row", { hasText: "GitHub" }).click();
      await page.getByRole("button", { name: "Edit" }).click();
      await page.getByLabel("Name", { exact: true }).fill("GitHub work");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await requests("items/g1", "PATCH")).length === 1, "the PATCH");
      const [patch] = await requests("items/g1", "PATCH");
      assert.deepEqual(Object.keys(patch.body).sort(), ["session", "title"]);
      assert.equal(patch.body.title, "GitHub work");
      await until(async () => (await toast(page)) === "Saved to your vault.", "the toast");
    });
  });

  await t.test("a security code is stored only when confirmed, after the phone", async () => {
    const native = await paired({ items: [] });
    await withVault(native, {}, async ({ page }) => {
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.locator(".kindchoice", { hasText: "Payment card" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Travel card");
      await page.getByLabel("Card number", { exact: true }).fill("4242 4242 4242 4242");
      await page.getByLabel("CVV", { exact: true }).fill("123");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await page.locator('[data-field="confirm_cvv"] .ferror').textContent()) === "Confirm storing the security code, or leave it empty.", "the confirmation error");
      assert.equal((await requests("items", "POST")).length, 0, "nothing sent");
      await page.locator('input[name="confirm_cvv"]').check();
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await toast(page)) === "Saved to your vault.", "the save");
      const posts = await requests("items", "POST");
      assert.equal(posts.length, 2);
      assert.equal(posts[0].body.approval_id, undefined);
      assert.ok(posts[1].body.approval_id, "repeated with the approval");
      assert.equal(posts[1].body.confirm_store_cvv, true);
      assert.deepEqual(posts[1].body.fields, { number: "4242 4242 4242 4242", cvv: "123" });
    });
  });

  await t.test("a step-up demand locks the vault; two vaults ask for a choice", async () => {
    const org = { kind: "organization", organization_id: "o1", organization_name: "Acme" };
    const orgItem = { id: "o-1", item_type: "login", title: "Ops wiki", fields: {}, profile: org, permission: "manage",
                      vault: { kind: "organization", name: "Ops", vault_id: "v1", organization_id: "o1" } };
    const native = await paired({ items: [github, orgItem], step_up: true, vaults: [{ id: "v1", name: "Ops" }, { id: "v2", name: "Finance" }] });
    await withVault(native, {}, async ({ page }) => {
      await page.locator(".row", { hasText: "GitHub" }).click();
      await page.getByRole("button", { name: "Edit" }).click();
      await page.getByLabel("Name", { exact: true }).fill("GitHub 2");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await page.locator(".itemform > .notice").count()) === 1, "the notice");
      assert.match(await page.locator(".itemform > .notice").textContent(), /^Not saved/);
      await until(async () => (await toast(page)).startsWith("Locked — the unlock window ended"), "locked");
    });
    const orgProfile = (page) => page.addInitScript(() => localStorage.setItem("tavlin.vault.profile", "org:o1"));
    await withVault(native, { before: orgProfile }, async ({ page }) => {
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.locator(".kindchoice", { hasText: "Login" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Deploy");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await page.locator(".itemform > .notice").textContent()).includes("Choose which of its vaults it goes in, then save again."), "the choice");
      await page.getByLabel("Vault", { exact: true }).selectOption("v2");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await toast(page)) === "Saved to your vault.", "the save");
      const posts = await requests("items", "POST");
      assert.deepEqual(posts.map((p) => [p.body.profile, p.body.vault_id]), [["org:o1", undefined], ["org:o1", "v2"]]);
    });
  });

  await t.test("a login with a one-time code is not kept only here", async () => {
    const native = await paired({ items: [] }, { local_item_save: { id: "l1" } });
    await withVault(native, {}, async ({ page }) => {
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.locator(".kindchoice", { hasText: "Login" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Mail");
      await page.getByLabel("User name", { exact: true }).fill("me");
      await page.getByLabel("Authenticator key", { exact: true }).fill("JBSW Y3DP EHPK 3PXP");
      await page.getByLabel("Keep only on this device", { exact: true }).check();
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await until(async () => (await page.locator(".itemform > .notice").count()) === 1, "the refusal");
      assert.equal(await page.locator(".itemform > .notice").textContent(), "Not saved" +
        "This item holds a field (totp) that a computer never receives, so it cannot be kept only here. Keep it in Sync, and under “Available on” choose devices → “Only the devices I choose” with this computer.");
      assert.equal(native.calls.some((c) => c.cmd === "local_item_save"), false);
    });
  });
});

test("an item's page: where it is available, chosen on the spot, and a server's agent windows", { skip: !standIn() }, async () => {
  const server = { id: "s1", item_type: "server", title: "web-01", fields: { addresses: [{ kind: "public", host: "203.0.113.10" }] } };
  const registered = [
    { kind: "desktop", id: "device-page", name: "test-computer", last_used_at: null },
    { kind: "app", id: "p1", name: "", last_used_at: null },
  ];
  const native = await paired({ items: [{ ...github, devices: "all" }, server], registered, answer: { types, item_devices_enabled: true } });
  await control("/agents/windows", { item_id: "s1", windows: { agents: [{ agent: "claude", client_id: "c1" }], history: [],
                                                               default_minutes: 60, min_minutes: 5, shortcuts_minutes: [60, 1440] } });
  await withVault(native, {}, async ({ page }) => {
    await page.locator(".row", { hasText: "GitHub" }).click();
    const row = page.locator('[data-row="available-on"]');
    assert.equal(await row.locator(".dvalue").textContent(), "All my devices");
    await row.getByRole("button", { name: "Choose devices" }).click();
    const chooser = page.locator('[data-chooser="devices"]');
    await chooser.locator("label", { hasText: "Only the devices I choose" }).locator("input").check();
    await chooser.locator("label", { hasText: "test-computer (this computer)" }).locator("input").check();
    assert.equal(await chooser.locator("label", { hasText: "Phone app" }).locator("input").isChecked(), false);
    await chooser.getByRole("button", { name: "Save" }).click();
    await until(async () => (await toast(page)) === "Saved.", "the saved choice");
    // No question first: this computer stays among the chosen.
    assert.equal(await page.locator("#confirm").isVisible(), false);
    const [put] = await requests("items/g1/devices", "PUT");
    assert.deepEqual(put.body.devices, [{ kind: "desktop", id: "device-page" }]);
    await until(async () => (await row.locator(".dvalue").textContent()) === "This computer", "the row after the vault read");
    assert.equal(await chooser.count(), 0);

    await page.locator(".row", { hasText: "web-01" }).click();
    const card = page.locator('[data-card="agent-windows"]');
    await card.getByText("Asks your phone before commands that need it").waitFor();
    assert.equal(await card.locator("h3").textContent(), "Agents working here without asking");
    await card.getByRole("button", { name: "Let claude work here without asking" }).click();
    assert.deepEqual(await card.locator('[data-form="agent-window"] .row button').allTextContents(), ["1 hour", "1 day"]);
    await card.getByRole("button", { name: "Approve on my phone" }).click();
    await until(async () => (await card.locator("[data-window-message]").textContent()) === "Tap 42 on your Tavlin Authenticator to approve.",
                "the number to tap");
    await control("/approvals/latest/approve", {});
    await card.getByRole("button", { name: "End this window now" }).waitFor();
    const { windows_set: set } = await control("/agents");
    assert.deepEqual(set.map((b) => [b.item_id, b.client_id, b.minutes, b.root]), [["s1", "c1", 60, false]]);
  });
});

test("10,000 items: only the rows in view are drawn, and a refresh keeps scroll and focus", { skip: !standIn() }, async () => {
  const items = Array.from({ length: 10_000 }, (_, i) => ({ id: `x${i}`, item_type: "login", title: `Item ${String(i).padStart(5, "0")}`, fields: {} }));
  const native = await paired({ items });
  const before = pausedClock;
  await withVault(native, { before }, async ({ page }) => {
    await until(async () => (await page.locator("[data-count]").textContent()) === "10000", "the count");
    assert.ok((await page.locator(".rowwrap").count()) < 100, "only the rows in view");
    await page.locator(".list").evaluate((list) => (list.scrollTop = 56 * 5000));
    await until(async () => (await rowTitles(page)).includes("Item 05003"), "the middle rows");
    await page.locator(".row", { hasText: "Item 05003" }).focus();
    const scrolled = await page.locator(".list").evaluate((list) => list.scrollTop);
    const reads = (await requests("items", "GET")).length;
    await control("/clock", { offset: Math.round(((await page.evaluate(() => Date.now())) + 62_000 - Date.now()) / 1000) });
    await page.clock.runFor(62_000);
    await until(async () => (await requests("items", "GET")).length === reads + 1, "the refresh");
    await until(async () => (await page.evaluate(() => document.activeElement?.closest("[data-item-id]")?.getAttribute("data-item-id"))) === "x5003", "the focus kept");
    assert.equal(await page.locator(".list").evaluate((list) => list.scrollTop), scrolled);
  });
});
