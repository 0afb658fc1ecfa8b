// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { NativeClient } from "../base/native";
import { startPage, type PageController } from "./page";
import { pageCards, type SettingsCards } from "../settings/cards";
import { el } from "../base/dom";
import { loadAllViews } from "./later";

// The views behind the navigation are loaded on first use; loaded before, they draw at once.
beforeAll(loadAllViews);

const device = { tier: "production", api_origin: "https://api.tavlin.ai", device_id: "dev-1", name: "desk", key_storage: "secret_service" };
const period = { effective: "30m", seconds: 1800, choice: "30m", ceiling: { choice: "1h", organizations: ["Acme"] }, clamped: false,
  choices: [{ key: "15m", seconds: 900, allowed: true }, { key: "30m", seconds: 1800, allowed: true }, { key: "4h", seconds: 14400, allowed: false }] };

// The page of a connected computer whose vault answers `vault`; the native side signs anything and
// answers every other command with null.
async function connectedPage(vault: Record<string, unknown>, native: Record<string, unknown> = {}, settingsCards?: SettingsCards, desktop: string[] = []): Promise<PageController> {
  document.body.innerHTML = '<div id="app"></div>';
  const shell = {
    invoke: async (command: string) =>
      command in native ? native[command] : command === "state_get" ? device : command === "device_key_sign" ? btoa("\x30\x06") : null,
    listen: async () => () => undefined,
  };
  const fetchImpl = async (url: string) => new Response(JSON.stringify(url.endsWith("/items") ? vault : []), { status: 200 });
  return startPage(document, new NativeClient(shell), { target: "linux-x86_64-deb", name: "desk", version: "0.9.22", desktop }, {
    now: () => 1_700_000_000_000,
    storage: null,
    every: () => () => undefined,
    fetchImpl,
    settingsCards,
  });
}

const rows = () => [...document.querySelectorAll(".setbody .setrow strong:first-child")].map((n) => n.textContent);

afterEach(() => document.body.replaceChildren());

