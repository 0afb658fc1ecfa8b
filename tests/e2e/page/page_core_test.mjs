// The page over the real core (headless_core.mjs): what the page asks is answered by
// tavlin-headless, what the core emits reaches the page. Run with Node's test runner.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { settings, until } from "./harness.mjs";
import { coreSuite } from "./headless_core.mjs";

const suite = coreSuite({ before, after });

test("a fresh core's page welcomes with the core's own target and version", async () => {
  await suite.withCorePage({}, async ({ core, page }) => {
    const foot = await page.locator("#stage .welcome .foot").textContent({ timeout: 20000 });
    const target = await core.forward("platform_target");
    assert.equal(foot, `Version ${target.version} · updates from ${new URL(settings.feed).host}`);
    await until(() => core.diagLines().includes(`page ready ${target.target}`), "the page's ready note");
    // The core answered the start-up questions itself: no device stored on a fresh home.
    assert.equal(await core.forward("state_get"), null);
  });
});

test("the core's events reach the page and its opened addresses are kept", async () => {
  await suite.withCorePage({}, async ({ core, page }) => {
    await page.locator("#stage .welcome").waitFor({ timeout: 20000 });
    await until(() => core.commands().includes("diag_log"), "the page's start");
    // The tray's Lock emits "vault-lock" "manual"; the page, locked already, says so.
    core.send({ tray_menu: "lock" });
    await until(async () => (await page.locator("#toast").textContent()) === "Your vault is already locked.",
                "the page's toast for the tray's lock");
    const url = `${settings.console}/account/sharing`;
    await core.forward("open_export_page", { url });
    assert.deepEqual(core.opened, [url]);
    await assert.rejects(core.forward("no_such_command"), /no_such_command/);
  });
});
