// The Settings view: the navigation between its panes and the chosen pane. Before this computer
// is connected, the welcome screen's "About and updates" shows the frame with Updates and About.
import { button } from "../base/blocks";
import { el, type Child } from "../base/dom";
import type { SettingsPage } from "./page";
import { accountPane } from "./account";
import { aboutPane } from "./about";
import { securityPane } from "./security";
import { pageCards, shareHistoryBody, type SettingsCards } from "./cards";

export type PaneKey = "account" | "security" | "share-history" | "updates" | "about";

export function paneKeys(page: SettingsPage, connected: boolean, cards: SettingsCards): Array<[PaneKey, string]> {
  if (!connected) return [["updates", "Updates"], ["about", "About"]];
  const panes: Array<[PaneKey, string]> = [["account", "Account"], ["security", "Security"]];
  if (cards.shareHistory?.readable(page)) panes.push(["share-history", "Share history"]);
  panes.push(["updates", "Updates"], ["about", "About"]);
  return panes;
}

export function choosePane(page: SettingsPage, key: PaneKey, cards: SettingsCards): void {
  page.settingsTab = key;
  page.settingsMessage = null;
  page.periodMessage = null;
  page.agentKeyMessage = null;
  if (key === "share-history") cards.shareHistory?.opened?.(page);
  if (key === "security") cards.securityOpened?.(page);
  page.redrawView();
}

function paneBody(page: SettingsPage, key: string, cards: SettingsCards): Child {
  switch (key) {
    case "account":
      return accountPane(page);
    case "security":
      return securityPane(page, cards);
    case "share-history":
      return shareHistoryBody(page, cards);
    case "updates":
      return page.updatesPane.draw();
    default:
      return aboutPane(page);
  }
}

// The frame; `back` is given before this computer is connected. The Security pane's cards and the
// Share history pane are the page's own unless others are given.
export function settingsFrame(page: SettingsPage, back: (() => void) | null, cards: SettingsCards = pageCards): HTMLElement {
  const connected = back === null;
  const panes = paneKeys(page, connected, cards);
  const current = panes.some(([k]) => k === page.settingsTab) ? page.settingsTab : panes[0][0];
  const dot = page.updatesNeedAttention();
  return el(
    "div",
    { class: "set", "data-pane": current },
    el(
      "div",
      { class: "toolbar" },
      back ? button("Back", "outline sm", back, { icon: "chevronLeft" }) : el("h1", { class: "t-title" }, "Settings"),
    ),
    el(
      "nav",
      { class: "setnav", "aria-label": "Settings" },
      panes.map(([key, label]) =>
        el(
          "button",
          { type: "button", class: "nav", "data-pane-key": key, "aria-current": current === key ? "true" : null, onclick: () => choosePane(page, key, cards) },
          label,
          key === "updates" && dot ? el("span", { class: "dot warn", "aria-label": "Needs attention" }) : null,
        ),
      ),
    ),
    el("div", { class: "setbody", "data-pane": current, "data-scroll": "settings" }, paneBody(page, current, cards)),
  );
}
