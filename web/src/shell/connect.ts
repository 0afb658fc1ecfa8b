// The connect phases: the welcome screen, pairing this computer with the person's account through
// the browser's sign-in and the number tapped on the phone, and the screens shown on the way.
import type { Agents } from "../agents/agents";
import type { FetchLike } from "../base/api";
import { button, logo, logoSizes, notice, spinner } from "../base/blocks";
import { el } from "../base/dom";
import { CancelledError, isDeclined } from "../base/errors";
import type { NativeClient, PlatformTarget } from "../base/native";
import type { DeviceState, Phase } from "../base/page_model";
import { defaultTier, type Tier } from "../base/tier";
import { pairFailureView, sayError, type PairFailureView } from "../base/wording";
import type { PairRun } from "../connect/pairing";

// One run of pairing: its tier, the way to stop it, and what the screens show of it.
export interface Pairing {
  tier: Tier;
  abort: AbortController;
  number: string | null;
  text: string;
  refused: boolean;
  makingKey: boolean;
}

// What the connect phases read and set of the page controller.
export interface ConnectPage {
  readonly native: NativeClient;
  readonly platform: PlatformTarget;
  readonly fetchImpl?: FetchLike;
  readonly version: string;
  readonly tier: Tier | null;
  readonly agents: Pick<Agents, "welcome">;
  readonly pairRun: PairRun | null;
  phase: Phase;
  device: DeviceState | null;
  pairing: Pairing | null;
  connecting: boolean;
  pairError: PairFailureView<Tier> | null;
  welcomeError: string | null;
  welcomeNote: string | null;
  agentToolsMessage: string | null;
  settingsTab: string;
  connect(tier: Tier): void;
  cancelConnect(): void;
  setPhase(phase: Phase): void;
  drawPhase(): void;
  enterApp(): Promise<void>;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
}

export function welcomeScreen(page: ConnectPage): HTMLElement {
  const feedHost = new URL((page.tier ?? defaultTier).feed).host;
  const message = page.agentToolsMessage;
  const steps = [
    "Sign in through your browser — if you are already signed in, just approve.",
    "Tap the number this window shows on your Tavlin Authenticator.",
    "Search and copy. The clipboard clears itself after 30 s.",
  ];
  return el(
    "div",
    { class: "solo welcome" },
    logo(logoSizes.welcome, "Tavlin Zuzid"),
    el("h1", { class: "t-display" }, "Tavlin Zuzid"),
    el("p", { class: "lead" }, "Connect this computer to your Tavlin vault. Your browser opens to sign in, then you tap a number on your phone."),
    el("ol", { class: "steps" }, steps.map((step) => el("li", null, step))),
    page.connecting
      ? button([spinner(), "Connecting…"], "primary lg wide", null, { disabled: true })
      : button("Connect", "primary lg wide", () => page.connect(defaultTier), { disabled: page.pairRun === null }),
    page.welcomeError ? notice("danger", "alert", null, page.welcomeError) : null,
    message ? el("p", { role: "status" }, message) : null,
    page.agents.welcome(),
    page.welcomeNote && page.welcomeNote !== message ? el("p", { role: "status" }, page.welcomeNote) : null,
    el("p", { class: "foot" }, `Version ${page.version} · updates from ${feedHost}`),
    button("About and updates", "ghost sm", () => {
      page.settingsTab = "about";
      page.setPhase("presettings");
    }, { icon: "info" }),
  );
}

