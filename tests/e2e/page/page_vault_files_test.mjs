// Files, import and share history of the vault in headless Chromium, over the window's bridge and
// the native table, against the stand-in (see harness.mjs); the files of this computer's own items
// over the real core (headless_core.mjs). Run with Node's test runner.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { Native, openPage, pageSuite, settings, standIn, until } from "./harness.mjs";
import { HeadlessCore } from "./headless_core.mjs";

let browser;
let served;
pageSuite((b, s) => {
  browser = b;
  served = s;
});

const skip = !standIn();
const person = { user_id: "u-1", email: "ana@example.com", name: "Ana" };
const formats = [{ key: "chrome_csv", label: "Chrome (.csv)", accept: ".csv" }];
const csv = "name,url,username,password\nGitHub,https://github.com,ana,pw1\nMail,https://mail,ana,pw2\n,https://x,a,b\nBank,https://bank,ana,pw3\nOld,https://old,ana,pw4\n";

const control = (path, body) =>
  fetch(standIn().control + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) }).then((r) => r.json());

// A computer the stand-in knows, its device key in the native table, whose vault answer is `vault`
// and whose phone approves an unlock at once.
async function connected(vault, answers = {}) {
  await control("/reset", {});
  await control("/desktop/items", { answer: vault });
  await control("/script", { host: "api", method: "POST", path: "/vault/desktop/unlock", body_json: { session: "s-page", window_seconds: 600 } });
  const device = { tier: "production", api_origin: settings.api, device_id: "device-files", name: "test-computer", key_storage: "keychain" };
  const native = new Native({
    platform_target: { target: "linux-x86_64-deb", name: "test-computer", version: "0.9.22" },
    state_get: device,
    diag_log: null,
    biometric_status: { available: false, kind: "none", reason: "" },
    local_items_list: [],
    share_history_state: { owner_user_id: null, cursors: {}, count: 0 },
    ...answers,
  });
  const made = JSON.parse(await native.post(`{"key":"${native.key}","cmd":"device_key_create","args":null}`));
  await control("/devices", { device_id: "device-files", public_key: made.public_key });
  await native.post(`{"key":"${native.key}","cmd":"device_key_commit","args":null}`);
  return native;
}

async function withPage(native, body) {
  const opened = await openPage(browser, served.origin, native);
  try {
    await until(() => opened.page.locator(".appbody").count(), "the app");
    await body(opened);
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened.close();
  }
}

async function chooseFile(page, name, buffer) {
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Choose the exported file" }).click();
  await (await chooser).setFiles({ name, mimeType: "text/csv", buffer });
}

test("an import shows its preview, imports on confirm and refuses a file over the limit", { skip }, async () => {
  const native = await connected({ items: [], person, settings: { import: { formats, max_bytes: 4096 } } });
  await control("/vault-files", { existing: ["Old"] });
  await withPage(native, async ({ page }) => {
    const startImport = async () => {
      await page.locator(".side").getByRole("button", { name: "Import" }).click();
      await page.getByRole("button", { name: "Import from Chrome (.csv)" }).click();
    };
    await startImport();
    await chooseFile(page, "export.csv", Buffer.from(csv));
    const counts = page.locator("[data-count]");
    await until(async () => (await counts.count()) === 3, "the preview");
    assert.deepEqual(await counts.allTextContents(), ["3 to import", "1 already in your vault", "1 can't be read"]);
    await page.getByRole("button", { name: "Import 3 items" }).click();
    await page.getByText("Imported 3 items.").waitFor();
    await page.getByText("Delete the downloaded file now: it holds your passwords unencrypted.").waitFor();
    await page.getByRole("button", { name: "Done" }).click();

    await startImport();
    await chooseFile(page, "big.csv", Buffer.alloc(4097, 0x61));
    await page.getByText("The file is larger than 4096 bytes — export fewer items at a time.").waitFor();
  });
  const received = await control("/vault-files");
  assert.deepEqual(received.previews, [{ encoding: "text" }]);
  assert.deepEqual(received.confirms, [{ encoding: "text" }]);
  assert.deepEqual(received.existing, ["Old", "GitHub", "Mail", "Bank"]);
});

