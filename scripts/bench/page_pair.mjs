// The measuring half of scripts/bench/page-pair: runs the pairings at once and prints figures.
//
// Every pairing's core and page start first; the Connects are pressed together once every page
// shows its welcome screen, so the pairings overlap one another and not the other pages' start.
// A pairing's time runs from the moment the page itself sees the press of Connect to the painting
// of the first frame that holds the application: the time Playwright's click spends on its checks
// before the press, and the wait for its next poll to find the drawn page, are the harness's and
// are shown apart ("as the harness sees it").
import { launch, openPage, servePage } from "../../tests/e2e/page/harness.mjs";
import { HeadlessCore, browse, control } from "../../tests/e2e/page/headless_core.mjs";
import { median as middle } from "./page_bench.mjs";

const pairings = Number(process.argv[2] ?? 10);
const steps = ["discovery", "loopback", "registration", "browser", "callback", "token", "key", "pair", "confirm", "commit"];
// Wall-clock milliseconds: the scale of the page's marks and of Chromium's request timings.
const wall = () => performance.timeOrigin + performance.now();

await control("/reset", {});
// The phone approves at the second ask: each confirmation waits through one pause.
await control("/desktop/pair", { display_number: 42, auto: { outcome: "approve", after_polls: 2 } });
const browser = await launch();
const served = await servePage();

// Installed before the page's own scripts: the wall time of the press of Connect, of each command
// the page posts (in the order it posts them), and of the painting of the first frame after the
// application's body entered the document.
function markInPage() {
  const now = () => performance.timeOrigin + performance.now();
  const marks = { posts: [] };
  Object.defineProperty(window, "__benchMarks", { value: marks });
  const trace = window.__tavlinTrace;
  const push = trace.push;
  trace.push = function (entry) {
    if (!entry.startsWith("listen ")) marks.posts.push([entry, now()]);
    return push.call(this, entry);
  };
  document.addEventListener("click", () => (marks.pressed ??= now()), { capture: true });
  new MutationObserver(() => {
    if (marks.inserted || !document.querySelector(".appbody")) return;
    marks.inserted = now();
    // The task after the next animation frame runs once that frame has been painted.
    const after = new MessageChannel();
    after.port1.onmessage = () => (marks.drawn = now());
    requestAnimationFrame(() => after.port2.postMessage(null));
  }).observe(document, { childList: true, subtree: true });
}

// What each pairing spent inside its steps: the page's requests (the time before Chromium began to
// connect, the connection's set-up, the wait for the answer) and the core's commands, each as
// {what, start, end} in wall milliseconds.
function watch(opened, core) {
  const spans = [];
  opened.page.on("requestfinished", (request) => {
    const url = new URL(request.url());
    if (url.protocol !== "https:") return;
    const t = request.timing();
    const at = (ms) => t.startTime + ms;
    const name = `${request.method()} ${url.pathname.replace(/^\/\.well-known\/oauth-/, "…").slice(-28)}`;
    const opening = [t.domainLookupStart, t.connectStart, t.requestStart].find((ms) => ms >= 0);
    if (opening > 0) spans.push({ what: `${name} (queued)`, start: t.startTime, end: at(opening) });
    if (t.connectStart >= 0) spans.push({ what: `${name} (connect)`, start: at(t.connectStart), end: at(t.connectEnd) });
    spans.push({ what: `${name} (answer)`, start: at(t.requestStart), end: at(t.responseEnd) });
  });
  const forward = core.forward.bind(core);
  core.forward = async (cmd, args) => {
    const start = wall();
    try {
      return await forward(cmd, args);
    } finally {
      if (cmd !== "diag_log") spans.push({ what: `command ${cmd}`, start, end: wall() });
    }
  };
  return spans;
}

// One core and its page, up to the welcome screen.
async function ready() {
  const core = new HeadlessCore();
  let opened = null;
  try {
    await core.started();
    opened = await openPage(browser, served.origin, core, { before: (page) => page.addInitScript(markInPage) });
    core.attach(opened);
    const spans = watch(opened, core);
    await opened.page.locator("#stage .welcome").waitFor({ timeout: 60000 });
    return { core, opened, spans };
  } catch (failure) {
    await opened?.close();
    await core.close();
    throw failure;
  }
}

