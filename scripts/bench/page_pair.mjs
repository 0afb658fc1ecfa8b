// The measuring half of scripts/bench/page-pair: runs the pairings at once and prints figures.
import { launch, openPage, servePage } from "../../tests/e2e/page/harness.mjs";
import { HeadlessCore, browse, control } from "../../tests/e2e/page/headless_core.mjs";
import { median as middle } from "./page_bench.mjs";

const pairings = Number(process.argv[2] ?? 10);
const steps = ["discovery", "loopback", "registration", "browser", "callback", "token", "key", "pair", "confirm", "commit"];

await control("/reset", {});
// The phone approves at the second ask: each confirmation waits through one pause.
await control("/desktop/pair", { display_number: 42, auto: { outcome: "approve", after_polls: 2 } });
const browser = await launch();
const served = await servePage();

async function pairOnce() {
  const core = new HeadlessCore();
  let opened = null;
  try {
    await core.started();
    opened = await openPage(browser, served.origin, core);
    core.attach(opened);
    await opened.page.locator("#stage .welcome").waitFor({ timeout: 60000 });
    const start = performance.now();
    await opened.page.getByRole("button", { name: "Connect", exact: true }).click();
    await browse(await core.nextOpened(0, "the sign-in address"));
    await opened.page.locator(".appbody").waitFor({ timeout: 60000 });
    const total = performance.now() - start;
    // Each step's time: from the previous step's log line (the first from Connect) to its own.
    const shares = {};
    let last = start;
    for (const step of steps) {
      const line = core.calls.find((c) => c.cmd === "diag_log" && c.args?.line === `pair ${step} ok`);
      if (!line) throw new Error(`no "pair ${step} ok" line`);
      shares[step] = line.at - last;
      last = line.at;
    }
    // The rest: from the commit to the application drawn.
    shares["app drawn"] = start + total - last;
    return { total, shares };
  } finally {
    await opened?.close();
    await core.close();
  }
}

try {
  const runs = await Promise.all(Array.from({ length: pairings }, pairOnce));
  const totals = runs.map((r) => r.total).sort((a, b) => a - b);
  const median = middle(totals);
  console.log(`${pairings} pairings at once, Connect to the application drawn:`);
  console.log(`  median ${median.toFixed(0)} ms   slowest ${totals.at(-1).toFixed(0)} ms   (goal: median under 2000 ms)`);
  const sum = runs.reduce((s, r) => s + r.total, 0);
  for (const step of [...steps, "app drawn"]) {
    const part = runs.reduce((s, r) => s + r.shares[step], 0);
    console.log(`  ${step.padEnd(13)} ${((100 * part) / sum).toFixed(1).padStart(5)} %`);
  }
} finally {
  await browser.close();
  await served.close();
}
