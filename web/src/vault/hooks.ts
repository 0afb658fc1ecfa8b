// What the vault's views take from other parts of the page, and the files a new item's form holds
// until it is saved.
import type { Json } from "./model";

// A file picked for a new item's form, sent with the item when it is saved.
export interface PendingFile {
  token: string;
  name: string;
  size: number;
}

// What other parts of the page may plug in: sending a login to a server, offering an item to the
// person's agents, starting a move between this computer and the vault, sending a new vault
// item's pending file, and a server's card of agent windows.
export interface VaultHooks {
  sendToServer?: (item: Json) => void;
  offerToAgents?: (item: Json) => void;
  startMove?: (item: Json) => void;
  sendFile?: (itemId: string, itemType: string, file: PendingFile, keepCopy: boolean) => Promise<unknown>;
  // Draws a server item's card of agent windows into the element, which then belongs to it.
  agentWindows?: (into: HTMLElement, itemId: string) => void;
}
