// The page's client of Corvane's desktop API. Every request is signed with this computer's
// device key: the page builds the signed text itself and has the native side sign it
// (`device_key_sign`), then sends the signature in three headers. Approvals on the phone are
// waited for by asking again with the approval id until the answer stops being pending.
import { CancelledError, VaultApiError, type VaultChoice } from "./errors";
import type { NativeClient } from "./native";

export { CancelledError, VaultApiError };

export interface Signer {
  deviceId: string;
  purpose?: string;
  sign?: (text: string) => Promise<string>;
  keyPair?: CryptoKeyPair;
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;
export type Json = Record<string, unknown>;

export const signatureRefused = "The device key did not answer a signature.";
export const defaultApprovalMs = 300_000;
const context = "tavlin-authenticator/v1";

export function desktopSigner(native: Pick<NativeClient, "deviceKeySign">, deviceId: string): Signer {
  if (!deviceId) throw new Error("A device id is needed to sign.");
  return {
    deviceId,
    purpose: "desktop_request",
    sign: async (text) => {
      const answer = await native.deviceKeySign(text);
      if (typeof answer !== "string" || !/^[A-Za-z0-9+/]+={0,2}$/.test(answer)) throw new Error(signatureRefused);
      let first: number;
      try {
        first = atob(answer).charCodeAt(0);
      } catch {
        throw new Error(signatureRefused);
      }
      if (first !== 0x30) throw new Error(signatureRefused);
      return answer;
    },
  };
}

const hex = (bytes: ArrayBuffer) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
const encoder = new TextEncoder();

// The UTF-8 bytes of a text. A buffer of the text's length holds an ASCII text exactly (JSON of
// Base64 or of most exports is ASCII), and writing into it skips the copy that encode() makes of
// a large body; a text it cannot hold is encoded anew.
export function utf8(text: string): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(text.length);
  const { read, written } = encoder.encodeInto(text, bytes);
  return read === text.length && written === text.length ? bytes : encoder.encode(text);
}

export async function sha256Hex(data: string | Uint8Array<ArrayBuffer>): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", typeof data === "string" ? utf8(data) : data));
}

// `body` is the body text, or its UTF-8 bytes when the caller has them already.
export async function signedText(purpose: string, method: string, path: string, deviceId: string, time: number, body: string | Uint8Array<ArrayBuffer>): Promise<string> {
  const lines = [context, purpose, method.toUpperCase(), path, deviceId, String(time), await sha256Hex(body)];
  if (lines.some((line) => /[\r\n]/.test(line))) throw new Error("a signed field cannot contain a line break");
  return lines.join("\n");
}

function derInteger(half: Uint8Array): number[] {
  let start = 0;
  while (start < half.length - 1 && half[start] === 0) start++;
  const bytes = [...half.slice(start)];
  if (bytes[0] & 0x80) bytes.unshift(0);
  return [0x02, bytes.length, ...bytes];
}

// The webview signs in the 64-byte r||s form; Corvane reads DER.
export function rsToDer(rs: Uint8Array): Uint8Array {
  const half = rs.length / 2;
  const body = [...derInteger(rs.slice(0, half)), ...derInteger(rs.slice(half))];
  return new Uint8Array([0x30, body.length, ...body]);
}

const base64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));

// A pause that ends early, as a cancellation, when the signal fires.
export function abortableSleep(signal: AbortSignal): (ms: number) => Promise<void> {
  return (ms) =>
    new Promise<void>((resolve, reject) => {
      if (signal.aborted) return reject(new CancelledError());
      const timer = setTimeout(() => {
        signal.removeEventListener("abort", stop);
        resolve();
      }, ms);
      const stop = () => {
        clearTimeout(timer);
        reject(new CancelledError());
      };
      signal.addEventListener("abort", stop, { once: true });
    });
}

// The value of a promise, or a cancellation as soon as the signal fires.
export function raced<T>(promise: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return promise;
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) {
      // The late result is ignored, its failure too.
      promise.catch(() => undefined);
      return reject(new CancelledError());
    }
    const stop = () => reject(new CancelledError());
    signal.addEventListener("abort", stop, { once: true });
    promise.then(
      (v) => {
        signal.removeEventListener("abort", stop);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener("abort", stop);
        reject(e);
      },
    );
  });
}

