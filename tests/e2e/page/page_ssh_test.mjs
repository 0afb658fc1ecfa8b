// The ssh notices and tap banners of the built page in headless Chromium, over the window's own
// bridge script, with the core's events sent as the core sends them (see harness.mjs).
// Run with Node's test runner: node --test page_ssh_test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";
import { Native, openPage, pageSuite, testPlatform, until } from "./harness.mjs";

let browser;
let served;
pageSuite((b, s) => {
  browser = b;
  served = s;
});

const platform = testPlatform;

function freshNative() {
  return new Native({
    platform_target: platform, state_get: null, diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
  });
}

async function withPage(body) {
  const native = freshNative();
  const opened = await openPage(browser, served.origin, native);
  try {
    await until(() => native.calls.some((c) => c.cmd === "diag_log"), "the page's ready note");
    await body(opened, native);
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened.close();
  }
}

const locked = (server) =>
  `Tavlin Zuzid is locked, so ssh to ${server} used your own keys. Unlock to use your Zuzid certificate.`;

test("ten locked refusals for web-01 name it once in the bar", async () => {
  await withPage(async ({ page, emit }) => {
    const bar = page.locator("[data-ssh-locked]");
    for (let i = 0; i < 10; i++) await emit("ssh-refused", { code: "vault_locked", server: "web-01" });
    await until(() => bar.isVisible(), "the bar");
    assert.equal(await bar.textContent(), locked("web-01"));
    // Closed, it stays closed for the same server and opens again for another.
    await bar.getByRole("button", { name: "Close this notice" }).click();
    await until(async () => !(await bar.isVisible()), "the bar closed");
    await emit("ssh-refused", { code: "vault_locked", server: "web-01" });
    assert.equal(await bar.isVisible(), false);
    await emit("ssh-refused", { code: "vault_locked", server: "db-02", message: "read code and server only" });
    await until(() => bar.isVisible(), "the bar again");
    assert.equal(await bar.locator(".sshtext").textContent(), `${locked("web-01")} ${locked("db-02")}`);
    // Any other refusal is a notice of its own.
    await emit("ssh-refused", { code: "approval_timed_out", server: "web-01" });
    await until(async () => (await page.locator("#toast").textContent()) === "Your phone did not approve the ssh to web-01.",
                "the notice");
  });
});

test("the tap banner shows the number and what it is for, and an empty text hides it", async () => {
  await withPage(async ({ page, emit }) => {
    const banner = page.locator("#agent-tap");
    await emit("person-tap", "Tap 42 on your Tavlin Authenticator. (trust Zuzid certificates on web-01)");
    await until(() => banner.isVisible(), "the banner");
    assert.equal(await banner.locator(".bignum").textContent(), "42");
    assert.equal(await banner.locator(".taptext").textContent(), "Tap 42 on your phoneTrust Zuzid certificates on web-01.");
    await emit("agent-tap", "Tap 7 on your Tavlin Authenticator. (sign in at github.com)");
    await until(async () => (await banner.locator(".taptext").textContent()) ===
                "Tap 7 on your phoneAn agent asked to sign in at github.com.", "the agent's banner");
    await emit("agent-tap", "");
    await emit("person-tap", null);
    await until(async () => !(await banner.isVisible()), "the banner hidden");
  });
});
