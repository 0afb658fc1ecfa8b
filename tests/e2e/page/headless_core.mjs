// The page over the real core: tavlin-headless (the whole application over the headless shell,
// driven by JSON lines) stands behind the page's message handler in place of the scriptable table.
// The page's calls go to the core as its commands; the core's events and channel messages come
// back to the page as the window delivers them; the addresses it asks the desktop to open are kept.
//
// Environment: TAVLIN_HEADLESS (the program), and what harness.mjs reads. Under add_corvane_test
// the core trusts the stand-in's CA and reaches its hosts through the stand-in's host map.
import { execFile, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { launch, openPage, servePage, standIn, until } from "./harness.mjs";

const waitLimit = 20000;

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// One run of tavlin-headless in a home of its own, made here and removed by close().
//   answers  commands answered in Node instead of by the core: a value, a function of the arguments
//            giving one, or a failure {fail: "code: message"}, as harness.mjs's Native takes them
//   env      variables added to the core's environment (TAVLIN_ ones of the caller's own are not
//            passed on, so only what a test sets switches a hook on)
//   corvane  the stand-in's state (standIn() by default; null: none)
// Each call the page made is kept in `calls` as {cmd, args, at} (`at`: performance.now()).
export class HeadlessCore {
  constructor({ answers = {}, env = {}, corvane = standIn(), binary = need("TAVLIN_HEADLESS") } = {}) {
    this.key = crypto.randomBytes(32).toString("hex");
    this.answers = { ...answers };
    this.corvane = corvane;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "tavlin-core-home-"));
    this.calls = [];
    this.lines = [];
    this.opened = [];
    this.stderr = "";
    this.exit = null;
    this.#page = null;
    this.#held = [];
    this.#delivery = Promise.resolve();
    this.#waiting = new Map();
    this.#nextId = 0;

    const runEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("TAVLIN_")));
    Object.assign(runEnv, { HOME: this.home, TAVLIN_KEY_STORE: "memory" });
    if (corvane) Object.assign(runEnv, { TAVLIN_TEST_CA_FILE: corvane.ca_file, TAVLIN_TEST_HOST_MAP: corvane.host_map });
    Object.assign(runEnv, env);
    this.process = spawn(binary, [], { env: runEnv, stdio: ["pipe", "pipe", "pipe"] });
    this.process.stderr.setEncoding("utf8");
    this.process.stderr.on("data", (text) => {
      this.stderr += text;
    });
    this.process.stdin.on("error", () => undefined);
    this.#ended = new Promise((done) => this.process.on("exit", (code, signal) => {
      this.exit = code ?? signal;
      for (const [, waiter] of this.#waiting) waiter.reject(new Error(`tavlin-headless ended (${this.exit}); ${this.stderr}`));
      this.#waiting.clear();
      done();
    }));
    readline.createInterface({ input: this.process.stdout }).on("line", (text) => this.#read(text));
  }

  #page;
  #held;
  #delivery;
  #waiting;
  #nextId;
  #ended;

  // Whether the core still runs.
  get running() {
    return this.exit === null;
  }

  // What the stand-in for WebKit's handler does with a posted text (the interface openPage takes):
  // a message without the page's key gets no answer; one of the answers table is answered here;
  // every other goes to the core.
  async post(text) {
    if (typeof text !== "string" || !text.startsWith(`{"key":"${this.key}"`)) return undefined;
    const { cmd, args } = JSON.parse(text);
    this.calls.push({ cmd, args, at: performance.now() });
    if (Object.hasOwn(this.answers, cmd)) {
      const answer = this.answers[cmd];
      const value = typeof answer === "function" ? await answer(args) : answer;
      if (value && typeof value === "object" && typeof value.fail === "string") throw new Error(value.fail);
      return JSON.stringify(value === undefined ? null : value);
    }
    return JSON.stringify(await this.forward(cmd, args));
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  // Calls a command of the core directly (not through the page); its answer, or a throw of its
  // failure text.
  forward(cmd, args) {
    if (!this.running) return Promise.reject(new Error(`tavlin-headless is not running (${this.exit}); ${this.stderr}`));
    const id = ++this.#nextId;
    const answer = new Promise((resolve, reject) => this.#waiting.set(id, { resolve, reject }));
    this.send({ id, invoke: cmd, args: args ?? {} });
    return answer;
  }

  // Writes one input line (see src/headless_main.cpp: tray, window, drop, pick, quit ...).
  send(line) {
    this.process.stdin.write(`${JSON.stringify(line)}\n`);
  }

  // From now on the core's events and channel messages reach this page (the handle openPage
  // answers); those that came before are delivered first, in their order.
  attach(opened) {
    this.#page = opened;
    const held = this.#held;
    this.#held = [];
    for (const line of held) this.#deliver(line);
  }

  // Waits for the core's start: its window shown.
  started() {
    return this.waitFor((l) => l.event === "window-visibility" && l.payload === true, "the core's start");
  }

  // The first line (already read or still to come) for which `test` holds.
  async waitFor(test, what, ms = waitLimit) {
    let found = null;
    await until(() => {
      found = this.lines.find(test) ?? null;
      if (!found && !this.running) throw new Error(`tavlin-headless ended (${this.exit}) before ${what}; ${this.stderr}`);
      return found !== null;
    }, what, ms);
    return found;
  }

  // The next address the core asks the desktop to open after the `count` already seen, looked for
  // every `step` milliseconds.
  async nextOpened(count = 0, what = "an address to open", step = 50) {
    await until(() => {
      if (!this.running) throw new Error(`tavlin-headless ended (${this.exit}) before ${what}; ${this.stderr}`);
      return this.opened.length > count;
    }, what, waitLimit, step);
    return this.opened[count];
  }

  events(name) {
    return this.lines.filter((l) => l.event === name).map((l) => l.payload);
  }

  steps() {
    return this.lines.filter((l) => "step" in l).map((l) => l.step);
  }

  // The diagnostic lines the page and the core wrote through diag_log, as they were given.
  diagLines() {
    return this.calls.filter((c) => c.cmd === "diag_log").map((c) => c.args?.line);
  }

  #read(text) {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      line = { unreadable: text };
    }
    this.lines.push(line);
    if (typeof line.id === "number" && this.#waiting.has(line.id)) {
      const waiter = this.#waiting.get(line.id);
      this.#waiting.delete(line.id);
      if (line.ok) waiter.resolve(line.value);
      else waiter.reject(new Error(line.error));
    }
    if (typeof line.open === "string") this.opened.push(line.open);
    if ("event" in line || "channel" in line) {
      if (this.#page) this.#deliver(line);
      else this.#held.push(line);
    }
  }

  // Events go to the page one after another, as the core made them; a page already closed takes
  // nothing.
  #deliver(line) {
    const page = this.#page;
    this.#delivery = this.#delivery.then(() =>
      ("event" in line ? page.emit(line.event, line.payload) : page.channel(line.channel, line.message)).catch(() => undefined));
  }

  // Quits the core (the shell's own quit), waits for it to end, kills it if it does not, and
  // removes its home.
  async close() {
    if (this.running) {
      try {
        this.send({ quit: true });
      } catch {
        // its input is gone already
      }
      const quit = await Promise.race([this.#ended.then(() => true), new Promise((r) => setTimeout(() => r(false), waitLimit))]);
      if (!quit && this.running) {
        this.process.kill("SIGKILL");
        await this.#ended;
      }
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// What the person's browser does with an address the core opened: follows it and every redirect,
// the stand-in's hosts reached on its port with its CA trusted, the loopback callback included.
// Answers curl's output: the final address and its status, "<url> <status>".
export function browse(url, corvane = standIn()) {
  const args = ["-sS", "-L", "--max-redirs", "10", "-o", "/dev/null", "-w", "%{url_effective} %{http_code}",
                "--noproxy", "*"];
  if (corvane) {
    args.push("--cacert", corvane.ca_file);
    for (const host of Object.values(corvane.hosts)) args.push("--connect-to", `${host}:443:127.0.0.1:${corvane.https_port}`);
  }
  args.push(url);
  return new Promise((resolve, reject) =>
    execFile("curl", args, { timeout: waitLimit }, (error, stdout, stderr) =>
      error ? reject(new Error(`curl ${url}: ${stderr || error.message}`)) : resolve(stdout)));
}

// The shared set-up of a page test over the real core: one Chromium and one served page for the
// file, and `withCorePage(options, body)` that starts a core, opens the page over it once the core
// has started (and `options.prepare(core)`, when given, has run), hands {core, page, opened} to
// `body`, then checks that the page kept to its policy and threw nothing, and ends both.
export function coreSuite({ before, after }) {
  const suite = { browser: null, served: null };
  before(async () => {
    suite.browser = await launch();
    suite.served = await servePage();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.served?.close();
  });
  suite.withCorePage = async (options, body) => {
    const { page: pageOptions = {}, prepare, ...coreOptions } = options ?? {};
    const core = new HeadlessCore(coreOptions);
    let opened = null;
    try {
      await core.started();
      if (prepare) await prepare(core);
      opened = await openPage(suite.browser, suite.served.origin, core, pageOptions);
      core.attach(opened);
      await body({ core, page: opened.page, opened });
      if (opened.seen.violations.length) throw new Error(`the page violated its policy: ${opened.seen.violations}`);
      if (opened.seen.errors.length) throw new Error(`the page threw: ${opened.seen.errors}`);
    } finally {
      await opened?.close();
      await core.close();
    }
  };
  return suite;
}

// The stand-in's control port: GET (no body) or POST a JSON body; its JSON answer.
export async function control(pathName, body, corvane = standIn()) {
  const answer = await fetch(corvane.control + pathName,
                             body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`control ${pathName}: ${answer.status} ${text}`);
  return JSON.parse(text);
}
