// Files of items. A device item's files are sealed on this computer by the native core; a vault
// item's files live in the vault's file store and may also be kept, sealed, on this computer so
// they open offline. Every file is checked against the 50 MB a computer keeps before any command
// runs (the native side refuses past it too, and a message to it carries at most that in Base64).
import { downloadFilesWithApproval, type Attachment, type DeviceChoice } from "../base/api";
import { button, notice } from "../base/blocks";
import { el, icon, setChildren } from "../base/dom";
import { CancelledError } from "../base/errors";
import type { NativeClient } from "../base/native";
import type { Store } from "../connect/session";
import { sayError } from "../base/wording";
import type { VaultPage } from "./page";
import { obj, pageHost, type VaultHost } from "./host";

type Json = Record<string, unknown>;

export const deviceFileLimit = 50 * 1024 * 1024;
export const keepCopiesKey = "tavlin.vault.keepCopies";
export const tooBigForDevice = "A file is at most 50 MB.";

// A file picked for an item; a new item's form holds it until the item is saved, then sends it.
export interface PickedFile {
  token: string;
  name: string;
  size: number;
}

export interface DeviceFile {
  id: string;
  name: string;
  size: number;
}

export interface CachedCopy {
  item_id: string;
  attachment_id: string;
  name: string;
  size: number;
}

export function readPicked(value: unknown): PickedFile[] {
  const out: PickedFile[] = [];
  for (const v of Array.isArray(value) ? value : [value]) {
    const e = obj(v);
    if (e && typeof e.token === "string" && typeof e.name === "string" && typeof e.size === "number") out.push({ token: e.token, name: e.name, size: e.size });
  }
  return out;
}

export function readDeviceFiles(value: unknown): DeviceFile[] {
  const out: DeviceFile[] = [];
  for (const v of Array.isArray(value) ? value : []) {
    const e = obj(v);
    if (e && typeof e.id === "string" && typeof e.name === "string" && typeof e.size === "number") out.push({ id: e.id, name: e.name, size: e.size });
  }
  return out;
}

export function readCopies(value: unknown): CachedCopy[] {
  const out: CachedCopy[] = [];
  for (const v of Array.isArray(value) ? value : []) {
    const e = obj(v);
    if (e && typeof e.item_id === "string" && typeof e.attachment_id === "string") {
      out.push({ item_id: e.item_id, attachment_id: e.attachment_id, name: typeof e.name === "string" ? e.name : "", size: typeof e.size === "number" ? e.size : -1 });
    }
  }
  return out;
}

// "512 B", "3 KB", "4.5 MB", "37 MB"; nothing for a size that is not one.
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  const mb = bytes / (1024 * 1024);
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