function obj(value: unknown): Json | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : null;
}

export interface ApprovalPrompt {
  number: string | null;
  text: string;
}

export function approvalPrompt(answer: unknown): ApprovalPrompt {
  const n = obj(answer)?.display_number;
  return Number.isInteger(n)
    ? { number: String(n), text: "Tap this number on your Tavlin Authenticator." }
    : { number: null, text: "Approve it on your Tavlin Authenticator." };
}

function failureOf(status: number, answer: unknown): VaultApiError {
  const detail = obj(obj(answer)?.detail);
  if (detail && typeof detail.code === "string") {
    const message = typeof detail.message === "string" ? detail.message : "";
    const reason = typeof detail.reason === "string" ? detail.reason : null;
    let choices: VaultChoice[] | null = null;
    if (Array.isArray(detail.vaults)) {
      choices = [];
      for (const v of detail.vaults) {
        const e = obj(v);
        if (e && typeof e.id === "string") choices.push({ id: e.id, name: typeof e.name === "string" ? e.name : "" });
      }
    }
    return new VaultApiError(detail.code, message, status, reason, choices);
  }
  if (status === 404) return new VaultApiError("not_enabled", "Autofill is not enabled.", status);
  return new VaultApiError(`http_${status}`, "Corvane refused the request.", status);
}

const periodKeys = new Set(["1m", "5m", "15m", "30m", "1h", "4h", "8h", "until_locked"]);

function isUnlockPeriod(v: unknown): boolean {
  const p = obj(v);
  if (!p || !periodKeys.has(p.choice as string) || !periodKeys.has(p.effective as string)) return false;
  const ceiling = p.ceiling === null || p.ceiling === undefined ? null : obj(p.ceiling);
  if (ceiling === null ? p.ceiling !== null && p.ceiling !== undefined : !periodKeys.has(ceiling.choice as string)) return false;
  if (!(p.seconds === null || (typeof p.seconds === "number" && p.seconds > 0))) return false;
  if (!Array.isArray(p.choices)) return false;
  return p.choices.every((c) => {
    const e = obj(c);
    return e && typeof e.key === "string" && typeof e.allowed === "boolean" && (e.seconds === null || typeof e.seconds === "number");
  });
}

export interface DeviceChoice {
  item_id: string;
  devices: "all" | Array<{ kind: string; id: string }>;
  registered: Array<{ kind: string; id: string; name: string; last_used_at: string | null; chosen: boolean }>;
}

function readDeviceChoice(v: unknown): DeviceChoice {
  const refused = new Error("Your devices could not be read. Try again.");
  const a = obj(v);
  if (!a || typeof a.item_id !== "string") throw refused;
  const pair = (x: unknown) => {
    const e = obj(x);
    return e && typeof e.kind === "string" && typeof e.id === "string" ? e : null;
  };
  let devices: DeviceChoice["devices"];
  if (a.devices === "all") devices = "all";
  else if (Array.isArray(a.devices) && a.devices.every(pair)) devices = a.devices.map((d) => ({ kind: (d as Json).kind as string, id: (d as Json).id as string }));
  else throw refused;
  if (!Array.isArray(a.registered)) throw refused;
  const registered = a.registered.map((r) => {
    const e = pair(r);
    if (!e || typeof e.name !== "string") throw refused;
    return {
      kind: e.kind as string,
      id: e.id as string,
      name: e.name,
      last_used_at: typeof e.last_used_at === "string" ? e.last_used_at : null,
      chosen: e.chosen === true,
    };
  });
  return { item_id: a.item_id, devices, registered };
}

export interface Attachment {
  id: string;
  file_name: string;
  size_bytes: number;
  created_at?: string;
}

