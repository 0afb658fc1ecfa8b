// Pairing this computer from the page over the real core and the stand-in: the core holds the
// loopback listener and the device key, the person's browser is curl following the address the
// core opened, the phone is the stand-in's control port.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { settings, until } from "./harness.mjs";
import { browse, control, coreSuite } from "./headless_core.mjs";

const suite = coreSuite({ before, after });
const stageText = (page) => page.locator("#stage").textContent();
const steps = ["discovery", "loopback", "registration", "browser", "callback", "token", "key", "pair", "confirm", "commit"];

async function fresh() {
  await control("/reset", {});
  await control("/desktop/pair", { display_number: 42 });
}

// Presses Connect and plays the browser: answers the address the core opened (its sign-in page on
// the vault web host) and the pair screen once the number shows.
async function connectThroughBrowser(core, page, openedBefore = 0) {
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  const address = await core.nextOpened(openedBefore, "the sign-in address");
  const url = new URL(address);
  assert.equal(url.origin, settings.accountHost);
  assert.equal(url.pathname, "/oauth/authorize");
  await until(async () => (await stageText(page)).includes("Sign in through your browser…"), "the sign-in screen");
  const reached = await browse(address);
  assert.match(reached, / 200$/, `the browser ended at ${reached}`);
  await page.getByLabel("The number is 42").waitFor({ timeout: 20000 });
}

test("Connect pairs this computer once the phone approves, signed by the new key", async () => {
  await fresh();
  await suite.withCorePage({}, async ({ core, page }) => {
    await connectThroughBrowser(core, page);
    assert.match(await stageText(page), /Your phone asks: “Connect this computer to your passwords\?” — /);
    await control("/approvals/latest/approve", {});
    await page.locator(".appbody").waitFor({ timeout: 20000 });

    const pairing = await control("/desktop/pair");
    assert.equal(pairing.requests.length, 1);
    assert.equal(pairing.requests[0].authorization, "bearer");
    const target = await core.forward("platform_target");
    assert.equal(pairing.requests[0].body.name, target.name);
    assert.equal(pairing.paired.length, 1);
    assert.ok(pairing.confirms.length >= 1 && pairing.confirms.every((c) => c.signature === "ok"), JSON.stringify(pairing.confirms));

    const stored = await core.forward("state_get");
    assert.equal(stored.device_id, pairing.paired[0]);
    assert.equal(stored.api_origin, settings.api);
    assert.equal(stored.tier, "production");
    // The vault read that follows is signed by the key the stand-in now knows for the device.
    const read = await until(async () => (await control("/log")).entries.find((e) => e.method === "GET" && e.target === "/vault/desktop/items"),
                             "the vault read");
    const { entries } = await control("/log");
    assert.equal(read.signature, "ok");
    assert.equal(read.device_id, stored.device_id);
    // pair is sent with the token, never device-signed.
    const pair = entries.find((e) => e.method === "POST" && e.target === "/vault/desktop/pair");
    assert.equal(pair.signature, "absent");
    assert.deepEqual(core.diagLines().filter((l) => l.startsWith("pair ")), steps.map((s) => `pair ${s} ok`));
    assert.equal(core.commands().includes("device_key_forget"), false);
  });
});

test("a refusal on the phone keeps the pair screen and forgets the new key", async () => {
  await fresh();
  await suite.withCorePage({}, async ({ core, page }) => {
    await connectThroughBrowser(core, page);
    await control("/approvals/latest/decline", {});
    await until(async () => (await stageText(page)).includes("Refused on your phone"), "the refusal");
    assert.match(await stageText(page), /Nothing was connected and the new key was forgotten\. Try again\./);
    await until(() => core.commands().includes("device_key_forget"), "the key forgotten");
    assert.equal(core.diagLines().at(-1), "pair confirm failed approval_declined 403");
    assert.equal(await core.forward("state_get"), null);
    assert.deepEqual((await control("/desktop/pair")).paired, []);
  });
});

test("a server without the desktop sign-in says it is not switched on", async () => {
  await fresh();
  await control("/script", { host: "api", path: "/.well-known/oauth-protected-resource/mcp/credentials", status: 404,
                             body_json: { detail: "not here" } });
  await suite.withCorePage({}, async ({ core, page }) => {
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await until(async () => (await stageText(page)).includes("Desktop sign-in isn’t switched on for this Tavlin server yet."),
                "the error screen");
    assert.match(await stageText(page), /Server: api\.tavlin\.ai · Stopped while asking the server how to sign in\./);
    assert.doesNotMatch(await stageText(page), /discovery/);
    assert.deepEqual(core.diagLines().filter((l) => l.startsWith("pair ")), ["pair discovery failed not_enabled 404"]);
    assert.deepEqual(core.opened, []);
    assert.equal(core.commands().includes("loopback_listen"), false);
  });
});

test("a run cancelled at the sign-in leaves nothing, and the next Connect pairs", async () => {
  await fresh();
  await suite.withCorePage({}, async ({ core, page }) => {
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await core.nextOpened(0, "the first sign-in address");
    await page.getByRole("button", { name: "Cancel connecting" }).click();
    await until(() => core.commands().filter((c) => c === "loopback_finish").length === 1, "the first listener finished");
    await connectThroughBrowser(core, page, 1);
    await control("/approvals/latest/approve", {});
    await page.locator(".appbody").waitFor({ timeout: 20000 });
    const pairing = await control("/desktop/pair");
    assert.equal(pairing.requests.length, 1);
    assert.equal(pairing.paired.length, 1);
  });
});
