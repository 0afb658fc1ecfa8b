// The dialog "Let an AI agent use" one item, from the item's page: one button per agent grant that
// does not hold the item yet; the phone approves the addition.
import { button, notice } from "../base/blocks";
import { el, setChildren } from "../base/dom";
import { failureText } from "../base/wording";
import type { Consent } from "./consent";
import { list, obj, text, type AgentsHost } from "./host";

export interface SharedItem {
  id: string;
  title: string;
  item_type: string;
  device_only: boolean;
}

// Offered where Corvane offers it, for an item kept in the vault, once an agent holds a grant.
export function shareOffered(consent: Consent, item: SharedItem): boolean {
  return consent.oneTapShare && !item.device_only && (consent.grants?.length ?? 0) > 0;
}

export class ShareDialog {
  readonly #host: AgentsHost;
  readonly #consent: Consent;
  readonly #into: HTMLElement;
  readonly #item: SharedItem;
  busy = false;
  message: string | null = null;
  failed = false;
  onClose: () => void = () => undefined;

  constructor(host: AgentsHost, consent: Consent, into: HTMLElement, item: SharedItem) {
    this.#host = host;
    this.#consent = consent;
    this.#into = into;
    this.#item = item;
  }

  async add(grantId: string, agent: string): Promise<void> {
    const client = this.#host.client();
    if (!client || this.busy) return;
    this.busy = true;
    this.failed = false;
    this.message = "Asking your phone…";
    this.draw();
    const title = this.#item.title;
    try {
      const answer = obj(await client.shareItemWithAgent(grantId, this.#item.id));
      const n = answer?.display_number ?? answer?.number;
      this.message =
        n === undefined || n === null
          ? `Approve it on your Tavlin Authenticator to let ${agent} use “${title}”.`
          : `Tap ${n} on your Tavlin Authenticator to let ${agent} use “${title}”.`;
    } catch (failure) {
      this.message = failureText(failure);
      this.failed = true;
      this.busy = false;
    }
    this.draw();
  }

  draw(): void {
    const item = this.#item;
    const grants = (this.#consent.grants ?? []).map(obj).filter((g): g is Record<string, unknown> => g !== null);
    const holds = (g: Record<string, unknown>) => list(g.items).some((i) => text(obj(i)?.item_id) === item.id);
    const name = (g: Record<string, unknown>) => text(obj(g.client)?.name) || text(g.client_name) || "An agent";
    const close = button("Close", "outline", () => {
      setChildren(this.#into);
      this.#into.hidden = true;
      this.onClose();
    });
    this.#into.hidden = false;
    setChildren(
      this.#into,
      el(
        "div",
        { class: "sheet", role: "dialog", "aria-modal": "true", "aria-labelledby": "share-title" },
        el("h2", { id: "share-title", class: "t-title" }, `Let an AI agent use “${item.title}”`),
        notice(
          "info",
          "bot",
          null,
          grants.length > 0 ? "The agent uses it without ever seeing its secret. Your phone approves it." : "No AI agent is connected yet. Connect one from AI agents, then come back here.",
        ),
        grants
          .filter((g) => !holds(g))
          .map((g) => button(`Let ${name(g)} use it`, "primary sm", () => void this.add(text(g.id), name(g)), { disabled: this.busy })),
        item.item_type === "login" || item.item_type === "api_secret"
          ? el(
              "p",
              { class: "muted" },
              "Writing it into a server's env file is separate: the agent asks, and your phone approves it each time. Or send it once yourself (Send to a server…) and tick “Let agents on this computer do this again”.",
            )
          : null,
        grants.filter(holds).map((g) => el("p", null, `${name(g)} already uses it.`)),
        this.message ? el("p", { role: this.failed ? "alert" : "status", "data-share-message": "" }, this.message) : null,
        el("div", { class: "acts" }, close),
      ),
    );
  }
}