function readAttachments(list: unknown): Attachment[] {
  const out: Attachment[] = [];
  for (const x of Array.isArray(list) ? list : []) {
    const e = obj(x);
    if (!e || typeof e.id !== "string" || e.id === "" || typeof e.file_name !== "string" || e.file_name === "") continue;
    if (typeof e.size_bytes !== "number" || !Number.isFinite(e.size_bytes)) continue;
    const a: Attachment = { id: e.id, file_name: e.file_name, size_bytes: e.size_bytes };
    if (typeof e.created_at === "string") a.created_at = e.created_at;
    out.push(a);
  }
  return out;
}

function readRequest(v: unknown): Json {
  const r = obj(v);
  if (!r || (typeof r.id !== "string" && typeof r.oauth_request_id !== "string")) throw new Error("The request could not be read.");
  return r;
}

const enc = encodeURIComponent;

export class VaultClient {
  static base = "/vault/browser";
  readonly origin: string;
  readonly signer: Signer;
  fetch: FetchLike;
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms));
  now: () => number = () => Date.now();

  constructor(origin: string, signer: Signer, fetchImpl?: FetchLike) {
    const url = new URL(origin);
    if (url.protocol !== "https:" && url.hostname !== "127.0.0.1" && url.hostname !== "localhost") {
      throw new Error("Corvane is an https:// origin");
    }
    this.origin = url.origin;
    this.signer = signer;
    this.fetch = fetchImpl ?? ((input, init) => globalThis.fetch(input, init));
  }

  get base(): string {
    return (this.constructor as typeof VaultClient).base;
  }

  // A copy whose pauses end, as a cancellation, when the signal fires.
  withSignal(signal: AbortSignal): this {
    const copy = Object.create(Object.getPrototypeOf(this)) as this;
    Object.assign(copy, this);
    copy.sleep = abortableSleep(signal);
    return copy;
  }

  async headers(method: string, path: string, body: string | Uint8Array<ArrayBuffer>): Promise<Record<string, string>> {
    const { deviceId } = this.signer;
    if (!deviceId) throw new Error("A device id is needed to sign.");
    const time = Math.floor(this.now() / 1000);
    const text = await signedText(this.signer.purpose ?? "browser_request", method, path, deviceId, time, body);
    let signature: string;
    if (typeof this.signer.sign === "function") {
      signature = await this.signer.sign(text);
    } else if (this.signer.keyPair) {
      const rs = await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, this.signer.keyPair.privateKey, utf8(text));
      signature = base64(rsToDer(new Uint8Array(rs)));
    } else {
      throw new Error(signatureRefused);
    }
    return { "X-Tavlin-Device": deviceId, "X-Tavlin-Time": String(time), "X-Tavlin-Signature": signature };
  }

  // The body is encoded to UTF-8 once: those bytes are hashed for the signature and sent as they
  // are, so a large body (an import's file, an attachment) is not encoded again by fetch. They go
  // as a Blob, made with one copy: fetch passes a Blob on as it is, where it would copy a byte
  // array again, or encode a text, on the page's thread before the request starts.
  async call(method: string, path: string, body?: unknown): Promise<unknown> {
    const bytes = utf8(body === undefined ? "" : JSON.stringify(body));
    const headers = await this.headers(method, path, bytes);
    if (bytes.length > 0) headers["Content-Type"] = "application/json";
    const init: RequestInit = { method, headers, credentials: "omit", cache: "no-store", redirect: "error" };
    if (bytes.length > 0) init.body = new Blob([bytes]);
    const response = await this.fetch(this.origin + path, init);
    let answer: unknown = null;
    try {
      answer = JSON.parse(await response.text());
    } catch {
      answer = null;
    }
    if (response.status < 200 || response.status > 299) throw failureOf(response.status, answer);
    return answer;
  }

  async askAgain(path: string, body: unknown, method = "POST"): Promise<unknown> {
    let deadline: number | null = null;
    for (;;) {
      const answer = await this.call(method, path, body);
      const a = obj(answer);
      if (!a || a.approval_pending !== true) return answer;
      if (deadline === null) {
        const at = typeof a.expires_at === "string" ? Date.parse(a.expires_at) : NaN;
        deadline = Number.isFinite(at) ? at : this.now() + defaultApprovalMs;
      }
      if (this.now() >= deadline) {
        throw new VaultApiError("approval_timed_out", "The person did not approve this request in time.", 409);
      }
      const after = typeof a.retry_after_seconds === "number" && Number.isFinite(a.retry_after_seconds) ? a.retry_after_seconds : 1;
      await this.sleep(Math.min(5, Math.max(1, after)) * 1000);
    }
  }

  private at(rest: string): string {
    return `${this.base}/${rest}`;
  }
  get(rest: string) {
    return this.call("GET", this.at(rest));
  }
  post(rest: string, body: unknown = {}) {
    return this.call("POST", this.at(rest), body);
  }
  put(rest: string, body: unknown) {
    return this.call("PUT", this.at(rest), body);
  }
  patch(rest: string, body: unknown) {
    return this.call("PATCH", this.at(rest), body);
  }
  delete(rest: string, body: unknown) {
    return this.call("DELETE", this.at(rest), body);
  }
  again(rest: string, body: unknown, method = "POST") {
    return this.askAgain(this.at(rest), body, method);
  }
}

