// One settings row: its title, its text and an optional control on the right.
import { el, type Child } from "../base/dom";

export function setRow(title: Child, text: Child, action: Child = null, attrs: Record<string, unknown> = {}): HTMLElement {
  return el("div", { class: "setrow", ...attrs }, el("div", { class: "rowtext" }, el("strong", null, title), el("p", { class: "muted" }, text)), action);
}
