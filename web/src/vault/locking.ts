// The vault's unlock as its views say and ask for it: the wording read from the vault answer, and
// the session, unlocking with the phone first when locked.
import { lockedExplanation as explainLocked, readUnlockPeriod, unlockSpan as spanOf, whyLine, windowMinutes, type UnlockPeriod } from "../connect/session";
import type { Json } from "./model";
import type { VaultPage } from "./page";

// The unlock's wording, read from the vault answer.
function periodOf(answer: Json): { period: UnlockPeriod | null; minutes: number } {
  return { period: readUnlockPeriod(answer.unlock_period), minutes: windowMinutes(answer.window_seconds) };
}

export function unlockSpan(answer: Json): string {
  const { period, minutes } = periodOf(answer);
  return spanOf(period, minutes);
}

export function unlockWhy(answer: Json, reason: "unlock" | "copy"): string {
  const { period, minutes } = periodOf(answer);
  return whyLine(reason, period, minutes);
}

export function lockedExplanation(answer: Json, idleSeconds: number): string {
  const { period, minutes } = periodOf(answer);
  return explainLocked(period, minutes, idleSeconds).join(" ");
}

// The session, unlocking with the phone first when locked; null when the vault did not unlock.
export async function unlockVault(page: VaultPage, reason: "unlock" | "copy" = "unlock"): Promise<string | null> {
  const now = page.session.current();
  if (now) return now;
  return (await page.unlock(reason)) ? page.session.current() : null;
}
