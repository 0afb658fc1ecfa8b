// The page in headless Chromium, as the window shows it: the built files served with the
// window's content security policy, the window's own bridge script (printed by
// tavlin-page-bridge) over a stand-in for WebKit's message handler whose promises Node settles,
// and the three Corvane hosts mapped to the stand-in. Behind the handler sits a scriptable table
// of answers (Native).
//
// Environment: TAVLIN_PAGE_DIST (the built page), TAVLIN_PAGE_SETTINGS (page-settings.json),
// TAVLIN_PAGE_BRIDGE (tavlin-page-bridge), TAVLIN_TEST_CORVANE_STATE (the stand-in's state file,
// optional), TAVLIN_CHROMIUM (default /usr/bin/chromium).
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const settings = JSON.parse(fs.readFileSync(need("TAVLIN_PAGE_SETTINGS"), "utf8"));

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

// Serves `dist` on 127.0.0.1 under the policy, as the window's scheme handler does.
export async function servePage(dist = need("TAVLIN_PAGE_DIST"), csp = settings.csp) {
  const root = path.resolve(dist);
  const server = http.createServer((request, response) => {
    const wanted = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(root, wanted === "/" ? "/index.html" : wanted);
    const headers = { "Content-Security-Policy": csp, "Cache-Control": "no-store" };
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { ...headers, "Content-Type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { ...headers, "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    response.end(fs.readFileSync(file));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((done) => server.close(done)) };
}

// The native side as a table. `answers` maps a command to its answer: a value (sent as JSON), a
// function of the arguments giving one (or a promise of one), or a failure {fail: "code: message"}.
// Unlisted commands fail "command <name> not found", as the registry answers. Every call is kept
// in `calls`. The device-key commands work over a P-256 key of Node's own unless answered.
export class Native {
  constructor(answers = {}) {
    this.key = crypto.randomBytes(32).toString("hex");
    this.answers = { ...deviceKeyAnswers(), ...answers };
    this.calls = [];
  }

  // What the stand-in for WebKit's handler does with a posted text: like the window, a message
  // without the page's key gets no answer at all.
  async post(text) {
    if (typeof text !== "string" || !text.startsWith(`{"key":"${this.key}"`)) return undefined;
    const { cmd, args } = JSON.parse(text);
    this.calls.push({ cmd, args });
    const answer = Object.hasOwn(this.answers, cmd) ? this.answers[cmd] : { fail: `command ${cmd} not found` };
    const value = typeof answer === "function" ? await answer(args) : answer;
    if (value && typeof value === "object" && typeof value.fail === "string") throw new Error(value.fail);
    return JSON.stringify(value === undefined ? null : value);
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }
}

function deviceKeyAnswers() {
  let pending = null;
  let active = null;
  return {
    device_key_create: () => {
      pending = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
      const spki = pending.publicKey.export({ type: "spki", format: "der" });
      return { public_key: spki.toString("base64"), key_storage: "keychain" };
    },
    device_key_commit: () => {
      if (!pending) return { fail: "no pending device key" };
      active = pending;
      pending = null;
      return null;
    },
    device_key_forget: () => {
      pending = null;
      return null;
    },
    device_key_sign: ({ message }) => {
      const key = active ?? pending;
      if (!key) return { fail: "no device key" };
      return crypto.sign("sha256", Buffer.from(message, "utf8"), key.privateKey).toString("base64");
    },
  };
}

// The stand-in's state (ports, CA, hosts) when the test runs under add_corvane_test.
export function standIn() {
  const file = process.env.TAVLIN_TEST_CORVANE_STATE;
  return file ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
}

export async function launch() {
  const corvane = standIn();
  const args = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run"];
  if (corvane) {
    const to = `127.0.0.1:${corvane.https_port}`;
    args.push(`--host-resolver-rules=${Object.values(corvane.hosts).map((h) => `MAP ${h} ${to}`).join(",")}`);
  }
  // A fresh profile each time: launch() makes a temporary one and removes it on close.
  return chromium.launch({ executablePath: process.env.TAVLIN_CHROMIUM || "/usr/bin/chromium", args });
}

// Opens the page at `origin` over the real bridge with `native` behind it. Content security
// policy violations and uncaught errors are collected; `settle()` fails on a violation.
// `before(page)` runs before the page loads (e.g. to install Playwright's clock); `context` adds
// options of the browser context (its viewport, its device scale).
export async function openPage(browser, origin, native, { shell = true, pagePath = "/", colorScheme = "light", before, context: contextOptions = {} } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, colorScheme, ...contextOptions });
  const page = await context.newPage();
  // Playwright's own waits (a click waiting for its button) likewise.
  page.setDefaultTimeout(60000);
  const seen = { violations: [], errors: [] };
  page.on("pageerror", (error) => seen.errors.push(error.message));
  await page.exposeBinding("__tavlinCspViolation", (_, text) => seen.violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__tavlinCspViolation(`${e.effectiveDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
  });
  if (shell) {
    await page.exposeBinding("__tavlinNativePost", (_, text) => native.post(text));
    await page.addInitScript(() => {
      // The page's calls and the bridge's first listener of each event, in the order the page
      // made them: the bridge keeps one Map of listeners per event name, made at the first listen.
      const trace = [];
      Object.defineProperty(window, "__tavlinTrace", { value: trace });
      const set = Map.prototype.set;
      Map.prototype.set = function (key, value) {
        if (typeof key === "string" && value instanceof Map && value.size === 0) trace.push(`listen ${key}`);
        return set.call(this, key, value);
      };
      const post = window.__tavlinNativePost;
      window.webkit = { messageHandlers: { tavlin: { postMessage: (text) => {
        try { trace.push(JSON.parse(text).cmd); } catch {}
        return post(text);
      } } } };
    });
    await page.addInitScript({ content: bridgeScript(native.key) });
  }
  if (before) await before(page);
  await page.goto(origin + pagePath);
  return {
    page,
    context,
    seen,
    // Delivers an event as the core does, its payload as JSON text.
    emit: (name, payload) =>
      page.evaluate(([n, p]) => window.__tavlinDispatch.event(n, p), [name, JSON.stringify(payload)]),
    channel: (id, message) =>
      page.evaluate(([i, m]) => window.__tavlinDispatch.channel(i, m), [id, JSON.stringify(message)]),
    trace: () => page.evaluate(() => [...window.__tavlinTrace]),
    // The colour of one pixel of the page as drawn.
    pixel: async (x, y) => pngPixel(await page.screenshot({ clip: { x, y, width: 1, height: 1 } })),
    close: () => context.close(),
  };
}

// The [r, g, b] of a 1 x 1 PNG as Chromium writes screenshots (8-bit RGB or RGBA).
// The colour of the terminal widget's first full block glyph (U+2588) as drawn: a pixel inside
// it, where nothing but the glyph's own colour is.
export async function redGlyphPixel(opened) {
  const block = await opened.page.evaluate(() => {
    const span = [...document.querySelectorAll(".tsurface .xterm-rows span")].find((s) => s.textContent.includes("\u2588"));
    const r = span.getBoundingClientRect();
    return { x: Math.round(r.x + 4), y: Math.round(r.y + r.height / 2) };
  });
  return opened.pixel(block.x, block.y);
}

function pngPixel(png) {
  let offset = 8;
  let depth = 0;
  let colour = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("latin1", offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") [depth, colour] = [body[8], body[9]];
    if (type === "IDAT") data.push(body);
    offset += 12 + length;
  }
  if (depth !== 8 || (colour !== 2 && colour !== 6)) throw new Error(`an unexpected PNG (${depth}, ${colour})`);
  const row = zlib.inflateSync(Buffer.concat(data));
  // The first pixel of the first row: every filter predicts it from zeros, so its bytes are itself.
  if (row[0] > 4) throw new Error(`an unexpected PNG filter ${row[0]}`);
  return [row[1], row[2], row[3]];
}

export function bridgeScript(key) {
  return execFileSync(need("TAVLIN_PAGE_BRIDGE"), [key], { encoding: "utf8" });
}

// Waits until `test` holds, polling; fails with `what` after `ms`.
// `step` is the milliseconds between looks.
// `ms` is a ceiling for a machine that is slow, not a time the page must keep: a loaded machine
// (a whole suite on every core) can take tens of seconds for what takes one alone, so no wait here
// gives up before a minute.
export async function until(test, what, ms = 60000, step = 50) {
  const deadline = Date.now() + Math.max(ms, 60000);
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

// The platform record the page tests' cores answer.
export const testPlatform = { target: "linux-x86_64-deb", name: "test-computer", version: "0.9.22" };

// One Chromium and one page server for a test file, started before its first test and ended after
// its last; `ready(browser, served)` hands them to the file.
export function pageSuite(ready) {
  let browser;
  let served;
  before(async () => {
    browser = await launch();
    served = await servePage();
    ready(browser, served);
  });
  after(async () => {
    await browser?.close();
    await served?.close();
  });
}
