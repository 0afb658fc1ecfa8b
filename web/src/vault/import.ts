// Bringing items over from another password manager: the person exports a file there, chooses it
// here, sees what Corvane would import and confirms. The page knows the formats only as the list
// the vault answer serves; the server reads the file. Nothing of it is kept on this computer: the
// content lives in memory until the import is confirmed, restarted or left.
import { button, notice, spinner } from "../base/blocks";
import { el, icon, setChildren, svg, type Child } from "../base/dom";
import { CancelledError, VaultApiError, type VaultChoice } from "../base/errors";
import { sayError } from "../base/wording";
import type { VaultPage } from "./page";
import { obj, pageHost, type VaultHost } from "./host";

type Json = Record<string, unknown>;

export interface ImportFormat {
  key: string;
  label: string;
  encoding: "base64" | "text";
  accept: string;
  steps: string[];
  export_url: string | null;
  delete_reminder: boolean;
}

export interface ImportSource {
  id: string;
  name: string;
  formats: Array<{ source: ImportFormat; chip: string }>;
}

export interface ImportSettings {
  formats: ImportFormat[];
  maxBytes: number | null;
}


export function readImportSettings(settings: unknown): ImportSettings {
  const record = obj(obj(settings)?.import);
  const formats: ImportFormat[] = [];
  for (const f of Array.isArray(record?.formats) ? record.formats : []) {
    const e = obj(f);
    if (!e || typeof e.key !== "string" || typeof e.label !== "string") continue;
    formats.push({
      key: e.key,
      label: e.label,
      encoding: e.encoding === "base64" ? "base64" : "text",
      accept: typeof e.accept === "string" ? e.accept : "",
      steps: Array.isArray(e.steps) ? e.steps.filter((s): s is string => typeof s === "string") : [],
      export_url: typeof e.export_url === "string" ? e.export_url : null,
      delete_reminder: e.delete_reminder !== false,
    });
  }
  const max = record?.max_bytes;
  return { formats, maxBytes: typeof max === "number" && Number.isFinite(max) && max > 0 ? max : null };
}

const bracketRe = /\(([^()]*)\)/g;

function bracketItems(label: string): string[] {
  const out: string[] = [];
  for (const m of label.matchAll(bracketRe)) for (const part of m[1].split(",")) if (part.trim()) out.push(part.trim());
  return out;
}

// The short text of a format's button: its file extension in capitals, then the label's other
// bracketed notes.
export function chipOf(format: Pick<ImportFormat, "accept" | "label">): string {
  const items = bracketItems(format.label);
  const accepted = format.accept.split(",")[0]?.trim().toLowerCase() ?? "";
  const ext = accepted.startsWith(".") ? accepted : (items.find((i) => i.startsWith(".")) ?? "").toLowerCase();
  const bare = ext.replace(/^\./, "");
  const others = items.filter((i) => !bare || (i.toLowerCase() !== bare && i.toLowerCase() !== `.${bare}`));
  if (bare) return others.length ? `${bare.toUpperCase()} (${others.join(", ")})` : bare.toUpperCase();
  return others.length ? others.join(", ") : "File";
}

export function sourceIdOf(key: string): string {
  const stripped = key.replace(/_[A-Za-z0-9]+$/, "");
  return stripped === "" ? key : stripped;
}

// The label without its last bracketed note ("Chrome (.csv)" is "Chrome"). The note is found from
// its "(" alone: a search that also began at every blank before it would read a label of blanks
// again from each one. The blanks before the note go with the trim.
export function sourceNameOf(label: string): string {
  const note = /\([^()]*\)\s*$/.exec(label);
  return (note ? label.slice(0, note.index) : label).trim() || label;
}

