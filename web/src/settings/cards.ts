// What the settings draw from other parts of the page: the Security pane's cards and the Share
// history pane, each drawn by the part of the page that owns it. The settings take them as an
// argument, the page's own by default. An empty place draws a neutral placeholder.
import { el, type Child } from "../base/dom";
import { sshCardContext } from "../ssh/page_hooks";
import { drawSshCard, readSshCard } from "../ssh/settings";
import { drawPalavineSwitch } from "../terminal/view";
import { drawShareHistory, personKey } from "../vault/share_history";
import type { SettingsPage } from "./page";

export type SecurityCard = "agent-tools" | "ssh" | "palavine";
export type PaneDraw = (page: SettingsPage) => Child;

export interface ShareHistoryPane {
  draw: PaneDraw;
  // Whether the share history can be read here; the pane is listed only then.
  readable: (page: SettingsPage) => boolean;
  // Called when the pane is opened (it reloads).
  opened?: (page: SettingsPage) => void;
}

export interface SettingsCards {
  security: Partial<Record<SecurityCard, PaneDraw>>;
  // Called each time the Security pane is opened (the SSH card and the shell switch read their state).
  securityOpened?: (page: SettingsPage) => void;
  shareHistory: ShareHistoryPane | null;
}

export const pageCards: SettingsCards = {
  security: {
    "agent-tools": (page) => {
      const into = el("div");
      page.agents.drawToolsCard(into);
      return into;
    },
    ssh: (page) => {
      const into = el("div");
      drawSshCard(into, sshCardContext(page), false);
      return into;
    },
    palavine: (page) => {
      const into = el("div");
      drawPalavineSwitch(into, page.terminal);
      return into;
    },
  },
  securityOpened: (page) => void readSshCard(sshCardContext(page)),
  shareHistory: {
    draw: (page) => {
      const into = el("div");
      void drawShareHistory(into, page);
      return into;
    },
    // The history is a person's: listed once the vault has named whose it is.
    readable: (page) => personKey(page.vault.person) !== null,
  },
};

const cardOrder: SecurityCard[] = ["agent-tools", "ssh", "palavine"];

const placeholder = (name: string) => el("div", { class: "card pad muted", "data-slot": name, "data-empty": "" }, "Not available in this build.");

export function securityCards(page: SettingsPage, cards: SettingsCards): Child[] {
  return cardOrder.map((name) => {
    const draw = cards.security[name];
    return el("div", { class: "setcard", "data-slot": name }, draw ? draw(page) : placeholder(name));
  });
}

export function shareHistoryBody(page: SettingsPage, cards: SettingsCards): Child {
  return cards.shareHistory ? cards.shareHistory.draw(page) : placeholder("share-history");
}
