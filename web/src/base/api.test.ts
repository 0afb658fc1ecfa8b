import { createHash, createPublicKey, verify, type JsonWebKey } from "node:crypto";
import { describe, expect, it } from "vitest";
import { approvalPrompt, approveAgentUse, desktopSigner, DesktopVaultClient, revealCardFields, rsToDer, signedText, unlockWithPhone, utf8, type FetchLike } from "./api";
import { CancelledError, VaultApiError } from "./errors";

interface Sent {
  url: string;
  init: RequestInit;
  // The body as it goes out: its bytes, read as UTF-8 text (null without a body).
  bytes: Uint8Array | null;
  text: string | null;
}

// A Corvane that answers from a list, recording each request.
function corvane(answers: Array<[number, unknown]>) {
  const sent: Sent[] = [];
  const fetchImpl: FetchLike = async (url, init) => {
    const bytes = init.body == null ? null : new Uint8Array(await new Response(init.body).arrayBuffer());
    sent.push({ url, init, bytes, text: bytes && new TextDecoder("utf-8", { fatal: true }).decode(bytes) });
    const [status, body] = answers.length > 1 ? answers.shift()! : answers[0];
    return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
  };
  return { sent, fetchImpl };
}

function client(answers: Array<[number, unknown]>, signed: string[] = []) {
  const c = corvane(answers);
  const signer = { deviceId: "dev-1", purpose: "desktop_request", sign: async (text: string) => (signed.push(text), "MEUCIQ==") };
  const vault = new DesktopVaultClient("https://api.tavlin.ai", signer, c.fetchImpl);
  let now = 1_700_000_000_000;
  const pauses: number[] = [];
  vault.now = () => now;
  vault.sleep = async (ms) => {
    pauses.push(ms);
    now += ms;
  };
  return { vault, ...c, pauses, signed, advance: (ms: number) => (now += ms) };
}

// The refusal a call ends with.
async function refusal(call: Promise<unknown>): Promise<VaultApiError> {
  try {
    await call;
  } catch (e) {
    return e as VaultApiError;
  }
  throw new Error("the call did not fail");
}

const emptySha = createHash("sha256").update("").digest("hex");