// Formats grouped by source, in the order of each source's first format; "generic" last.
export function sourcesOf(formats: ImportFormat[]): ImportSource[] {
  const byId = new Map<string, ImportSource>();
  for (const f of formats) {
    const id = sourceIdOf(f.key);
    let source = byId.get(id);
    if (!source) {
      source = { id, name: sourceNameOf(f.label), formats: [] };
      byId.set(id, source);
    }
    source.formats.push({ source: f, chip: chipOf(f) });
  }
  const list = [...byId.values()];
  return [...list.filter((s) => s.id !== "generic"), ...list.filter((s) => s.id === "generic")];
}

// ---- Reading the file ---------------------------------------------------------------------------

export const base64Slice = 32_768;

const alphabet = new TextEncoder().encode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
const pad = 0x3d;

// Standard Base64 of the bytes, taken 32,768 bytes at a time. Each group of three bytes becomes
// four characters written straight into one buffer of ASCII, read as text once at the end: a
// large file never passes through a binary string, its slices, their join and btoa. The one or
// two bytes left over at the end of a slice start the next one's first group.
export function base64Of(bytes: Uint8Array): string {
  const out = new Uint8Array(4 * Math.ceil(bytes.length / 3));
  let i = 0;
  let o = 0;
  for (let end = Math.min(base64Slice, bytes.length); ; end = Math.min(end + base64Slice, bytes.length)) {
    for (; i + 3 <= end; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[o++] = alphabet[v >>> 18];
      out[o++] = alphabet[(v >>> 12) & 63];
      out[o++] = alphabet[(v >>> 6) & 63];
      out[o++] = alphabet[v & 63];
    }
    if (end === bytes.length) break;
  }
  if (i < bytes.length) {
    const v = (bytes[i] << 16) | (i + 1 < bytes.length ? bytes[i + 1] << 8 : 0);
    out[o++] = alphabet[v >>> 18];
    out[o++] = alphabet[(v >>> 12) & 63];
    out[o++] = i + 1 < bytes.length ? alphabet[(v >>> 6) & 63] : pad;
    out[o++] = pad;
  }
  return new TextDecoder().decode(out);
}

export const tooLarge = (max: number) => `The file is larger than ${max} bytes — export fewer items at a time.`;
export const unreadable = "The file could not be read.";

export function readBytes(file: Blob): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

export async function readImportFile(file: Blob, encoding: "base64" | "text", maxBytes: number | null): Promise<string> {
  if (maxBytes !== null && file.size > maxBytes) throw new Error(tooLarge(maxBytes));
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await readBytes(file));
  } catch {
    throw new Error(unreadable);
  }
  if (encoding === "base64") return base64Of(bytes);
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new Error(unreadable);
  }
}

// ---- Logos -----------------------------------------------------------------------------------------

// Small marks of our own for the sources people come from most; nothing is fetched.
const marks: Record<string, { fill: string; text: string }> = {
  chrome: { fill: "#1a73e8", text: "C" },
  apple: { fill: "#333333", text: "A" },
  bitwarden: { fill: "#175ddc", text: "B" },
  onepassword: { fill: "#0572ec", text: "1" },
  lastpass: { fill: "#d32d27", text: "L" },
  dashlane: { fill: "#0e353d", text: "D" },
  firefox: { fill: "#e66000", text: "F" },
  enpass: { fill: "#0d47a1", text: "E" },
  keepassxc: { fill: "#6cac4d", text: "K" },
};

export function monogram(name: string): string {
  const caps = name.replace(/[^A-Z0-9]/g, "").slice(0, 2);
  if (caps) return caps;
  const first = name.trim().charAt(0).toUpperCase();
  return first || "?";
}

export function sourceLogo(source: Pick<ImportSource, "id" | "name">): Child {
  if (source.id === "generic") return el("span", { class: "srclogo", "data-logo": "generic" }, icon("document", 24));
  const mark = marks[source.id];
  if (!mark) return el("span", { class: "srclogo mono", "data-logo": "letters", "aria-hidden": "true" }, monogram(source.name));
  const picture = svg("svg", { width: 24, height: 24, viewBox: "0 0 24 24", "aria-hidden": "true", class: "srclogo" });
  picture.setAttribute("data-logo", source.id);
  const shape = svg("rect", { x: 1, y: 1, width: 22, height: 22, rx: 6, fill: mark.fill });
  const letter = svg("text", { x: 12, y: 16.5, "text-anchor": "middle", "font-size": 13, "font-weight": 700, fill: "#ffffff" });
  letter.textContent = mark.text;
  picture.append(shape, letter);
  return picture;
}