test("the share history is copied into the store page by page after the vault is read", { skip }, async () => {
  const applied = [];
  const state = { owner_user_id: null, cursors: {}, count: 0 };
  const native = await connected(
    { items: [], person },
    {
      share_history_state: () => state,
      share_history_apply: (args) => {
        applied.push(args);
        state.owner_user_id = args.ownerUserId;
        state.cursors[args.scope] = { after: args.page.next, tombstones_after: args.page.tombstones_next };
        state.count += args.page.events.length;
        return { added: args.page.events.length, updated: 0, removed: 0, skipped: 0, reset: false, total: state.count, changed: true };
      },
    },
  );
  const events = [0, 1, 2].map((i) => ({ id: `h${i}`, at: "2026-03-04T05:06:00Z", event: "used", channel: "browser" }));
  await control("/vault-files", { history: { events: { personal: events }, page_size: 2 } });
  await withPage(native, async () => {
    await until(() => applied.length === 2, "two pages applied");
  });
  assert.deepEqual(
    applied.map((a) => [a.ownerUserId, a.scopes, a.scope, a.page.events.map((e) => e.id), a.page.next]),
    [
      ["u-1", ["personal"], "personal", ["h0", "h1"], "e2"],
      ["u-1", ["personal"], "personal", ["h2"], "e3"],
    ],
  );
  const { history_queries: queries } = await control("/vault-files");
  assert.deepEqual(queries, [
    { scope: "personal", limit: "200" },
    { scope: "personal", after: "e2", tombstones_after: "t0", limit: "200" },
  ]);
});

test("a share history that answers 404 is left alone", { skip }, async () => {
  const applied = [];
  const native = await connected({ items: [], person }, { share_history_apply: (args) => void applied.push(args) });
  await control("/vault-files", { history: { status: 404 } });
  await withPage(native, async () => {
    await until(async () => (await control("/vault-files")).history_queries.length === 1, "the page's one fetch");
  });
  assert.deepEqual(applied, []);
  assert.equal((await control("/vault-files")).history_queries.length, 1);
});

test("files dropped with no item to take them give the hint and add nothing", { skip }, async () => {
  const native = await connected({ items: [], person });
  await withPage(native, async ({ page, emit }) => {
    await page.locator(".side").getByRole("button", { name: "All items" }).click();
    await emit("local-files-dropped", [{ token: "t1", name: "a.txt", size: 3 }]);
    await page.locator("#toast").getByText("Open an item kept on this computer, or add a new one, to drop files on it.").waitFor();
  });
  assert.equal(native.commands().includes("local_file_add"), false);
});

// ---- Over the real core ------------------------------------------------------------------------

const noCore = !standIn() || !process.env.TAVLIN_HEADLESS;
const fileSettings = { attachments: { max_bytes: 52428800, per_item: 10 } };

// A computer the stand-in knows, whose device key is Node's own (as in `connected`) while every
// other command, this computer's item and file store among them, is the real core's; the vault
// holds the stand-in's items and files, and the phone approves an unlock at once. `seed(core,
// folder)` runs on the started core before the page opens.
async function withCore(body, seed = async () => undefined) {
  await control("/reset", {});
  await control("/vault-items", { items: [], answer: { person, settings: fileSettings, types: { login: { public: ["urls", "username"], secret: ["password"] } } } });
  await control("/desktop/session", { auto: { outcome: "approve" }, window_seconds: 900 });
  const keys = new Native({});
  const made = JSON.parse(await keys.post(`{"key":"${keys.key}","cmd":"device_key_create","args":null}`));
  await control("/devices", { device_id: "device-files", public_key: made.public_key });
  await keys.post(`{"key":"${keys.key}","cmd":"device_key_commit","args":null}`);
  const device = { tier: "production", api_origin: settings.api, device_id: "device-files", name: "test-computer", key_storage: "secret_service" };
  const core = new HeadlessCore({ answers: { state_get: device, device_key_sign: keys.answers.device_key_sign } });
  const files = fs.mkdtempSync(path.join(os.tmpdir(), "tavlin-page-files-"));
  let opened = null;
  try {
    await core.started();
    await seed(core, files);
    opened = await openPage(browser, served.origin, core);
    core.attach(opened);
    await until(() => opened.page.locator(".appbody").count(), "the app");
    await opened.page.locator(".side").getByRole("button", { name: "All items" }).click();
    await body({ core, page: opened.page, files });
    assert.deepEqual(opened.seen.violations, [], "the page violated its content security policy");
    assert.deepEqual(opened.seen.errors, [], "the page threw");
  } finally {
    await opened?.close();
    await core.close();
    fs.rmSync(files, { recursive: true, force: true });
  }
}