// Pairs this computer with the person's account, moving through the connect phases as it goes.
export function connectThisComputer(page: ConnectPage, tier: Tier): void {
  const run = page.pairRun;
  if (!run) return;
  page.pairing?.abort.abort();
  const record = { tier, abort: new AbortController(), number: null as string | null, text: "", refused: false, makingKey: false };
  page.pairing = record;
  page.welcomeError = null;
  page.welcomeNote = null;
  page.pairError = null;
  page.connecting = true;
  page.setPhase("welcome");
  const current = () => page.pairing === record;
  run({
    native: page.native,
    fetchImpl: page.fetchImpl,
    tier,
    name: page.platform.name,
    signal: record.abort.signal,
    show: (number, text) => {
      if (!current()) return;
      record.number = number;
      record.text = text;
      page.connecting = false;
      page.setPhase("pair");
    },
    log: (entry) => {
      const line = ["pair", entry.step, entry.outcome, entry.code, entry.status].filter((w) => w !== undefined && w !== "").join(" ");
      page.native.diagLog(line).catch(() => undefined);
      if (current() && entry.step === "browser" && entry.outcome === "ok") {
        page.connecting = false;
        page.setPhase("signin");
      }
      // The key comes next, and the keyring may ask the person first: say so, not "sign in".
      if (current() && entry.step === "token" && entry.outcome === "ok") {
        record.makingKey = true;
        if (page.phase === "signin") page.drawPhase();
      }
    },
  }).then(
    async (connection) => {
      if (!current()) return;
      page.pairing = null;
      page.connecting = false;
      page.device = connection as DeviceState;
      try {
        await page.enterApp();
      } catch (failure) {
        page.toast(sayError(failure, "Your vault"), "warn", 8);
      }
    },
    (failure) => {
      if (!current() || failure instanceof CancelledError) return;
      page.connecting = false;
      if (isDeclined(failure)) {
        record.refused = true;
        page.setPhase("pair");
        return;
      }
      page.pairing = null;
      page.pairError = pairFailureView(failure, tier);
      page.setPhase("pair-error");
    },
  );
}

export function cancelConnecting(page: ConnectPage): void {
  page.pairing?.abort.abort();
  page.pairing = null;
  page.connecting = false;
  page.setPhase("welcome");
}

export function signinScreen(page: ConnectPage): HTMLElement {
  const host = new URL((page.pairing?.tier ?? defaultTier).console).host;
  if (page.pairing?.makingKey)
    return el(
      "div",
      { class: "solo" },
      el("p", { class: "wait" }, spinner(), "Making this computer’s key…"),
      el("p", null, "If your keyring asks for its password, or asks you to choose one, answer it there."),
      button("Cancel connecting", "outline", () => page.cancelConnect()),
    );
  return el(
    "div",
    { class: "solo" },
    el("p", { class: "wait" }, spinner(), "Sign in through your browser…"),
    el("p", null, `Your browser opened ${host}. Sign in there — or, if you are already signed in, just approve — then come back here.`),
    el("p", { class: "muted" }, "Tavlin Zuzid will list your vault’s items. Passwords, codes and secrets still need your phone each time you unlock."),
    button("Cancel connecting", "outline", () => page.cancelConnect()),
  );
}

export function pairScreen(page: ConnectPage): HTMLElement {
  const run = page.pairing;
  const number = run?.number ?? null;
  return el(
    "div",
    { class: "solo" },
    logo(logoSizes.pair),
    el("h1", { class: "t-title" }, run?.text || "Tap this number on your Tavlin Authenticator."),
    number !== null ? el("div", { class: "bignum t-number", "aria-label": `The number is ${number}` }, number) : null,
    el("p", null, "Your phone asks: “Connect this computer to your passwords?” — ", el("strong", null, page.platform.name)),
    run?.refused
      ? [
          notice("danger", "x", "Refused on your phone", "Nothing was connected and the new key was forgotten. Try again."),
          button("Try again", "primary", () => page.connect(run.tier), { icon: "refresh" }),
        ]
      : el("p", { class: "wait muted" }, spinner(), "Waiting for your phone…"),
    button("Cancel", "outline", () => page.cancelConnect()),
  );
}

export function pairErrorScreen(page: ConnectPage): HTMLElement {
  const e = page.pairError;
  return el(
    "div",
    { class: "solo" },
    el("h1", { class: "t-title" }, e?.title ?? ""),
    el("p", null, e?.detail ?? ""),
    el("p", { class: "foot" }, `Server: ${e?.server ?? ""} · ${e?.where ?? ""}`),
    el(
      "div",
      { class: "acts" },
      button("Try again", "primary", () => page.connect(e?.tier ?? defaultTier), { icon: "refresh" }),
      button("Back", "outline", () => page.setPhase("welcome"), { icon: "chevronLeft" }),
    ),
  );
}