// Bytes that a Base64 text decodes to, without decoding it.
export function base64Length(text: string): number {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

// ---- The vault's file store ---------------------------------------------------------------------

function positive(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null;
}

export function storeName(settings: Json): string {
  return settings.file_store === "file_manager" ? "File Manager" : "Tavlin (encrypted)";
}

export function serverFilesPossible(settings: Json, type: string): boolean {
  const a = obj(settings.attachments);
  if (!a || positive(a.max_bytes) === null || positive(a.per_item) === null) return false;
  return type !== "document" || obj(settings.documents) !== null;
}

// The upload limit of one file of an item of that type, or null when the vault takes none.
export function uploadLimit(settings: Json, type: string): number | null {
  if (!serverFilesPossible(settings, type)) return null;
  if (type === "document") return positive(obj(settings.documents)?.max_file_bytes);
  return positive(obj(settings.attachments)?.max_bytes);
}

export type FilePlace = "device" | "synced" | "server";

export interface PlaceChoice {
  value: FilePlace;
  label: string;
  hint: string;
  available: boolean;
  why: string | null;
}

const lostHint = "If you lose this device, the file is gone.";

// Where a new item with files may be kept, and the one preset.
export function placeChoices(settings: Json, type: string, canKeepFiles: boolean): { choices: PlaceChoice[]; preset: FilePlace } {
  const store = storeName(settings);
  const server = serverFilesPossible(settings, type);
  return {
    choices: [
      { value: "device", label: "Only on this device", hint: `Encrypted here, never uploaded. ${lostHint}`, available: canKeepFiles, why: canKeepFiles ? null : "This build cannot keep files on this computer." },
      { value: "synced", label: `This device and ${store}`, hint: `Encrypted in ${store} and on your other devices, with a copy here for when you are offline.`, available: server, why: server ? null : "Not available yet" },
      { value: "server", label: `Only in ${store}`, hint: `Encrypted in ${store}, on all your devices. Nothing is kept on this computer.`, available: server, why: server ? null : "Not available yet" },
    ],
    preset: server ? "synced" : "device",
  };
}

export const deviceOnlyNote = `Kept only on this computer, sealed with a key your system keeps. ${lostHint}`;

// Splits picked or dropped files into those that may join and the sentence naming the others.
export function withinDeviceLimit(files: PickedFile[]): { kept: PickedFile[]; refused: string | null } {
  const big = files.filter((f) => f.size > deviceFileLimit);
  return { kept: files.filter((f) => f.size <= deviceFileLimit), refused: big.length ? `${big.map((f) => f.name).join(", ")}: a file is at most 50 MB.` : null };
}

// ---- Keep-copies choice ------------------------------------------------------------------------------

export class KeepCopies {
  constructor(readonly store: Store | null) {}
  list(): string[] {
    try {
      const v = JSON.parse(this.store?.getItem(keepCopiesKey) ?? "[]");
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
    } catch {
      return [];
    }
  }
  has(itemId: string): boolean {
    return this.list().includes(itemId);
  }
  set(itemId: string, keep: boolean): void {
    const rest = this.list().filter((id) => id !== itemId);
    if (keep) rest.push(itemId);
    try {
      this.store?.setItem(keepCopiesKey, JSON.stringify(rest));
    } catch {
      // a choice that cannot be stored lasts for this window only
    }
  }
}

// ---- Device files --------------------------------------------------------------------------------------

export interface Failed {
  name: string;
  why: string;
}

export async function addDeviceFiles(native: Pick<NativeClient, "localFileAdd">, itemId: string, files: PickedFile[]): Promise<{ summary: DeviceFile[] | null; failed: Failed[] }> {
  let summary: DeviceFile[] | null = null;
  const failed: Failed[] = [];
  for (const f of files) {
    if (f.size > deviceFileLimit) {
      failed.push({ name: f.name, why: tooBigForDevice });
      continue;
    }
    try {
      summary = readDeviceFiles(obj(await native.localFileAdd(itemId, f.token))?.files);
    } catch (failure) {
      failed.push({ name: f.name, why: sayError(failure) });
    }
  }
  return { summary, failed };
}

export const failedLine = (failed: Failed[]) => failed.map((f) => `${f.name}: ${f.why}`).join(" ");

// Sends picked files to a vault item, keeping a sealed copy here when asked; answers the names of
// the files that failed, each with its reason in brackets.
export async function sendFilesToVault(host: VaultHost, itemId: string, type: string, files: PickedFile[], keepCopy: boolean): Promise<string[]> {
  return (await sendEach(host, itemId, type, files, keepCopy)).map((f) => `${f.name} (${f.why})`);
}

async function sendEach(host: VaultHost, itemId: string, type: string, files: PickedFile[], keepCopy: boolean): Promise<Failed[]> {
  const client = host.client();
  const limit = uploadLimit(host.settings(), type);
  const all = (why: string) => files.map((f) => ({ name: f.name, why }));
  if (!client || limit === null) return all(`Not available yet: this computer cannot send files to ${storeName(host.settings())} yet.`);
  let session: string;
  try {
    session = await host.unlocked();
  } catch (failure) {
    return all(sayError(failure));
  }
  const failed: Failed[] = [];
  let kept = false;
  for (const f of files) {
    try {
      const taken = obj(await host.native.localFileTake(f.token, limit)) ?? {};
      const name = typeof taken.name === "string" ? taken.name : f.name;
      const content = typeof taken.content === "string" ? taken.content : "";
      const attachment = await client.attachFile(itemId, session, name, content);
      if (keepCopy) {
        await host.native.localCachePut(itemId, attachment.id, attachment.file_name, content);
        kept = true;
      }
    } catch (failure) {
      failed.push({ name: f.name, why: sayError(failure) });
    }
  }
  if (keepCopy && kept) new KeepCopies(host.storage).set(itemId, true);
  return failed;
}

// The copies kept of a vault item's files made to match its list: copies of files no longer
// listed go, listed files without a copy get one from `fetch`.
export async function syncCopies(
  native: Pick<NativeClient, "localCacheEvict" | "localCachePut">,
  itemId: string,
  files: Attachment[],
  fetch: (missing: Attachment[]) => Promise<Map<string, string>>,
): Promise<CachedCopy[]> {
  let left = readCopies(await native.localCacheEvict(itemId, files.map((f) => f.id)));
  const have = new Set(left.map((c) => c.attachment_id));
  const missing = files.filter((f) => !have.has(f.id));
  if (missing.length === 0) return left;
  const contents = await fetch(missing);
  for (const f of missing) {
    const content = contents.get(f.id);
    if (content === undefined) continue;
    const put = readCopies([await native.localCachePut(itemId, f.id, f.file_name, content)]);
    left = [...left.filter((c) => c.attachment_id !== f.id), ...put];
  }
  return left;
}

// Downloads the listed files with one approval; the contents by attachment id, or null when the
// person cancelled.
export async function downloadWithApproval(host: VaultHost, itemId: string, files: Attachment[], title: string, why: string): Promise<Array<Json> | null> {
  const client = host.client();
  if (!client) throw new Error("This computer is not connected to your vault.");
  const session = await host.unlocked();
  const answers = await host.askPhone(title, why, (show, signal) => downloadFilesWithApproval(client, session, itemId, files.map((f) => f.id), show, signal));
  return answers === null ? null : answers.map((a) => obj(a) ?? {});
}

const downloadWhy = "Opening a file from your vault asks your phone, even while your vault is unlocked.";

// ---- Dropped files ---------------------------------------------------------------------------------------

export interface DropTargets {
  vaultShown: boolean;
  // An open item form that takes files.
  form: ((files: PickedFile[]) => void) | null;
  // The selected device item's id, when one is selected.
  deviceItem: string | null;
}

export const dropHint = "Open an item kept on this computer, or add a new one, to drop files on it.";

export async function filesDropped(host: VaultHost, payload: unknown, where: DropTargets): Promise<void> {
  if (!where.vaultShown) return;
  const files = readPicked(payload);
  if (files.length === 0) return;
  if (where.form) {
    where.form(files);
    return;
  }
  if (where.deviceItem) {
    await addToDeviceItem(host, where.deviceItem, files);
    return;
  }
  host.toast(dropHint, null, 6);
}

async function addToDeviceItem(host: VaultHost, itemId: string, files: PickedFile[]): Promise<Failed[]> {
  const { summary, failed } = await addDeviceFiles(host.native, itemId, files);
  // One toast at a time: the files that failed say more than the ones that joined.
  if (failed.length) host.toast(failedLine(failed), "warn", 9);
  else if (summary) host.toast("Added on this computer only.", "ok", 4);
  await host.refreshLocal().catch(() => undefined);
  return failed;
}

// ---- Files while creating an item -----------------------------------------------------------------------

export interface PendingFiles {
  pending: PickedFile[];
  error: string | null;
  place: FilePlace | null;
}

// Puts picked or dropped files into a new item's pending list; the first file brings the place
// choice, preset from where the form was to keep the item.
export function joinPending(state: PendingFiles, files: PickedFile[], settings: Json, type: string, formWhere: "sync" | "device"): PendingFiles {
  const { kept, refused } = withinDeviceLimit(files);
  const pending = [...state.pending, ...kept];
  let place = state.place;
  if (place === null && kept.length > 0) place = formWhere === "device" ? "device" : placeChoices(settings, type, true).preset;
  return { pending, error: refused, place };
}

export function drawPending(state: PendingFiles, remove: (token: string) => void, add: (() => void) | null): HTMLElement {
  return el(
    "div",
    { class: "files", "data-files": "pending" },
    el("strong", null, "Files"),
    el(
      "ul",
      { class: "filelist" },
      state.pending.map((f) => el("li", null, el("span", null, f.name), el("span", { class: "muted" }, sizeText(f.size)), button(icon("x", 16), "ghost sm", () => remove(f.token), { label: `Remove ${f.name}` }))),
    ),
    state.error ? el("p", { class: "err", role: "alert" }, state.error) : null,
    add ? el("div", { class: "acts" }, button("Add a file", "outline sm", add, { icon: "plus" }), el("span", { class: "muted" }, "or drag files into this window")) : null,
  );
}

export function drawPlaceChoice(settings: Json, type: string, canKeepFiles: boolean, chosen: FilePlace, choose: (p: FilePlace) => void): HTMLElement {
  const { choices } = placeChoices(settings, type, canKeepFiles);
  return el(
    "fieldset",
    { class: "places" },
    el("legend", null, "Where should we keep this?"),
    choices.map((c) =>
      el(
        "label",
        { class: "place" },
        el("input", { type: "radio", name: "file-place", value: c.value, checked: chosen === c.value, disabled: !c.available, onchange: () => choose(c.value) }),
        el("span", null, el("strong", null, c.label), el("span", { class: "muted" }, c.available ? c.hint : c.why)),
      ),
    ),
    chosen === "device" ? el("p", { class: "muted" }, deviceOnlyNote) : null,
  );
}

// ---- A device item's files -------------------------------------------------------------------------------

export interface DeviceItemView {
  id: string;
  files: DeviceFile[];
  computer: string;
  locked: boolean;
}

export function drawDeviceFiles(target: HTMLElement, host: VaultHost, item: DeviceItemView): void {
  const open = async (f: DeviceFile) => {
    try {
      await host.unlocked();
      host.tellLockState();
      await host.native.localFileOpen(item.id, f.id);
    } catch (failure) {
      if (!(failure instanceof CancelledError)) host.toast(sayError(failure), "warn", 6);
    }
  };
  const remove = async (f: DeviceFile) => {
    if (!(await host.confirm(`Remove ${f.name}?`, "It is kept nowhere else, so it cannot be restored.", "Remove", "Keep it"))) return;
    try {
      await host.native.localFileRemove(item.id, f.id);
      host.toast("Removed from this computer.", "ok", 4);
      await host.refreshLocal();
    } catch (failure) {
      host.toast(sayError(failure), "warn", 6);
    }
  };
  const add = async () => {
    try {
      const picked = readPicked(await host.native.localFilePick());
      if (picked.length) await addToDeviceItem(host, item.id, picked);
    } catch (failure) {
      host.toast(sayError(failure), "warn", 6);
    }
  };
  setChildren(
    target,
    el(
      "div",
      { class: "files", "data-files": "device" },
      el("strong", null, "Files"),
      el("p", { class: "muted" }, `Only on this device (${item.computer})`),
      item.files.length === 0
        ? el("p", { class: "muted" }, "No files yet.")
        : el(
            "ul",
            { class: "filelist" },
            item.files.map((f) =>
              el(
                "li",
                { "data-file": f.name },
                el("span", null, f.name),
                el("span", { class: "muted" }, sizeText(f.size)),
                button("Open", "outline sm", () => void open(f), {
                  icon: item.locked ? "phone" : "external",
                  title: item.locked ? "Unlock first — then it opens from this computer’s own store" : undefined,
                }),
                button(icon("x", 16), "ghost sm", () => void remove(f), { label: `Remove ${f.name}` }),
              ),
            ),
          ),
      el("div", { class: "acts" }, button("Add a file", "outline sm", () => void add(), { icon: "plus" }), el("span", { class: "muted" }, "or drag files into this window")),
    ),
  );
}

// ---- A vault item's files --------------------------------------------------------------------------------

export interface VaultFilesPane {
  itemId: string;
  title: string;
  type: string;
  phase: "loading" | "open" | "error";
  list: Attachment[];
  error: string | null;
  copies: CachedCopy[];
}

export class VaultFiles {
  pane: VaultFilesPane;
  readonly keep: KeepCopies;

  constructor(
    readonly host: VaultHost,
    item: { id: string; title: string; type: string },
    readonly redraw: () => void,
  ) {
    this.pane = { itemId: item.id, title: item.title, type: item.type, phase: "loading", list: [], error: null, copies: [] };
    this.keep = new KeepCopies(host.storage);
  }

  async read(): Promise<void> {
    const client = this.host.client();
    const p = this.pane;
    if (!client) return;
    p.phase = "loading";
    this.redraw();
    try {
      p.list = await client.itemFiles(p.itemId);
      const keep = this.keep.has(p.itemId) ? p.list.map((f) => f.id) : [];
      p.copies = readCopies(await this.host.native.localCacheEvict(p.itemId, keep));
      p.phase = "open";
      p.error = null;
    } catch (failure) {
      p.phase = "error";
      p.error = sayError(failure, "The files");
    }
    this.redraw();
  }

  cached(a: Attachment): boolean {
    return this.pane.copies.some((c) => c.attachment_id === a.id);
  }

  async open(a: Attachment): Promise<void> {
    const p = this.pane;
    try {
      if (this.cached(a)) {
        await this.host.unlocked();
        this.host.tellLockState();
        await this.host.native.localCacheOpen(p.itemId, a.id);
        return;
      }
      const answers = await downloadWithApproval(this.host, p.itemId, [a], `Open ${a.file_name}`, downloadWhy);
      const content = answers?.[0]?.content_base64;
      if (typeof content !== "string") return;
      await this.host.native.localOpenBytes(a.file_name, content);
      if (this.keep.has(p.itemId)) {
        p.copies = [...p.copies, ...readCopies([await this.host.native.localCachePut(p.itemId, a.id, a.file_name, content)])];
        this.redraw();
      }
    } catch (failure) {
      if (!(failure instanceof CancelledError)) this.host.toast(sayError(failure), "warn", 6);
    }
  }

  async add(): Promise<void> {
    try {
      const picked = readPicked(await this.host.native.localFilePick());
      if (picked.length === 0) return;
      const failed = await sendFilesToVault(this.host, this.pane.itemId, this.pane.type, picked, this.keep.has(this.pane.itemId));
      if (failed.length) this.host.toast(failed.join(" "), "warn", 9);
    } catch (failure) {
      if (!(failure instanceof CancelledError)) this.host.toast(sayError(failure), "warn", 6);
    }
    await this.read();
  }

  async remove(a: Attachment): Promise<void> {
    if (!(await this.host.confirm(`Remove ${a.file_name}?`, "It is removed from your vault and from every device.", "Remove", "Keep it"))) return;
    const client = this.host.client();
    if (!client) return;
    try {
      const session = await this.host.unlocked();
      await client.removeFile(this.pane.itemId, a.id, session);
      this.host.toast("Removed from your vault.", "ok", 4);
    } catch (failure) {
      if (!(failure instanceof CancelledError)) this.host.toast(sayError(failure), "warn", 6);
    }
    await this.read();
  }

  async setKeepCopy(on: boolean): Promise<void> {
    const p = this.pane;
    this.keep.set(p.itemId, on);
    if (!on) {
      p.copies = readCopies(await this.host.native.localCacheEvict(p.itemId, []).catch(() => []));
      this.redraw();
      return;
    }
    try {
      p.copies = await syncCopies(this.host.native, p.itemId, p.list, async (missing) => {
        const answers = await downloadWithApproval(this.host, p.itemId, missing, `Keep a copy — ${p.title}`, downloadWhy);
        if (answers === null) throw new CancelledError();
        const out = new Map<string, string>();
        answers.forEach((a, i) => {
          if (typeof a.content_base64 === "string") out.set(missing[i].id, a.content_base64);
        });
        return out;
      });
    } catch (failure) {
      this.keep.set(p.itemId, false);
      if (!(failure instanceof CancelledError)) this.host.toast(sayError(failure), "warn", 6);
    }
    this.redraw();
  }

  draw(canPick: boolean, canCache: boolean): HTMLElement {
    const p = this.pane;
    const store = storeName(this.host.settings());
    const keeping = this.keep.has(p.itemId);
    return el(
      "div",
      { class: "files", "data-files": "vault" },
      el("strong", null, "Files"),
      el("p", { class: "muted" }, `In ${store}${keeping && p.copies.length ? ", with a copy on this device" : ""}`),
      p.phase === "loading" ? el("p", { class: "muted" }, "Reading the files…") : null,
      p.phase === "open" && p.list.length === 0 ? el("p", { class: "muted" }, "No files yet.") : null,
      p.list.length
        ? el(
            "ul",
            { class: "filelist" },
            p.list.map((a) =>
              el(
                "li",
                { "data-file": a.file_name },
                el("span", null, a.file_name),
                el("span", { class: "muted" }, sizeText(a.size_bytes)),
                this.cached(a) ? el("span", { class: "badge" }, "On this device") : null,
                button("Open", "outline sm", () => void this.open(a), { icon: this.cached(a) ? "external" : "phone" }),
                button(icon("x", 16), "ghost sm", () => void this.remove(a), { label: `Remove ${a.file_name}` }),
              ),
            ),
          )
        : null,
      canPick ? button("Add a file", "outline sm", () => void this.add(), { icon: "plus" }) : null,
      canCache
        ? el(
            "label",
            { class: "check" },
            el("input", { type: "checkbox", checked: keeping, onchange: (e: Event) => void this.setKeepCopy((e.target as HTMLInputElement).checked) }),
            el("span", null, "Keep a copy on this device", el("span", { class: "muted" }, " — encrypted here, opens offline after you unlock.")),
          )
        : null,
      p.error ? notice("danger", "alert", null, p.error) : null,
    );
  }
}

// ---- Available on -----------------------------------------------------------------------------------------

export const kindWords: Record<string, string> = { browser: "Browser", desktop: "Computer", app: "Phone app" };

const deviceKey = (d: { kind: string; id: string }) => `${d.kind}:${d.id}`;

// The words of the "Available on" row.
export function availableOnText(devices: unknown, thisDevice: string): string {
  if (devices === "all") return "All my devices";
  const list = Array.isArray(devices) ? devices.map((d) => obj(d)).filter((d): d is Json => d !== null) : [];
  if (list.length === 0) return "Only my vault on the web";
  const mine = (d: Json) => d.this_device === true || (d.kind === "desktop" && d.id === thisDevice);
  const names = [...list.filter(mine).map(() => "This computer"), ...list.filter((d) => !mine(d)).map((d) => (typeof d.name === "string" && d.name ? d.name : (kindWords[String(d.kind)] ?? String(d.kind))))];
  return names.join(", ");
}

export function sameChoice(a: DeviceChoice["devices"], b: DeviceChoice["devices"]): boolean {
  const key = (d: DeviceChoice["devices"]) => (d === "all" ? "all" : d.map(deviceKey).sort().join(","));
  return key(a) === key(b);
}

export class DeviceChooser {
  phase: "reading" | "open" | "error" = "reading";
  stored: DeviceChoice | null = null;
  mode: "all" | "chosen" = "all";
  chosen = new Set<string>();
  error: string | null = null;
  busy = false;

  constructor(
    readonly host: VaultHost,
    readonly itemId: string,
    readonly redraw: () => void,
    readonly close: () => void,
  ) {}

  get me(): string {
    return `desktop:${this.host.deviceId()}`;
  }

  async read(): Promise<void> {
    const client = this.host.client();
    if (!client) return;
    try {
      this.stored = await client.itemDevices(this.itemId);
      this.mode = this.stored.devices === "all" ? "all" : "chosen";
      this.chosen = new Set(this.stored.devices === "all" ? [] : this.stored.devices.map(deviceKey));
      this.phase = "open";
    } catch (failure) {
      this.phase = "error";
      this.error = sayError(failure, "Choosing devices");
    }
    this.redraw();
  }

  choice(): DeviceChoice["devices"] {
    if (this.mode === "all") return "all";
    const regs = this.stored?.registered ?? [];
    return regs.filter((r) => this.chosen.has(deviceKey(r))).map((r) => ({ kind: r.kind, id: r.id }));
  }

  canSave(): boolean {
    if (!this.stored || this.busy) return false;
    const c = this.choice();
    if (c !== "all" && c.length === 0) return false;
    return !sameChoice(c, this.stored.devices);
  }

  async save(): Promise<void> {
    const client = this.host.client();
    const c = this.choice();
    if (!client || !this.canSave()) return;
    const leavesMe = c !== "all" && !c.some((d) => deviceKey(d) === this.me);
    if (leavesMe) {
      const yes = await this.host.confirm(
        "Take it off this computer?",
        "This computer stops listing it the next time your vault is read. Your vault on the web and the devices you chose keep it.",
        "Take it off",
      );
      if (!yes) return;
    }
    this.busy = true;
    this.error = null;
    this.redraw();
    try {
      const session = await this.host.unlocked();
      await client.chooseItemDevices(this.itemId, session, c);
      this.busy = false;
      this.close();
      void this.host.refreshVault().catch(() => undefined);
      this.host.toast(leavesMe ? "Saved. This computer no longer lists it; your vault on the web keeps it." : "Saved.", "ok", 6);
    } catch (failure) {
      this.busy = false;
      if (!(failure instanceof CancelledError)) this.error = sayError(failure, "Choosing devices");
      this.redraw();
    }
  }

  draw(): HTMLElement {
    if (this.phase === "reading") return el("div", { class: "chooser" }, el("p", { class: "muted" }, "Reading your devices…"));
    const regs = this.stored?.registered ?? [];
    const radio = (mode: "all" | "chosen", label: string, hint: string) =>
      el(
        "label",
        { class: "place" },
        el("input", { type: "radio", name: "devices-mode", checked: this.mode === mode, onchange: () => ((this.mode = mode), this.redraw()) }),
        el("span", null, el("strong", null, label), el("span", { class: "muted" }, hint)),
      );
    return el(
      "div",
      { class: "chooser", "data-chooser": "devices" },
      this.stored
        ? [
            radio("all", "All my devices", "Every browser, computer and phone you connected."),
            radio("chosen", "Only the devices I choose", "Other devices never list it or fill it. Your vault on the web always shows it."),
            this.mode === "chosen"
              ? regs.length === 0
                ? el("p", { class: "muted" }, "You have no connected devices yet.")
                : el(
                    "ul",
                    { class: "devlist" },
                    regs.map((r) => {
                      const key = deviceKey(r);
                      const word = kindWords[r.kind] ?? r.kind;
                      const name = key === this.me ? `${r.name || word} (this computer)` : r.name || word;
                      return el(
                        "li",
                        null,
                        el(
                          "label",
                          { class: "check" },
                          el("input", {
                            type: "checkbox",
                            checked: this.chosen.has(key),
                            onchange: (e: Event) => {
                              if ((e.target as HTMLInputElement).checked) this.chosen.add(key);
                              else this.chosen.delete(key);
                              this.redraw();
                            },
                          }),
                          el("span", null, name, el("span", { class: "muted" }, word)),
                        ),
                      );
                    }),
                  )
              : null,
          ]
        : null,
      this.error ? notice("danger", "alert", null, this.error) : null,
      el("div", { class: "acts" }, button("Save", "primary sm", () => void this.save(), { disabled: !this.canSave() }), button("Cancel", "outline sm", () => this.close())),
    );
  }
}

// The "Available on" row of a vault item's detail, with its chooser when the vault lets the
// person choose. Answers the row's redraw, for when the item's devices change under it.
export function drawAvailableOn(target: HTMLElement, host: VaultHost, item: { id: string; devices: unknown }, chooseEnabled: boolean): () => void {
  let chooser: DeviceChooser | null = null;
  const draw = () =>
    setChildren(
      target,
      el(
        "div",
        { class: "drow", "data-row": "available-on" },
        el("span", { class: "dlabel" }, "Available on"),
        el("span", { class: "dvalue" }, availableOnText(item.devices, host.deviceId())),
        chooseEnabled && !chooser ? button("Choose devices", "ghost sm", () => {
          chooser = new DeviceChooser(host, item.id, draw, () => {
            chooser = null;
            draw();
          });
          draw();
          void chooser.read();
        }) : null,
      ),
      chooser ? chooser.draw() : null,
    );
  draw();
  return draw;
}

// Whether the vault answer says on which devices the item is: "all" or a list of them.
export function devicesReadable(devices: unknown): boolean {
  return devices === "all" || Array.isArray(devices);
}

// ---- In the window ---------------------------------------------------------------------------------

// Where a drop on the window goes; while an item form is open, `toForm` gives the files to it.
export function onPageDrop(page: VaultPage, payload: unknown, toForm: (files: PickedFile[]) => void): void {
  const selected = page.selected;
  void filesDropped(pageHost(page, page.settings.store), payload, {
    vaultShown: page.phase === "app" && page.view === "vault",
    form: page.formOpen ? toForm : null,
    deviceItem: selected !== null && selected.startsWith("local-") ? selected : null,
  });
}

// Sends one file picked for a new vault item, keeping a copy here unless the person chose "Only in"
// the vault's store; a failure throws its reason.
export async function sendPickedFile(page: VaultPage, itemId: string, type: string, file: PickedFile, keepCopy = true): Promise<void> {
  const [failed] = await sendEach(pageHost(page, page.settings.store), itemId, type, [file], keepCopy);
  if (failed) throw new Error(failed.why);
}

const vaultPanes = new WeakMap<VaultPage, { id: string; files: VaultFiles; target: HTMLElement }>();

// The files pane of a vault item's detail, or null when the vault keeps no files for its type.
// The list is read once per selection; redraws of the detail reuse it.
export function vaultFilesBody(page: VaultPage, item: { id: string; title: string; item_type: string }): HTMLElement | null {
  const host = pageHost(page, page.settings.store);
  if (!serverFilesPossible(host.settings(), item.item_type)) return null;
  let kept = vaultPanes.get(page);
  if (!kept || kept.id !== item.id) {
    const target = el("div", { class: "filespane" });
    const files: VaultFiles = new VaultFiles(host, { id: item.id, title: item.title, type: item.item_type }, () => setChildren(target, files.draw(true, true)));
    kept = { id: item.id, files, target };
    vaultPanes.set(page, kept);
    void files.read();
  }
  setChildren(kept.target, kept.files.draw(true, true));
  return kept.target;
}

const availableRows = new WeakMap<VaultPage, { id: string; enabled: boolean; item: { id: string; devices: unknown }; target: HTMLElement; draw: () => void }>();

// The "Available on" row of a vault item's detail, or null when its devices cannot be read. An
// open chooser lives on over redraws of the detail while the same item stays selected.
export function availableOnBody(page: VaultPage, item: { id: string; devices: unknown }): HTMLElement | null {
  if (!devicesReadable(item.devices)) return null;
  const enabled = page.vault.item_devices_enabled === true;
  let kept = availableRows.get(page);
  if (!kept || kept.id !== item.id || kept.enabled !== enabled) {
    const target = el("div", { class: "availableon" });
    const shown = { id: item.id, devices: item.devices };
    const draw = drawAvailableOn(target, pageHost(page, page.settings.store), shown, enabled);
    kept = { id: item.id, enabled, item: shown, target, draw };
    availableRows.set(page, kept);
  } else if (JSON.stringify(kept.item.devices) !== JSON.stringify(item.devices)) {
    kept.item.devices = item.devices;
    kept.draw();
  }
  return kept.target;
}

// The files pane of a device item's detail.
export function deviceFilesBody(page: VaultPage, item: { id: string; files: unknown }): HTMLElement {
  const target = el("div", { class: "filespane" });
  drawDeviceFiles(target, pageHost(page, page.settings.store), {
    id: item.id,
    files: readDeviceFiles(item.files),
    computer: page.platform.name,
    locked: page.session.status().locked,
  });
  return target;
}
