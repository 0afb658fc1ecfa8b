// Moving an item between this computer and the vault, files included. Either move undoes what it
// made when a later step fails: a half-made vault copy goes to the trash, a half-made device copy
// is deleted, so the item is never lost and never left in two places.
import { approvalPrompt, raced } from "../base/api";
import { CancelledError, VaultApiError } from "../base/errors";
import { sayError } from "../base/wording";
import type { VaultPage } from "./page";
import { base64Length, downloadWithApproval, readDeviceFiles, serverFilesPossible, storeName, uploadLimit, type DeviceFile } from "./files";
import { obj, pageHost, type VaultHost } from "./host";

type Json = Record<string, unknown>;


// The secret fields a computer may keep on its own, by type; other types stay in the vault.
export const keepableHere: Record<string, string[]> = {
  login: ["password"],
  api_secret: ["value"],
  identity: ["full_name", "email", "phone", "company", "address_line1", "address_line2", "city", "state", "postal_code", "country"],
};

export const keepHint = "Keep it in Sync, and under “Available on” choose devices → “Only the devices I choose” with this computer.";

export class MoveError extends Error {}

const notWhole = (name: string) => new MoveError(`${name} did not arrive whole. Nothing was moved.`);

// The button of a device item that moves it into the vault, and why it cannot when it cannot.
export function moveToVaultOffer(settings: Json, item: { item_type: string; files: unknown[] }): { label: string; disabled: string | null } {
  const withFiles = item.item_type === "document" || item.files.length > 0;
  const label = withFiles ? `Move to ${storeName(settings)}` : "Move to Sync";
  if (withFiles && uploadLimit(settings, item.item_type) === null) {
    return { label, disabled: `Not available yet: this computer cannot send files to ${storeName(settings)} yet. It stays here, sealed.` };
  }
  return { label, disabled: null };
}

// Creates an item in the vault; a card's security code asks the phone first, then the same
// request is repeated with the approval.
export async function createInVault(host: VaultHost, body: Json, title: string): Promise<Json> {
  const client = host.client();
  if (!client) throw new Error("This computer is not connected to your vault.");
  const session = await host.unlocked();
  const request = { ...body, session };
  let first: Json | null;
  try {
    first = obj(await client.createItem(request));
  } catch (e) {
    // The server wants the phone again: the session ends so that the next try asks it.
    if (e instanceof VaultApiError && e.code === "step_up_required") host.lockWindow();
    throw e;
  }
  if (first?.approval_required === true && typeof first.approval_id === "string") {
    const approvalId = first.approval_id;
    let fresh = false;
    const answer = await host.askPhone(`Store the security code — ${title}`, "Storing a card’s CVV asks your phone, even while your vault is unlocked.", async (show, signal) => {
      // The first answer's number is shown at once; "Try again" asks for a new approval.
      let id = approvalId;
      if (fresh) {
        const again = obj(await raced(client.createItem(request), signal));
        if (again?.approval_required !== true || typeof again.approval_id !== "string") return again;
        id = again.approval_id;
        const p = approvalPrompt(again);
        show(p.number, p.text);
      } else {
        const p = approvalPrompt(first);
        show(p.number, p.text);
      }
      fresh = true;
      return obj(await raced(client.withSignal(signal).again("items", { ...request, approval_id: id }), signal));
    });
    if (answer === null) throw new CancelledError();
    first = answer;
  }
  const item = obj(first?.item);
  if (!item || typeof item.id !== "string") throw new Error("The vault saved it, but its answer could not be read. Refresh to see it.");
  return item;
}

// ---- This computer → the vault -------------------------------------------------------------------

