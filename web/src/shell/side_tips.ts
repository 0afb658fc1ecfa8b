// The side bar's tips: what an entry does beyond its label, shown beside the side bar while the
// pointer rests on the entry or the entry has the keyboard's focus. A system tooltip (a title)
// opens under the pointer, over the next entries, and takes the click meant for them; this one
// opens to the right of the side bar, and the pointer passes through it.
import { el } from "../base/dom";

export const tipDelay = 400;

export interface SideTips {
  readonly tip: HTMLElement;
  hide(): void;
}

// A click focuses the entry as well: only a focus the keyboard moved shows the tip at once.
function focusVisible(entry: HTMLElement): boolean {
  try {
    return entry.matches(":focus-visible");
  } catch {
    return false;
  }
}

export function sideTips(side: HTMLElement, into: HTMLElement, after: (ms: number, run: () => void) => () => void): SideTips {
  const tip = el("div", { id: "sidetip", class: "sidetip", role: "tooltip", hidden: true });
  into.append(tip);
  let cancel: (() => void) | null = null;
  let shownFor: HTMLElement | null = null;
  const hide = () => {
    cancel?.();
    cancel = null;
    shownFor = null;
    tip.hidden = true;
  };
  const show = (entry: HTMLElement) => {
    const text = entry.getAttribute("data-tip");
    if (!text || !entry.isConnected) return;
    const box = entry.getBoundingClientRect();
    const bar = side.getBoundingClientRect();
    tip.textContent = text;
    tip.hidden = false;
    // Beside the side bar, level with the entry (the style sheet centres it on that line).
    tip.style.left = `${Math.round(bar.right + 8)}px`;
    tip.style.top = `${Math.round(box.top + box.height / 2)}px`;
    shownFor = entry;
  };
  const entryOf = (target: EventTarget | null) => (target instanceof Element ? target.closest<HTMLElement>("[data-tip]") : null);
  const soon = (entry: HTMLElement, ms: number) => {
    if (entry === shownFor) return;
    hide();
    cancel = after(ms, () => show(entry));
  };
  side.addEventListener("mouseover", (e) => {
    const entry = entryOf(e.target);
    if (entry) soon(entry, tipDelay);
    else hide();
  });
  side.addEventListener("mouseleave", hide);
  side.addEventListener("focusin", (e) => {
    const entry = entryOf(e.target);
    if (entry && focusVisible(entry)) soon(entry, 0);
  });
  side.addEventListener("focusout", hide);
  side.addEventListener("pointerdown", hide);
  side.addEventListener("scroll", hide);
  side.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !tip.hidden) hide();
  });
  return { tip, hide };
}
