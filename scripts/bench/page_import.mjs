// The measuring half of scripts/bench/page-import: from a big export file chosen to the preview
// request, in headless Chromium. The time to the request's answer is printed beside it: the body
// may still be on its way when the request starts, and the answer shows it was not merely moved
// past the measured point.
import { until } from "../../tests/e2e/page/harness.mjs";
import { control } from "../../tests/e2e/page/headless_core.mjs";
import { median, pairedNative, withBenchPage } from "./page_bench.mjs";

const runs = Number(process.argv[2] ?? 10);
const mebibytes = Number(process.argv[3] ?? 20);

// The two ways the server may ask for a file: as UTF-8 text, or as Base64 of its bytes.
const formats = [
  { key: "chrome_csv", label: "Chrome (.csv)", accept: ".csv" },
  { key: "bitwarden_csv", label: "Bitwarden (.csv)", accept: ".csv", encoding: "base64" },
];
// An export of that size: rows of a browser's CSV, cut at a row's end.
function exportFile(bytes) {
  const rows = ["name,url,username,password,note"];
  let size = rows[0].length + 1;
  for (let i = 0; size < bytes; i++) {
    const row = `Site ${i},https://login.site-${i}.example/account/sign-in,person${i}@example.com,pw-${i.toString(36)}-Zq8!xT${i % 97},imported`;
    rows.push(row);
    size += row.length + 1;
  }
  return Buffer.from(rows.join("\n") + "\n").subarray(0, bytes);
}
const file = exportFile(mebibytes * 1024 * 1024);

// The import allows files a little over the size measured. The stand-in's CSV reader is made for
// a test's few rows: a fixed preview answers here, read after the request this measures.
await control("/reset", {});
await control("/desktop/items", { answer: { items: [], settings: { import: { formats, max_bytes: file.length + 1024 * 1024 } } } });
await control("/vault-files", { max_bytes: file.length + 1024 * 1024 });
await control("/script", { host: "api", method: "POST", path: "/vault/desktop/import/preview",
                           body_json: { will_import: { login: 1000 }, duplicates: 0, skipped: [] } });
const native = await pairedNative({ share_history_state: { owner_user_id: null, cursors: {}, count: 0 } });

// In the page: when the file input last changed, and the preview requests' starts and ends.
function watchChoice() {
  document.addEventListener("change", (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type === "file") window.__benchChosen = performance.now();
  }, true);
  window.__benchPreviews = () =>
    performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === "/vault/desktop/import/preview").map((e) => [e.startTime, e.responseEnd]);
}


await withBenchPage(native, watchChoice, async (page, threw) => {
  // Chooses `buffer` for the import from `label`'s export; answers when the preview is shown.
  const importOnce = async (label, buffer) => {
    await page.locator(".side").getByRole("button", { name: "Import" }).click();
    for (const back of ["Choose another file", "Choose another source"]) {
      const button = page.getByRole("button", { name: back });
      if (await button.count()) await button.click();
    }
    await page.getByRole("button", { name: `Import from ${label}` }).click();
    const before = (await page.evaluate(() => window.__benchPreviews())).length;
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: "Choose the exported file" }).click();
    await (await chooser).setFiles({ name: "export.csv", mimeType: "text/csv", buffer });
    await until(async () => {
      const failed = await page.locator(".importview .notice.danger").count();
      if (failed) throw new Error(`the import failed: ${await page.locator(".importview").textContent()}`);
      return (await page.getByRole("button", { name: "Choose another file" }).count()) > 0;
    }, "the preview", 120000);
    const [chosen, previews] = await page.evaluate(() => [window.__benchChosen, window.__benchPreviews()]);
    if (previews.length !== before + 1) throw new Error(`${previews.length - before} preview requests`);
    const [start, end] = previews.at(-1);
    return [start - chosen, end - chosen];
  };
  // A first small import unlocks the vault, so the runs measure the page's own work alone.
  await importOnce(formats[0].label, Buffer.from("name,url,username,password\nA,https://a.example,a,b\n"));

  console.log(`An export of ${mebibytes} MiB (${file.length} bytes) in headless Chromium (no GPU), ${runs} runs each, over the stand-in:`);
  for (const format of formats) {
    const times = [];
    const answers = [];
    for (let i = 0; i < runs; i++) {
      const [request, answer] = await importOnce(format.label, file);
      times.push(request);
      answers.push(answer);
    }
    console.log(`  sent as ${(format.encoding ?? "text").padEnd(6)}  file chosen to the preview request: median ${median(times).toFixed(0)} ms` +
                `   slowest ${Math.max(...times).toFixed(0)} ms   (goal: 1000 ms)   to its answer: median ${median(answers).toFixed(0)} ms`);
  }
  threw();
});
