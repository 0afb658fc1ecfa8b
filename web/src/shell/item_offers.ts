// What the vault's item pages offer from the other parts of the page: sending a login to a server
// and letting the person's agents use an item.
import { sendContext } from "../ssh/page_hooks";
import { later } from "./later";
import type { Agents } from "../agents/agents";
import type { SshPage } from "../ssh/page_hooks";

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The send dialog is loaded when it is first opened.
export async function sendToServer(page: SshPage, item: Record<string, unknown>): Promise<void> {
  const send = await later.send.get();
  if (send.offersSendToServer(item)) send.openSendToServer({ id: text(item.id), title: text(item.title) }, sendContext(page));
}

export function offerToAgents(page: { readonly agents: Agents; readonly ui: { readonly shareItem: HTMLElement } }, item: Record<string, unknown>): void {
  const shared = { id: text(item.id), title: text(item.title), item_type: text(item.item_type), device_only: text(item.id).startsWith("local-") };
  if (page.agents.shareOffered(shared)) page.agents.openShare(page.ui.shareItem, shared);
}
