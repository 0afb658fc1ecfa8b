// What the vault's views need of the page that holds them: its state, its clients, navigation and
// redraws, the lock, overlays and toasts, and what other parts of the page offer on an item's page.
// The shell's page controller is one; the views never import the shell.
import type { DesktopVaultClient } from "../base/api";
import type { Clock, Overlays, ShownSecrets } from "../base/blocks";
import type { NativeClient, PlatformTarget } from "../base/native";
import type { Os } from "../base/os";
import type { DeviceState, Every, NavTarget, Phase, Scope, VaultAnswer, View } from "../base/page_model";
import type { PageSettings, VaultSession } from "../connect/session";
import type { Tier } from "../base/tier";
import type { LockView } from "../connect/unlock";
import type { Json } from "./model";

export interface VaultPage {
  client: DesktopVaultClient | null;
  covered: boolean;
  device: DeviceState | null;
  readonly doc: Document;
  readonly every: Every;
  formOpen: boolean;
  goToView(view: View): void;
  isCurrent(t: NavTarget): boolean;
  kindPickerOpen: boolean;
  layout: "classic" | "v2";
  localItems: unknown[];
  lockView(): LockView;
  readonly native: NativeClient;
  readonly now: Clock;
  openWebPage(path: string): void;
  readonly os: Os;
  readonly overlays: Overlays;
  phase: Phase;
  readonly platform: PlatformTarget;
  redrawAll(): void;
  redrawView(): void;
  refreshVault(quiet: boolean): Promise<void>;
  scope: Scope;
  readonly secrets: ShownSecrets;
  selected: string | null;
  session: VaultSession;
  readonly settings: PageSettings;
  showScope(scope: Scope): void;
  tellLockState(): void;
  readonly tier: Tier | null;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  readonly ui: {
    readonly confirm: HTMLElement;
    readonly detail: HTMLElement;
    readonly list: HTMLElement;
    readonly lockslab: HTMLElement;
    readonly lockslot: HTMLElement;
    readonly search: HTMLInputElement;
    readonly searchField: HTMLElement;
    readonly sync: HTMLElement;
    readonly toolright: HTMLElement;
    // The new layout's header, drawn above the vault list there.
    readonly roots: { readonly header: HTMLElement };
  };
  unlock(reason?: "unlock" | "copy", quiet?: boolean): Promise<boolean>;
  unlockVault(): Promise<string | null>;
  vault: VaultAnswer;
  view: View;
  windowVisible: boolean;
  // What other parts of the page offer on an item's page, where the page has them: sending a login
  // to a server, letting the person's agents use an item, and a server item's card of agent
  // windows, drawn into the element, which then belongs to it.
  sendToServer?(item: Json): void;
  offerToAgents?(item: Json): void;
  agentWindows?(into: HTMLElement, itemId: string): void;
}
