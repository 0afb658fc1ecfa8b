// The Security pane: how long an unlock lasts, how long agents may use a server's key, the idle
// lock, the biometric lock of the window, the fixed protections, and the cards other parts fill.
import { button } from "../base/blocks";
import { el, type Child } from "../base/dom";
import { ceilingText, idleLabel, offeredIdleChoices, periodLabel, periodLabels, windowMinutes, type UnlockPeriod } from "../connect/session";
import type { SettingsPage } from "./page";
import { capitalised } from "../base/os";
import { sayError } from "../base/wording";
import { setRow } from "./rows";
import { securityCards, type SettingsCards } from "./cards";

const clipboardNotes: Record<string, string> = {
  macos: "Copies are marked concealed, so clipboard managers and Universal Clipboard skip them.",
  windows: "Copies are excluded from Windows clipboard history and cloud clipboard.",
};

// What the desktop this window runs on does with the password hint that copies carry on Linux
// (KDE's, the only one a Linux desktop reads).
export function linuxClipboardNote(desktop: readonly string[] = []): string {
  if (desktop.includes("kde")) return "Copies carry KDE’s password hint, so KDE’s clipboard history leaves them out.";
  if (desktop.includes("gnome")) {
    return "GNOME keeps no clipboard history of its own. Copies carry KDE’s password hint; a clipboard manager you added keeps them only if it ignores that hint.";
  }
  return "Copies carry KDE’s password hint; a clipboard manager that ignores it may keep them in its history.";
}

const clipboardNote = (page: SettingsPage) => clipboardNotes[page.os] ?? linuxClipboardNote(page.platform.desktop);

const pill = (text: string) => el("span", { class: "pill neutral" }, text);

export interface AgentKeyWindow {
  choice: string | null;
  minutes: number;
  ceiling: { choice: string; organizations: string[] } | null;
  choices: Array<{ key: string; seconds: number | null; allowed: boolean }>;
  windows: Array<{ id: string; agent: string; server: string | null; login_id: string | null; opened_at: string; expires_at: string }>;
}

export function readAgentKeyWindow(value: unknown): AgentKeyWindow | null {
  const v = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  if (!v || !Array.isArray(v.choices)) return null;
  const minutes = typeof v.minutes === "number" && v.minutes > 0 ? v.minutes : typeof v.default_minutes === "number" ? v.default_minutes : 30;
  const ceiling = v.ceiling && typeof v.ceiling === "object" ? (v.ceiling as AgentKeyWindow["ceiling"]) : null;
  const choices = v.choices.filter((c) => typeof c?.key === "string" && typeof c?.allowed === "boolean");
  const windows = Array.isArray(v.windows) ? v.windows.filter((w) => typeof w?.id === "string") : [];
  return { choice: typeof v.choice === "string" ? v.choice : null, minutes, ceiling, choices, windows };
}

export function minutesText(m: number): string {
  if (m % 60 === 0) {
    const h = m / 60;
    return `${h} hour${h === 1 ? "" : "s"}`;
  }
  return `${m} minute${m === 1 ? "" : "s"}`;
}

function periodRow(page: SettingsPage, period: UnlockPeriod): HTMLElement {
  const span = period.effective === "until_locked" ? "until you lock it" : periodLabel(period.effective);
  const ceiling = ceilingText(period);
  const text = [
    `Each unlock lasts ${span}, then asks your phone again. Locking, sleep, the screen locking and quitting always lock it.`,
    ceiling,
    page.periodMessage,
  ]
    .filter(Boolean)
    .join(" ");
  const select = el(
    "select",
    { "aria-label": "Keep this computer unlocked", onchange: (e: Event) => void changePeriod(page, (e.target as HTMLSelectElement).value) },
    period.choices.map((c) =>
      el("option", { value: c.key, disabled: !c.allowed, title: !c.allowed ? (ceiling ?? undefined) : undefined, selected: c.key === period.effective }, periodLabels[c.key] ?? c.key),
    ),
  );
  return setRow("Keep this computer unlocked", text, select, { "data-row": "period" });
}

export async function changePeriod(page: SettingsPage, choice: string): Promise<void> {
  const client = page.client;
  if (!client || !page.unlockPeriod()) return;
  if (page.session.status().locked && !(await page.unlock("unlock"))) return;
  try {
    const answer = await client.setUnlockPeriod(page.session.peek() ?? "", choice);
    page.setUnlockPeriod(answer);
    const now = page.unlockPeriod();
    page.periodMessage = `From your next unlock: ${now?.effective === "until_locked" ? "until you lock it" : periodLabel(now?.effective ?? choice)}.`;
  } catch (failure) {
    page.periodMessage = `Not changed: ${sayError(failure)}`;
  }
  page.redrawView();
}

