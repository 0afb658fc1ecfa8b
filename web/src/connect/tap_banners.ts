// The banner at the top of the window that shows the number to tap on the phone when the core
// asks the phone on its own: for an agent ("agent-tap") or for the person's own ssh work
// ("person-tap"). The core sends one text; the banner reads the number and what it is for out of
// it, and whoever else shows the same wait (the send dialog, a busy SSH row) listens here.
import type { Clock } from "../base/blocks";
import { el, setChildren } from "../base/dom";

export interface TapText {
  number: string | null;
  what: string | null;
  text: string;
}

export type TapKind = "agent" | "person";

const tapForm = /^Tap ([0-9]{1,3}) on your Tavlin Authenticator\.(?: \((.+)\))?$/s;

// "Tap 42 on your Tavlin Authenticator. (sign in at github.com)" is 42 and its purpose; any other
// text has neither and is shown as it stands.
export function readTapText(text: string): TapText {
  const m = tapForm.exec(text);
  if (!m) return { number: null, what: null, text };
  return { number: m[1], what: m[2] ?? null, text };
}

export const bannerSeconds: Readonly<Record<TapKind, number>> = { agent: 100, person: 330 };

function sentence(text: string): string {
  const capital = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(capital) ? capital : `${capital}.`;
}

// The title and the line under it, as the banner shows them.
export function bannerLines(kind: TapKind, tap: TapText): { title: string; line: string | null } {
  if (tap.number !== null) {
    if (kind === "agent") return { title: `Tap ${tap.number} on your phone`, line: tap.what ? `An agent asked to ${tap.what}.` : null };
    return { title: `Tap ${tap.number} on your phone`, line: tap.what ? sentence(tap.what) : null };
  }
  return { title: "Approve it on your phone", line: tap.what ?? tap.text };
}

// What a busy SSH row says under "Waiting for your phone… ".
export function personTapRowText(tap: TapText): string {
  if (tap.number !== null && tap.what) return `Tap ${tap.number} on your phone to ${tap.what}.`;
  if (tap.what) return `${tap.text} (${tap.what})`;
  return tap.text;
}

type Listener = (tap: TapText | null) => void;

export class TapBanners {
  readonly #element: HTMLElement;
  readonly #now: Clock;
  #shown: { kind: TapKind; tap: TapText; until: number } | null = null;
  readonly #current: Record<TapKind, TapText | null> = { agent: null, person: null };
  readonly #listeners: Record<TapKind, Set<Listener>> = { agent: new Set(), person: new Set() };

  constructor(element: HTMLElement, now: Clock) {
    this.#element = element;
    this.#now = now;
    this.#draw();
  }

  // The core's text for one kind; null or empty hides that kind's banner.
  show(kind: TapKind, text: string | null | undefined): void {
    const tap = typeof text === "string" && text.trim() !== "" ? readTapText(text.trim()) : null;
    this.#current[kind] = tap;
    if (tap) this.#shown = { kind, tap, until: this.#now() + bannerSeconds[kind] * 1000 };
    else if (this.#shown?.kind === kind) this.#shown = null;
    this.#draw();
    for (const listener of [...this.#listeners[kind]]) listener(tap);
  }

  // The last text of a kind that is still waiting (a hidden banner's too: the wait goes on).
  current(kind: TapKind): TapText | null {
    return this.#current[kind];
  }

  shownKind(): TapKind | null {
    return this.#shown?.kind ?? null;
  }

  listen(kind: TapKind, listener: Listener): () => void {
    this.#listeners[kind].add(listener);
    return () => this.#listeners[kind].delete(listener);
  }

  // Called by the page's one-second timer.
  tick(): void {
    if (this.#shown && this.#now() >= this.#shown.until) {
      this.#shown = null;
      this.#draw();
    }
  }

  #draw(): void {
    const node = this.#element;
    const shown = this.#shown;
    if (!shown) {
      node.hidden = true;
      node.removeAttribute("data-tap");
      setChildren(node);
      return;
    }
    const { title, line } = bannerLines(shown.kind, shown.tap);
    node.hidden = false;
    node.setAttribute("data-tap", shown.kind);
    setChildren(
      node,
      shown.tap.number !== null ? el("span", { class: "bignum t-number", "aria-label": `The number is ${shown.tap.number}` }, shown.tap.number) : null,
      el("div", { class: "taptext" }, el("strong", null, title), line ? el("span", null, line) : null),
    );
  }
}
