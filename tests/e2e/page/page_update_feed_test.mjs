// The update banner and the Updates pane over the real core and the real update feed
// (tests/e2e/update_feed.py --serve), which offers 9.0.0 as a .deb.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { until } from "./harness.mjs";
import { coreSuite } from "./headless_core.mjs";

const suite = coreSuite({ before, after });
const hooks = JSON.parse(process.env.TAVLIN_TEST_FEED_HOOKS ?? "{}");
const manifestFile = path.join(process.env.TAVLIN_TEST_FEED_DIR ?? "", "tavlin-vault-linux-x86_64-deb-latest.json");
const offered = JSON.parse(fs.readFileSync(manifestFile, "utf8"));

function withManifest(change, body) {
  fs.writeFileSync(manifestFile, JSON.stringify({ ...offered, ...change }));
  return body().finally(() => fs.writeFileSync(manifestFile, JSON.stringify(offered)));
}

const banner = (page) => page.locator("#update-banner");

test("the welcome screen's updates name the feed's release and hand over the checked .deb", async () => {
  await suite.withCorePage({ corvane: null, env: hooks }, async ({ core, page }) => {
    await page.getByRole("button", { name: "About and updates" }).click();
    await page.locator('[data-pane-key="updates"]').click();
    await page.getByRole("button", { name: "Check for updates" }).click();
    const card = page.locator('[data-update="available"]');
    await card.waitFor({ timeout: 20000 });
    assert.equal(await card.locator("strong").first().textContent(), `Tavlin Zuzid 9.0.0 is available (${(offered.size / 1e6).toFixed(1)} MB).`);
    assert.match(await card.textContent(), /A \.deb install: the file is downloaded, its SHA-256 checked, then handed to your system’s software installer\./);
    await page.getByRole("button", { name: "Download and install" }).click();
    const opened = await core.nextOpened(0, "the opened package");
    assert.equal(path.basename(opened), "tavlin-vault_9.0.0_amd64.deb");
    assert.equal(await page.locator(".setmsg").count(), 0);
  });
});

test("a digest the file does not have shows the core's checksum refusal", async () => {
  await withManifest({ sha256: "1".repeat(64) }, () =>
    suite.withCorePage({ corvane: null, env: hooks }, async ({ core, page }) => {
      await page.getByRole("button", { name: "About and updates" }).click();
      await page.locator('[data-pane-key="updates"]').click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("button", { name: "Download and install" }).click();
      await until(async () => (await page.locator(".setmsg").count()) > 0, "the pane's message");
      assert.match(await page.locator(".setmsg").textContent(), /the download did not match its checksum; nothing was installed/);
      assert.deepEqual(core.opened, []);
    }));
});

test("the automatic check's banner offers 9.0.0 and its Download opens the checked .deb", async () => {
  // The banner sits above the application, so the page starts as a connected computer.
  const device = { tier: "production", api_origin: "https://api.tavlin.ai", device_id: "d1", name: "n", key_storage: "secret_service" };
  await suite.withCorePage({ corvane: null, env: hooks, answers: { state_get: device } }, async ({ core, page }) => {
    await until(async () => (await banner(page).isVisible()), "the update banner");
    assert.match(await banner(page).textContent(), /Tavlin Zuzid 9\.0\.0 is available/);
    await banner(page).getByRole("button", { name: "Download" }).click();
    const opened = await core.nextOpened(0, "the opened package");
    assert.equal(path.basename(opened), "tavlin-vault_9.0.0_amd64.deb");
    assert.equal(await banner(page).isVisible(), true);
    assert.equal(await banner(page).locator("[role=alert]").count(), 0);
  });
});
