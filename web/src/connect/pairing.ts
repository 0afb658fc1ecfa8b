// Pairing this computer with the person's account: the run the welcome screen's Connect starts.
// The person signs in in the browser; the page registers itself as an OAuth client, takes a token
// through the loopback redirect with PKCE, has the core make a device key and asks Corvane to pair
// it; the person then taps the shown number on the phone, which the first request signed with the
// new key waits for. The run ends with the connection record the core has stored.
import { approvalPrompt, abortableSleep, desktopSigner, DesktopVaultClient, raced, type FetchLike } from "../base/api";
import { CancelledError, VaultApiError } from "../base/errors";
import type { NativeClient } from "../base/native";
import type { Tier } from "../base/tier";
import { PairingError, type PairStep } from "../base/wording";

export { PairingError as PairStepError };

export interface PairLog {
  step: string;
  outcome: "ok" | "failed";
  code?: string;
  status?: number;
}

export interface PairRunArgs {
  native: Pick<
    NativeClient,
    "loopbackListen" | "openAuthorize" | "loopbackWait" | "loopbackFinish" | "deviceKeyCreate" | "deviceKeySign" | "deviceKeyCommit" | "deviceKeyForget"
  >;
  fetchImpl?: FetchLike;
  tier: Tier;
  name: string;
  show: (number: string | null, text: string) => void;
  sleep?: (ms: number) => Promise<void>;
  signal: AbortSignal;
  log: (entry: PairLog) => void;
}

export interface ConnectionRecord {
  tier: string;
  api_origin: string;
  device_id: string;
  name: string;
  key_storage: string;
}

export type PairRun = (args: PairRunArgs) => Promise<ConnectionRecord>;

export interface SignInDescription {
  resource: string;
  authorization_endpoint: string;
  token_endpoint: string;
  registration_endpoint: string;
  scope: string;
}

export interface Pkce {
  verifier: string;
  challenge: string;
  state: string;
}

type Json = Record<string, unknown>;

function obj(value: unknown): Json | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : null;
}

// A failure of the step running now; the wrapper passes it on as it is.
class StepFailure extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly status?: number,
  ) {
    super(message);
  }
}

const fail = (code: string, message: string, status?: number): never => {
  throw new StepFailure(code, message, status);
};

// Any failure as the step's PairStepError.
export function stepError(step: PairStep, failure: unknown): PairingError {
  if (failure instanceof PairingError) return failure;
  if (failure instanceof StepFailure) return new PairingError(step, failure.code, failure.message, failure, failure.status);
  if (failure instanceof VaultApiError) {
    const message = failure.detail.replace(/^[a-z0-9_]+: /, "");
    return new PairingError(step, failure.code, message, failure, failure.status);
  }
  if (failure instanceof TypeError) return new PairingError(step, "network", "No answer reached the app.", failure);
  if (typeof failure === "string") return new PairingError(step, "refused", failure, failure);
  const message = failure instanceof Error && failure.message ? failure.message : "Something went wrong.";
  return new PairingError(step, "error", message, failure);
}

const b64url = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

function random(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return bytes;
}

export async function makePkce(): Promise<Pkce> {
  const verifier = b64url(random(32));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: b64url(new Uint8Array(digest)), state: b64url(random(16)) };
}

// The address that opens the sign-in in the browser: the endpoint with its query replaced.
export function authorizationUrl(d: SignInDescription, clientId: string, redirectUri: string, pkce: Pkce): string {
  const url = new URL(d.authorization_endpoint);
  url.search = new URLSearchParams([
    ["response_type", "code"],
    ["client_id", clientId],
    ["redirect_uri", redirectUri],
    ["scope", d.scope],
    ["resource", d.resource],
    ["code_challenge", pkce.challenge],
    ["code_challenge_method", "S256"],
    ["state", pkce.state],
  ]).toString();
  return url.href;
}

// The code of the browser's callback, once it is this run's own.
export function callbackCode(reached: unknown, port: number, state: string): string {
  let url: URL | null = null;
  try {
    url = typeof reached === "string" ? new URL(reached) : null;
  } catch {
    url = null;
  }
  if (!url || url.protocol !== "http:" || url.hostname !== "127.0.0.1" || url.port !== String(port) || url.pathname !== "/callback") {
    fail("callback_invalid", "That is not this app's sign-in callback.");
  }
  const query = url!.searchParams;
  if (query.get("state") !== state) fail("state_mismatch", "The sign-in answer is for another request.");
  const error = query.get("error");
  if (error !== null) fail("sign_in_refused", `Sign-in refused: ${error}`);
  const code = query.get("code");
  if (code === null || code === "") fail("no_code", "The sign-in answer carries no code.");
  return code!;
}