// A file of `size` bytes in the folder; sparse, so that 60 MB cost nothing to write.
function fileOf(folder, name, size) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, "x");
  fs.truncateSync(file, size);
  return file;
}

const deviceItems = async (core) => {
  const listed = await core.forward("local_items_list");
  return Array.isArray(listed) ? listed : listed.items;
};

test("a new item kept here takes a picked file and leaves out a dropped one over 50 MB", { skip: noCore }, async () => {
  await withCore(async ({ core, page, files }) => {
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".kindchoice", { hasText: "Login" }).click();
    await page.getByLabel("Name", { exact: true }).fill("Deeds");
    await page.getByLabel("Keep only on this device", { exact: true }).check();
    core.send({ pick: fileOf(files, "a.txt", 1024) });
    await page.locator('[data-files="pending"]').getByRole("button", { name: "Add a file" }).click();
    await page.locator('[data-files="pending"] li', { hasText: "a.txt" }).waitFor();
    core.send({ drop: [fileOf(files, "big.bin", 60 * 1024 * 1024)] });
    await page.locator('[data-files="pending"] .err').getByText("big.bin: a file is at most 50 MB.").waitFor();
    assert.deepEqual(await page.locator('[data-files="pending"] li > span:first-child').allTextContents(), ["a.txt"]);
    assert.equal(await page.locator('input[name="file-place"][value="device"]').isChecked(), true);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until(async () => (await page.locator("#toast").textContent()) === "Saved on this computer only.", "the save");
    const [item] = await deviceItems(core);
    assert.equal(item.title, "Deeds");
    assert.deepEqual(item.files.map((f) => [f.name, f.size]), [["a.txt", 1024]]);
  });
  assert.deepEqual((await control("/vault-files")).attached, []);
});

test("a file whose size changed on its way to the vault leaves the item here and trashes the vault copy", { skip: noCore }, async () => {
  let saved = null;
  const seed = async (core, files) => {
    core.send({ pick: fileOf(files, "x.bin", 3000) });
    const [picked] = [await core.forward("local_file_pick")].flat();
    saved = await core.forward("local_item_save", { item: { item_type: "login", title: "Deploy notes", fields: {}, secrets: {} } });
    await core.forward("local_file_add", { itemId: saved.id, token: picked.token });
  };
  await withCore(async ({ core, page }) => {
    await control("/vault-files", { size_lie: { "x.bin": 1 } });
    await page.locator(".row", { hasText: "Deploy notes" }).click();
    await page.getByRole("button", { name: "Move to File Manager" }).click();
    await until(async () => (await page.locator("#toast").textContent()) === "x.bin did not arrive whole. Nothing was moved.", "the refusal");
    const { requests } = await control("/vault-items");
    const [created] = requests.filter((r) => r.method === "POST" && r.path === "/vault/desktop/items");
    assert.ok(created, "the vault copy was made first");
    const trashed = requests.filter((r) => r.method === "POST" && /\/items\/[^/]+\/trash$/.test(r.path));
    assert.equal(trashed.length, 1);
    assert.deepEqual((await control("/vault-items")).items, {}, "the vault copy is in the trash");
    assert.deepEqual((await control("/vault-files")).attached.map((a) => [a.file_name, a.bytes]), [["x.bin", 3000]]);
    const [item] = await deviceItems(core);
    assert.deepEqual([item.id, item.files.map((f) => [f.name, f.size])], [saved.id, [["x.bin", 3000]]]);
  }, seed);
});