function agentKeyRows(page: SettingsPage, w: AgentKeyWindow): Child[] {
  const selected = w.choice ?? w.choices.find((c) => c.seconds === w.minutes * 60)?.key ?? null;
  const c = w.ceiling;
  const note = c && c.organizations.length ? ` ${c.organizations.join(", ")} allows at most ${periodLabel(c.choice)}.` : "";
  const text = `When an AI agent you allowed signs in to a server whose login uses a key from your vault, your phone is asked once, and then that agent may use the key on that server for ${minutesText(w.minutes)}. The key stays in Tavlin Zuzid: the agent never sees it.${note}${page.agentKeyMessage ? ` ${page.agentKeyMessage}` : ""}`;
  const list = el(
    "select",
    { "aria-label": "Let agents use a server’s key for", onchange: (e: Event) => void agentKeyChange(page, { choice: (e.target as HTMLSelectElement).value }) },
    w.choices.map((ch) => el("option", { value: ch.key, disabled: !ch.allowed, selected: ch.key === selected }, periodLabel(ch.key))),
  );
  const until = (at: string) => new Date(at).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const rows: Child[] = [setRow("Let agents use a server’s key for", text, list, { "data-row": "agent-key" })];
  for (const win of w.windows) {
    rows.push(
      setRow(
        "An agent may use your key",
        `${win.agent} on ${win.server ?? "a server"}${win.login_id ? ` (login ${win.login_id})` : ""}, until ${until(win.expires_at)}`,
        button("End now", "outline sm", () => void agentKeyChange(page, { end: win.id })),
      ),
    );
  }
  if (w.windows.length > 1) {
    rows.push(setRow("All of them", `${w.windows.length} windows are open on this computer.`, button("End all", "outline sm", () => void agentKeyChange(page, { end: null }))));
  }
  return rows;
}

async function agentKeyChange(page: SettingsPage, change: { choice: string } | { end: string | null }): Promise<void> {
  const client = page.client;
  if (!client) return;
  if (page.session.status().locked && !(await page.unlock("unlock"))) return;
  const session = page.session.peek() ?? "";
  try {
    let answer: unknown;
    if ("choice" in change) {
      answer = await client.setAgentKeyWindow(session, change.choice);
      page.agentKeyMessage = `From the next window: ${periodLabel(change.choice)}.`;
    } else {
      answer = await client.endAgentKeyWindow(session, change.end ?? undefined);
      page.agentKeyMessage = change.end ? "Ended. That agent asks your phone again next time." : "Ended. Every agent asks your phone again next time.";
    }
    const a = answer as Record<string, unknown> | null;
    if (a && Array.isArray(a.choices)) page.vault.agent_key_window = a;
    else if (a && Array.isArray(a.windows) && page.vault.agent_key_window) {
      page.vault.agent_key_window = { ...(page.vault.agent_key_window as object), windows: a.windows };
    }
  } catch (failure) {
    page.agentKeyMessage = `Not changed: ${sayError(failure)}`;
  }
  page.redrawView();
}

async function setBiometric(page: SettingsPage, on: boolean): Promise<void> {
  const name = capitalised(page.words.biometric);
  if (on) {
    let ok = false;
    try {
      ok = (await page.native.biometricVerify(`turn on ${page.words.biometric} for Tavlin Zuzid`)) === true;
    } catch {
      ok = false;
    }
    if (!ok) {
      page.settingsMessage = `${name} was not confirmed, so it stays off.`;
      page.redrawView();
      return;
    }
  }
  page.settings.setRequireBiometric(on);
  page.settingsMessage = null;
  page.redrawView();
}

export function securityPane(page: SettingsPage, cards: SettingsCards): HTMLElement {
  const period = page.unlockPeriod();
  const windowSeconds = windowMinutes(page.vault.window_seconds) * 60;
  const stored = page.settings.idleSeconds();
  const idle = el(
    "select",
    {
      "aria-label": "Lock when idle",
      onchange: (e: Event) => {
        const s = Number((e.target as HTMLSelectElement).value);
        page.session.setIdleSeconds(s);
        page.settings.setIdleSeconds(s);
        page.redrawView();
      },
    },
    offeredIdleChoices(period, windowSeconds, stored).map((s) => el("option", { value: String(s), selected: s === stored }, idleLabel(s))),
  );
  const name = page.words.biometric;
  const b = page.biometric;
  const on = page.settings.requireBiometric();
  // The system's own reason (a service that could not be reached, a file that is missing) says
  // nothing a person can act on: it stays in the row's tooltip.
  const bioText = b.available
    ? `Optional. Asks ${name} each time this window opens. Your vault still unlocks only with your phone.`
    : `${capitalised(name)} can’t be checked on this computer, so this window can’t ask for it. Your vault still unlocks with your phone.`;
  const label = `Require ${name} to open the window`;
  const toggle = el("button", {
    type: "button",
    class: "switch",
    role: "switch",
    "aria-checked": String(on),
    "aria-label": label,
    disabled: !b.available && !on,
    onclick: () => void setBiometric(page, !on),
  });
  const keyWindow = readAgentKeyWindow(page.vault.agent_key_window);
  return el(
    "div",
    { class: "pane security" },
    el("h2", { class: "t-head" }, "Security"),
    period ? periodRow(page, period) : null,
    keyWindow ? agentKeyRows(page, keyWindow) : null,
    setRow(
      "Lock when idle",
      period ? "Never longer than this computer’s unlock." : `Never longer than the ${windowMinutes(page.vault.window_seconds)}-minute unlock your vault allows.`,
      idle,
      { "data-row": "idle" },
    ),
    setRow(label, bioText, toggle, { "data-row": "biometric", title: b.available ? null : b.reason || null }),
    setRow("Also locks", "When this computer sleeps, when its screen locks, and when you quit. Always on.", pill("On")),
    setRow("Clear the clipboard", `30 seconds after a copy, if the clipboard still holds what was copied. ${clipboardNote(page)}`, pill("30 s")),
    setRow("Unlock", "Each unlock asks your Tavlin Authenticator for a number match. Nothing secret is kept on this computer.", pill("Phone")),
    setRow("Lock now", "", button("Lock now", "outline sm", () => page.session.lock("manual"), { icon: "lock" })),
    page.settingsMessage ? el("p", { class: "setmsg", role: "alert" }, page.settingsMessage) : null,
    securityCards(page, cards),
  );
}