export class DesktopVaultClient extends VaultClient {
  static base = "/vault/desktop";
  shareOffered = false;

  async matches(): Promise<never> {
    throw new Error("The desktop app does not match web pages.");
  }
  async reveal(): Promise<never> {
    throw new Error("The desktop app reveals with revealField(), never for a web page.");
  }
  async copy(): Promise<never> {
    throw new Error("The desktop app reveals with revealField().");
  }
  async save(): Promise<never> {
    throw new Error("The desktop app does not save logins from web pages.");
  }

  // ---- Zuzid and items ----
  items() {
    return this.get("items");
  }
  async revealField(body: { session: string; item_id: string; field: string; vault_id?: string; approval_id?: string }): Promise<unknown> {
    try {
      return await this.post("reveal", body);
    } catch (e) {
      if (e instanceof VaultApiError && e.code === "field_not_set") return null;
      throw e;
    }
  }
  code(session: string, item_id: string, vault_id?: string) {
    return this.revealField(vault_id ? { session, item_id, field: "totp", vault_id } : { session, item_id, field: "totp" });
  }
  revealCardField(session: string, item_id: string, field: string, approval_id: string) {
    return this.again("reveal", { session, item_id, field, approval_id });
  }
  setFavourite(item_id: string, favourite: boolean) {
    return this.post("favourite", { item_id, favourite });
  }
  cardApprove(session: string, item_id: string) {
    return this.post("card/approve", { session, item_id });
  }
  createItem(body: Json) {
    return this.post("items", body);
  }
  updateItem(id: string, body: Json) {
    return this.patch(`items/${enc(id)}`, body);
  }
  trashItem(id: string, session: string) {
    return this.post(`items/${enc(id)}/trash`, { session });
  }
  async documentCategories(): Promise<Array<{ key: string; name: string }>> {
    const list = obj(await this.get("document-categories"))?.categories;
    const out: Array<{ key: string; name: string }> = [];
    for (const x of Array.isArray(list) ? list : []) {
      const e = obj(x);
      if (e && typeof e.key === "string" && e.key !== "" && typeof e.name === "string") out.push({ key: e.key, name: e.name });
    }
    return out;
  }
  async itemDevices(id: string): Promise<DeviceChoice> {
    return readDeviceChoice(await this.get(`items/${enc(id)}/devices`));
  }
  async chooseItemDevices(id: string, session: string, devices: DeviceChoice["devices"]): Promise<DeviceChoice> {
    if (Array.isArray(devices) && devices.length === 0) throw new Error("Choose at least one device.");
    return readDeviceChoice(await this.put(`items/${enc(id)}/devices`, { session, devices }));
  }
  async itemFiles(id: string): Promise<Attachment[]> {
    return readAttachments(obj(await this.get(`items/${enc(id)}/attachments`))?.attachments);
  }
  async attachFile(id: string, session: string, file_name: string, content_base64: string): Promise<Attachment> {
    const answer = obj(await this.post(`items/${enc(id)}/attachments`, { session, file_name, content_base64 }));
    const [attachment] = readAttachments(answer ? [answer.attachment] : []);
    if (!attachment) throw new Error("The file was sent, but the answer could not be read. Refresh to see it.");
    return attachment;
  }
  async removeFile(id: string, a: string, session: string): Promise<Attachment[]> {
    return readAttachments(obj(await this.delete(`items/${enc(id)}/attachments/${enc(a)}`, { session }))?.attachments);
  }
  fileApprove(id: string, a: string, session: string) {
    return this.post(`items/${enc(id)}/attachments/${enc(a)}/download`, { session });
  }
  downloadFile(id: string, a: string, session: string, approval_id: string) {
    return this.again(`items/${enc(id)}/attachments/${enc(a)}/download`, { session, approval_id });
  }
  importPreview(body: Json) {
    return this.post("import/preview", body);
  }
  importConfirm(body: Json) {
    return this.post("import/confirm", body);
  }
  shareHistory(query: { scope?: string; after?: string; tombstones_after?: string; limit?: number }) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, String(v));
    const text = q.toString();
    return this.get(text ? `share-history?${text}` : "share-history");
  }

  // ---- Session, account and this computer ----
  unlockStart() {
    return this.post("unlock", {});
  }
  unlockWait(approval_id: string) {
    return this.again("unlock", { approval_id });
  }
  lock(session: string) {
    return this.post("lock", { session });
  }
  async setUnlockPeriod(session: string, choice: string): Promise<unknown> {
    const answer = await this.put("unlock-period", { session, choice });
    if (!isUnlockPeriod(answer)) throw new Error("The server's answer was not an unlock period.");
    return answer;
  }
  pairConfirm(approval_id: string) {
    return this.again("pair/confirm", { approval_id });
  }
  profile() {
    return this.get("profile");
  }
  disconnect() {
    return this.post("disconnect", {});
  }

  // ---- Agents, servers and consent ----
  setAgentKeyWindow(session: string, choice: string) {
    return this.put("agent-key-window", { session, choice });
  }
  endAgentKeyWindow(session: string, window_id?: string) {
    return this.post("agent-key-window/end", window_id === undefined ? { session } : { session, window_id });
  }
  agentWindows(id: string) {
    return this.get(`items/${enc(id)}/agent-windows`);
  }
  setAgentWindow(body: Json) {
    return this.put("agent-window", body);
  }
  endAgentWindow(session: string, item_id: string, client_id: string) {
    return this.post("agent-window/end", { session, item_id, client_id });
  }
  agentUseApprove(body: Json) {
    return this.post("agent-use/approve", body);
  }
  agentUseWait(body: Json) {
    return this.again("agent-use/approve", body);
  }
  sshAccessRequest(session: string, request: Json) {
    return this.post("ssh/access-request", { ...request, session });
  }
  sshAccessRequests(session: string) {
    return this.post("ssh/access-requests", { session });
  }
  sshAccessDecide(body: Json) {
    return this.post("ssh/access-decide", body);
  }
  async pendingAuthorizations(): Promise<unknown[]> {
    const answer = await this.get("authorizations/pending");
    if (Array.isArray(answer)) return answer;
    const a = obj(answer);
    for (const key of ["requests", "pending", "items"]) if (a && Array.isArray(a[key])) return a[key] as unknown[];
    return [];
  }
  async authorization(id: string, deliver?: string): Promise<Json> {
    const q = deliver === undefined ? "" : `?deliver=${enc(deliver)}`;
    return readRequest(await this.get(`authorizations/${enc(id)}${q}`));
  }
  async claimAuthorization(oauth_request_id: string): Promise<Json> {
    return readRequest(await this.post("authorizations/claim", { oauth_request_id }));
  }
  consent(id: string, body: Json) {
    return this.post(`authorizations/${enc(id)}/consent`, body);
  }
  denyAuthorization(id: string) {
    return this.post(`authorizations/${enc(id)}/deny`, {});
  }
  async agentGrants(): Promise<unknown> {
    const answer = await this.get("grants");
    this.shareOffered = obj(answer)?.one_tap_share === true;
    return answer;
  }
  shareItemWithAgent(grantId: string, item_id: string) {
    return this.post(`agents/grants/${enc(grantId)}/items`, { item_id });
  }
  disconnectAgent(id: string) {
    return this.post(`agents/${enc(id)}/disconnect`, {});
  }
}

