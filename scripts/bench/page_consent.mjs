// The consent sheet's timings in headless Chromium (see page-consent).
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const need = createRequire(path.join(root, "web", "package.json"));
const esbuild = need("esbuild");
const { chromium } = createRequire(path.join(root, "tests/e2e/page/package.json"))("playwright-core");
const runs = Number(process.argv[2] ?? 15);

// The entry: a Consent over a fake host, and the three steps timed inside the page.
const entry = `
import { Consent } from "./src/agents/consent";
import { readConsentRequest } from "./src/agents/consent_model";
const opts = (allowed) => ({ allowed, refused: [{ value: "write", reason: "not_owner" }], default: [] });
const items = Array.from({ length: 1000 }, (_, i) => ({
  item_id: "item-" + i, title: "Login " + i, item_type: i % 3 ? "login" : "api_secret", hosts: ["site-" + i + ".example"],
  vault: { id: "v" + (i % 4), name: "Zuzid " + (i % 4) }, permissions: opts(["see", "use", "sign"]), channels: opts(["http", "browser"]),
}));
const request = { id: "req", status: "pending", client: { name: "bench-agent" }, items,
  requested_item_ids: items.slice(0, 200).map((i) => i.item_id) };
const host = { now: () => 0, after: () => () => undefined, client: () => null, localItems: () => [], busyElsewhere: () => false,
  tier: () => null, toast: () => undefined, redraw: () => undefined };
window.bench = async () => {
  const rootEl = document.getElementById("consent");
  const consent = new Consent(host, rootEl);
  const t0 = performance.now();
  await consent.openSheet("req", readConsentRequest(request));
  rootEl.getBoundingClientRect();
  const t1 = performance.now();
  consent.draw();
  rootEl.getBoundingClientRect();
  const t2 = performance.now();
  const search = rootEl.querySelector("[data-key=search]");
  search.value = "Login 12";
  search.dispatchEvent(new Event("input"));
  rootEl.getBoundingClientRect();
  const t3 = performance.now();
  consent.close();
  return [t1 - t0, t2 - t1, t3 - t2];
};
`;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavlin-bench-consent-"));
try {
  await esbuild.build({
    stdin: { contents: entry, resolveDir: path.join(root, "web"), loader: "ts" },
    bundle: true, format: "esm", outfile: path.join(work, "bench.js"), logLevel: "error",
  });
  fs.copyFileSync(path.join(root, "web/src/style.css"), path.join(work, "style.css"));
  fs.writeFileSync(path.join(work, "index.html"),
    '<!doctype html><link rel="stylesheet" href="style.css"><div id="app" class="win"><div class="wbody"><div id="consent" class="scrim" hidden></div></div></div><script type="module" src="bench.js"></script>');
  const server = http.createServer((req, res) => {
    const file = path.join(work, new URL(req.url, "http://x").pathname.replace(/^\/$/, "/index.html"));
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html" });
    res.end(fs.readFileSync(file));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  const browser = await chromium.launch({ executablePath: process.env.TAVLIN_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => typeof window.bench === "function");
    const times = [[], [], []];
    for (let i = 0; i < runs; i++) {
      const t = await page.evaluate(() => window.bench());
      t.forEach((v, k) => times[k].push(v));
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const names = ["open a sheet of 1,000 items", "redraw it", "one search keystroke"];
    const goals = [200, 200, 50];
    names.forEach((name, k) => console.log(`${name}: median ${median(times[k]).toFixed(1)} ms over ${runs} runs (goal ${goals[k]} ms)`));
  } finally {
    await browser.close();
    server.close();
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