export async function moveToVault(host: VaultHost, deviceItemId: string): Promise<void> {
  const client = host.client();
  if (!client) throw new Error("This computer is not connected to your vault.");
  const opened = obj(await host.native.localItemOpen(deviceItemId));
  if (!opened) throw new Error("No such item.");
  const type = String(opened.item_type ?? "");
  const title = String(opened.title ?? "");
  const secrets = obj(opened.secrets) ?? {};
  const files = readDeviceFiles(opened.files);
  const settings = host.settings();
  const offer = moveToVaultOffer(settings, { item_type: type, files });
  if (offer.disabled) throw new MoveError(offer.disabled);
  const body: Json = { item_type: type, title, fields: { ...(obj(opened.fields) ?? {}), ...secrets } };
  if (typeof secrets.cvv === "string" && secrets.cvv !== "") body.confirm_store_cvv = true;
  const created = await createInVault(host, body, title);
  const newId = created.id as string;
  try {
    if (files.length > 0) {
      const limit = uploadLimit(settings, type)!;
      const session = await host.unlocked();
      for (const f of files) {
        const exported = obj(await host.native.localFileExport(deviceItemId, f.id, limit)) ?? {};
        const content = typeof exported.content === "string" ? exported.content : "";
        if (exported.size !== f.size || base64Length(content) !== f.size) throw notWhole(f.name);
        const attached = await client.attachFile(newId, session, typeof exported.name === "string" ? exported.name : f.name, content);
        if (attached.size_bytes !== f.size) throw notWhole(f.name);
      }
    }
  } catch (failure) {
    await trashQuietly(host, newId);
    throw failure;
  }
  await host.native.localItemDelete(deviceItemId);
  host.toast(
    files.length > 0
      ? `Moved to ${storeName(settings)}: it and its files are in your vault now, and no longer only on this computer.`
      : "Moved to Sync: it is in your vault now, and no longer only on this computer.",
    "ok",
    6,
  );
  await Promise.allSettled([host.refreshVault(), host.refreshLocal()]);
}

async function trashQuietly(host: VaultHost, itemId: string): Promise<void> {
  try {
    const session = await host.unlocked();
    await host.client()?.trashItem(itemId, session);
  } catch {
    // the failure that started the undo is the one the person reads
  }
}

// ---- The vault → only this computer -------------------------------------------------------------

export interface VaultItem {
  id: string;
  item_type: string;
  title: string;
  fields?: unknown;
  secret_fields_set?: unknown;
  vault?: unknown;
  attachment_count?: unknown;
}

const setSecrets = (item: VaultItem) => (Array.isArray(item.secret_fields_set) ? item.secret_fields_set.filter((f): f is string => typeof f === "string") : []);

// Why the item cannot be kept only here, or null when it can.
export function keepHereRefusal(item: VaultItem): string | null {
  const kind = obj(item.vault)?.kind;
  if (kind !== undefined && kind !== null && kind !== "personal") return `Only your own items can be kept only on this computer. ${keepHint}`;
  const allowed = keepableHere[item.item_type];
  const set = setSecrets(item);
  const field = allowed ? set.find((f) => !allowed.includes(f)) : (set[0] ?? item.item_type);
  if (field !== undefined) return `This item holds a field (${field}) that a computer never receives, so it cannot be kept only here. ${keepHint}`;
  return null;
}

export function fileCount(item: VaultItem): number {
  return typeof item.attachment_count === "number" && item.attachment_count > 0 ? item.attachment_count : 0;
}

// The confirmation's text before keeping a vault item only here.
export function keepHereText(files: number): string {
  const base =
    "It leaves your vault (to its trash, restorable on the web) and your other devices. Only this computer will have it, sealed here; only agents running here can use it, with your approval.";
  if (files === 0) return base;
  return `${base} Its ${files === 1 ? "file is" : `${files} files are`} copied here first — your phone asks once.`;
}

export const cannotCopyFiles =
  "This item has files, and this computer cannot copy them from your vault yet, so it stays in your vault with them. Nothing was moved.";

