// Unlocking the vault with the phone and the lock controls: the classic lock slot, the new
// layout's unlock card, and the locked strip (the new layout's pill is drawn by shell/new_layout.ts).
// The session itself is session.ts's.
import { unlockWithPhone, type DesktopVaultClient } from "../base/api";
import { button, logo, logoSizes, minutesSeconds, notice, type SheetModel } from "../base/blocks";
import { el, icon, setChildren } from "../base/dom";
import { lockedExplanation, readUnlockPeriod, whyLine, windowMinutes, type SessionStatus, type UnlockPeriod, type VaultSession } from "./session";
import { unsupportedBlock, unsupportedToast } from "./updates";

export const unlockTitle = "Unlock your passwords on this computer";

// What an unlock needs from the page.
export interface UnlockHost {
  client: DesktopVaultClient | null;
  session: VaultSession;
  unsupported: () => string | null;
  toast: (text: string, tone: "ok" | "warn" | null, seconds: number) => void;
  askPhone: <T>(title: string, why: string, run: (show: (n: string | null, t: string) => void, signal: AbortSignal) => Promise<T>) => Promise<T | null>;
  period: () => UnlockPeriod | null;
  setPeriod: (period: UnlockPeriod) => void;
  windowSeconds: () => unknown;
  tellLockState: () => void;
  redraw: () => void;
  refreshWhenAllowed: () => void;
}

// Unlocks with the phone; answers whether the vault is unlocked.
export async function unlockVault(host: UnlockHost, reason: "unlock" | "copy", quiet = false): Promise<boolean> {
  const client = host.client;
  if (!client) return false;
  if (host.unsupported() !== null) {
    host.toast(unsupportedToast, "warn", 6);
    return false;
  }
  if (!host.session.status().locked) return true;
  const why = whyLine(reason, host.period(), windowMinutes(host.windowSeconds()));
  // The answer is held inside the run, so one that cannot be held stays on the sheet with Try again.
  const answer = await host.askPhone(unlockTitle, why, async (show, signal) => {
    const opened = (await unlockWithPhone(client, show, signal)) as Record<string, unknown> | null;
    host.session.open(opened ?? {});
    return opened ?? {};
  });
  if (answer === null) return false;
  const period = readUnlockPeriod(answer.unlock_period);
  if (period) host.setPeriod(period);
  host.tellLockState();
  host.redraw();
  if (!quiet) host.refreshWhenAllowed();
  return true;
}

export interface LockView {
  status: SessionStatus;
  blocked: string | null; // the unsupported version, when there is one
  period: UnlockPeriod | null;
  windowSeconds: unknown;
  idleSeconds: number;
  unlock: () => void;
  lockNow: () => void;
}

export const blockedText = (v: LockView) => (v.blocked ? unsupportedBlock(v.blocked) : null);

// What each lock slot shows now, so that a redraw that changes nothing leaves its button in place:
// a click whose press and release straddle a redraw would otherwise reach no button.
const slotDrawn = new WeakMap<HTMLElement, string>();

export function drawLockSlot(slot: HTMLElement, v: LockView): void {
  const left = v.status.locked ? null : v.status.seconds_left;
  const key = JSON.stringify(v.status.locked ? [true, blockedText(v)] : [false, left === null]);
  const countdown = slot.querySelector("[data-lockin]");
  if (slotDrawn.get(slot) === key && slot.firstChild) {
    if (countdown && left !== null) countdown.textContent = minutesSeconds(left);
    return;
  }
  slotDrawn.set(slot, key);
  setChildren(slot, lockSlot(v));
}

// The classic toolbar's lock slot.
export function lockSlot(v: LockView): HTMLElement[] {
  if (v.status.locked) {
    const blocked = blockedText(v);
    return [
      el("span", { class: "pill neutral" }, icon("lock", 14), "Locked"),
      button("Unlock", "primary sm", v.unlock, { icon: "phone", disabled: blocked !== null, title: blocked ?? undefined }),
    ];
  }
  const left = v.status.seconds_left;
  const pill =
    left === null
      ? el("span", { class: "pill ok" }, icon("unlock", 14), "Unlocked · until you lock")
      : el(
          "span",
          { class: "pill ok" },
          icon("unlock", 14),
          // One inline run: a flex item's trailing blank would collapse before the countdown.
          el("span", null, "Unlocked · locks in ", el("span", { class: "mono", "data-lockin": "" }, minutesSeconds(left))),
        );
  return [pill, button("Lock now", "outline sm", v.lockNow, { icon: "lock" })];
}

function explanation(v: LockView): [string, string] {
  return lockedExplanation(v.period, windowMinutes(v.windowSeconds), v.idleSeconds);
}

// The locked strip: above the vault list and on the home view while locked.
export function lockedStrip(v: LockView): HTMLElement {
  const blocked = blockedText(v);
  return el(
    "div",
    { class: "card pad lockstrip", "data-locked-strip": "" },
    logo(logoSizes.strip),
    el("div", null, el("strong", null, "Your vault is locked"), el("p", { class: "muted" }, explanation(v).join(" "))),
    blocked ? notice("danger", "alert", "This version is no longer supported", blocked) : null,
    button("Unlock with my phone", "primary", v.unlock, { icon: "phone", disabled: blocked !== null }),
  );
}

// The new layout's unlock card on the home view: the approval sheet while one is up, else the
// locked card; nothing while unlocked.
export function unlockCard(v: LockView, sheet: SheetModel | null): HTMLElement | null {
  if (sheet) {
    if (sheet.refused || sheet.error) {
      return el(
        "div",
        { class: "card pad danger", "data-state": "unlock-refused", role: "alert" },
        el("strong", null, sheet.refused ? "Refused on your phone" : "That did not work"),
        el("p", null, sheet.refused ? "Nothing was shown or copied." : sheet.error),
        el("div", { class: "acts" }, button("Try again", "primary", sheet.retry), button("Close", "outline", sheet.cancel)),
      );
    }
    const number = sheet.number;
    return el(
      "div",
      { class: "card pad primary", "data-state": number !== null ? "confirm" : "unlock", role: "status", "aria-busy": number === null ? "true" : null },
      el(
        "div",
        null,
        icon("phone", 20),
        el("strong", null, sheet.title),
        el("p", null, sheet.why),
        sheet.text ? el("p", null, el("strong", null, sheet.text)) : null,
        el("p", { class: "muted" }, number !== null || sheet.text ? "Waiting for your phone…" : "Asking your vault…"),
        button("Cancel", "outline sm", sheet.cancel),
      ),
      number !== null
        ? el(
            "div",
            { class: "unlocknum", "data-unlock-number": "" },
            el("span", { class: "bignum", "aria-hidden": "true" }, number),
            el("span", { class: "said-only" }, `The number is ${number}`),
            el("span", null, "match on phone"),
            el("p", { class: "muted" }, "This computer never approves anything."),
          )
        : null,
    );
  }
  if (!v.status.locked) return null;
  const blocked = blockedText(v);
  const [first, second] = explanation(v);
  return el(
    "div",
    { class: "card pad neutral", "data-state": "locked" },
    icon("lock", 20),
    el("strong", null, "Your vault is locked"),
    el("p", null, first),
    el("p", { class: "muted" }, blocked ? `${second} ${blocked}` : second),
    blocked ? null : button("Unlock with my phone", "primary", v.unlock, { icon: "phone" }),
  );
}