// ---- The view ----------------------------------------------------------------------------------------

export type ImportPhase = "pick" | "guide" | "preview" | "done";

export interface ImportPlace {
  name: string;
  profile: string | null;
  vaultId: string | null;
  choices: VaultChoice[];
}

export interface ImportPreview {
  will_import: Record<string, unknown>;
  duplicates: number;
  skipped: Array<{ row?: unknown; reason?: unknown; reason_code?: unknown }>;
  headers: string[] | null;
}

export const mappingChoices: Array<[string, string]> = [
  ["", "Leave out"],
  ["title", "Name"],
  ["url", "Website"],
  ["username", "User name"],
  ["password", "Password"],
  ["totp", "Authenticator key"],
  ["notes", "Notes"],
];

export function importCount(preview: Pick<ImportPreview, "will_import">): number {
  let n = 0;
  for (const v of Object.values(preview.will_import)) if (typeof v === "number" && Number.isFinite(v)) n += v;
  return n;
}

function readPreview(answer: unknown): ImportPreview {
  const a = obj(answer) ?? {};
  return {
    will_import: obj(a.will_import) ?? {},
    duplicates: typeof a.duplicates === "number" ? a.duplicates : 0,
    skipped: Array.isArray(a.skipped) ? (a.skipped.map((s) => obj(s) ?? {}) as ImportPreview["skipped"]) : [],
    headers: Array.isArray(a.headers) ? a.headers.filter((h): h is string => typeof h === "string") : null,
  };
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export interface ImportContext {
  host: VaultHost;
  // The profile shown when the view opens: an organisation's key and label, or null for personal.
  profile: () => { key: string; name: string } | null;
  redraw: () => void;
  backToVault: () => void;
  // The file chooser; the page's own by default (tests hand a file in).
  chooseFile?: (accept: string) => Promise<File | null>;
}

function chooseWithInput(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = el("input", { type: "file", accept: accept || null, hidden: true });
    input.addEventListener("change", () => {
      resolve(input.files?.[0] ?? null);
      input.remove();
    });
    input.addEventListener("cancel", () => {
      resolve(null);
      input.remove();
    });
    document.body.append(input);
    input.click();
  });
}

export class ImportView {
  phase: ImportPhase = "pick";
  source: ImportFormat | null = null;
  fileName: string | null = null;
  preview: ImportPreview | null = null;
  done: { imported: number; duplicates_skipped: number } | null = null;
  error: string | null = null;
  busy = false;
  mapping: Record<string, string> = {};
  place: ImportPlace | null = null;
  content: string | null = null;
  encoding: "base64" | "text" = "text";

  constructor(readonly ctx: ImportContext) {}

  settings(): ImportSettings {
    return readImportSettings(this.ctx.host.settings());
  }

  placeNow(): ImportPlace {
    if (!this.place) {
      const p = this.ctx.profile();
      this.place = p ? { name: p.name, profile: p.key, vaultId: null, choices: [] } : { name: "Personal", profile: null, vaultId: null, choices: [] };
    }
    return this.place;
  }

  chooseFormat(format: ImportFormat): void {
    this.source = format;
    this.dropFile();
    this.phase = "guide";
    this.error = null;
    this.ctx.redraw();
  }

  dropFile(): void {
    this.content = null;
    this.fileName = null;
    this.preview = null;
    this.mapping = {};
  }

  anotherSource(): void {
    this.dropFile();
    this.source = null;
    this.phase = "pick";
    this.error = null;
    this.ctx.redraw();
  }

