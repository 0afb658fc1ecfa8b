// Every failure the person reads is turned into a sentence here: the shared rules, and the
// tables of the operations that have failures of their own.
import { pageText } from "./catalogue";
import { VaultApiError } from "./errors";

const codeRe = /^([a-z][a-z0-9_]*): ([\s\S]*)$/;

function textOf(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return "";
}

export function splitFailure(failure: unknown): { code: string; message: string } {
  const text = textOf(failure).trim();
  const m = codeRe.exec(text);
  return m ? { code: m[1], message: m[2].trim() } : { code: "", message: text };
}

export function endSentence(text: string): string {
  return text !== "" && !/[.!?]$/.test(text) ? `${text}.` : text;
}

export function sayError(failure: unknown, subject = "That"): string {
  if (failure instanceof VaultApiError) {
    if (failure.status === 404 || failure.code === "not_enabled" || failure.code === "field_not_served_here") {
      return `${subject} is not available from your vault yet.`;
    }
    if (failure.code === "workspace_isolation") return pageText("account.vault.workspace_isolation");
    const rest = failure.message.replace(/^[a-z0-9_]+: /, "");
    return rest === "" ? "Corvane refused the request." : rest;
  }
  if (failure instanceof TypeError) return "Could not reach Tavlin. Check your connection and try again.";
  if (failure instanceof Error) return failure.message;
  return "Something went wrong.";
}

export function failureText(failure: unknown): string {
  return typeof failure === "string" ? failure : sayError(failure);
}

export function unreachableWording(failure: unknown): string {
  return splitFailure(failure).code === "cvn_unreachable"
    ? "Corvane could not be reached. Check your connection, then try again."
    : failureText(failure);
}

// ---- The pairing failure view --------------------------------------------------------------

export type PairStep = "discovery" | "loopback" | "registration" | "browser" | "callback" | "token" | "key" | "pair" | "confirm" | "commit";

export class PairingError extends Error {
  readonly step: PairStep;
  readonly code: string;
  readonly cause: unknown;
  readonly status?: number;
  constructor(step: PairStep, code: string, message: string, cause?: unknown, status?: number) {
    super(message);
    this.name = "PairingError";
    this.step = step;
    this.code = code;
    this.cause = cause;
    this.status = status;
  }
}

export interface PairFailureView<T> {
  title: string;
  detail: string;
  server: string;
  step: string;
  // Where it stopped, in words: the steps' own names are for the diagnostic log.
  where: string;
  tier: T;
}

const stepWords: Readonly<Record<PairStep | "connecting", string>> = {
  discovery: "asking the server how to sign in",
  loopback: "getting ready for your browser’s answer",
  registration: "registering this app with the server",
  browser: "opening your browser",
  callback: "waiting for the sign-in in your browser",
  token: "finishing the sign-in",
  key: "making this computer’s key",
  pair: "adding this computer to your vault",
  confirm: "waiting for your phone",
  commit: "saving the connection on this computer",
  connecting: "connecting",
};

const notSwitchedOnCodes = new Set(["not_enabled", "discovery_failed", "client_needed", "registration_failed", "http_404"]);

export function pairFailureView<T extends { api: string }>(failure: unknown, tier: T): PairFailureView<T> {
  const pairing = failure instanceof PairingError ? failure : null;
  const step = pairing ? pairing.step : "connecting";
  const code = pairing ? pairing.code : "";
  const server = new URL(tier.api).host;
  const said = () => (pairing ? pairing.message : sayError(failure));
  let title: string;
  let detail: string;
  if (code === "network") {
    title = `Can’t reach ${server}.`;
    detail =
      step === "discovery"
        ? "Check this computer’s connection. If it is online, desktop sign-in may not be switched on for this server yet."
        : "Check this computer’s connection, then try again.";
  } else if ((step === "discovery" || step === "registration") && notSwitchedOnCodes.has(code)) {
    title = "Desktop sign-in isn’t switched on for this Tavlin server yet.";
    detail = `${server} does not offer the desktop app’s sign-in yet. Ask your administrator, or try again later.`;
  } else if (step === "commit") {
    title = "This computer couldn’t save the connection.";
    detail = `Nothing changed on this computer. Check that its disk isn’t full, then try again. Your vault may already list this computer: if you don’t try again, remove it there. (${said()})`;
  } else if (step === "key") {
    // The core words what stopped the key store and what to do; its own account is in the log.
    title = "This computer couldn’t make its key.";
    detail = said();
  } else if (step === "browser") {
    title = "Your browser could not be opened.";
    const cause = pairing?.cause;
    detail = cause instanceof Error ? cause.message : failureText(failure instanceof Error ? failure.message : failure);
  } else {
    title = "Connecting this computer stopped.";
    detail = said();
  }
  return { title, detail, server, step, where: `Stopped while ${stepWords[step] ?? stepWords.connecting}.`, tier };
}

