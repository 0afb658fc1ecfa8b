// The measuring half of scripts/bench/page-vault: the list of a big vault in headless Chromium.
import { until } from "../../tests/e2e/page/harness.mjs";
import { control } from "../../tests/e2e/page/headless_core.mjs";
import { median, pairedNative, withBenchPage } from "./page_bench.mjs";

const runs = Number(process.argv[2] ?? 10);
const size = Number(process.argv[3] ?? 10_000);

const types = {
  login: { public: ["urls", "username"], secret: ["password", "totp"] },
  api_secret: { public: ["allowed_hosts"], secret: ["value"] },
};
// A vault of `size` logins and API secrets; `round` makes every read's items new ones.
const vault = (round) =>
  Array.from({ length: size }, (_, i) =>
    i % 5 === 4
      ? { id: `s${round}-${i}`, item_type: "api_secret", title: `Service key ${i}`, fields: { allowed_hosts: [`api-${i}.example`] } }
      : { id: `l${round}-${i}`, item_type: "login", title: `Item ${String(i).padStart(5, "0")}`,
          fields: { username: `person${i}@example.com`, urls: [`https://site-${i}.example/login`] } });

await control("/reset", {});
await control("/vault-items", { items: [], answer: { types } });
const native = await pairedNative({ clipboard_copy_secret: null });

// In the page: the moment the list first shows `count` items after the latest read of the vault
// answered, and the end of the frame that draws it, both from the answer's last byte.
function watchList() {
  window.__benchDrawn = (count) =>
    new Promise((done) => {
      const list = document.querySelector(".list");
      const check = () => {
        if (list.querySelector("[data-count]")?.textContent !== String(count) || !list.querySelector(".rows .row")) return false;
        observer.disconnect();
        list.getBoundingClientRect();
        const built = performance.now();
        requestAnimationFrame(() => setTimeout(() => {
          const read = performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === "/vault/desktop/items").at(-1);
          done({ built: built - read.responseEnd, frame: performance.now() - read.responseEnd });
        }));
        return true;
      };
      const observer = new MutationObserver(check);
      observer.observe(list, { childList: true, subtree: true, characterData: true });
    });
  // One input event on the search field; the list redrawn and its frame's end, from the event.
  window.__benchKey = (value) =>
    new Promise((done) => {
      const search = document.getElementById("search");
      const list = document.querySelector(".list");
      search.value = value;
      const t0 = performance.now();
      search.dispatchEvent(new Event("input", { bubbles: true }));
      list.getBoundingClientRect();
      const built = performance.now() - t0;
      requestAnimationFrame(() => setTimeout(() => done({ built, frame: performance.now() - t0, count: list.querySelector("[data-count]")?.textContent })));
    });
}

const show = (name, got, goal) =>
  console.log(`  ${name.padEnd(40)} median ${median(got.map((g) => g.built)).toFixed(0).padStart(5)} ms to the list built,` +
              ` ${median(got.map((g) => g.frame)).toFixed(0).padStart(5)} ms to its frame drawn   (goal: ${goal} ms)`);

await withBenchPage(native, watchList, async (page, threw) => {
  await page.getByRole("button", { name: /All items/ }).first().click();
  await page.locator(".list [data-count]").waitFor({ timeout: 60000 });
  const refresh = page.getByRole("button", { name: "Refresh your vault", exact: true });

  // Each round reads a vault of new items into an empty list: the whole list is drawn anew.
  const reads = [];
  for (let round = 0; round < runs; round++) {
    await control("/vault-items", { items: [], answer: { types } });
    await refresh.click();
    await until(() => page.evaluate(() => document.querySelector(".list [data-count]")?.textContent === "0" &&
                                          document.querySelector('[aria-label="Refresh your vault"]:not([disabled])') !== null),
                "the list emptied", 60000);
    await control("/vault-items", { items: vault(round), answer: { types } });
    const drawn = page.evaluate((n) => window.__benchDrawn(n), size);
    await refresh.click();
    reads.push(await drawn);
  }

  // One keystroke that starts a search (every item matches "i") and one that narrows it.
  const first = [];
  const narrow = [];
  for (let round = 0; round < runs; round++) {
    await page.evaluate(() => window.__benchKey(""));
    first.push(await page.evaluate(() => window.__benchKey("i")));
    await page.evaluate(() => window.__benchKey("item 4"));
    narrow.push(await page.evaluate(() => window.__benchKey("item 42")));
  }
  threw();

  console.log(`A vault of ${size} items in headless Chromium (no GPU), ${runs} runs each, over the stand-in:`);
  show("the items answer to the list", reads, 1000);
  show(`a first search keystroke (${first[0].count} match)`, first, 100);
  show(`a narrowing keystroke (${narrow[0].count} match)`, narrow, 100);
});
