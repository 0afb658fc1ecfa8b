// The agents part of the page in one object: the agent-tools state, the consent requests, the
// channel's prompts and the Agents view, wired to the core's events.
import { Channel } from "./channel";
import { Consent } from "./consent";
import type { AgentsHost } from "./host";
import { AgentTools, drawAgentToolsCard, welcomeNotices } from "./tools_card";
import { AgentsView } from "./view";
import { shareOffered, ShareDialog, type SharedItem } from "./share";
import { AgentWindows, drawAgentWindows } from "./windows";
import type { Child } from "../base/dom";

export class Agents {
  readonly host: AgentsHost;
  readonly tools: AgentTools;
  readonly consent: Consent;
  readonly channel: Channel;
  readonly view: AgentsView;
  showing: () => boolean = () => false;

  constructor(host: AgentsHost, roots: { consent: HTMLElement; prompt: HTMLElement }, version: string) {
    this.host = host;
    this.tools = new AgentTools(host);
    this.consent = new Consent(host, roots.consent);
    this.channel = new Channel(host, roots.prompt);
    this.view = new AgentsView(host, this.tools, this.consent, this.channel, version);
    this.consent.onSettled = () => {
      void this.view.read();
      void this.channel.readAccess();
    };
    this.consent.onToolsChanged = () => void this.tools.read();
  }

  // "agent-tools": the state quietly, and the view's reads while it shows.
  onTools(): void {
    void this.tools.read();
    if (this.showing()) void this.view.read();
  }

  // At start: the state, the Claude applications and the connection.
  start(): void {
    void this.view.readClaude();
    void this.view.read();
    void this.tools.read();
  }

  enterView(): void {
    void this.view.read();
  }

  viewBody(): Child {
    return this.view.body();
  }

  homeCard(): HTMLElement {
    return this.view.homeCard();
  }

  // The Security pane's card.
  drawToolsCard(into: HTMLElement): void {
    drawAgentToolsCard(into, this.tools, this.host);
  }

  // For an item's page: whether to offer "Let an AI agent use", and the dialog itself.
  shareOffered(item: SharedItem): boolean {
    return shareOffered(this.consent, item);
  }

  openShare(into: HTMLElement, item: SharedItem): ShareDialog {
    const dialog = new ShareDialog(this.host, this.consent, into, item);
    dialog.draw();
    return dialog;
  }

  // For a server item's page: the card "Agents working here without asking".
  agentWindows(into: HTMLElement, itemId: string): AgentWindows {
    return drawAgentWindows(into, this.host, itemId);
  }

  welcome(): Child[] {
    return welcomeNotices(this.tools);
  }

  get covering(): boolean {
    return this.consent.open || this.channel.open;
  }

  // Escape: the prompt denies, the consent sheet closes; false when neither is open.
  escape(): boolean {
    if (this.channel.escape()) return true;
    if (this.consent.open && !this.host.busyElsewhere()) {
      this.consent.close();
      return true;
    }
    return false;
  }
}