export function scopeOf(metadata: Json): string {
  const list = metadata.scopes_supported;
  return Array.isArray(list) && list.length > 0 && list.every((s) => typeof s === "string") ? list.join(" ") : "openid";
}

const plain: RequestInit = { credentials: "omit", cache: "no-store", redirect: "error" };

async function readJson(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return null;
  }
}

const ok = (status: number) => status >= 200 && status <= 299;

// A sign-in description document, with the failures of discovery.
async function describe(fetchImpl: FetchLike, url: string): Promise<Json> {
  const response = await fetchImpl(url, { ...plain, method: "GET", headers: { Accept: "application/json" } });
  if (response.status === 404) fail("not_enabled", "This Tavlin account does not offer the desktop app yet.", 404);
  if (!ok(response.status)) fail(`http_${response.status}`, "Corvane did not describe its sign-in.", response.status);
  const answer = obj(await readJson(response));
  if (!answer) fail("discovery_failed", "Corvane's sign-in description is not JSON.", 502);
  return answer!;
}

function tested(text: unknown, what: string, hosts: Set<string>): URL {
  let url: URL | null = null;
  try {
    url = typeof text === "string" ? new URL(text) : null;
  } catch {
    url = null;
  }
  if (!url || url.protocol !== "https:" || !hosts.has(url.host)) fail("host_refused", `Corvane named a ${what} outside its own hosts.`);
  return url!;
}

export async function discover(fetchImpl: FetchLike, tier: Tier): Promise<SignInDescription> {
  const own = new Set([new URL(tier.console).host, new URL(tier.api).host]);
  const withVaultWeb = new Set([...own, new URL(tier.accountHost).host]);
  const resourceMeta = await describe(fetchImpl, `${tier.api}/.well-known/oauth-protected-resource/mcp/credentials`);
  const servers: unknown[] = Array.isArray(resourceMeta.authorization_servers) ? resourceMeta.authorization_servers : [];
  if (typeof resourceMeta.resource !== "string" || typeof servers[0] !== "string") {
    fail("discovery_failed", "The resource metadata names no resource or authorization server.", 502);
  }
  const server = tested(servers[0], "sign-in server", own);
  const resourceText = resourceMeta.resource as string;
  const resource = tested(resourceText, "resource", own);
  const serverPath = server.pathname.replace(/\/$/, "");
  const meta = await describe(fetchImpl, `${server.origin}/.well-known/oauth-authorization-server${serverPath}`);
  if (typeof meta.registration_endpoint !== "string") {
    fail("client_needed", "This Tavlin account does not let the app register itself yet.", 409);
  }
  const authorize = tested(meta.authorization_endpoint, "sign-in endpoint", withVaultWeb);
  const token = tested(meta.token_endpoint, "token endpoint", own);
  const registration = tested(meta.registration_endpoint, "registration endpoint", own);
  const resourceHref = resourceText.endsWith("/") ? resource.href : resource.href.replace(/\/$/, "");
  return {
    resource: resourceHref,
    authorization_endpoint: authorize.href,
    token_endpoint: token.href,
    registration_endpoint: registration.href,
    scope: scopeOf(meta),
  };
}