// Asks, then moves the item; answers true when it moved.
export async function keepOnlyHere(host: VaultHost, item: VaultItem, canCopyFiles: boolean): Promise<boolean> {
  const files = fileCount(item);
  if (files > 0 && !canCopyFiles) {
    await host.confirm("This item has files", cannotCopyFiles, "OK");
    return false;
  }
  if (!(await host.confirm("Keep it only on this computer?", keepHereText(files), "Keep only here"))) return false;
  try {
    await moveHere(host, item);
  } catch (failure) {
    if (failure instanceof CancelledError) return false;
    host.toast(sayError(failure), "warn", 9);
    return false;
  }
  host.toast("Kept only on this computer: it left your vault (restore it from the trash on the web) and your other devices.", "ok", 7);
  await Promise.allSettled([host.refreshVault(), host.refreshLocal()]);
  return true;
}

export async function moveHere(host: VaultHost, item: VaultItem): Promise<void> {
  const refusal = keepHereRefusal(item);
  if (refusal) throw new MoveError(refusal);
  const client = host.client();
  if (!client) throw new Error("This computer is not connected to your vault.");
  const session = await host.unlocked();
  const secrets: Json = {};
  for (const field of setSecrets(item)) {
    const answer = obj(await client.revealField({ session, item_id: item.id, field }));
    if (answer && answer.value !== undefined && answer.value !== null) secrets[field] = answer.value;
  }
  const saved = obj(await host.native.localItemSave({ item_type: item.item_type, title: item.title, fields: obj(item.fields) ?? {}, secrets }));
  const localId = typeof saved?.id === "string" ? saved.id : null;
  if (!localId) throw new Error("This computer saved it, but its answer could not be read.");
  try {
    const expected = fileCount(item);
    if (expected > 0) await bringFilesHere(host, item, localId, expected);
    await client.trashItem(item.id, await host.unlocked());
  } catch (failure) {
    await host.native.localItemDelete(localId).catch(() => undefined);
    throw failure;
  }
}

async function bringFilesHere(host: VaultHost, item: VaultItem, localId: string, expected: number): Promise<void> {
  const client = host.client()!;
  const list = await client.itemFiles(item.id);
  const answers = await downloadWithApproval(host, item.id, list, `Keep only on this computer — ${item.title}`, "Opening a file from your vault asks your phone, even while your vault is unlocked.");
  if (answers === null) throw new MoveError("Cancelled. Nothing was moved.");
  if (answers.length !== expected) throw new MoveError(`This item has ${expected} files and ${answers.length} arrived. Nothing was moved.`);
  const arrived: DeviceFile[] = [];
  let last: DeviceFile[] = [];
  for (const a of answers) {
    const e = obj(a) ?? {};
    const name = typeof e.file_name === "string" ? e.file_name : "";
    const content = typeof e.content_base64 === "string" ? e.content_base64 : "";
    arrived.push({ id: "", name, size: base64Length(content) });
    last = readDeviceFiles(obj(await host.native.localFileAddBytes(localId, name, content))?.files);
  }
  const whole = last.length >= expected && arrived.every((f) => last.some((l) => l.name === f.name && l.size === f.size));
  if (!whole) throw new MoveError("A file did not arrive whole. Nothing was moved.");
}

// ---- In the window ---------------------------------------------------------------------------------

// Starts the move an item's detail offers: a device item into the vault, a vault item to this
// computer only.
export async function startMove(page: VaultPage, item: Record<string, unknown>): Promise<void> {
  const host = pageHost(page, page.settings.store);
  const id = typeof item.id === "string" ? item.id : "";
  if (obj(item.vault)?.kind === "device" || id.startsWith("local-")) {
    try {
      await moveToVault(host, id);
    } catch (failure) {
      if (!(failure instanceof CancelledError)) host.toast(sayError(failure), "warn", 6);
    }
    return;
  }
  const type = typeof item.item_type === "string" ? item.item_type : "";
  await keepOnlyHere(host, { ...item, id, item_type: type, title: typeof item.title === "string" ? item.title : "" }, serverFilesPossible(host.settings(), type));
}
