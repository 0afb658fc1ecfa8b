import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import type { FetchLike } from "../base/api";
import { CancelledError } from "../base/errors";
import { authorizationUrl, callbackCode, discover, makePkce, pairThisComputer, PairStepError, scopeOf, stepError, type PairLog } from "./pairing";
import { production } from "../base/tier";

const api = production.api;
const signIn = production.console;

// A Corvane that answers by address; every request is kept.
function server(routes: Record<string, [number, unknown] | (() => [number, unknown])>) {
  const sent: Array<{ url: string; init: RequestInit }> = [];
  const fetchImpl: FetchLike = async (url, init) => {
    sent.push({ url, init });
    const route = routes[url.split("?")[0]];
    if (!route) return new Response("{}", { status: 404 });
    const [status, body] = typeof route === "function" ? route() : route;
    return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
  };
  return { sent, fetchImpl };
}

const resourceUrl = `${api}/.well-known/oauth-protected-resource/mcp/credentials`;
const serverUrl = `${signIn}/.well-known/oauth-authorization-server`;

function described(meta: Record<string, unknown> = {}, resource: Record<string, unknown> = {}) {
  return {
    [resourceUrl]: [200, { resource: `${api}/mcp/credentials`, authorization_servers: [signIn], ...resource }] as [number, unknown],
    [serverUrl]: [
      200,
      {
        authorization_endpoint: `${production.accountHost}/oauth/authorize`,
        token_endpoint: `${signIn}/oauth/token`,
        registration_endpoint: `${signIn}/oauth/register`,
        scopes_supported: ["openid", "credentials"],
        ...meta,
      },
    ] as [number, unknown],
  };
}

async function discoveryFailure(routes: ReturnType<typeof described>): Promise<PairStepError> {
  try {
    await discover(server(routes).fetchImpl, production);
  } catch (e) {
    return stepError("discovery", e);
  }
  throw new Error("discovery held");
}