export type ShowPrompt = (number: string | null, text: string) => void;

export async function unlockWithPhone(client: DesktopVaultClient, show: ShowPrompt, signal?: AbortSignal): Promise<unknown> {
  const c = signal ? client.withSignal(signal) : client;
  const first = await raced(c.unlockStart(), signal);
  const prompt = approvalPrompt(first);
  show(prompt.number, prompt.text);
  return raced(c.unlockWait(String(obj(first)?.approval_id ?? "")), signal);
}

export async function revealCardFields(
  client: DesktopVaultClient,
  session: string,
  item: string,
  fields: string[],
  show: ShowPrompt,
  signal?: AbortSignal,
  shownSeconds = 60,
): Promise<{ values: Record<string, string>; shown_for_seconds: number }> {
  const c = signal ? client.withSignal(signal) : client;
  const first = await raced(c.cardApprove(session, item), signal);
  const prompt = approvalPrompt(first);
  show(prompt.number, prompt.text);
  const approval = String(obj(first)?.approval_id ?? "");
  const values: Record<string, string> = {};
  let shown = shownSeconds;
  for (const field of fields) {
    let answer: Json | null;
    try {
      answer = obj(await raced(c.revealCardField(session, item, field, approval), signal));
    } catch (e) {
      if (e instanceof VaultApiError && e.code === "field_not_set") continue;
      throw e;
    }
    if (typeof answer?.value === "string") values[field] = answer.value;
    if (typeof answer?.shown_for_seconds === "number") shown = Math.min(shown, answer.shown_for_seconds);
  }
  return { values, shown_for_seconds: shown };
}

