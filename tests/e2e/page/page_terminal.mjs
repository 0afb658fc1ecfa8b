// The Terminal view of the built page in headless Chromium, over the window's bridge script and
// a scripted table of the core's terminal commands; the vault comes from the stand-in, which
// also opens the vault session when the view's Unlock asks. Run with: node --test page_terminal.mjs
import assert from "node:assert/strict";
import { test } from "node:test";
import { Native, openPage, pageSuite, redGlyphPixel, settings, standIn, until } from "./harness.mjs";

let browser;
let served;
pageSuite((b, s) => {
  browser = b;
  served = s;
});

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const runs = { tap: false, mine: "off", required_by: null };
const server = { item_id: "srv1", title: "Web", ssh_host: "web", host: "web.example", port: 22, asks_every_use: false };

// The core of a paired computer whose terminal is on: sessions opened here are kept in `held`
// (id → the channel of its events), as the host keeps them across page loads.
async function terminalCore(extra = {}) {
  const corvane = standIn();
  const control = (path, body) =>
    fetch(corvane.control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());
  await control("/reset", {});
  await control("/desktop/items", { answer: { items: [] } });
  await control("/script", { method: "POST", path: "/vault/desktop/unlock", body_json: { session: "s-term", window_seconds: 3600 } });
  const held = new Map();
  const native = new Native({
    platform_target: { target: "linux-x86_64-deb", name: "test-computer", version: "0.9.22" },
    state_get: { tier: "production", api_origin: settings.api, device_id: "device-term", name: "test-computer", key_storage: "keychain" },
    diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
    ssh_terminal_session: null,
    agent_channel_lock_state: null,
    terminal_palavine_local: { on: false, offered: false, sessions: [] },
    terminal_status: { enabled: true, local_shell: true, assist: { on: true, runs } },
    ssh_servers: { on: true, line: null, servers: [server], managed: [] },
    ssh_terminal_status: { on: true, line: null, servers: [server], managed: [] },
    terminal_list: () => [...held.entries()].map(([id, s]) => ({ session_id: id, item_id: s.item, login: s.login, attached: false, ...(s.local ? { local: true } : {}) })),
    terminal_attach: ({ sessionId, onEvent }) => {
      held.get(sessionId).channel = onEvent;
      return null;
    },
    terminal_detach: null,
    terminal_write: null,
    terminal_resize: null,
    terminal_end: null,
    terminal_open_local: ({ onEvent }) => {
      held.set("tl_1", { channel: onEvent, item: "", login: "", local: true });
      return "tl_1";
    },
    terminal_open: ({ itemId, login, onEvent }) => {
      held.set("ts_2", { channel: onEvent, item: itemId, login, local: false });
      return "ts_2";
    },
    terminal_assist_models: { models: [{ id: "gpt", label: "GPT" }], default: "gpt" },
    terminal_assist_window: { seq: 1, text: "$ ", hidden: [] },
    ...extra,
  });
  const made = await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`);
  await control("/devices", { device_id: "device-term", public_key: JSON.parse(made).public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  return { native, held };
}

// Opens the page and records, besides the harness's violations, where each one came from: the
// widget's renderer puts style elements into its screen, which the policy refuses and the page
// adopts as constructed sheets instead; nothing else may be refused.
async function withTerminal(native, body) {
  const opened = await openPage(browser, served.origin, native);
  try {
    await body(opened);
    assert.deepEqual(opened.seen.errors, [], "the page threw");
    await checkViolations(opened);
  } finally {
    await opened.close();
  }
}

async function watchViolations(page) {
  await page.evaluate(() => {
    window.__termViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      const t = e.target;
      window.__termViolations.push({
        directive: e.effectiveDirective,
        uri: e.blockedURI,
        tag: t && t.tagName,
        inSurface: Boolean(t && t.closest && t.closest(".tsurface")),
      });
    });
  });
}

async function checkViolations(opened) {
  const detail = await opened.page.evaluate(() => window.__termViolations ?? []);
  for (const line of opened.seen.violations) assert.match(line, /^style-src-elem inline /, "a violation other than the widget's own styles");
  for (const v of detail) assert.deepEqual(v, { directive: "style-src-elem", uri: "inline", tag: "STYLE", inSurface: true });
  return detail.length;
}

async function unlockInTerminal(page) {
  await until(() => page.locator('button.nav:has-text("Terminal")').count(), "the Terminal entry");
  await page.locator('button.nav:has-text("Terminal")').click();
  await watchViolations(page);
  await page.locator('.tlocked button:has-text("Unlock")').click();
  await until(async () => (await page.locator(".tlocked").count()) === 0, "the unlocked view");
}

const screenText = (page) => page.evaluate(() => document.querySelector(".tsurface .xterm-rows")?.textContent ?? "");
const emit = (opened, held, id, message) => opened.channel(held.get(id).channel, message);

test("a local tab draws its output in order, in the theme's colours, under the policy", { skip: !standIn() }, async () => {
  const { native, held } = await terminalCore();
  await withTerminal(native, async (opened) => {
    const { page } = opened;
    await unlockInTerminal(page);
    await page.locator('.trowpick[data-local] button:has-text("Open")').click();
    await until(() => page.locator('.tsurface[data-surface="tl_1"] .xterm-rows').count(), "the widget", 30000);
    const open = native.calls.find((c) => c.cmd === "terminal_open_local").args;
    assert.equal(open.session, "s-term");
    assert.ok(open.cols >= 20 && open.rows >= 5, JSON.stringify(open));

    await emit(opened, held, "tl_1", { t: "out", seq: 1, data: b64("$ echo hi\r\nhi\r\n") });
    await emit(opened, held, "tl_1", { t: "out", seq: 1, data: b64("DUPLICATE\r\n") });
    await emit(opened, held, "tl_1", { t: "out", seq: 0, data: b64("ZERO\r\n") });
    await emit(opened, held, "tl_1", { t: "out", seq: 2, data: b64("\x1b[31m\u2588\u2588\u2588\u2588\x1b[0m after\r\n") });
    await until(async () => (await screenText(page)).includes("after"), "the last output", 30000);
    const shown = await screenText(page);
    assert.ok(shown.includes("$ echo hi"), shown);
    assert.ok(!shown.includes("DUPLICATE") && !shown.includes("ZERO"), shown);

    const [r, g, b] = await redGlyphPixel(opened);
    assert.ok(Math.abs(r - 0xff) <= 8 && Math.abs(g - 0x7b) <= 8 && Math.abs(b - 0x72) <= 8, `the red glyph is ${r},${g},${b}`);

    // Zoom: Control with Shift zooms only for "+".
    const fontSize = () => page.evaluate(() => document.querySelector(".tsurface").style.fontSize);
    const press = (key) =>
      page.evaluate((k) => {
        const area = document.querySelector(".tsurface .xterm-helper-textarea");
        area.focus();
        area.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      }, key);
    assert.equal(await fontSize(), "12px");
    await press("=");
    assert.equal(await fontSize(), "12px");
    await press("+");
    await until(async () => (await fontSize()) === "13px", "the bigger font");
    assert.equal(await page.evaluate(() => localStorage.getItem("tavlin.terminal.font-size")), "13");
    await press("0");
    // The widget's refused style elements were seen, and only those.
    assert.ok((await checkViolations(opened)) > 0, "no refused style element of the widget was reported");
  });
});

test("output before the widget mounts keeps at most 1 MiB, and a reload brings the tab back", { skip: !standIn() }, async () => {
  const { native, held } = await terminalCore();
  held.set("tl_7", { channel: null, item: "", login: "", local: true });
  await withTerminal(native, async (opened) => {
    const { page } = opened;
    await until(() => held.get("tl_7").channel !== null, "the resumed session's attach");
    // Three chunks of nearly 512 KiB, each printing its mark on a row of its own and filled with
    // attribute resets that draw nothing: only the last two fit in the early buffer.
    const filler = "\x1b[0m".repeat((512 * 1024 - 64) / 4);
    for (const [seq, mark] of [[1, "MARK-A"], [2, "MARK-B"], [3, "MARK-C"]]) {
      await emit(opened, held, "tl_7", { t: "out", seq, data: b64(`\x1b[${seq};1H${mark}${filler}`) });
    }
    await unlockInTerminal(page);
    await until(async () => (await screenText(page)).includes("MARK-C"), "the buffered output", 30000);
    const shown = await screenText(page);
    assert.ok(shown.includes("MARK-B") && !shown.includes("MARK-A"), shown.slice(0, 200));

    await page.reload();
    await until(() => native.calls.filter((c) => c.cmd === "terminal_list").length >= 2, "the second page's list");
    await unlockInTerminal(page);
    await until(() => page.locator('.tpane[data-session="tl_7"] .xterm-rows').count(), "the tab after the reload", 30000);
  });
});

function suggestions(list) {
  return { suggestions: list.map((command) => ({ command, why: "", effect: "read" })) };
}

// Types a question into the assistant's panel and asks it. The panel may draw itself again once
// what it shows arrives (on a loaded machine, after the question was typed): the question is
// typed again until Ask takes it.
async function askInPanel(page, text) {
  const ask = page.locator(".tassist").getByRole("button", { name: "Ask", exact: true });
  const question = page.locator(".tassist textarea");
  await until(async () => {
    if ((await question.inputValue()) === text && (await ask.isEnabled())) return true;
    await question.fill(text);
    return false;
  }, "Ask taking the question");
  await ask.click();
}

test("the assistant marks a dangerous line, asks on screen, and asks once more when the core says so", { skip: !standIn() }, async () => {
  const seven = ["rm -rf build", "ls -la", "pwd", "whoami", "df -h", "uptime", "date"];
  let aiRuns = 0;
  const { native } = await terminalCore({
    terminal_assist_ask: ({ request }) => (request.question.includes("seven") ? suggestions(seven) : suggestions(["ls -la"])),
    terminal_suggestion_run: null,
    terminal_ai_run: ({ confirmed }) => {
      aiRuns++;
      if (confirmed !== true) return { fail: "confirm_required: Confirm this command on screen first." };
      return { state: "ran", exit: 0, stdout: "total 0\n", stderr: "", timed_out: false };
    },
  });
  await withTerminal(native, async (opened) => {
    const { page } = opened;
    await unlockInTerminal(page);
    await page.locator('.trowpick[data-local] button:has-text("Open")').click();
    await until(() => page.locator(".tassist textarea").count(), "the panel");
    await askInPanel(page, "seven please");
    await until(() => page.locator(".tsug").count(), "the suggestions");
    assert.equal(await page.locator(".tsug").count(), 5);
    const first = page.locator(".tsug").first();
    assert.equal(await first.locator(".pill").textContent(), "Dangerous");
    await first.locator('button:has-text("Run")').click();
    await until(() => page.locator('.tconfirm:has-text("Run this command?")').count(), "the on-screen question");
    assert.match(await page.locator(".tconfirm").textContent(), /could harm this computer/);
    await page.locator('.tconfirm button:has-text("Don\'t run")').click();
    await until(async () => (await page.locator(".tconfirm").count()) === 0, "the question closed");
    assert.equal(native.calls.filter((c) => c.cmd === "terminal_suggestion_run").length, 0);

    // A server tab: a login the page refuses sends nothing.
    await page.locator('button:has-text("+ New")').click();
    const login = page.locator('input[data-login="srv1"]');
    await login.fill("Ubuntu");
    await page.locator('.trowpick[data-server="srv1"] button:has-text("Open")').click();
    assert.equal(
      await page.locator(".terr").textContent(),
      "Type the server's login: a plain user name such as ubuntu or deploy (lowercase, no spaces, no @).",
    );
    assert.equal(native.calls.filter((c) => c.cmd === "terminal_open").length, 0);
    await page.locator('input[data-login="srv1"]').fill("deploy");
    await page.locator('.trowpick[data-server="srv1"] button:has-text("Open")').click();
    await until(() => page.locator('.tpane[data-session="ts_2"] .tassist textarea').count(), "the server tab's panel");
    await askInPanel(page, "what is here");
    await until(() => page.locator('.tsug button:has-text("Let the AI run it")').count(), "the suggestion");
    await page.evaluate(() => {
      // Each time a question comes up where none was.
      window.__questions = 0;
      let up = false;
      new MutationObserver(() => {
        const now = document.querySelector(".tconfirm") !== null;
        if (now && !up) window.__questions++;
        up = now;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.locator('.tsug button:has-text("Let the AI run it")').click();
    await until(() => page.locator(".tconfirm").count(), "the question the core asked for");
    await page.locator('.tconfirm button:has-text("Run it")').click();
    await until(() => page.locator('.tout:has-text("The AI ran")').count(), "the output");
    assert.match(await page.locator(".tout").textContent(), /total 0[\s\S]*Exit code 0\./);
    assert.equal(aiRuns, 2);
    assert.equal(await page.evaluate(() => window.__questions), 1);
    const sent = native.calls.filter((c) => c.cmd === "terminal_ai_run").map((c) => c.args);
    assert.deepEqual(sent[1], { session: "s-term", sessionId: "ts_2", command: "ls -la", confirmed: true });
  });
});