  anotherFile(): void {
    this.dropFile();
    this.phase = this.source ? "guide" : "pick";
    this.error = null;
    this.ctx.redraw();
  }

  async loadFile(file: File): Promise<void> {
    const source = this.source;
    if (!source) return;
    this.busy = true;
    this.error = null;
    this.ctx.redraw();
    try {
      this.content = await readImportFile(file, source.encoding, this.settings().maxBytes);
      this.encoding = source.encoding;
      this.fileName = file.name || null;
      this.mapping = {};
    } catch (failure) {
      this.busy = false;
      this.error = sayError(failure);
      this.ctx.redraw();
      return;
    }
    this.busy = false;
    await this.runPreview();
  }

  body(session: string): Json {
    const place = this.placeNow();
    const body: Json = { session, content: this.content, encoding: this.encoding };
    if (Object.keys(this.mapping).length > 0) body.mapping = { ...this.mapping };
    if (place.profile !== null) {
      body.profile = place.profile;
      if (place.vaultId !== null) body.vault_id = place.vaultId;
    }
    return body;
  }

  // A failure naming the vaults to choose from, for an organisation place, preselects the first.
  refused(failure: unknown, text: string): void {
    const place = this.placeNow();
    if (failure instanceof VaultApiError && failure.code === "vault_choice_required" && failure.choices?.length && place.profile !== null) {
      place.choices = failure.choices;
      place.vaultId = failure.choices[0].id;
      this.error = text;
      return;
    }
    this.error = sayError(failure);
  }

  async runPreview(): Promise<void> {
    const client = this.ctx.host.client();
    if (!client || this.content === null) return;
    this.busy = true;
    this.error = null;
    this.ctx.redraw();
    try {
      const session = await this.ctx.host.unlocked();
      this.preview = readPreview(await client.importPreview(this.body(session)));
      this.phase = "preview";
    } catch (failure) {
      if (!(failure instanceof CancelledError)) this.refused(failure, "Choose which of its vaults it goes in.");
    }
    this.busy = false;
    this.ctx.redraw();
  }

  async confirm(): Promise<void> {
    const client = this.ctx.host.client();
    if (!client || this.content === null) return;
    this.busy = true;
    this.error = null;
    this.ctx.redraw();
    try {
      const session = await this.ctx.host.unlocked();
      const a = obj(await client.importConfirm(this.body(session))) ?? {};
      this.content = null;
      this.done = {
        imported: typeof a.imported === "number" ? a.imported : 0,
        duplicates_skipped: typeof a.duplicates_skipped === "number" ? a.duplicates_skipped : 0,
      };
      this.phase = "done";
      void this.ctx.host.refreshVault().catch(() => undefined);
    } catch (failure) {
      if (!(failure instanceof CancelledError)) this.refused(failure, "Choose which of its vaults it goes in.");
    }
    this.busy = false;
    this.ctx.redraw();
  }

  chooseVault(id: string): void {
    this.placeNow().vaultId = id;
    if (this.content !== null) void this.runPreview();
    else this.ctx.redraw();
  }

  setMapping(header: string, field: string): void {
    if (field === "") delete this.mapping[header];
    else this.mapping[header] = field;
  }

  async openExport(url: string): Promise<void> {
    try {
      await this.ctx.host.native.openExportPage(url);
    } catch (failure) {
      this.error = sayError(failure);
      this.ctx.redraw();
    }
  }

  async pickFile(): Promise<void> {
    const choose = this.ctx.chooseFile ?? chooseWithInput;
    const file = await choose(this.source?.accept ?? "");
    if (file) await this.loadFile(file);
  }

  // ---- Drawing ----

  draw(): HTMLElement {
    const place = this.placeNow();
    const formats = this.settings().formats;
    const phase = this.source ? this.phase : "pick";
    return el(
      "div",
      { class: "import", "data-phase": phase },
      el("h1", { class: "t-title" }, "Import passwords"),
      this.error ? notice("danger", "alert", "That did not work", this.error) : null,
      phase !== "done" ? this.placeLine(place) : null,
      phase === "pick" ? this.pickBody(formats) : phase === "guide" ? this.guideBody() : phase === "preview" ? this.previewBody() : this.doneBody(),
    );
  }