async function pairOnce({ core, opened, spans }) {
  const start = wall();
  await opened.page.getByRole("button", { name: "Connect", exact: true }).click();
  // Looked for every 2 ms: the usual 50 would count a late start of the browser as the page's.
  const address = await core.nextOpened(0, "the sign-in address", 2);
  const browsing = wall();
  await browse(address);
  spans.push({ what: "the browser's sign-in (curl)", start: browsing, end: wall() });
  await opened.page.locator(".appbody").waitFor({ timeout: 60000 });
  const seen = wall();
  const marks = await opened.page.waitForFunction(() => window.__benchMarks.drawn && window.__benchMarks).then((h) => h.jsonValue());
  spans.push({ what: "click to the page's press (harness)", start, end: marks.pressed });
  spans.push({ what: "body inserted to its frame painted", start: marks.inserted, end: marks.drawn });
  spans.push({ what: "painted to the harness's finding it", start: marks.drawn, end: seen });
  // The page's k-th diag_log post is the k-th the core's table received.
  const posted = marks.posts.filter(([cmd]) => cmd === "diag_log").map(([, at]) => at);
  const lines = core.calls.filter((c) => c.cmd === "diag_log").map((c) => c.args?.line);
  // Each step's time: from the previous step's log line (the first from the press) to its own.
  const shares = {};
  const bounds = {};
  let last = marks.pressed;
  for (const step of steps) {
    const at = posted[lines.indexOf(`pair ${step} ok`)];
    if (at === undefined) throw new Error(`no "pair ${step} ok" line`);
    shares[step] = at - last;
    bounds[step] = [last, at];
    last = at;
  }
  shares["app drawn"] = marks.drawn - last;
  bounds["app drawn"] = [last, marks.drawn];
  return { total: marks.drawn - marks.pressed, harness: seen - start, shares, bounds, spans };
}

const figures = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return `median ${middle(sorted).toFixed(0)} ms   slowest ${sorted.at(-1).toFixed(0)} ms`;
};

const pages = [];
try {
  const started = await Promise.allSettled(Array.from({ length: pairings }, ready));
  for (const s of started) if (s.status === "fulfilled") pages.push(s.value);
  const failed = started.find((s) => s.status === "rejected");
  if (failed) throw failed.reason;
  const runs = await Promise.all(pages.map(pairOnce));
  console.log(`${pairings} pairings at once, the press of Connect to the application drawn:`);
  console.log(`  ${figures(runs.map((r) => r.total))}   (goal: median under 2000 ms)`);
  console.log(`  as the harness sees it (click() to finding the drawn page): ${figures(runs.map((r) => r.harness))}`);
  const sum = runs.reduce((s, r) => s + r.total, 0);
  for (const step of [...steps, "app drawn"]) {
    const part = runs.reduce((s, r) => s + r.shares[step], 0);
    console.log(`  ${step.padEnd(13)} ${((100 * part) / sum).toFixed(1).padStart(5)} %   median ${middle(runs.map((r) => r.shares[step])).toFixed(0).padStart(5)} ms`);
    // What ran within the step: the median time of each request part or command that began in it.
    const within = new Map();
    for (const run of runs) {
      const [from, to] = run.bounds[step];
      for (const span of run.spans) {
        if (span.start < from - 1 || span.start > to) continue;
        within.set(span.what, [...(within.get(span.what) ?? []), span.end - span.start]);
      }
    }
    for (const [what, times] of within) {
      console.log(`      ${what.padEnd(44)} median ${middle(times).toFixed(0).padStart(5)} ms  (${times.length})`);
    }
  }
  console.log("  the harness's own, outside the figure above:");
  for (const what of ["click to the page's press (harness)", "painted to the harness's finding it"]) {
    const times = runs.flatMap((r) => r.spans.filter((s) => s.what === what).map((s) => s.end - s.start));
    console.log(`      ${what.padEnd(44)} median ${middle(times).toFixed(0).padStart(5)} ms`);
  }
} finally {
  await Promise.all(pages.map(async ({ core, opened }) => {
    await opened.close();
    await core.close();
  }));
  await browser.close();
  await served.close();
}
