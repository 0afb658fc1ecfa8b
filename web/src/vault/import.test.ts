// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { VaultApiError } from "../base/errors";
import type { VaultHost } from "./host";
import { base64Of, chipOf, monogram, mountImport, readImportFile, sourcesOf, readImportSettings, type ImportFormat } from "./import";

const format = (key: string, label: string, extra: Partial<ImportFormat> = {}): ImportFormat => ({
  key,
  label,
  encoding: "text",
  accept: "",
  steps: [],
  export_url: null,
  delete_reminder: true,
  ...extra,
});

describe("sources and chips", () => {
  it("groups formats by source, generic last, each with its chip", () => {
    const sources = sourcesOf([
      format("generic_csv", "Any CSV file (.csv)"),
      format("chrome_csv", "Chrome (.csv)", { accept: ".csv,text/csv" }),
      format("bitwarden_json", "Bitwarden (.json, unencrypted)"),
      format("chrome_json", "Chrome (.json)"),
      format("keepassxc", "KeePassXC (encrypted)"),
    ]);
    expect(sources.map((s) => [s.id, s.name, s.formats.map((f) => f.chip)])).toEqual([
      ["chrome", "Chrome", ["CSV", "JSON"]],
      ["bitwarden", "Bitwarden", ["JSON (unencrypted)"]],
      ["keepassxc", "KeePassXC", ["encrypted"]],
      ["generic", "Any CSV file", ["CSV"]],
    ]);
  });

  it("words a chip from accept first, else the label", () => {
    const cases: Array<[string, string, string]> = [
      [".JSON", "Thing (.json)", "JSON"],
      [".json", "Thing (.csv)", "JSON (.csv)"],
      ["", "Thing (.csv, export)", "CSV (export)"],
      ["", "Thing (CSV) (.csv)", "CSV"],
      ["", "Thing", "File"],
      ["text/csv", "Thing (.txt)", "TXT"],
    ];
    for (const [accept, label, chip] of cases) expect(chipOf({ accept, label }), label).toBe(chip);
  });

  it("keeps served formats with a key and a label, and a positive max_bytes", () => {
    const s = readImportSettings({ import: { formats: [{ key: "a", label: "A", encoding: "base64" }, { key: "b" }, { label: "c" }], max_bytes: 0 } });
    expect(s.formats.map((f) => [f.key, f.encoding])).toEqual([["a", "base64"]]);
    expect(s.maxBytes).toBeNull();
  });

  it("draws letters for a source without a mark", () => {
    expect(["My Vault 9", "lowercase", "", "Password Boss Pro"].map(monogram)).toEqual(["MV", "L", "?", "PB"]);
  });
});

describe("reading the file", () => {
  it("encodes Base64 a slice at a time exactly as btoa does", () => {
    for (const n of [0, 1, 2, 3, 4, 5, 32_766, 32_767, 32_768, 32_769, 32_770, 65_537, 98_304, 100_000]) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 7919 + 13) & 0xff);
      expect(base64Of(bytes), String(n)).toBe(btoa(String.fromCharCode(...bytes.subarray(0, n))));
    }
  });

  it("reads a file of exactly max_bytes and refuses one byte more before reading it", async () => {
    const read: number[] = [];
    const original = FileReader.prototype.readAsArrayBuffer;
    FileReader.prototype.readAsArrayBuffer = function (b: Blob) {
      read.push(b.size);
      return original.call(this, b);
    };
    const blob = (n: number) => new Blob([new Uint8Array(n).fill(65)]);
    expect(await readImportFile(blob(10), "text", 10)).toBe("A".repeat(10));
    await expect(readImportFile(blob(11), "text", 10)).rejects.toThrow("The file is larger than 10 bytes — export fewer items at a time.");
    expect(read).toEqual([10]);
    FileReader.prototype.readAsArrayBuffer = original;
    await expect(readImportFile(new Blob([new Uint8Array([0xff, 0xfe])]), "text", null)).rejects.toThrow("The file could not be read.");
    expect(await readImportFile(new Blob([new Uint8Array([0xff, 0xfe])]), "base64", null)).toBe("//4=");
  });
});

