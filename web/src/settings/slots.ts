// Places in the settings that other parts of the page fill: the Share history pane's body and
// the Security pane's cards. An empty place draws a neutral placeholder.
import { el, type Child } from "../base/dom";
import type { SettingsPage } from "./page";

export type SecurityCard = "agent-tools" | "ssh" | "palavine";
export type PaneDraw = (page: SettingsPage) => Child;

export interface ShareHistorySlot {
  draw: PaneDraw;
  // Whether the share history can be read here; the pane is listed only then.
  readable: (page: SettingsPage) => boolean;
  // Called when the pane is opened (it reloads).
  opened?: (page: SettingsPage) => void;
  // Called when this computer is disconnected: the listing is forgotten.
  forget?: (page: SettingsPage) => void;
}

const cards = new Map<SecurityCard, PaneDraw>();
const cardOrder: SecurityCard[] = ["agent-tools", "ssh", "palavine"];
let shareHistory: ShareHistorySlot | null = null;
const securityOpened = new Set<(page: SettingsPage) => void>();

export function registerSecurityCard(name: SecurityCard, draw: PaneDraw): void {
  cards.set(name, draw);
}

// Called each time the Security pane is opened (the SSH card and the shell switch read their state).
export function onSecurityOpened(run: (page: SettingsPage) => void): void {
  securityOpened.add(run);
}

export function registerShareHistoryPane(slot: ShareHistorySlot): void {
  shareHistory = slot;
}

export function shareHistorySlot(): ShareHistorySlot | null {
  return shareHistory;
}

export function securityOpenedBy(page: SettingsPage): void {
  for (const run of securityOpened) run(page);
}

const placeholder = (name: string) => el("div", { class: "card pad muted", "data-slot": name, "data-empty": "" }, "Not available in this build.");

export function securityCards(page: SettingsPage): Child[] {
  return cardOrder.map((name) => {
    const draw = cards.get(name);
    return el("div", { class: "setcard", "data-slot": name }, draw ? draw(page) : placeholder(name));
  });
}

export function shareHistoryBody(page: SettingsPage): Child {
  return shareHistory ? shareHistory.draw(page) : placeholder("share-history");
}
