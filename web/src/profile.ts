// The Profile view: the person's account as Corvane knows it, with links to the web for changes.
import { button, notice, spinner } from "./base/blocks";
import { el, type Child } from "./base/dom";
import { VaultApiError } from "./base/errors";
import type { DesktopVaultClient } from "./base/api";
import type { NativeClient, PlatformTarget } from "./base/native";
import { defaultTier, type Tier } from "./base/tier";
import { sayError } from "./base/wording";
import { setRow } from "./settings/rows";

export type ProfileState = { phase: "loading" } | { phase: "error"; text: string } | { phase: "ready"; profile: Record<string, unknown> };

// What the Profile view needs of the page that holds it.
export interface ProfilePage {
  client: DesktopVaultClient | null;
  readonly native: NativeClient;
  readonly platform: PlatformTarget;
  profile: ProfileState;
  redrawView(): void;
  readonly tier: Tier | null;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
}

const factorKinds: Record<string, string> = {
  totp: "Authenticator app",
  passkey: "Passkey",
  sms: "Text message",
  approval_app: "Tavlin Authenticator approvals",
  approval_browser: "Browser approvals",
};
const deviceKinds: Record<string, string> = {
  desktop: "Computer",
  browser: "Browser",
  phone: "Phone · Tavlin Authenticator",
  approval_browser: "Browser approvals",
};

function obj(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const list = (v: unknown) => (Array.isArray(v) ? v.map(obj).filter((x): x is Record<string, unknown> => x !== null) : []);

export function profileInitials(name: string): string {
  const words = name.split(/[\s._-]+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = words[0].charAt(0);
  const last = words.length > 1 ? words[words.length - 1].charAt(0) : "";
  return (first + last).toUpperCase();
}

// A date-only value is read as local midnight.
export function profileDate(value: string, withTime = false): string {
  const at = /^\d{4}-\d{2}-\d{2}$/.test(value) ? new Date(`${value}T00:00:00`) : new Date(value);
  if (Number.isNaN(at.getTime())) return value;
  const options: Intl.DateTimeFormatOptions = { day: "numeric", month: "short", year: "numeric" };
  if (withTime) Object.assign(options, { hour: "2-digit", minute: "2-digit" });
  return at.toLocaleString(undefined, options);
}

export async function loadProfile(page: ProfilePage): Promise<void> {
  page.profile = { phase: "loading" };
  page.redrawView();
  const client = page.client;
  if (!client) return;
  try {
    const answer = obj(await client.profile());
    if (client !== page.client) return;
    page.profile = { phase: "ready", profile: answer ?? {} };
  } catch (failure) {
    const missing = failure instanceof VaultApiError && (failure.status === 404 || failure.code === "not_found");
    page.profile = { phase: "error", text: missing ? "Your profile is not available from your vault yet." : sayError(failure, "Your profile") };
  }
  page.redrawView();
}

export function openOnWeb(page: ProfilePage, path: string): void {
  const url = (page.tier ?? defaultTier).console + path;
  page.native.openExportPage(url).catch((failure: unknown) => {
    if (/not found/.test(String(failure))) page.toast(`Open ${url} in your browser.`, null, 8);
    else page.toast(sayError(failure), "warn", 6);
  });
}

// The Profile view: its toolbar (with the top bar's sync and lock controls, `toolright`, in the
// classic layout) over one padded column.
export function profileView(page: ProfilePage, toolright: HTMLElement | null = null): Child {
  const web = (label: string, path: string) => button(label, "outline sm", () => openOnWeb(page, path), { icon: "external" });
  const state = page.profile;
  const toolbar = el("div", { class: "toolbar" }, el("h1", { class: "t-title" }, "Profile"), el("div", { class: "spacer" }), toolright);
  const body = (...children: Child[]) => [toolbar, el("div", { class: "profile" }, ...children)];
  if (state.phase === "loading") return body(el("p", { class: "wait" }, spinner(), "Reading your profile…"));
  if (state.phase === "error") {
    return body(
      notice("warn", "alert", null, state.text),
      el("div", { class: "acts" }, button("Try again", "primary sm", () => void loadProfile(page)), web("Open My account on the web", "/account")),
    );
  }
  const p = state.profile;
  const person = obj(p.person) ?? {};
  const signIn = obj(p.sign_in) ?? {};
  const name = text(person.display_name);
  const factors = list(signIn.factors);
  const devices = list(p.devices);
  const activity = list(p.activity);
  return body(
    el(
      "div",
      { class: "card pad profilehead" },
      el("span", { class: "av lg" }, profileInitials(name)),
      el(
        "div",
        null,
        el("strong", null, name),
        el("p", null, text(person.email), " ", person.email_verified === true ? el("span", { class: "pill ok" }, "✓ Verified") : el("span", { class: "pill warn" }, "Not verified")),
        text(person.phone) ? el("p", { class: "muted" }, text(person.phone)) : null,
        text(person.member_since) ? el("p", { class: "muted" }, `Member since ${profileDate(text(person.member_since))}`) : null,
      ),
      web("Edit profile on the web", "/account/profile"),
    ),
    el("h2", { class: "t-head" }, "Sign-in & security"),
    setRow("Password", signIn.has_password === true ? "Set" : "Not set — you sign in another way", web("Change password on the web", "/account/security")),
    factors.length
      ? factors.map((f) => setRow(text(f.label) || factorKinds[text(f.kind)] || text(f.kind), `${factorKinds[text(f.kind)] ?? text(f.kind)}${text(f.added_on) ? ` · Added ${profileDate(text(f.added_on))}` : ""}`))
      : setRow("No second step yet", "Add an authenticator app or a passkey in My account on the web."),
    web("Security settings on the web", "/account/security"),
    el("h2", { class: "t-head" }, "Devices"),
    devices.map((d) =>
      setRow(
        d.current === true ? [page.platform.name, " ", el("span", { class: "pill neutral" }, "This computer")] : text(d.name),
        `${deviceKinds[text(d.kind)] ?? text(d.kind)}${text(d.last_used_at) ? ` · Last used ${profileDate(text(d.last_used_at), true)}` : ""}`,
      ),
    ),
    setRow("To disconnect another device, use Devices in My account.", "", web("Manage devices on the web", "/account/devices")),
    el("h2", { class: "t-head" }, "Recent activity"),
    activity.length ? activity.map((a) => setRow(text(a.text), profileDate(text(a.at), true))) : el("p", { class: "muted" }, "Nothing in the last 30 days"),
  );
}