export const pairThisComputer: PairRun = async (args) => {
  const { native, tier, signal } = args;
  const fetchImpl: FetchLike = args.fetchImpl ?? ((input, init) => globalThis.fetch(input, init));

  // Every step goes through here: stopped when cancelled, raced with the signal but the commit,
  // logged once, its failure made the step's.
  const step = async <T>(name: PairStep, run: () => Promise<T>, raceSignal = true): Promise<T> => {
    if (signal.aborted) throw new CancelledError();
    try {
      const value = await (raceSignal ? raced(run(), signal) : run());
      args.log({ step: name, outcome: "ok" });
      return value;
    } catch (failure) {
      if (failure instanceof CancelledError) throw failure;
      const e = stepError(name, failure);
      const entry: PairLog = { step: name, outcome: "failed", code: e.code };
      if (e.status !== undefined) entry.status = e.status;
      args.log(entry);
      throw e;
    }
  };

  const described = await step("discovery", () => discover(fetchImpl, tier));

  let token: string | null = null;
  let listening = false;
  try {
    const port = await step("loopback", async () => {
      const answer = obj(await native.loopbackListen());
      listening = true;
      const p = answer?.port;
      if (typeof p !== "number" || !Number.isInteger(p) || p < 1024 || p > 65535) fail("loopback_failed", "A loopback port is 1024–65535.");
      return p as number;
    });
    const redirectUri = `http://127.0.0.1:${port}/callback`;
    const { clientId, pkce } = await step("registration", async () => {
      const response = await fetchImpl(described.registration_endpoint, {
        ...plain,
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({
          client_name: "Tavlin Zuzid (desktop)",
          redirect_uris: [redirectUri],
          grant_types: ["authorization_code", "refresh_token"],
          response_types: ["code"],
          token_endpoint_auth_method: "none",
        }),
      });
      const id = obj(await readJson(response))?.client_id;
      if ((response.status !== 200 && response.status !== 201) || typeof id !== "string" || id === "") {
        fail("registration_failed", "The app could not register itself with Corvane.", response.status);
      }
      return { clientId: id as string, pkce: await makePkce() };
    });
    await step("browser", async () => {
      await native.openAuthorize(authorizationUrl(described, clientId, redirectUri, pkce));
    });
    const code = await step("callback", async () => {
      const reached = await native.loopbackWait({ connected: tier.connected, connectFailed: tier.connectFailed, state: pkce.state });
      return callbackCode(reached, port, pkce.state);
    });
    token = await step("token", async () => {
      const response = await fetchImpl(described.token_endpoint, {
        ...plain,
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams([
          ["grant_type", "authorization_code"],
          ["code", code],
          ["code_verifier", pkce.verifier],
          ["client_id", clientId],
          ["redirect_uri", redirectUri],
          ["resource", described.resource],
        ]).toString(),
      });
      const answer = obj(await readJson(response));
      const access = answer?.access_token;
      if (!ok(response.status) || typeof access !== "string") {
        const error = typeof answer?.error === "string" && answer.error !== "" ? answer.error : `http_${response.status}`;
        fail(error, "Sign-in did not complete.", response.status);
      }
      return access as string;
    });
  } finally {
    if (listening) {
      try {
        await native.loopbackFinish(token !== null);
      } catch {
        // the listener's own failure to close changes nothing here
      }
    }
  }

  const made = await step("key", async () => {
    const answer = obj(await native.deviceKeyCreate());
    if (typeof answer?.public_key !== "string" || typeof answer.key_storage !== "string") {
      fail("key_failed", "The device key was not made.");
    }
    return { public_key: answer!.public_key as string, key_storage: answer!.key_storage as string };
  });

  try {
    const paired = await step("pair", async () => {
      const bearer = token;
      token = null;
      const response = await fetchImpl(`${tier.api}/vault/desktop/pair`, {
        ...plain,
        method: "POST",
        headers: { Authorization: `Bearer ${bearer}`, "Content-Type": "application/json" },
        body: JSON.stringify({ name: args.name, public_key: made.public_key, key_storage: made.key_storage }),
      });
      const answer = obj(await readJson(response));
      if (!ok(response.status)) {
        const detail = obj(answer?.detail);
        if (typeof detail?.code === "string") fail(detail.code, typeof detail.message === "string" ? detail.message : "Corvane refused the request.", response.status);
        if (response.status === 404) fail("not_enabled", "The desktop app is not enabled.", 404);
        fail(`http_${response.status}`, "Corvane refused the request.", response.status);
      }
      if (typeof answer?.device_id !== "string" || answer.device_id === "" || typeof answer.approval_id !== "string") {
        fail("pair_failed", "Corvane's pairing answer could not be read.", response.status);
      }
      return { device_id: answer!.device_id as string, approval_id: answer!.approval_id as string, answer };
    });
    const prompt = approvalPrompt(paired.answer);
    args.show(prompt.number, prompt.text);

    await step("confirm", async () => {
      const client = new DesktopVaultClient(tier.api, desktopSigner(native, paired.device_id), fetchImpl);
      client.sleep = args.sleep ?? abortableSleep(signal);
      await client.pairConfirm(paired.approval_id);
    });

    const record: ConnectionRecord = {
      tier: tier.id,
      api_origin: tier.api,
      device_id: paired.device_id,
      name: args.name,
      key_storage: made.key_storage,
    };
    await step("commit", async () => {
      await native.deviceKeyCommit(record);
    }, false);
    return record;
  } catch (failure) {
    try {
      await native.deviceKeyForget();
    } catch {
      // a key that cannot be forgotten now is replaced by the next run's
    }
    throw failure;
  }
};
