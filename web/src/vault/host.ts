// What the vault's file, move and import code needs of the window: the native side, the desktop
// API client, a session that unlocks with the phone on demand, the overlays and the reads that
// follow a change. The page builds one (`pageHost`); tests give their own.
import type { DesktopVaultClient } from "../base/api";
import type { PhoneRun } from "../base/blocks";
import { CancelledError } from "../base/errors";
import type { NativeClient } from "../base/native";
import type { Store } from "../connect/session";
import type { VaultPage } from "./page";

export interface VaultHost {
  native: NativeClient;
  client(): DesktopVaultClient | null;
  // The open vault session, unlocking it with the phone first when it is locked; a cancelled
  // unlock is a CancelledError.
  unlocked(): Promise<string>;
  askPhone<T>(title: string, why: string, run: PhoneRun<T>): Promise<T | null>;
  confirm(title: string, text: string, confirm: string, cancel?: string): Promise<boolean>;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  settings(): Record<string, unknown>;
  deviceId(): string;
  refreshVault(): Promise<void>;
  refreshLocal(): Promise<void>;
  tellLockState(): void;
  // Ends the vault session because the unlock window no longer holds.
  lockWindow(): void;
  storage: Store | null;
}

// The value as a JSON object, or null when it is none.
export function obj(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function pageHost(page: VaultPage, storage: Store | null): VaultHost {
  return {
    native: page.native,
    client: () => page.client,
    unlocked: async () => {
      const held = page.session.current();
      if (held) return held;
      if (!page.client) throw new Error("This computer is not connected to your vault.");
      const session = await page.unlockVault();
      if (!session) throw new CancelledError();
      return session;
    },
    askPhone: (title, why, run) => page.overlays.askPhone(title, why, run),
    confirm: (title, text, confirm, cancel) =>
      new Promise<boolean>((resolve) => {
        let settled = false;
        const done = (yes: boolean) => {
          if (settled) return;
          settled = true;
          resolve(yes);
        };
        page.overlays.openConfirm({
          title,
          text,
          confirm,
          cancel,
          busy: false,
          run: () => {
            page.overlays.closeConfirm();
            done(true);
          },
        });
        // Closed any other way (its cancel button, Escape) it leaves things as they are.
        const dialog = page.ui.confirm;
        const watch = new MutationObserver(() => {
          if (page.overlays.confirm === null) {
            watch.disconnect();
            done(false);
          }
        });
        watch.observe(dialog, { childList: true });
      }),
    toast: (text, tone, seconds) => page.toast(text, tone, seconds),
    settings: () => obj(page.vault.settings) ?? {},
    deviceId: () => (typeof page.device?.device_id === "string" ? page.device.device_id : ""),
    refreshVault: () => page.refreshVault(true),
    refreshLocal: async () => {
      const local = await page.native.localItemsList();
      page.localItems = Array.isArray(local) ? local : ((obj(local)?.items as unknown[]) ?? []);
      page.redrawAll();
    },
    tellLockState: () => page.tellLockState(),
    lockWindow: () => page.session.lock("window"),
    storage,
  };
}