describe("PKCE", () => {
  it("makes a 43-character verifier, its S256 challenge and a 22-character state, fresh each time", async () => {
    const a = await makePkce();
    const b = await makePkce();
    expect(a.verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(a.state).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(a.challenge).toBe(createHash("sha256").update(a.verifier).digest("base64url"));
    expect(b.verifier).not.toBe(a.verifier);
    expect(b.state).not.toBe(a.state);
  });
});

describe("the browser's callback", () => {
  const state = "s".repeat(22);
  it.each([
    ["on localhost", `http://localhost:4100/callback?state=${state}&code=c`, "That is not this app's sign-in callback."],
    ["on another port", `http://127.0.0.1:4101/callback?state=${state}&code=c`, "That is not this app's sign-in callback."],
    ["on another path", `http://127.0.0.1:4100/other?state=${state}&code=c`, "That is not this app's sign-in callback."],
    ["over https", `https://127.0.0.1:4100/callback?state=${state}&code=c`, "That is not this app's sign-in callback."],
    ["not an address", "nonsense", "That is not this app's sign-in callback."],
    ["for another request", "http://127.0.0.1:4100/callback?state=other&code=c", "The sign-in answer is for another request."],
    ["refused", `http://127.0.0.1:4100/callback?state=${state}&error=access_denied`, "Sign-in refused: access_denied"],
    ["without a code", `http://127.0.0.1:4100/callback?state=${state}`, "The sign-in answer carries no code."],
  ])("%s is refused", (_, url, text) => {
    expect(() => callbackCode(url, 4100, state)).toThrow(text);
  });
  it("gives the code of this run's own callback", () => {
    expect(callbackCode(`http://127.0.0.1:4100/callback?code=abc&state=${state}`, 4100, state)).toBe("abc");
  });
});

describe("discovery", () => {
  it("reads the description, the authorization endpoint on the vault web host included", async () => {
    const { fetchImpl, sent } = server(described());
    expect(await discover(fetchImpl, production)).toEqual({
      resource: `${api}/mcp/credentials`,
      authorization_endpoint: `${production.accountHost}/oauth/authorize`,
      token_endpoint: `${signIn}/oauth/token`,
      registration_endpoint: `${signIn}/oauth/register`,
      scope: "openid credentials",
    });
    expect(sent.map((s) => [s.init.credentials, s.init.cache, s.init.redirect])).toEqual([
      ["omit", "no-store", "error"],
      ["omit", "no-store", "error"],
    ]);
  });

  it("asks the metadata under the sign-in server's path, without its final slash", async () => {
    const routes = described({}, { authorization_servers: [`${signIn}/tenant/`] });
    routes[`${serverUrl}/tenant`] = routes[serverUrl];
    const { fetchImpl, sent } = server(routes);
    await discover(fetchImpl, production);
    expect(sent[1].url).toBe(`${serverUrl}/tenant`);
  });

  it.each([
    [undefined, "openid"],
    [[], "openid"],
    [["a", 3], "openid"],
    [["a", "b"], "a b"],
  ])("scopes_supported %j gives the scope %j", (scopes, scope) => {
    expect(scopeOf({ scopes_supported: scopes })).toBe(scope);
  });

  it.each([
    ["a sign-in server elsewhere", described({}, { authorization_servers: ["https://evil.example"] }), "host_refused", "Corvane named a sign-in server outside its own hosts."],
    ["a sign-in server on the vault web host", described({}, { authorization_servers: [production.accountHost] }), "host_refused", "Corvane named a sign-in server outside its own hosts."],
    ["a plain-http sign-in server", described({}, { authorization_servers: ["http://tavlin.ai"] }), "host_refused", "Corvane named a sign-in server outside its own hosts."],
    ["a token endpoint on the vault web host", described({ token_endpoint: `${production.accountHost}/oauth/token` }), "host_refused", "Corvane named a token endpoint outside its own hosts."],
    ["a sign-in endpoint elsewhere", described({ authorization_endpoint: "https://evil.example/authorize" }), "host_refused", "Corvane named a sign-in endpoint outside its own hosts."],
    ["no registration endpoint", described({ registration_endpoint: undefined }), "client_needed", "This Tavlin account does not let the app register itself yet."],
    ["no authorization server", described({}, { authorization_servers: [] }), "discovery_failed", "The resource metadata names no resource or authorization server."],
  ])("%s stops with %s", async (_, routes, code, message) => {
    const e = await discoveryFailure(routes);
    expect([e.code, e.message]).toEqual([code, message]);
  });

  it.each([
    [404, "{}", "not_enabled", 404],
    [500, "{}", "http_500", 500],
    [200, "not json", "discovery_failed", 502],
  ])("a resource answer %i %j stops with %s", async (status, body, code, shownStatus) => {
    const e = await discoveryFailure({ [resourceUrl]: [status, body] } as ReturnType<typeof described>);
    expect([e.code, e.status]).toEqual([code, shownStatus]);
  });
});

it("the authorization address carries its query in order, replacing the endpoint's own", async () => {
  const pkce = { verifier: "v", challenge: "ch", state: "st" };
  const d = { resource: "r", authorization_endpoint: `${production.accountHost}/oauth/authorize?old=1`, token_endpoint: "", registration_endpoint: "", scope: "openid x" };
  const url = new URL(authorizationUrl(d, "cid", "http://127.0.0.1:5000/callback", pkce));
  expect([...url.searchParams.keys()]).toEqual(["response_type", "client_id", "redirect_uri", "scope", "resource", "code_challenge", "code_challenge_method", "state"]);
  expect(url.searchParams.get("code_challenge_method")).toBe("S256");
});

it.each([
  [new TypeError("Failed to fetch"), "network", "No answer reached the app."],
  ["loopback_busy: another sign-in is running", "refused", "loopback_busy: another sign-in is running"],
  [new Error(""), "error", "Something went wrong."],
])("a failure %j becomes code %s", (failure, code, message) => {
  const e = stepError("loopback", failure);
  expect([e.step, e.code, e.message]).toEqual(["loopback", code, message]);
});

// The whole run over a scripted native side and Corvane.
function run(overrides: { pair?: [number, unknown]; confirm?: Array<[number, unknown]>; port?: unknown; callback?: (url: string) => string; sleep?: (signal: AbortSignal) => Promise<void> } = {}) {
  const calls: string[] = [];
  const logs: PairLog[] = [];
  let authorize = "";
  const confirms = [...(overrides.confirm ?? [[200, { paired: true }]])];
  const routes = {
    ...described(),
    [`${signIn}/oauth/register`]: [201, { client_id: "client-1" }] as [number, unknown],
    [`${signIn}/oauth/token`]: [200, { access_token: "token-1" }] as [number, unknown],
    [`${api}/vault/desktop/pair`]: overrides.pair ?? ([200, { device_id: "dev-9", approval_id: "apr-1", display_number: 42 }] as [number, unknown]),
    [`${api}/vault/desktop/pair/confirm`]: () => (confirms.length > 1 ? confirms.shift()! : confirms[0]),
  };
  const { fetchImpl, sent } = server(routes);
  const note = (name: string, value: unknown = null) => async () => (calls.push(name), value);
  const native = {
    loopbackListen: note("loopback_listen", { port: overrides.port ?? 4100 }),
    openAuthorize: async (url: string) => {
      calls.push("open_authorize");
      authorize = url;
      return null;
    },
    loopbackWait: async () => {
      calls.push("loopback_wait");
      const state = new URL(authorize).searchParams.get("state");
      return overrides.callback ? overrides.callback(authorize) : `http://127.0.0.1:4100/callback?code=c1&state=${state}`;
    },
    loopbackFinish: async (ok: boolean) => (calls.push(`loopback_finish ${ok}`), null),
    deviceKeyCreate: note("device_key_create", { public_key: "MFkw", key_storage: "secret_service" }),
    deviceKeySign: async () => (calls.push("device_key_sign"), btoa("\x30\x06")),
    deviceKeyCommit: note("device_key_commit"),
    deviceKeyForget: note("device_key_forget"),
  };
  const shown: Array<string | null> = [];
  const abort = new AbortController();
  const done = pairThisComputer({
    native,
    fetchImpl,
    tier: production,
    name: "desk",
    show: (n) => shown.push(n),
    sleep: overrides.sleep ? () => overrides.sleep!(abort.signal) : async () => undefined,
    signal: abort.signal,
    log: (e) => logs.push(e),
  });
  return { done, calls, logs, sent, shown, abort };
}

describe("pairThisComputer", () => {
  it("runs the ten steps: pair with the token, unsigned; confirm signed; the record committed", async () => {
    const r = run({ confirm: [[200, { approval_pending: true, retry_after_seconds: 1 }], [200, { paired: true }]] });
    expect(await r.done).toEqual({ tier: "production", api_origin: api, device_id: "dev-9", name: "desk", key_storage: "secret_service" });
    expect(r.logs.map((l) => `${l.step} ${l.outcome}`)).toEqual(
      ["discovery", "loopback", "registration", "browser", "callback", "token", "key", "pair", "confirm", "commit"].map((s) => `${s} ok`),
    );
    expect(r.calls).toEqual([
      "loopback_listen", "open_authorize", "loopback_wait", "loopback_finish true", "device_key_create",
      "device_key_sign", "device_key_sign", "device_key_commit",
    ]);
    const pair = r.sent.find((s) => s.url.endsWith("/vault/desktop/pair"))!;
    const headers = pair.init.headers as Record<string, string>;
    expect(headers.Authorization).toBe("Bearer token-1");
    expect(headers["X-Tavlin-Signature"]).toBeUndefined();
    expect(JSON.parse(pair.init.body as string)).toEqual({ name: "desk", public_key: "MFkw", key_storage: "secret_service" });
    const confirm = r.sent.find((s) => s.url.endsWith("/pair/confirm"))!;
    expect((confirm.init.headers as Record<string, string>)["X-Tavlin-Device"]).toBe("dev-9");
    expect((confirm.init.headers as Record<string, string>).Authorization).toBeUndefined();
    const token = r.sent.find((s) => s.url.endsWith("/oauth/token"))!;
    expect([...new URLSearchParams(token.init.body as string).keys()]).toEqual(["grant_type", "code", "code_verifier", "client_id", "redirect_uri", "resource"]);
    expect(r.shown).toEqual(["42"]);
  });

  it.each([
    ["a refusal on the phone", { confirm: [[403, { detail: { code: "approval_declined", message: "approval_declined: no" } }]] as Array<[number, unknown]> }, "confirm", "approval_declined", true],
    ["a pair refused", { pair: [404, {}] as [number, unknown] }, "pair", "not_enabled", true],
    ["a port below 1024", { port: 80 }, "loopback", "loopback_failed", false],
    ["a callback for another run", { callback: () => "http://127.0.0.1:4100/callback?code=x&state=other" }, "callback", "state_mismatch", false],
  ])("%s fails at its step, forgetting the key only after it was paired", async (_, overrides, step, code, forgets) => {
    const r = run(overrides);
    const failure = await r.done.then(() => null, (e) => e);
    expect(failure).toBeInstanceOf(PairStepError);
    expect([failure.step, failure.code]).toEqual([step, code]);
    expect(r.logs.at(-1)).toMatchObject({ step, outcome: "failed", code });
    expect(r.calls.includes("device_key_forget")).toBe(forgets);
    if (step !== "pair" && step !== "confirm") expect(r.calls).toContain("loopback_finish false");
  });

  it("the message of a refusal loses its code prefix", async () => {
    const r = run({ confirm: [[403, { detail: { code: "approval_declined", message: "approval_declined: no" } }]] });
    const failure = await r.done.then(() => null, (e) => e);
    expect(failure.message).toBe("no");
  });

  it("a cancelled run fails as cancelled, unlogged, and forgets a key it made", async () => {
    // A pause that lasts until the run is cancelled.
    const sleep = (signal: AbortSignal) => new Promise<void>((_, reject) => signal.addEventListener("abort", () => reject(new CancelledError())));
    const r = run({ confirm: [[200, { approval_pending: true }]], sleep });
    while (!r.calls.includes("device_key_sign")) await new Promise((resolve) => setTimeout(resolve, 0));
    r.abort.abort();
    await expect(r.done).rejects.toBeInstanceOf(CancelledError);
    expect(r.calls).toContain("device_key_forget");
    expect(r.logs.every((l) => l.outcome === "ok")).toBe(true);
  });
});