export async function downloadFilesWithApproval(
  client: DesktopVaultClient,
  session: string,
  itemId: string,
  attachments: string[],
  show: ShowPrompt,
  signal?: AbortSignal,
): Promise<unknown[]> {
  if (attachments.length === 0) return [];
  const c = signal ? client.withSignal(signal) : client;
  const first = await raced(c.fileApprove(itemId, attachments[0], session), signal);
  const prompt = approvalPrompt(first);
  show(prompt.number, prompt.text);
  const approval = String(obj(first)?.approval_id ?? "");
  const out: unknown[] = [];
  for (const a of attachments) out.push(await raced(c.downloadFile(itemId, a, session, approval), signal));
  return out;
}

export interface AgentPrompt {
  prompt_id: string;
  agent: string;
  title: string;
  operation: string;
  host: string;
  field?: string | null;
}

export async function approveAgentUse(
  client: DesktopVaultClient,
  session: string,
  prompt: AgentPrompt,
  show: ShowPrompt,
  signal?: AbortSignal,
): Promise<{ approved: boolean; opened?: unknown }> {
  const c = signal ? client.withSignal(signal) : client;
  const fresh = [...crypto.getRandomValues(new Uint8Array(16))];
  const binding = await sha256Hex(
    JSON.stringify([prompt.prompt_id, prompt.agent, prompt.title, prompt.operation, prompt.host, prompt.field ?? "", fresh]),
  );
  const body: Json = { session, agent: prompt.agent, operation: prompt.operation, binding };
  let first: unknown;
  try {
    first = await raced(c.agentUseApprove(body), signal);
  } catch (e) {
    if (e instanceof CancelledError || (e as { code?: unknown })?.code === "approval_declined") throw e;
    const opened = await unlockWithPhone(client, show, signal);
    return { approved: Boolean(opened), opened };
  }
  const p = approvalPrompt(first);
  show(p.number, p.text);
  const final = obj(await raced(c.agentUseWait({ ...body, approval_id: obj(first)?.approval_id }), signal));
  return { approved: final?.approved === true };
}
