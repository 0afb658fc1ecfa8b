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

test("the page's calls the core cannot read fail with why instead of waiting for ever", async () => {
  await suite.withCorePage({}, async ({ page }) => {
    await page.locator("#stage .welcome").waitFor({ timeout: 20000 });
    const failures = await page.evaluate(async () => {
      let deep = [];
      for (let i = 0; i < 200; i++) deep = [deep];
      const tries = [
        ["diag_log", { line: deep }],
        ["diag_log", { line: "a\ud800" }],
        ["state_get", [1]],
        ["diag_log", { line: "A".repeat(73 * 1024 * 1024) }],
      ];
      const texts = [];
      for (const [command, args] of tries) {
        try {
          await window.tavlinShell.invoke(command, args);
          texts.push("answered");
        } catch (error) {
          texts.push(String(error));
        }
      }
      return texts;
    });
    assert.equal(failures[0], "command diag_log not read: invalid_json: nesting deeper than 128 levels");
    assert.match(failures[1], /^command diag_log not read: invalid_json: .*surrogate/);
    assert.equal(failures[2], "command state_get not read: its arguments are an array, not an object");
    assert.equal(failures[3], "command diag_log not read: it is longer than 75497472 bytes");
  });
});