// A host whose client answers the import routes from a script and records each body sent.
function importHost(answers: Array<unknown>, formats: unknown[]) {
  const sent: Array<[string, Record<string, unknown>]> = [];
  const next = (route: string) => async (body: Record<string, unknown>) => {
    sent.push([route, body]);
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return a;
  };
  const client = { importPreview: next("preview"), importConfirm: next("confirm") };
  let refreshed = 0;
  const host = {
    client: () => client,
    unlocked: async () => "s-1",
    settings: () => ({ import: { formats, max_bytes: 1000 } }),
    refreshVault: async () => {
      refreshed++;
    },
    native: {},
  } as unknown as VaultHost;
  return { host, sent, refreshed: () => refreshed };
}

const csv = () => new File(["name,url,username,password\nA,https://a,x,y\n"], "export.csv");
const click = (root: HTMLElement, text: string) => {
  const b = [...root.querySelectorAll("button")].find((n) => n.textContent === text || n.getAttribute("aria-label") === text);
  if (!b) throw new Error(`no button ${text}`);
  b.click();
};

describe("the import view", () => {
  const formats = [{ key: "chrome_csv", label: "Chrome (.csv)", accept: ".csv" }];

  it("previews, counts, confirms and reminds to delete the file", async () => {
    const preview = { will_import: { login: 2, note: 1, other: "x" }, duplicates: 1, skipped: [{ row: 4, reason: "no name" }] };
    const { host, sent, refreshed } = importHost([preview, { imported: 3, duplicates_skipped: 1 }], formats);
    const root = document.createElement("div");
    const view = mountImport(root, { host, profile: () => null, backToVault: () => undefined, chooseFile: async () => csv() });
    click(root, "Import from Chrome (.csv)");
    expect(root.textContent).toContain("Imports into Personal.");
    click(root, "Choose the exported file");
    await expect.poll(() => view.phase).toBe("preview");
    expect([...root.querySelectorAll("[data-count]")].map((n) => n.textContent)).toEqual(["3 to import", "1 already in your vault", "1 can't be read"]);
    expect(root.textContent).toContain("Row 4 : no name");
    expect(sent[0]).toEqual(["preview", { session: "s-1", content: "name,url,username,password\nA,https://a,x,y\n", encoding: "text" }]);
    click(root, "Import 3 items");
    await expect.poll(() => view.phase).toBe("done");
    expect(root.textContent).toContain("Imported 3 items.");
    expect(root.textContent).toContain("1 duplicate left out.");
    expect(root.textContent).toContain("Delete the downloaded file now: it holds your passwords unencrypted.");
    expect(view.content).toBeNull();
    expect(refreshed()).toBe(1);
  });

  it("sends a mapping only on Read it again, and disables an import of nothing", async () => {
    const empty = { will_import: {}, duplicates: 0, skipped: [], headers: ["Site", "Login"] };
    const { host, sent } = importHost([empty, { ...empty, will_import: { login: 1 } }], formats);
    const root = document.createElement("div");
    const view = mountImport(root, { host, profile: () => null, backToVault: () => undefined, chooseFile: async () => csv() });
    click(root, "Import from Chrome (.csv)");
    click(root, "Choose the exported file");
    await expect.poll(() => view.phase).toBe("preview");
    const importButton = () => [...root.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Import "))!;
    expect(importButton().disabled).toBe(true);
    const select = root.querySelector<HTMLSelectElement>('select[data-header="Site"]')!;
    select.value = "url";
    select.dispatchEvent(new Event("change"));
    expect(sent).toHaveLength(1);
    click(root, "Read it again");
    await expect.poll(() => sent.length).toBe(2);
    expect(sent[1][1].mapping).toEqual({ Site: "url" });
    await expect.poll(() => importButton().textContent).toBe("Import 1 item");
    expect(importButton().disabled).toBe(false);
  });

  // An import with nothing to pick, or nothing to import, says why and offers the way on.
  it("with no file kinds served, says why and leads back to the vault", () => {
    const { host } = importHost([], []);
    const root = document.createElement("div");
    let back = 0;
    mountImport(root, { host, profile: () => null, backToVault: () => back++ });
    expect(root.textContent).toContain("Import is not available from your vault yet.");
    expect(root.textContent).toContain("Refresh your vault and open Import again.");
    expect(root.textContent).not.toContain("Pick the password manager");
    click(root, "Back to your vault");
    expect(back).toBe(1);
  });

  it.each([
    [{ duplicates: 2, skipped: [] }, "Nothing to import: everything in this file is already in your vault."],
    [{ duplicates: 0, skipped: [{ row: 2, reason: "no name" }] }, "Nothing to import: no row of this file could be read. Check that it is the file your password manager exported, or choose another source."],
    [{ duplicates: 0, skipped: [] }, "Nothing to import: this file holds no items. Export your passwords again, then choose the new file."],
  ])("a file with nothing to import says why: %j", async (counts, said) => {
    const { host } = importHost([{ will_import: {}, ...counts }], formats);
    const root = document.createElement("div");
    const view = mountImport(root, { host, profile: () => null, backToVault: () => undefined, chooseFile: async () => csv() });
    click(root, "Import from Chrome (.csv)");
    click(root, "Choose the exported file");
    await expect.poll(() => view.phase).toBe("preview");
    expect(root.querySelector("[data-nothing]")?.textContent).toBe(said);
    click(root, "Choose another source");
    expect(view.phase).toBe("pick");
  });

  it("in an organisation with two vaults takes the choice, then previews into the first", async () => {
    const choice = new VaultApiError("vault_choice_required", "choose a vault", 409, null, [
      { id: "v1", name: "Engineering" },
      { id: "v2", name: "Finance" },
    ]);
    const { host, sent } = importHost([choice, { will_import: { login: 1 }, duplicates: 0, skipped: [] }], formats);
    const root = document.createElement("div");
    const view = mountImport(root, { host, profile: () => ({ key: "org:acme", name: "Acme" }), backToVault: () => undefined, chooseFile: async () => csv() });
    click(root, "Import from Chrome (.csv)");
    click(root, "Choose the exported file");
    await expect.poll(() => root.textContent).toContain("Choose which of its vaults it goes in.");
    expect(view.phase).toBe("guide");
    expect(root.textContent).toContain("Imports into Acme.");
    const select = [...root.querySelectorAll("select")].find((s) => s.closest("label")?.textContent?.startsWith("Which vault"))!;
    expect(select.value).toBe("v1");
    select.value = "v2";
    select.dispatchEvent(new Event("change"));
    await expect.poll(() => view.phase).toBe("preview");
    expect(sent.map(([, b]) => [b.profile, b.vault_id])).toEqual([
      ["org:acme", undefined],
      ["org:acme", "v2"],
    ]);
  });

  it("another file or source drops the loaded content; the guide words the export", async () => {
    const guided = [{ key: "firefox_csv", label: "Firefox (.csv)", steps: ["Open about:logins.", "Export."], export_url: "about:logins" }];
    const { host } = importHost([{ will_import: { login: 1 }, duplicates: 0, skipped: [] }], guided);
    const root = document.createElement("div");
    const view = mountImport(root, { host, profile: () => null, backToVault: () => undefined, chooseFile: async () => csv() });
    click(root, "Import from Firefox (.csv)");
    expect([...root.querySelectorAll("ol li")].map((li) => li.textContent)).toEqual(["Open about:logins.", "Export."]);
    expect(root.textContent).toContain("Open about:logins in that browser yourself — an app cannot open a browser's own settings page.");
    expect([...root.querySelectorAll("button")].some((b) => b.textContent === "Open Firefox")).toBe(false);
    click(root, "Choose the exported file");
    await expect.poll(() => view.phase).toBe("preview");
    expect(root.textContent).toContain("export.csv");
    click(root, "Choose another file");
    expect([view.phase, view.content, view.preview]).toEqual(["guide", null, null]);
    click(root, "Choose another source");
    expect([view.phase, view.source]).toEqual(["pick", null]);
  });

  it("refuses a file over max_bytes in the view and stays in its phase", async () => {
    const { host, sent } = importHost([], formats);
    const root = document.createElement("div");
    const big = new File([new Uint8Array(1001)], "big.csv");
    const view = mountImport(root, { host, profile: () => null, backToVault: () => undefined, chooseFile: async () => big });
    click(root, "Import from Chrome (.csv)");
    click(root, "Choose the exported file");
    await expect.poll(() => root.textContent).toContain("The file is larger than 1000 bytes — export fewer items at a time.");
    expect(view.phase).toBe("guide");
    expect(sent).toHaveLength(0);
  });
});
