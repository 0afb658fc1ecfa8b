// The unlock window, the lock reasons and the disconnect, in Chromium over the table of native
// commands and the stand-in, on Playwright's fake clock: no test waits for real time to pass.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Native, openPage, pageSuite, settings, testPlatform, until } from "./harness.mjs";
import { control } from "./headless_core.mjs";

let browser;
let served;
pageSuite((b, s) => {
  browser = b;
  served = s;
});

const platform = testPlatform;

// A connected computer whose key (Node's own, in the table) the stand-in knows.
async function connected(extra = {}) {
  await control("/reset", {});
  await control("/desktop/session", { window_seconds: 300, display_number: 42 });
  const device = { tier: "production", api_origin: settings.api, device_id: "device-unlock", name: platform.name,
                   key_storage: "secret_service" };
  const native = new Native({
    platform_target: platform, state_get: device, diag_log: null, local_items_list: [],
    biometric_status: { available: false, kind: "none", reason: "" },
    agent_channel_lock_state: null, ssh_terminal_session: null, local_files_close: null, local_cache_clear: null,
    ...extra,
  });
  const made = JSON.parse(await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`));
  await control("/devices", { device_id: device.device_id, public_key: made.public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  return native;
}

async function withApp(native, body) {
  const opened = await openPage(browser, served.origin, native, { before: (page) => page.clock.install({ time: Date.now() }) });
  try {
    await opened.page.locator(".appbody").waitFor({ timeout: 20000 });
    await body(opened);
    assert.deepEqual(opened.seen.violations, []);
    assert.deepEqual(opened.seen.errors, []);
  } finally {
    await opened.close();
  }
}

const toast = (page) => page.locator("#toast").textContent();
const argsOf = (native, cmd) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

// Presses Unlock (the classic lock slot's, or the given button), lets the phone approve once the number shows, and moves the clock on a second
// at a time until the page's next ask reached Corvane: the clock stops before the session opens.
async function unlock(page, { button = page.locator(".lockslot").getByRole("button", { name: "Unlock" }),
                               sheet = page.locator("#sheet") } = {}) {
  const before = (await control("/desktop/session")).sessions.length;
  await button.click();
  await until(async () => (await sheet.textContent()).includes("42"), "the number on the sheet");
  await control("/approvals/latest/approve", {});
  await until(async () => {
    if ((await control("/desktop/session")).sessions.length > before) return true;
    await page.clock.runFor(1000);
    return false;
  }, "the session opened");
  return (await control("/desktop/session")).sessions.at(-1);
}

test("an unlock lasts its window, tells the core, then locks with its text and tells Corvane", async () => {
  const native = await connected();
  await withApp(native, async ({ page }) => {
    const session = await unlock(page);
    // The helper's clock steps may pass a second or two after the session opened on a loaded machine.
    await until(async () => /Unlocked · locks in (5:00|4:5\d)/.test(await page.locator(".lockslot").textContent()), "the countdown");
    await until(() => argsOf(native, "ssh_terminal_session").some((a) => a.session === session), "the session handed over");
    assert.deepEqual(argsOf(native, "agent_channel_lock_state").at(-1), { unlocked: true, seconds: 300 });
    assert.deepEqual(argsOf(native, "ssh_terminal_session").at(-1), { session, seconds: 300 });

    // The page signs with its own clock, now run 300 s ahead: the stand-in's clock goes half of it,
    // so every signed request of those 300 s is within its time window.
    await control("/clock", { offset: 150 });
    await page.clock.runFor(300_000);
    await until(async () => (await toast(page)) === "Locked — the unlock window ended. Approve on your phone to unlock again.",
                "the window's end");
    assert.deepEqual(argsOf(native, "agent_channel_lock_state").at(-1), { unlocked: false, seconds: 0 });
    assert.deepEqual(argsOf(native, "ssh_terminal_session").at(-1), { session: null, seconds: 0 });
    assert.ok(native.commands().includes("local_files_close"));
    await until(async () => (await control("/desktop/session")).locks.includes(session), "the lock sent to Corvane");
    assert.match(await page.locator(".lockslot").textContent(), /Locked/);
  });
});

test("the core's lock reasons: sleep locks with its text; manual while locked sends nothing", async () => {
  const native = await connected();
  await withApp(native, async ({ page, emit }) => {
    const session = await unlock(page);
    await until(async () => (await page.locator(".lockslot").textContent()).includes("Unlocked"), "unlocked");
    await emit("vault-lock", "sleep");
    await until(async () => (await toast(page)) === "Locked — this computer went to sleep.", "the sleep text");
    await until(async () => (await control("/desktop/session")).locks.includes(session), "the lock sent to Corvane");
    const calls = native.calls.length;
    await emit("vault-lock", "manual");
    await until(async () => (await toast(page)) === "Your vault is already locked.", "the already-locked text");
    assert.deepEqual(native.calls.slice(calls), []);
    assert.deepEqual((await control("/desktop/session")).locks, [session]);
  });
});

async function disconnectFromAccount(page) {
  await page.locator(".side").getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Disconnect", exact: true }).click();
  // The button's word is the dialog's: "Disconnect" never asks to "sign out".
  assert.equal(await page.locator("#confirm-title").textContent(), "Disconnect this computer?");
  assert.doesNotMatch(await page.locator("#confirm").textContent(), /[Ss]ign out/);
  await page.locator("#confirm").getByRole("button", { name: "Disconnect" }).click();
}

test("a confirmed disconnect removes this computer and welcomes again", async () => {
  const native = await connected({ device_disconnect: null });
  await withApp(native, async ({ page }) => {
    await disconnectFromAccount(page);
    await page.locator("#stage .welcome").waitFor({ timeout: 20000 });
    assert.equal(await toast(page), "Disconnected. This computer was removed from your vault, and Agent tools are off.");
    const { disconnects } = await control("/desktop/session");
    assert.deepEqual(disconnects, ["device-unlock"]);
    // Corvane first, then the local cache, then the core's own disconnect.
    const order = native.commands().filter((c) => ["local_cache_clear", "device_disconnect"].includes(c));
    assert.deepEqual(order, ["local_cache_clear", "device_disconnect"]);
  });
});

test("a disconnect the core cannot save stays connected, and the next try asks Corvane no more", async () => {
  let failing = true;
  const native = await connected({
    device_disconnect: () => (failing ? { fail: "state_write: disk full" } : null),
  });
  await withApp(native, async ({ page }) => {
    await disconnectFromAccount(page);
    const message = page.locator(".setmsg");
    await message.waitFor({ timeout: 20000 });
    assert.match(await message.textContent(),
                 /^This computer couldn’t save that it’s disconnected, so it’s still connected here and Agent tools may still be on\. Your vault has already removed this computer\. Check that the disk isn’t full, then press Disconnect again\./);
    failing = false;
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    await page.locator("#confirm").getByRole("button", { name: "Disconnect" }).click();
    await page.locator("#stage .welcome").waitFor({ timeout: 20000 });
    assert.deepEqual((await control("/desktop/session")).disconnects, ["device-unlock"]);
  });
});

test("a profile without a second step says so", async () => {
  const native = await connected();
  await withApp(native, async ({ page }) => {
    await page.locator(".side").getByRole("button", { name: "Profile" }).click();
    await until(async () => (await page.locator(".mainarea").textContent()).includes("No second step yet"), "the profile");
    assert.match(await page.locator(".mainarea").textContent(), /Pat Person/);
  });
});

test("turning the window's check on when it is refused leaves it off", async () => {
  const native = await connected({ biometric_status: { available: true, kind: "fingerprint", reason: "" }, biometric_verify: false });
  await withApp(native, async ({ page }) => {
    await page.locator(".side").getByRole("button", { name: "Settings" }).click();
    await page.locator('[data-pane-key="security"]').click();
    const toggle = page.getByRole("switch", { name: /^Require .+ to open the window$/ });
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await toggle.click();
    await until(async () => (await page.locator(".setmsg").count()) > 0, "the settings message");
    assert.match(await page.locator(".setmsg").textContent(), /was not confirmed, so it stays off\.$/);
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    assert.equal(await page.evaluate(() => localStorage.getItem("tavlin.vault.require_biometric")), null);
    assert.match(argsOf(native, "biometric_verify").at(-1).reason, /^turn on .+ for Tavlin Zuzid$/);
  });
});

test("unlocking clears the bar of ssh refused while locked", async () => {
  const native = await connected();
  await withApp(native, async ({ page, emit }) => {
    const bar = page.locator("[data-ssh-locked]");
    for (let i = 0; i < 10; i++) await emit("ssh-refused", { code: "vault_locked", server: "web-01" });
    await until(() => bar.isVisible(), "the bar");
    assert.equal(await bar.textContent(),
                 "Tavlin Zuzid is locked, so ssh to web-01 used your own keys. Unlock to use your Zuzid certificate.");
    await unlock(page);
    await until(async () => !(await bar.isVisible()), "the bar cleared by the unlock");
  });
});

test("Escape closes the confirm dialog before the approval sheet under it", async () => {
  const native = await connected();
  await withApp(native, async ({ page, emit }) => {
    await page.locator(".side").getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    const confirm = page.locator("#confirm");
    await until(() => confirm.isVisible(), "the confirm dialog");
    // An agent waiting on the locked vault starts the unlock while the dialog is open.
    await emit("agent-channel-locked", { agent: "bridge-agent" });
    const sheet = page.locator("#sheet");
    await until(async () => (await sheet.isVisible()) && (await sheet.textContent()).includes("42"), "the sheet's number");
    await page.keyboard.press("Escape");
    await until(async () => !(await confirm.isVisible()), "the dialog closed");
    assert.equal(await sheet.isVisible(), true, "the first Escape closed the sheet too");
    await page.keyboard.press("Escape");
    await until(async () => !(await sheet.isVisible()), "the sheet closed");
    assert.deepEqual((await control("/desktop/session")).disconnects, []);
  });
});

test("the new layout's top bar tells the lock state, and its home card unlocks with the number", async () => {
  const native = await connected();
  await control("/desktop/items", { answer: { items: [], ui_v2_desktop: true } });
  await withApp(native, async ({ page }) => {
    await page.locator('[data-vault-ui="v2"]').waitFor({ timeout: 20000 });
    const pill = page.locator(".lockpill");
    await until(async () => (await pill.getAttribute("data-tone")) === "locked", "the locked pill");
    assert.equal(await pill.locator(".lockstate").textContent(), "Locked");
    await page.locator('[data-entry="home"]').click();
    const card = page.locator(".home [data-state]").first();
    await until(async () => (await card.textContent()).includes("Your vault is locked"), "the locked card");
    await unlock(page, { button: card.getByRole("button", { name: "Unlock with my phone" }),
                         sheet: page.locator(".home [data-unlock-number]") });
    await until(async () => /^Unlocked · locks in (5:00|4:5\d)$/.test(await pill.locator(".lockstate").textContent()),
                "the pill's countdown");
    assert.equal(await page.locator(".home [data-state]").count(), 0, "the card stayed after the unlock");
    await pill.getByRole("button", { name: "Lock now" }).click();
    await until(async () => (await pill.getAttribute("data-tone")) === "locked", "locked again");
  });
});