// ---- ssh-refused sentences ------------------------------------------------------------------

export function sshRefusedSentence(code: string, server: string): string {
  switch (code) {
    case "host_not_trusting":
      return `${server} does not trust Zuzid SSH certificates yet. Someone who manages it turns on "Trust Zuzid certificates" in Tavlin Zuzid → Settings.`;
    case "not_found":
      return `You no longer have access to ${server} in Zuzid, so Tavlin Zuzid did not sign you in.`;
    case "step_up_required":
      return `Unlock Tavlin Zuzid, then ssh to ${server} again.`;
    case "vault_locked":
      return `Tavlin Zuzid is locked, so ssh to ${server} used your own keys. Unlock to use your Zuzid certificate.`;
    case "not_enabled":
      return "Zuzid SSH certificates are not turned on for your organisation yet.";
    case "approval_timed_out":
    case "approval_denied":
      return `Your phone did not approve the ssh to ${server}.`;
    default:
      return `Tavlin Zuzid could not sign you in to ${server}. Try again, or ask the person who manages it.`;
  }
}

// ---- Host-trust result notes ----------------------------------------------------------------

const hostTrustNotes: Readonly<Record<string, string>> = {
  existing_ca_config: "This server already trusts another certificate authority, so Zuzid changed nothing. Its administrator removes that setting first.",
  no_include: "This server's sshd does not read /etc/ssh/sshd_config.d, so Zuzid changed nothing.",
  sshd_invalid: "sshd did not accept the change, so every file was put back.",
  reload_failed: "sshd could not be reloaded, so every file was put back.",
  not_applied: "sshd did not take the new settings, so every file was put back.",
  sudo_refused: "The server's login in your vault could not use sudo, so nothing changed.",
  host_key_mismatch: "The server's host key is not the one your vault pins, so nothing was sent.",
  host_key_unknown:
    "This computer has no record of the server's host key, so nothing was sent. Check the key on the server itself and save it as the server's Host fingerprint on its page in Zuzid, then press again.",
  login_failed: "The server refused its login, so nothing changed.",
  unreachable: "The server could not be reached from this computer, so nothing changed.",
  timeout: "The server did not finish in time. Open Settings again to see what it holds.",
  jump_not_supported: "This server is reached through a jump host; Zuzid sets trust only on servers it reaches directly, for now.",
  write_failed: "A file Zuzid writes on the server could not be written (its owner or permissions), so nothing changed.",
  refused: "This computer stopped before anything was sent to the server, so nothing changed. The message when it happened said why.",
};

function isDnsName(host: string): boolean {
  if (host.length === 0 || host.length > 253) return false;
  return host.split(".").every((label) => /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label));
}

// The host and port of an ssh host text, when the text is one the sentence may name.
export function splitSshHost(text: string): { host: string; port: number } | null {
  let host: string;
  let portText: string | null;
  let bracketed = false;
  if (text.startsWith("[") && text.includes("]:")) {
    const end = text.indexOf("]:");
    host = text.slice(1, end);
    portText = text.slice(end + 2);
    bracketed = true;
  } else if (text.includes(":")) {
    const at = text.lastIndexOf(":");
    host = text.slice(0, at);
    portText = text.slice(at + 1);
  } else {
    host = text;
    portText = null;
  }
  let port = 22;
  if (portText !== null && /^[0-9]{1,5}$/.test(portText) && Number(portText) <= 65535) port = Number(portText);
  const exact = bracketed
    ? text === `[${host}]:${port}`
    : text === host || (!host.includes(":") && text === `${host}:${port}`);
  if (!exact) return null;
  const hexAddress = /^[0-9A-Fa-f:.]+$/.test(host) && host.includes(":");
  if (!hexAddress && !isDnsName(host)) return null;
  return { host, port };
}

export function hostTrustNote(reason: string | null | undefined, sshHost?: string | null): string {
  if (reason === "host_key_unknown" && sshHost) {
    const split = splitSshHost(sshHost);
    if (split) {
      const { host, port } = split;
      return `This computer has no record of the server's host key for ${host} port ${port}, so nothing was sent. Check the key on the server itself and save it as the server's Host fingerprint on its page in Zuzid, or connect to it once from your own terminal with exactly ssh -p ${port} ${host}, and answer yes only if the key it shows is the one on the server itself, then press again.`;
    }
  }
  return reason && Object.hasOwn(hostTrustNotes, reason) ? hostTrustNotes[reason] : "Nothing changed on the server.";
}

