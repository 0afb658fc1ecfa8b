// The page controller seen as the agents modules' host.
import { redrawKeepingFocus } from "../base/dom";
import type { Store, UnlockAnswer, VaultSession } from "../connect/session";
import type { DesktopVaultClient } from "../base/api";
import type { Clock, Overlays } from "../base/blocks";
import type { NativeClient } from "../base/native";
import type { Os } from "../base/os";
import type { DeviceState, Phase, VaultAnswer, View } from "../base/page_model";
import type { Tier } from "../base/tier";
import { Agents } from "../agents/agents";
import type { AgentsHost } from "../agents/host";

// What the agents' host reads of the page controller.
export interface AgentsPage {
  client: DesktopVaultClient | null;
  covered: boolean;
  device: DeviceState | null;
  drawPhase(): void;
  drawNewLayoutRoots(): void;
  goToView(view: View): void;
  layout: "classic" | "v2";
  localItems: unknown[];
  readonly native: NativeClient;
  readonly now: Clock;
  openWebPage(path: string): void;
  readonly os: Os;
  readonly overlays: Overlays;
  phase: Phase;
  redrawAll(): void;
  redrawView(): void;
  session: VaultSession;
  settingsTab: string;
  readonly store: Store | null;
  tellLockState(): void;
  readonly tier: Tier | null;
  toast(text: string, tone: "ok" | "warn" | null, seconds: number): void;
  readonly ui: { readonly agentPrompt: HTMLElement; readonly consent: HTMLElement; readonly live: HTMLElement; readonly mainarea: HTMLElement };
  unlock(reason?: "unlock" | "copy", quiet?: boolean): Promise<boolean>;
  vault: VaultAnswer;
  readonly version: string;
  view: View;
  windowVisible: boolean;
}

export function pageHost(page: AgentsPage): AgentsHost {
  const opened = (answer: unknown) => {
    page.session.open(answer as UnlockAnswer);
    page.tellLockState();
    page.redrawAll();
  };
  return {
    native: page.native,
    os: page.os,
    now: page.now,
    after: (ms, run) => {
      const id = setTimeout(run, ms);
      return () => clearTimeout(id);
    },
    store: page.store,
    client: () => page.client,
    tier: () => page.tier,
    session: () => page.session?.peek() ?? null,
    deviceId: () => (typeof page.device?.device_id === "string" ? page.device.device_id : ""),
    toast: (text, tone, seconds) => page.toast(text, tone, seconds),
    live: (text) => {
      page.ui.live.textContent = text;
    },
    unlock: () => page.unlock("unlock"),
    handLockState: () => page.tellLockState(),
    askPhone: (title, why, run) => page.overlays.askPhone(title, why, run),
    opened,
    redraw: () => {
      if (page.phase !== "app") {
        if (page.phase === "welcome") page.drawPhase();
        return;
      }
      if (page.view === "agents" || page.view === "home" || page.view === "settings") redrawKeepingFocus(page.ui.mainarea, () => page.redrawView());
      if (page.layout === "v2") page.drawNewLayoutRoots();
    },
    openWeb: (path) => page.openWebPage(path),
    busyElsewhere: () => page.overlays.sheet !== null || page.overlays.confirm !== null,
    windowVisible: () => page.windowVisible,
    covered: () => page.covered,
    localItems: () => page.localItems,
    servedMcp: () => page.vault.mcp_server_url ?? page.vault.mcp_url,
    confirm: (model) => {
      const run = async () => {
        const current = page.overlays.confirm;
        if (!current || current.busy) return;
        page.overlays.openConfirm({ ...current, busy: true });
        await model.run();
        page.overlays.closeConfirm();
      };
      page.overlays.openConfirm({ title: model.title, text: model.text, confirm: model.confirm, busy: false, run: () => void run() });
    },
    openAgents: () => page.goToView("agents"),
    openSecurity: () => {
      page.settingsTab = "security";
      page.goToView("settings");
    },
  };
}

// The agents part of this page: made once, with the page's consent and prompt layers.
export function agentsFor(page: AgentsPage): Agents {
  const host = pageHost(page);
  const agents = new Agents(host, { consent: page.ui.consent, prompt: page.ui.agentPrompt }, page.version);
  agents.showing = () => page.phase === "app" && page.view === "agents";
  return agents;
}