  placeLine(place: ImportPlace): Child {
    return el(
      "p",
      { class: "muted" },
      `Imports into ${place.name}.`,
      place.choices.length > 1
        ? el(
            "label",
            { class: "field inline" },
            "Which vault",
            el(
              "select",
              { onchange: (e: Event) => this.chooseVault((e.target as HTMLSelectElement).value) },
              place.choices.map((c) => el("option", { value: c.id, selected: c.id === place.vaultId }, c.name || c.id)),
            ),
          )
        : null,
    );
  }

  pickBody(formats: ImportFormat[]): Child {
    const sources = sourcesOf(formats);
    // With no file kind to offer there is nothing to pick: say why, and the way out.
    if (sources.length === 0) {
      return [
        notice(
          "neutral",
          "info",
          "Import is not available from your vault yet.",
          el("p", null, "Your vault hasn’t told this app which exported files it can read, so there is nothing to choose here. Refresh your vault and open Import again. If it stays like this, your vault doesn’t offer import to this app yet: ask whoever manages your Tavlin account."),
        ),
        el("div", { class: "acts" }, button("Back to your vault", "outline", () => this.ctx.backToVault(), { icon: "chevronLeft" })),
      ];
    }
    return [
      el("p", null, "Where are your passwords now? Pick the password manager or browser you export them from."),
      el(
            "div",
            { class: "srcgrid" },
            sources.map((s) =>
              el(
                "div",
                { class: "card srccard", "data-source": s.id },
                sourceLogo(s),
                el("strong", null, s.name),
                el(
                  "div",
                  { class: "chips" },
                  s.formats.map((f) => el("button", { type: "button", class: "chip", "aria-label": `Import from ${f.source.label}`, onclick: () => this.chooseFormat(f.source) }, f.chip)),
                ),
              ),
            ),
          ),
      el(
        "p",
        { class: "muted" },
        "There is no way to read another manager's passwords directly: each one exports a file, and you bring that file here. It is read on this computer and sent to your vault over this app's signed connection; nothing is kept here.",
      ),
    ];
  }

  guideBody(): Child {
    const f = this.source!;
    const name = sourceNameOf(f.label);
    const https = f.export_url !== null && /^https:\/\//i.test(f.export_url);
    return el(
      "div",
      { class: "card pad" },
      el("strong", null, f.label),
      f.steps.length ? el("ol", { class: "steps" }, f.steps.map((s) => el("li", null, s))) : el("p", null, `Export your passwords from ${name} as a file, then choose that file below.`),
      el(
        "div",
        { class: "acts" },
        https ? button(`Open ${name}`, "outline", () => void this.openExport(f.export_url!), { icon: "external" }) : null,
        button("Choose the exported file", "primary", () => void this.pickFile(), { icon: "upload", disabled: this.busy }),
      ),
      f.export_url !== null && !https ? el("p", { class: "muted" }, `Open ${f.export_url} in that browser yourself — an app cannot open a browser's own settings page.`) : null,
      this.busy ? el("p", { class: "wait muted" }, spinner(), "Reading the file…") : null,
      button("Choose another source", "ghost sm", () => this.anotherSource()),
    );
  }

