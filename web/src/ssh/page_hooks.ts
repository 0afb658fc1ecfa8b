// What the SSH card and the send dialog need of the page, read from the page controller, so that the
// Security pane draws the card with `drawSshCard(slot, sshCardContext(page))` and the item page
// opens the dialog with `openSendToServer(item, sendContext(page))`.
import type { DesktopVaultClient } from "../base/api";
import type { NativeClient } from "../base/native";
import type { VaultSession } from "../connect/session";
import type { TapBanners } from "../connect/tap_banners";
import type { SendContext } from "./send";
import type { SshCardContext } from "./settings";

export interface SshPage {
  readonly native: NativeClient;
  readonly client: DesktopVaultClient | null;
  readonly session: VaultSession;
  readonly taps: TapBanners;
  readonly ui: { readonly sendToServer: HTMLElement };
  readonly vault: { readonly items: readonly unknown[] };
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  // Runs the phone unlock and gives the new session (null when it did not happen), where the page
  // has one.
  unlockVault?: () => Promise<string | null>;
}

export function sshCardContext(page: SshPage): SshCardContext {
  return {
    native: page.native,
    client: () => page.client,
    session: () => page.session.peek(),
    taps: page.taps,
  };
}

export function sendContext(page: SshPage): SendContext {
  return {
    native: page.native,
    client: () => page.client,
    session: () => page.session.current(),
    unlock: () => (page.unlockVault ? page.unlockVault() : Promise.resolve(null)),
    items: () => page.vault.items,
    taps: page.taps,
    container: page.ui.sendToServer,
    toast: (text, tone, seconds) => page.toast(text, tone, seconds),
  };
}