// ---- Host-trust change failures ---------------------------------------------------------------

function hostTrustFailureSentence(code: string, server: string, message: string): string {
  switch (code) {
    case "approval_declined":
    case "approval_denied":
      return `You declined it on your phone, so nothing changed on ${server}.`;
    case "approval_timed_out":
      return `Your phone was not answered in time, so the request was withdrawn: a late tap changes nothing on ${server}. Press the button again to ask once more.`;
    case "cancelled":
      return `You cancelled it, so your phone's request was withdrawn and can no longer approve it. Nothing changed on ${server}.`;
    case "approval_invalid":
      return `That approval was already used, or was for another change, so nothing changed on ${server}. Press the button again for a new one.`;
    case "vault_locked":
    case "step_up_required":
      return `Your vault locked before this finished, so nothing was sent to ${server}. Unlock it, then press the button again.`;
    case "engine_unavailable":
      return `Zuzid's certificate authority could not be reached, so nothing changed on ${server}. Try again in a minute; if it stays, tell your Zuzid administrator.`;
    case "ca_not_configured":
    case "ca_misconfigured":
      return `Zuzid's SSH certificate authority is not set up yet, so nothing changed on ${server}. Your Zuzid administrator sets it up first.`;
    case "manage_required":
      return `Only someone who manages this server's vault can change its SSH settings, so nothing changed on ${server}.`;
    case "not_found":
      return `${server} is no longer in your vault, so nothing changed.`;
    case "not_a_server":
    case "no_ssh_service":
      return `${server} has no SSH service in your vault, so nothing changed. Add its SSH address to the item, then press the button again.`;
    case "jump_not_supported":
      return hostTrustNotes.jump_not_supported;
    case "login_invalid":
      return `${server}'s SSH login in your vault has no usable user name (lowercase letters, digits, _ . -), so nothing was sent. Fix the login in Zuzid, then press the button again.`;
    case "seal_invalid":
    case "unexpected_answer":
      return `Corvane's answer did not check out, so nothing was sent to ${server}. Press the button again; if it stays, tell your Zuzid administrator.`;
    case "cvn_unreachable":
      return `Corvane could not be reached, so nothing changed on ${server}. Check your connection, then press the button again.`;
    case "desktop_unpaired":
      return "This computer is not connected to your vault, so nothing changed. Connect it again in Settings → Account.";
    case "socket_unavailable":
      return `Tavlin Zuzid could not prepare the sign-in on this computer, so nothing was sent to ${server}. Quit and reopen Tavlin Zuzid, then press the button again.`;
    case "not_enabled":
      return "Zuzid SSH certificates are not turned on for your organisation yet.";
    case "unexpected_end":
      return `Tavlin Zuzid stopped before it finished, so it cannot tell what changed on ${server}. Press the button again: it is safe to repeat.`;
    default:
      return `Tavlin Zuzid could not change ${server}` + (message !== "" ? `: ${endSentence(message)}` : ".");
  }
}

export function hostTrustFailure(failure: unknown, serverTitle: string | null | undefined): string {
  const { code, message } = splitFailure(failure);
  if (code === "" && message !== "") return message;
  const used = code === "" ? "unknown" : code;
  return `${hostTrustFailureSentence(used, serverTitle ?? "the server", message)} (${used})`;
}

// ---- Terminal-open failures -------------------------------------------------------------------

const terminalOpenSentences: Readonly<Record<string, string>> = {
  login_invalid: "Type the server's login: a plain user name such as ubuntu or deploy.",
  host_not_trusting: "This server does not trust Zuzid certificates yet. Its manager turns that on in Settings → SSH → Trust Zuzid certificates.",
  ssh_missing: "This computer has no ssh at /usr/bin/ssh, so Tavlin Zuzid cannot open a terminal.",
  ssh_failed: "ssh could not be started on this computer.",
  not_enabled: "The terminal is not turned on for you.",
  not_found: "That server is not in your vault, or you may not ssh to it.",
  step_up_required: "Unlock your vault to open a terminal.",
  vault_locked: "Unlock your vault to open a terminal.",
  cvn_unreachable: "Corvane could not be reached. Check your connection and try again.",
  unexpected_answer: "Corvane's answer was not what this app expects. Update Tavlin Zuzid and try again.",
};

export function terminalOpenFailure(failure: unknown): string {
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure);
  const m = /^([a-z0-9_]+): ([\s\S]*)$/.exec(text);
  if (!m) return text;
  return Object.hasOwn(terminalOpenSentences, m[1]) ? terminalOpenSentences[m[1]] : m[2];
}
