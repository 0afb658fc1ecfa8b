// The Terminal view over the real core: tavlin-headless runs a real shell in a PTY for the page's
// local tab, and its {"channel"} lines reach the page as the window hands them over. The vault
// session comes from the stand-in, which answers the page's Unlock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { redGlyphPixel, settings, until } from "./harness.mjs";
import { control, coreSuite } from "./headless_core.mjs";

const suite = coreSuite({ before, after });
const session = "s-term-real";
const widgetLimit = 30000;

// A paired computer, as the core pairs one: its device key made and committed, the public half
// registered at the stand-in; the vault's unlock answers one session.
async function pairedCore(core) {
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/script", { method: "POST", path: "/vault/desktop/unlock", body_json: { session, window_seconds: 3600 } });
  const made = await core.forward("device_key_create");
  const device = { tier: "production", api_origin: settings.api, device_id: "device-term-real", name: "test computer",
                   key_storage: made.key_storage };
  await core.forward("device_key_commit", { device });
  await control("/devices", { device_id: device.device_id, public_key: made.public_key });
}

// Unlocks from the lock slot: a core that has not yet asked Corvane about terminals while
// unlocked offers no Terminal view until then.
// The widget's renderer inserts style elements into its surface, which the policy refuses (the
// page adopts their rules as constructed sheets instead). Those refusals are admitted, and only
// those: each is noted with where it came from, from the page's start on.
async function noteRefusals(page) {
  await page.addInitScript(() => {
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      const t = e.target;
      window.__refused.push({ directive: e.effectiveDirective, uri: e.blockedURI, tag: t?.tagName ?? null,
                              inSurface: Boolean(t?.closest?.(".tsurface")) });
    });
  });
}

// Checks the refusals of the page as loaded now, then takes them off the suite's list, which
// admits none.
async function admitWidgetStyles(opened) {
  const refused = await opened.page.evaluate(() => window.__refused);
  for (const r of refused) assert.deepEqual(r, { directive: "style-src-elem", uri: "inline", tag: "STYLE", inSurface: true });
  const seen = opened.seen.violations;
  assert.equal(seen.length, refused.length, seen.join("; "));
  for (const line of seen) assert.match(line, /^style-src-elem inline /);
  seen.length = 0;
  return refused.length;
}

async function unlockFromLockSlot(page) {
  await page.locator(".lockslot").getByRole("button", { name: "Unlock" }).click();
  await until(async () => (await page.locator(".lockslot").textContent()).includes("Unlocked"), "the unlock", 20000);
}

async function openTerminalView(page) {
  const entry = page.locator('button.nav:has-text("Terminal")');
  await entry.waitFor({ timeout: 20000 });
  await entry.click();
}

// The Terminal view's own Unlock, as the view offers it while the vault is locked.
async function unlockInTerminal(page) {
  await openTerminalView(page);
  await page.locator('.tlocked button:has-text("Unlock")').click();
  await until(async () => (await page.locator(".tlocked").count()) === 0, "the unlocked view", 20000);
}

// The widget's rows as they read on screen.
const rows = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".tsurface .xterm-rows > div")].map((row) => row.textContent.trimEnd()));

// Types a line into the shell as the person does: keys on the widget's own input.
async function typeLine(page, sessionId, line) {
  await page.locator(`.tpane[data-session="${sessionId}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

// The rows that read exactly `text`: the command's output, not the typed line that echoes it.
const rowsReading = async (page, text) => (await rows(page)).filter((row) => row === text).length;

test("a local tab runs a real shell: its output and its colours, until the reloaded page's lock ends it", async () => {
  await suite.withCorePage({ env: { SHELL: "/bin/sh" } }, async ({ core, page, opened }) => {
    await pairedCore(core);
    await noteRefusals(page);
    await page.reload();
    await page.locator(".appbody").waitFor({ timeout: 20000 });
    assert.equal(await page.locator('button.nav:has-text("Terminal")').count(), 0, "a Terminal view before any unlock");
    await unlockFromLockSlot(page);
    await openTerminalView(page);
    // The page handed its vault session to the core, which opens shells only under it.
    await until(() => core.calls.some((c) => c.cmd === "ssh_terminal_session" && c.args?.session === session),
                "the session handed over", widgetLimit);
    await page.locator('.trowpick[data-local] button:has-text("Open")').click();
    await until(() => core.calls.some((c) => c.cmd === "terminal_open_local"), "the local open", widgetLimit);
    const pane = page.locator(".tpane[data-session]");
    await pane.waitFor({ timeout: widgetLimit });
    const sessionId = await pane.getAttribute("data-session");
    assert.match(sessionId, /^local-[0-9a-f]{24}$/);
    await page.locator(`.tpane[data-session="${sessionId}"] .xterm-rows`).waitFor({ timeout: widgetLimit });
    // The shell's own messages came on the channel the page named.
    const channel = core.calls.find((c) => c.cmd === "terminal_open_local").args.onEvent;
    await until(() => core.lines.some((l) => l.channel === channel && l.message?.t === "out"), "the shell's first output",
                widgetLimit);

    await typeLine(page, sessionId, "echo hi");
    await until(async () => (await rowsReading(page, "hi")) === 1, "hi on a row of its own", widgetLimit);

    // Red text from the shell: full blocks, so that a pixel of the glyph is its colour alone.
    await typeLine(page, sessionId, String.raw`printf '\033[31m\342\226\210\342\226\210\342\226\210\342\226\210red\033[0m\n'`);
    await until(async () => (await rowsReading(page, "\u2588\u2588\u2588\u2588red")) === 1, "the red line", widgetLimit);
    const [r, g, b] = await redGlyphPixel(opened);
    assert.ok(Math.abs(r - 0xff) <= 8 && Math.abs(g - 0x7b) <= 8 && Math.abs(b - 0x72) <= 8, `the red glyph is ${r},${g},${b}`);

    assert.ok((await admitWidgetStyles(opened)) > 0, "no refused style element of the widget was reported");

    // A reload starts the page over, locked: it tells the core so at its start, and the core's
    // lock ends every terminal, this shell too. Unlocked again, the view offers a new shell and
    // lists no tab of the old one.
    await page.reload();
    const ended = await core.waitFor((l) => l.channel === channel && l.message?.t === "ended", "the shell's end",
                                     widgetLimit);
    assert.deepEqual(ended.message, { t: "ended", reason: "lock" });
    await page.locator(".appbody").waitFor({ timeout: 20000 });
    await unlockInTerminal(page);
    await page.locator('.trowpick[data-local] button:has-text("Open")').waitFor({ timeout: widgetLimit });
    assert.equal(await page.locator(".tpane").count(), 0);
    assert.deepEqual(await core.forward("terminal_list"), []);
    await admitWidgetStyles(opened);
  });
});