  previewBody(): Child {
    const p = this.preview!;
    const n = importCount(p);
    const headers = p.headers;
    return el(
      "div",
      { class: "card pad" },
      el("strong", null, this.fileName ?? "Your file"),
      el(
        "ul",
        { class: "counts" },
        el("li", { "data-count": "import" }, `${n} to import`),
        el("li", { "data-count": "duplicates" }, `${p.duplicates} already in your vault`),
        el("li", { "data-count": "skipped" }, `${p.skipped.length} can't be read`),
      ),
      p.skipped.length
        ? el(
            "details",
            null,
            el("summary", null, "Why some rows are left out"),
            el(
              "ul",
              null,
              p.skipped.slice(0, 50).map((s) => {
                const row = typeof s.row === "number" || typeof s.row === "string" ? String(s.row) : "?";
                const why = typeof s.reason === "string" && s.reason ? s.reason : String(s.reason_code ?? "");
                return el("li", null, `Row ${row} : ${why}`);
              }),
            ),
          )
        : null,
      headers
        ? el(
            "div",
            { class: "mapping" },
            el("strong", null, "Which column is which?"),
            headers.map((h) =>
              el(
                "label",
                { class: "field" },
                h,
                el(
                  "select",
                  { "data-header": h, onchange: (e: Event) => this.setMapping(h, (e.target as HTMLSelectElement).value) },
                  mappingChoices.map(([value, label]) => el("option", { value, selected: (this.mapping[h] ?? "") === value }, label)),
                ),
              ),
            ),
            button("Read it again", "outline sm", () => void this.runPreview(), { disabled: this.busy }),
          )
        : null,
      n === 0 ? el("p", { "data-nothing": "" }, nothingToImport(p.duplicates, p.skipped.length, headers !== null)) : null,
      el(
        "div",
        { class: "acts" },
        button(n === 1 ? "Import 1 item" : `Import ${n} items`, "primary", () => void this.confirm(), { disabled: this.busy || n === 0 }),
        button("Choose another file", "outline", () => this.anotherFile()),
        n === 0 ? button("Choose another source", "ghost sm", () => this.anotherSource()) : null,
      ),
    );
  }

  doneBody(): Child {
    const d = this.done ?? { imported: 0, duplicates_skipped: 0 };
    return el(
      "div",
      { class: "card pad" },
      el("p", { role: "status" }, el("strong", null, `Imported ${plural(d.imported, "item", "items")}.`)),
      d.duplicates_skipped > 0 ? el("p", null, `${plural(d.duplicates_skipped, "duplicate", "duplicates")} left out.`) : null,
      this.source?.delete_reminder !== false ? notice("warn", "alert", null, "Delete the downloaded file now: it holds your passwords unencrypted.") : null,
      button("Done", "primary", () => this.ctx.backToVault()),
    );
  }
}

// Why a file gives nothing to import, and what to do about it.
export function nothingToImport(duplicates: number, unreadable: number, mapping: boolean): string {
  if (duplicates > 0 && unreadable === 0) return "Nothing to import: everything in this file is already in your vault.";
  if (unreadable > 0) {
    return mapping
      ? "Nothing to import: no row of this file could be read. Say above which column is which and press Read it again, or choose the file of another source."
      : "Nothing to import: no row of this file could be read. Check that it is the file your password manager exported, or choose another source.";
  }
  return "Nothing to import: this file holds no items. Export your passwords again, then choose the new file.";
}

// Draws the import view into `target`, redrawing it on every change of its state.
export function mountImport(target: HTMLElement, ctx: Omit<ImportContext, "redraw">): ImportView {
  const view: ImportView = new ImportView({ ...ctx, redraw: () => setChildren(target, view.draw()) });
  setChildren(target, view.draw());
  return view;
}

// ---- In the window ---------------------------------------------------------------------------------

const shown = new WeakMap<VaultPage, { target: HTMLElement; view: ImportView }>();

// The body of the "import" view. The state lives while the view is shown: a redraw of the window
// (after a vault read, say) draws it anew from that state; leaving the view (its element taken
// out of the window) discards it, content included.
export function importBody(page: VaultPage): HTMLElement {
  const kept = shown.get(page);
  if (kept?.target.isConnected) {
    setChildren(kept.target, kept.view.draw());
    return kept.target;
  }
  const target = el("div", { class: "importview" });
  const view = mountImport(target, { host: pageHost(page, page.settings.store), profile: () => null, backToVault: () => page.goToView("vault") });
  shown.set(page, { target, view });
  return target;
}
