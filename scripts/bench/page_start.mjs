// The Chromium half of scripts/bench/page-start: loads the built page over the window's bridge
// script and a fresh computer's fake core again and again, and prints the medians of the page's
// own paint entries.
import { Native, launch, openPage, servePage, testPlatform, until } from "../../tests/e2e/page/harness.mjs";
import { median } from "./page_bench.mjs";

const loads = Number(process.argv[2] ?? 20);

// What a fresh computer's core answers at start: the page draws the welcome screen.
const freshCore = () =>
  new Native({
    platform_target: testPlatform, state_get: null, diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
  });

// The paint entries (ms from the navigation's start) and when the welcome screen was in the page.
const entries = () => {
  const paint = Object.fromEntries(performance.getEntriesByType("paint").map((e) => [e.name, e.startTime]));
  return { paint: paint["first-paint"] ?? null, contentful: paint["first-contentful-paint"] ?? null };
};

const browser = await launch();
const served = await servePage();
try {
  const runs = [];
  const away = new Set();
  for (let i = 0; i < loads; i++) {
    const opened = await openPage(browser, served.origin, freshCore());
    try {
      opened.page.on("request", (r) => {
        if (!r.url().startsWith(served.origin)) away.add(new URL(r.url()).origin);
      });
      await opened.page.locator(".welcome").waitFor({ timeout: 60000 });
      // The paint entries come with the frame that drew the welcome screen, a moment after it.
      runs.push(await until(async () => {
        const got = await opened.page.evaluate(entries);
        return got.contentful !== null ? got : null;
      }, "the page's paint entries", 60000));
      if (opened.seen.errors.length) throw new Error(`the page threw: ${opened.seen.errors.join(" | ")}`);
    } finally {
      await opened.close();
    }
  }
  const contentful = runs.map((r) => r.contentful);
  console.log(`Chromium, ${loads} loads of the page over a fresh computer's fake core (headless, no GPU):`);
  console.log(`  first paint            median ${median(runs.map((r) => r.paint)).toFixed(0)} ms`);
  console.log(`  first contentful paint median ${median(contentful).toFixed(0)} ms   slowest ${Math.max(...contentful).toFixed(0)} ms   (goal: 300 ms)`);
  if (away.size) console.log(`  (the page also asked for ${[...away].join(", ")})`);
} finally {
  await browser.close();
  await served.close();
}
