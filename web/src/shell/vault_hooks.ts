// What the vault's item pages offer from the other parts of the page: sending a login to a
// server, letting the person's agents use an item and work on a server without asking, moving it
// between this computer and the vault, and sending a new vault item's files.
import { sendContext } from "../ssh/page_hooks";
import { offersSendToServer, openSendToServer } from "../ssh/send";
import { sendPickedFile } from "../vault/files";
import { startMove } from "../vault/moves";
import { setVaultHooks } from "../vault/views";
import type { Agents } from "../agents/agents";
import type { SshPage } from "../ssh/page_hooks";
import type { VaultPage } from "../vault/page";

// What the hooks reach of the page controller: the vault's views, the send dialog and the agents.
type HooksPage = VaultPage & SshPage & { readonly agents: Agents; readonly ui: { readonly shareItem: HTMLElement } };

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function wireVaultHooks(page: HooksPage): void {
  setVaultHooks(page, {
    sendToServer: (item) => {
      if (offersSendToServer(item)) openSendToServer({ id: text(item.id), title: text(item.title) }, sendContext(page));
    },
    offerToAgents: (item) => {
      const shared = { id: text(item.id), title: text(item.title), item_type: text(item.item_type), device_only: text(item.id).startsWith("local-") };
      if (page.agents.shareOffered(shared)) page.agents.openShare(page.ui.shareItem, shared);
    },
    startMove: (item) => void startMove(page, item),
    sendFile: (itemId, itemType, file, keepCopy) => sendPickedFile(page, itemId, itemType, file, keepCopy),
    agentWindows: (into, itemId) => void page.agents.agentWindows(into, itemId),
  });
}