describe("signed requests", () => {
  it("signs a GET over its query and the empty body, without a Content-Type", async () => {
    const { vault, sent, signed } = client([[200, { items: [] }]]);
    await vault.shareHistory({ scope: "mine", limit: 50 });
    expect(signed[0].split("\n")).toEqual([
      "tavlin-authenticator/v1",
      "desktop_request",
      "GET",
      "/vault/desktop/share-history?scope=mine&limit=50",
      "dev-1",
      "1700000000",
      emptySha,
    ]);
    const { url, init } = sent[0];
    expect(url).toBe("https://api.tavlin.ai/vault/desktop/share-history?scope=mine&limit=50");
    expect(init.headers).toEqual({ "X-Tavlin-Device": "dev-1", "X-Tavlin-Time": "1700000000", "X-Tavlin-Signature": "MEUCIQ==" });
    expect([init.body, init.credentials, init.cache, init.redirect]).toEqual([undefined, "omit", "no-store", "error"]);
  });

  it("signs a POST over the exact body text and names its type", async () => {
    const { vault, sent, signed } = client([[200, {}]]);
    await vault.lock("s-1");
    const body = JSON.stringify({ session: "s-1" });
    expect(sent[0].text).toBe(body);
    expect((sent[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(signed[0].endsWith(createHash("sha256").update(body).digest("hex"))).toBe(true);
  });

  it.each([
    ["ASCII, as Base64 content is", { session: "s-1", content: "QUJD+/0=".repeat(5000), encoding: "base64" }],
    ["two- and three-byte characters", { content: "name,note\nZoë,€ 5 — “quoted”\n" }],
    ["a character beyond the first plane, last", { title: "keys 🗝" }],
    ["a lone surrogate, which JSON writes escaped", { title: "a\ud800b" }],
  ])("sends and signs the UTF-8 bytes of the JSON text: %s", async (_, body) => {
    const { vault, sent, signed } = client([[200, {}]]);
    await vault.importPreview(body);
    const expected = Buffer.from(JSON.stringify(body), "utf8");
    expect(Buffer.from(sent[0].bytes!).equals(expected)).toBe(true);
    expect(signed[0].split("\n").at(-1)).toBe(createHash("sha256").update(expected).digest("hex"));
    expect((sent[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("encodes a text as UTF-8 whether or not it is ASCII", () => {
    for (const text of ["", "abc", "é", "abcé", "€uro", "x😀", "\ud800", "tail \udc00", "A".repeat(70_000) + "ß"]) {
      expect([...utf8(text)], JSON.stringify(text.slice(0, 12))).toEqual([...new TextEncoder().encode(text)]);
    }
  });

  it("refuses a line break in a signed field", async () => {
    await expect(signedText("desktop_request", "GET", "/a\nb", "d", 1, "")).rejects.toThrow("a signed field cannot contain a line break");
  });

  it("writes r||s as DER, a high bit gaining a zero byte and leading zeros dropped", () => {
    const rs = new Uint8Array(64);
    rs[0] = 0x80;
    rs[31] = 1;
    rs.fill(0, 32);
    rs[63] = 0x7f;
    const der = [...rsToDer(rs)];
    expect(der.slice(0, 5)).toEqual([0x30, 2 + 33 + 2 + 1, 0x02, 33, 0x00]);
    expect(der.slice(5, 6)).toEqual([0x80]);
    expect(der.slice(-3)).toEqual([0x02, 1, 0x7f]);
  });

  it("signs with a webview key pair that Corvane's side verifies", async () => {
    const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
    const c = corvane([[200, {}]]);
    const vault = new DesktopVaultClient("https://api.tavlin.ai", { deviceId: "dev-2", purpose: "desktop_request", keyPair: pair }, c.fetchImpl);
    await vault.items();
    const headers = c.sent[0].init.headers as Record<string, string>;
    const text = await signedText("desktop_request", "GET", "/vault/desktop/items", "dev-2", Number(headers["X-Tavlin-Time"]), "");
    const jwk = await crypto.subtle.exportKey("jwk", pair.publicKey);
    const key = createPublicKey({ key: jwk as JsonWebKey, format: "jwk" });
    expect(verify("sha256", Buffer.from(text), key, Buffer.from(headers["X-Tavlin-Signature"], "base64"))).toBe(true);
  });

  it.each([
    ["MEUCIQ==", true],
    ["AAAA", false],
    ["not base64!", false],
    [42, false],
  ])("the desktop signer accepts %j: %s", async (answer, ok) => {
    const signer = desktopSigner({ deviceKeySign: async () => answer } as never, "dev-1");
    const signed = signer.sign!("text");
    if (ok) await expect(signed).resolves.toBe(answer);
    else await expect(signed).rejects.toThrow("The device key did not answer a signature.");
  });

  it("refuses an origin that is not https", () => {
    expect(() => new DesktopVaultClient("http://api.tavlin.ai", { deviceId: "d" })).toThrow("Corvane is an https:// origin");
    expect(() => new DesktopVaultClient("http://127.0.0.1:8443", { deviceId: "d" })).not.toThrow();
  });
});

describe("failures", () => {
  it.each([
    [404, { detail: { code: "item_gone", message: "It is gone." } }, "item_gone", "item_gone: It is gone."],
    [404, { detail: "nope" }, "not_enabled", "not_enabled: Autofill is not enabled."],
    [503, "<html>down</html>", "http_503", "http_503: Corvane refused the request."],
  ])("status %i %j", async (status, body, code, message) => {
    const { vault } = client([[status, body]]);
    const failure = await refusal(vault.items());
    expect(failure).toBeInstanceOf(VaultApiError);
    expect([failure.code, failure.message, failure.status]).toEqual([code, message, status]);
  });

  it("reads the vaults to choose from", async () => {
    const detail = { code: "vault_choice_required", message: "Choose.", reason: "org", vaults: [{ id: "v1", name: "Ops" }, { id: "v2" }, { name: "x" }] };
    const { vault } = client([[409, { detail }]]);
    const failure = await refusal(vault.createItem({}));
    expect([failure.reason, failure.choices]).toEqual(["org", [{ id: "v1", name: "Ops" }, { id: "v2", name: "" }]]);
  });
});

describe("asking again", () => {
  it.each([
    [0, 1000],
    [30, 5000],
    ["x", 1000],
  ])("a retry_after_seconds of %j pauses %i ms", async (after, pause) => {
    const { vault, pauses, sent } = client([
      [200, { approval_pending: true, retry_after_seconds: after }],
      [200, { session: "s" }],
    ]);
    expect(await vault.unlockWait("a-1")).toEqual({ session: "s" });
    expect(pauses).toEqual([pause]);
    expect(sent.map((s) => s.text)).toEqual([JSON.stringify({ approval_id: "a-1" }), JSON.stringify({ approval_id: "a-1" })]);
  });

  it("stops at the deadline without a further request", async () => {
    const expires = new Date(1_700_000_003_000).toISOString();
    const { vault, sent } = client([[200, { approval_pending: true, expires_at: expires, retry_after_seconds: 2 }]]);
    const failure = await refusal(vault.unlockWait("a-1"));
    expect([failure.code, failure.status, failure.message]).toEqual([
      "approval_timed_out",
      409,
      "approval_timed_out: The person did not approve this request in time.",
    ]);
    expect(sent).toHaveLength(3);
  });

  it("waits 300 s from the first pending answer when expires_at does not parse", async () => {
    const { vault, sent } = client([[200, { approval_pending: true, expires_at: "soon", retry_after_seconds: 5 }]]);
    const failure = await refusal(vault.unlockWait("a-1"));
    expect(failure.code).toBe("approval_timed_out");
    expect(sent).toHaveLength(61);
  });

  it("makes the approval prompt from the number", () => {
    expect(approvalPrompt({ display_number: 42 })).toEqual({ number: "42", text: "Tap this number on your Tavlin Authenticator." });
    expect(approvalPrompt({ display_number: "42" })).toEqual({ number: null, text: "Approve it on your Tavlin Authenticator." });
  });

  it("the desktop client never fills web pages", async () => {
    const { vault, sent } = client([[200, {}]]);
    await expect(vault.matches()).rejects.toThrow("The desktop app does not match web pages.");
    expect(sent).toHaveLength(0);
  });
});

describe("answer checks", () => {
  const period = { choice: "1h", effective: "1h", seconds: 3600, clamped: false, ceiling: null, choices: [{ key: "1h", seconds: 3600, allowed: true }] };
  it.each([
    [period, true],
    [{ ...period, ceiling: { choice: "8h", organizations: [] } }, true],
    [{ ...period, effective: "2h" }, false],
    [{ ...period, ceiling: { choice: "forever" } }, false],
    [{ ...period, seconds: 0 }, false],
    [{ ...period, choices: [{ key: "1h", allowed: "yes" }] }, false],
  ])("an unlock period %j reads: %s", async (answer, ok) => {
    const { vault } = client([[200, answer]]);
    const set = vault.setUnlockPeriod("s", "1h");
    if (ok) await expect(set).resolves.toEqual(answer);
    else await expect(set).rejects.toThrow("The server's answer was not an unlock period.");
  });

  it("refuses an empty device choice before any request", async () => {
    const { vault, sent } = client([[200, {}]]);
    await expect(vault.chooseItemDevices("i", "s", [])).rejects.toThrow("Choose at least one device.");
    expect(sent).toHaveLength(0);
  });

  it("keeps only readable attachments", async () => {
    const list = [{ id: "a", file_name: "f", size_bytes: 3, created_at: "t" }, { id: "", file_name: "f", size_bytes: 1 }, { id: "b", file_name: "g", size_bytes: Infinity }];
    const { vault } = client([[200, { attachments: list }]]);
    expect(await vault.itemFiles("i")).toEqual([{ id: "a", file_name: "f", size_bytes: 3, created_at: "t" }]);
  });
});

describe("approval routines", () => {
  it("a cancelled unlock fails at once as cancelled", async () => {
    const { vault } = client([
      [200, { approval_id: "a-1", display_number: 12 }],
      [200, { approval_pending: true, retry_after_seconds: 5 }],
    ]);
    const abort = new AbortController();
    const shown: unknown[] = [];
    const unlocking = unlockWithPhone(vault, (n, t) => {
      shown.push([n, t]);
      abort.abort();
    }, abort.signal);
    await expect(unlocking).rejects.toBeInstanceOf(CancelledError);
    expect(shown).toEqual([["12", "Tap this number on your Tavlin Authenticator."]]);
  });

  it("card details skip a field that is not set and keep the shortest shown time", async () => {
    const { vault, sent } = client([
      [200, { approval_id: "a-1" }],
      [200, { value: "4111", shown_for_seconds: 45 }],
      [404, { detail: { code: "field_not_set", message: "" } }],
      [200, { value: "12", shown_for_seconds: 90 }],
    ]);
    const got = await revealCardFields(vault, "s", "card-1", ["number", "cardholder_name", "exp_month"], () => undefined);
    expect(got).toEqual({ values: { number: "4111", exp_month: "12" }, shown_for_seconds: 45 });
    expect(JSON.parse(sent[1].text!)).toEqual({ session: "s", item_id: "card-1", field: "number", approval_id: "a-1" });
  });

  it("an agent use falls back to an unlock when the approval cannot be asked", async () => {
    const { vault } = client([
      [500, {}],
      [200, { approval_id: "u-1" }],
      [200, { session: "s-2", window_seconds: 300 }],
    ]);
    const prompt = { prompt_id: "p", agent: "cli", title: "t", operation: "use", host: "h" };
    expect(await approveAgentUse(vault, "s", prompt, () => undefined)).toEqual({ approved: true, opened: { session: "s-2", window_seconds: 300 } });
  });
});
