// The page's twin of the classifier on the hostile line of bench/hostile_input.cpp: a line of "|"
// at 1 MB and at 2 MB, best of several runs, and their ratio (near 2 linear, near 4 quadratic).
// The page's module is bundled with the page's own esbuild into a temporary folder and run here.
// Prints figures and judges nothing.
//
//   node scripts/bench/hostile_page.mjs
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const root = new URL("../../", import.meta.url).pathname;
const esbuild = createRequire(join(root, "web/package.json"))("esbuild");
const dir = mkdtempSync(join(tmpdir(), "tavlin-bench-page-"));
try {
  const bundle = join(dir, "danger.mjs");
  await esbuild.build({
    entryPoints: [join(root, "web/src/terminal/danger.ts")],
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: bundle,
    logLevel: "warning",
  });
  const { isDangerousCommand } = await import(pathToFileURL(bundle).href);

  const seconds = (line) => {
    const start = performance.now();
    if (isDangerousCommand(line)) throw new Error("a line of | is dangerous?");
    return (performance.now() - start) / 1000;
  };
  const lines = [1e6, 2e6].map((bytes) => "|".repeat(bytes));
  const best = [Infinity, Infinity];
  for (let round = 0; round < 5; round++) lines.forEach((line, i) => (best[i] = Math.min(best[i], seconds(line))));
  const name = "page twin: a line of | (isDangerousCommand)";
  console.log(
    `${name.padEnd(58)} ${(best[0] * 1e3).toFixed(3).padStart(9)} ms ${(best[1] * 1e3).toFixed(3).padStart(9)} ms ${(best[1] / best[0]).toFixed(2).padStart(7)}`,
  );
  let thousand = Infinity;
  const short = "|".repeat(1000);
  for (let round = 0; round < 2000; round++) thousand = Math.min(thousand, seconds(short));
  console.log(`${"page twin: 1,000 characters of |, one line".padEnd(58)} ${(thousand * 1e6).toFixed(2).padStart(9)} us`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
