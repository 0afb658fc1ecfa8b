// The Account pane and disconnecting this computer.
import { button } from "../base/blocks";
import { el } from "../base/dom";
import type { SettingsPage } from "./page";
import { connectedServer, defaultTier } from "../base/tier";
import { sayError } from "../base/wording";
import { setRow } from "./rows";

// This build keeps its key in one place only: the Secret Service.
export const keyStorage: Readonly<Record<string, [string, string]>> = {
  secret_service: [
    "Secret Service (GNOME Keyring)",
    "Linux has no common hardware key store, so the key is sealed in your keyring. Anyone signed in as you can read it — the console shows this.",
  ],
};

export function keyStorageLabel(kind: string): [string, string] {
  return keyStorage[kind] ?? [kind, "Where this computer keeps its key."];
}

// The pill beside the key's label: a word for the place, never the stored kind's own key.
const keyPlaces: Readonly<Record<string, string>> = { secret_service: "Keyring" };

export function keyStoragePill(kind: string): string {
  return keyPlaces[kind] ?? kind;
}

// The older-agent sentence where agents were ever let in on this computer, else nothing; the
// texts below join it with a blank when there is one.
const olderSentence = (page: SettingsPage) => page.agents.tools.olderSentence();
const joined = (...parts: string[]) => parts.filter(Boolean).join(" ");

export const disconnectedText = "Disconnected. This computer was removed from your vault, and Agent tools are off.";
export const unconfirmedText =
  "Disconnected on this computer, and Agent tools are off here. Your vault could not be reached, so also remove this computer in the console.";

let disconnecting = false;

export function accountPane(page: SettingsPage): HTMLElement {
  const tier = page.tier ?? defaultTier;
  const server = connectedServer(tier, page.device?.api_origin);
  const kind = typeof page.device?.key_storage === "string" ? page.device.key_storage : "";
  const [label, why] = keyStorageLabel(kind);
  const older = olderSentence(page);
  return el(
    "div",
    { class: "pane account" },
    el("h2", { class: "t-head" }, "Account"),
    setRow([el("span", { class: page.tier ? "dot ok" : "dot" }), server.label], server.host),
    setRow("This computer", `${page.platform.name} · listed in your vault as a connected desktop`),
    setRow("Device key", [el("strong", null, label), ` — ${why}`], el("span", { class: "pill neutral" }, keyStoragePill(kind))),
    setRow(
      "Disconnect this computer",
      joined("Removes this computer from your vault, deletes its key here, turns Agent tools off and signs out the agents that use this version.", older, "You can connect again at any time. Agent tools stay off until you turn them on."),
      button(disconnecting ? "Disconnecting…" : "Disconnect", "danger sm", () => askDisconnect(page), { disabled: disconnecting }),
    ),
    page.settingsMessage ? el("p", { class: "setmsg", role: "alert" }, page.settingsMessage) : null,
  );
}

// The account menu's "Disconnect this computer" and the pane's "Disconnect": one action, one name.
export function askDisconnect(page: SettingsPage): void {
  if (disconnecting) return;
  const model = {
    title: "Disconnect this computer?",
    text: joined(
      "This removes it from your vault, deletes its key here, turns Agent tools off and signs out the agents that use this version.",
      olderSentence(page),
      "To use your vault here again, connect it and approve on your phone. Agent tools stay off until you turn them on. Items kept only on this device stay on this computer, sealed.",
    ),
    confirm: "Disconnect",
    busy: false,
    run: () => {
      model.busy = true;
      page.overlays.drawConfirm();
      void disconnect(page);
    },
  };
  page.overlays.openConfirm(model);
}

export async function disconnect(page: SettingsPage): Promise<void> {
  if (disconnecting) return;
  disconnecting = true;
  try {
    const deviceId = typeof page.device?.device_id === "string" ? page.device.device_id : "";
    let removed = deviceId !== "" && page.settings.endedDevice() === deviceId;
    if (!removed && page.client) {
      try {
        await page.client.disconnect();
        removed = true;
        if (deviceId) page.settings.setEndedDevice(deviceId);
      } catch {
        removed = false;
      }
    }
    page.session.lock("disconnected");
    await page.native.localCacheClear().catch(() => undefined);
    let answer: unknown;
    try {
      answer = await page.native.deviceDisconnect();
    } catch (failure) {
      disconnecting = false;
      page.overlays.closeConfirm();
      page.settingsTab = "account";
      page.settingsMessage =
        "This computer couldn’t save that it’s disconnected, so it’s still connected here and Agent tools may still be on. " +
        (removed ? "Your vault has already removed this computer. " : "") +
        `Check that the disk isn’t full, then press Disconnect again. (${sayError(failure)})`;
      if (page.phase === "app") page.goToView("settings");
      return;
    }
    page.settings.setEndedDevice(null);
    page.overlays.closeConfirm();
    page.forgetDevice();
    const older = olderSentence(page);
    const unproven = (answer as { save_unproven?: unknown } | null)?.save_unproven === true;
    page.welcomeNote = removed ? older || null : joined(unconfirmedText, older);
    page.setPhase("welcome");
    if (removed && !unproven) page.toast(disconnectedText, "ok", 6);
  } finally {
    disconnecting = false;
  }
}
