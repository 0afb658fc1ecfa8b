// What fills the settings' places: the Security pane's cards and the Share history pane, each
// drawn by the part of the page that owns it.
import { el } from "../base/dom";
import { sshCardContext } from "../ssh/page_hooks";
import { drawSshCard, readSshCard } from "../ssh/settings";
import { drawPalavineSwitch } from "../terminal/view";
import { drawShareHistory, personKey, resetShareHistory } from "../vault/share_history";
import { onSecurityOpened, registerSecurityCard, registerShareHistoryPane } from "./slots";

let registered = false;

export function registerSettingsCards(): void {
  if (registered) return;
  registered = true;
  registerSecurityCard("agent-tools", (page) => {
    const into = el("div");
    page.agents.drawToolsCard(into);
    return into;
  });
  registerSecurityCard("ssh", (page) => {
    const into = el("div");
    drawSshCard(into, sshCardContext(page), false);
    return into;
  });
  onSecurityOpened((page) => void readSshCard(sshCardContext(page)));
  registerSecurityCard("palavine", (page) => {
    const into = el("div");
    drawPalavineSwitch(into, page.terminal);
    return into;
  });
  registerShareHistoryPane({
    draw: (page) => {
      const into = el("div");
      void drawShareHistory(into, page);
      return into;
    },
    // The history is a person's: listed once the vault has named whose it is.
    readable: (page) => personKey(page.vault.person) !== null,
    forget: (page) => resetShareHistory(page),
  });
}
