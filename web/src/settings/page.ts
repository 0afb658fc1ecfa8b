// What the settings panes need of the page that holds them: the connection and its device, the
// unlock period and the biometric, the agents and the terminal's switch, navigation, redraws and
// toasts. The Security pane's cards and the share history draw with it too, so it is also what the
// vault's views and the SSH card ask for. The shell's page controller is one.
import type { Agents } from "../agents/agents";
import type { DesktopVaultClient } from "../base/api";
import type { Overlays } from "../base/blocks";
import type { NativeClient, PlatformTarget } from "../base/native";
import type { Os, OsWords } from "../base/os";
import type { DeviceState, Phase, VaultAnswer, View } from "../base/page_model";
import type { PageSettings, UnlockPeriod, VaultSession } from "../connect/session";
import type { SshPage } from "../ssh/page_hooks";
import type { TerminalView } from "../terminal/view";
import type { Tier } from "../base/tier";
import type { UpdatesPane } from "../connect/updates";
import type { VaultPage } from "../vault/page";

interface SettingsOwn {
  agentKeyMessage: string | null;
  readonly agents: Agents;
  biometric: {
    available: boolean;
    kind: string;
    reason: string;
  };
  client: DesktopVaultClient | null;
  device: DeviceState | null;
  forgetDevice(): void;
  goToView(view: View): void;
  readonly native: NativeClient;
  readonly os: Os;
  readonly overlays: Overlays;
  periodMessage: string | null;
  phase: Phase;
  readonly platform: PlatformTarget;
  redrawView(): void;
  session: VaultSession;
  setPhase(phase: Phase): void;
  setUnlockPeriod(value: unknown): void;
  readonly settings: PageSettings;
  settingsMessage: string | null;
  settingsTab: string;
  readonly terminal: TerminalView;
  readonly tier: Tier | null;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  unlock(reason?: "unlock" | "copy", quiet?: boolean): Promise<boolean>;
  unlockPeriod(): UnlockPeriod | null;
  updatesNeedAttention(): boolean;
  readonly updatesPane: UpdatesPane;
  vault: VaultAnswer;
  readonly version: string;
  welcomeNote: string | null;
  readonly words: OsWords;
}

export type SettingsPage = SettingsOwn & VaultPage & SshPage;