describe("the settings", () => {
  it("the Security pane's rows in order, with the period's ceiling and the idle choices it allows", async () => {
    const page = await connectedPage({ items: [], unlock_period: period });
    page.settingsTab = "security";
    page.goToView("settings");
    expect(rows().slice(0, 7)).toEqual([
      "Keep this computer unlocked", "Lock when idle", "Require your fingerprint or password to open the window", "Also locks", "Clear the clipboard", "Unlock", "Lock now",
    ]);
    const periodRow = document.querySelector('[data-row="period"]')!;
    expect(periodRow.textContent).toContain("Each unlock lasts 30 minutes, then asks your phone again.");
    expect(periodRow.textContent).toContain("Acme allows at most 1 hour.");
    const options = [...document.querySelectorAll('[aria-label="Keep this computer unlocked"] option')] as HTMLOptionElement[];
    expect(options.map((o) => [o.value, o.disabled])).toEqual([["15m", false], ["30m", false], ["4h", true]]);
    const idle = [...document.querySelectorAll('[aria-label="Lock when idle"] option')].map((o) => o.textContent);
    expect(idle).toEqual(["Off", "After 1 min", "After 2 min", "After 5 min", "After 10 min", "After 15 min", "After 30 min"]);
    expect(document.querySelector('[data-row="idle"]')!.textContent).toContain("Never longer than this computer’s unlock.");
    // Started with no cards of its own, the page draws its own.
    expect([...document.querySelectorAll(".setcard")].map((c) => c.getAttribute("data-slot"))).toEqual(["agent-tools", "ssh", "palavine"]);
    expect(document.querySelectorAll(".setcard [data-empty]")).toHaveLength(0);
  });

  it("without a period the idle row names the window and there is no period row", async () => {
    const page = await connectedPage({ items: [], window_seconds: 600 });
    page.settingsTab = "security";
    page.goToView("settings");
    expect(document.querySelector('[data-row="period"]')).toBeNull();
    expect(document.querySelector('[data-row="idle"]')!.textContent).toContain("Never longer than the 10-minute unlock your vault allows.");
  });

  it("the Account pane names the key storage; the Security cards are the page's own parts", async () => {
    // The page's own cards, in a table the test may change while the page is shown.
    const cards: SettingsCards = { ...pageCards, security: { ...pageCards.security } };
    const page = await connectedPage({ items: [] }, {}, cards);
    page.goToView("settings");
    expect(document.querySelector(".setbody")!.textContent).toContain("Secret Service (GNOME Keyring) — Linux has no common hardware key store");
    expect([...document.querySelectorAll(".setnav button")].map((b) => b.textContent)).toEqual(["Account", "Security", "Updates", "About"]);
    page.settingsTab = "security";
    page.redrawView();
    expect([...document.querySelectorAll(".setcard")].map((c) => c.getAttribute("data-slot"))).toEqual(["agent-tools", "ssh", "palavine"]);
    expect(document.querySelectorAll(".setcard [data-empty]")).toHaveLength(0);
    // A card drawn anew by its owner replaces what was there.
    cards.security.ssh = () => el("p", { id: "ssh-card" }, "SSH");
    cards.shareHistory = { draw: () => el("p", { id: "history" }, "History"), readable: () => true };
    page.redrawView();
    expect(document.getElementById("ssh-card")).not.toBeNull();
    expect([...document.querySelectorAll(".setnav button")].map((b) => b.textContent)).toContain("Share history");
  });

  it("words what the system says and what this build is for a person, never the implementation's own words", async () => {
    const refusal = "This computer has no fingerprint reader with a finger enrolled for you, or its fingerprint service isn’t running. Set up your fingerprint in the system settings, then open Tavlin Zuzid again.";
    const page = await connectedPage({ items: [] }, { biometric_status: { available: false, kind: "none", reason: refusal } }, undefined, ["ubuntu", "gnome"]);
    const pane = (tab: string) => {
      page.settingsTab = tab;
      page.goToView("settings");
      return document.querySelector<HTMLElement>(".setbody")!;
    };
    const security = pane("security");
    const biometric = security.querySelector<HTMLElement>('[data-row="biometric"]')!;
    expect(biometric.textContent).not.toContain("No such file or directory");
    expect(biometric.textContent).toContain("Your fingerprint or password can’t be checked on this computer, so this window can’t ask for it.");
    expect(biometric.title).toBe(refusal);
    expect(security.textContent).toContain("GNOME keeps no clipboard history of its own.");
    const account = pane("account");
    expect([...account.querySelectorAll(".pill")].map((p) => p.textContent)).toEqual(["Keyring"]);
    expect(account.textContent).not.toContain("secret_service");
    // A package build is never updated in the background: the system's installer takes it.
    const updates = pane("updates");
    expect(updates.textContent).toContain("Download fetches the package, checks it, and hands it to your system’s software installer. Nothing installs or restarts on its own.");
    expect(updates.textContent).not.toContain("in the background");
    expect(updates.textContent).toContain("download.tavlin.ai — Tavlin’s download host.");
    expect(updates.textContent).not.toContain("Production");
    const about = pane("about");
    expect(about.textContent).not.toContain("Production");
    expect(about.textContent).toContain("Connected to your Tavlin account");
    expect(about.textContent).toContain("Updates install only when their signature matches the key built into this app.");
  });

  // The clipboard row says what this desktop does with the password hint copies carry.
  it.each([
    [["kde"], "Copies carry KDE’s password hint, so KDE’s clipboard history leaves them out."],
    [["ubuntu", "gnome"], "GNOME keeps no clipboard history of its own. Copies carry KDE’s password hint; a clipboard manager you added keeps them only if it ignores that hint."],
    [["xfce"], "Copies carry KDE’s password hint; a clipboard manager that ignores it may keep them in its history."],
    [[], "Copies carry KDE’s password hint; a clipboard manager that ignores it may keep them in its history."],
  ])("the clipboard row on the desktop %j", async (desktop, said) => {
    const page = await connectedPage({ items: [] }, {}, undefined, desktop);
    page.settingsTab = "security";
    page.goToView("settings");
    const row = [...document.querySelectorAll(".setbody .setrow")].find((r) => r.textContent!.startsWith("Clear the clipboard"))!;
    expect(row.textContent).toContain(`30 seconds after a copy, if the clipboard still holds what was copied. ${said}`);
    expect(row.textContent).not.toContain("Ubuntu");
  });
});
