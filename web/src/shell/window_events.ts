// The window-level events and the timers: the window shown and hidden with the biometric cover
// over it, the keyboard's shortcuts and Escape, and the page's one-second and fifteen-second ticks.
import type { Agents } from "../agents/agents";
import { button, logo, logoSizes, minutesSeconds, type Overlays, type ShownSecrets } from "../base/blocks";
import { el, setChildren } from "../base/dom";
import type { NativeClient } from "../base/native";
import type { OsWords } from "../base/os";
import type { Phase, View } from "../base/page_model";
import type { PageSettings, VaultSession } from "../connect/session";
import type { TapBanners } from "../connect/tap_banners";
import type { UpdateBanner } from "../connect/updates";
import type { Skeleton } from "./skeleton";

// What the window's events and timers read and set of the page controller.
export interface WindowPage {
  agentPromptOpen: boolean;
  readonly agents: Agents;
  askBiometric(): Promise<void>;
  askPending(): void;
  askTerminal(): void;
  readonly banner: UpdateBanner;
  biometric: {
    available: boolean;
    kind: string;
    reason: string;
  };
  consentOpen: boolean;
  coverUp(): void;
  covered: boolean;
  drawNewLayoutRoots(): void;
  fifteenTicks: number;
  formOpen: boolean;
  goToView(view: View): void;
  kindPickerOpen: boolean;
  lastLocked: boolean;
  layout: "classic" | "v2";
  readonly native: NativeClient;
  readonly overlays: Overlays;
  phase: Phase;
  quietRefreshWhenDue(focus?: boolean): void;
  redrawAll(): void;
  redrawView(): void;
  readonly secrets: ShownSecrets;
  selected: string | null;
  session: VaultSession;
  readonly settings: PageSettings;
  readonly taps: TapBanners;
  tellLockState(): void;
  readonly ui: Skeleton;
  unlockedTicks: number;
  view: View;
  windowVisible: boolean;
  readonly words: OsWords;
}

// ---- Window events and the biometric cover ------------------------------------------------------

export function onWindowVisibility(page: WindowPage, visible: boolean): void {
  page.windowVisible = visible;
  if (!visible) {
    page.secrets.release("code");
    if (page.settings.requireBiometric() && page.biometric.available) page.coverUp();
    return;
  }
  if (page.covered) void page.askBiometric();
  else page.quietRefreshWhenDue(true);
}

export function coverUp(page: WindowPage): void {
  page.covered = true;
  const name = page.words.biometric;
  setChildren(
    page.ui.cover,
    el(
      "div",
      { class: "solo centred" },
      logo(logoSizes.lock),
      el("h1", { class: "t-title" }, `Open Tavlin Zuzid with ${name}`),
      el("p", { class: "muted" }, `You asked for this window to open only after ${name}. Your vault itself still unlocks with your phone.`),
      button(`Use ${name}`, "primary lg", () => void page.askBiometric(), { icon: "fingerprint" }),
    ),
  );
  page.ui.cover.hidden = false;
}

export async function askBiometric(page: WindowPage): Promise<void> {
  let ok = false;
  try {
    ok = (await page.native.biometricVerify("open Tavlin Zuzid")) === true;
  } catch {
    ok = false;
  }
  if (!ok) return;
  page.covered = false;
  page.ui.cover.hidden = true;
  setChildren(page.ui.cover);
  page.quietRefreshWhenDue(true);
}

// ---- Keyboard -----------------------------------------------------------------------------------

export function onKey(page: WindowPage, e: KeyboardEvent): void {
  const key = e.key.toLowerCase();
  if ((e.metaKey || e.ctrlKey) && (key === "f" || (key === "k" && page.layout === "v2")) && page.phase === "app") {
    e.preventDefault();
    if (page.view !== "vault") page.goToView("vault");
    page.ui.search.focus();
    page.ui.search.select();
    return;
  }
  if (e.key !== "Escape") return;
  if (page.overlays.confirm) return page.overlays.closeConfirm();
  if (page.agents.escape()) return;
  if (page.agentPromptOpen && !page.overlays.sheet) {
    page.agentPromptOpen = false;
    page.ui.agentPrompt.hidden = true;
    return;
  }
  if (page.consentOpen && !page.overlays.sheet) {
    page.consentOpen = false;
    page.ui.consent.hidden = true;
    return;
  }
  if (page.overlays.sheet) return page.overlays.cancelSheet();
  if (page.phase === "app" && page.view === "vault" && !page.covered) {
    if (page.kindPickerOpen) {
      page.kindPickerOpen = false;
      page.redrawView();
    } else if (!page.formOpen && page.selected !== null) {
      page.selected = null;
      page.redrawView();
    }
  }
}

// ---- Timers -------------------------------------------------------------------------------------

// Each second: the lock's state and countdown, the toasts, banners and the refresh schedule.
export function tick(page: WindowPage): void {
  const status = page.session.status();
  if (status.locked !== page.lastLocked) {
    page.lastLocked = status.locked;
    page.unlockedTicks = 0;
    page.tellLockState();
    if (!status.locked) {
      page.native.sshTerminalStatus().catch(() => undefined);
      page.askTerminal();
    }
    if (page.phase === "app") page.redrawAll();
  } else if (!status.locked) {
    page.unlockedTicks++;
    if (page.unlockedTicks % 10 === 0) page.tellLockState();
    const left = status.seconds_left;
    const countdown = page.ui.mainarea.querySelector("[data-lockin]");
    if (countdown && left !== null) countdown.textContent = minutesSeconds(left);
    if (page.layout === "v2" && page.phase === "app") page.drawNewLayoutRoots();
  }
  page.overlays.tickToast();
  page.taps.tick();
  page.banner.tick();
  page.quietRefreshWhenDue();
}

// Every fifteen seconds: what agents wait for, less often while the window is hidden.
export function tick15(page: WindowPage): void {
  page.fifteenTicks++;
  if (page.windowVisible && !page.covered) page.askPending();
  else if (!page.windowVisible && page.fifteenTicks % 2 === 0) page.askPending();
}
