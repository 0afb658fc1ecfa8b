// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { el, setChildren } from "../base/dom";
import { redrawKeepingFocus } from "./focus";

afterEach(() => document.body.replaceChildren());

describe("a redraw that keeps the focus", () => {
  // Each case draws a form twice; the second draw has a control put before the focused one, so
  // only a lookup by the focused control's own key finds it again (the place is the fallback).
  const draws: Array<[string, (extra: boolean) => HTMLElement[], string]> = [
    ["by id", (extra) => [extra ? el("input", { id: "other" }) : null, el("input", { id: "path" })].filter(Boolean) as HTMLElement[], "path"],
    ["by name", (extra) => [extra ? el("input", { name: "other" }) : null, el("input", { name: "server" })].filter(Boolean) as HTMLElement[], "server"],
    ["by data-key", (extra) => [extra ? el("button", { "data-key": "x" }, "x") : null, el("textarea", { "data-key": "why" })].filter(Boolean) as HTMLElement[], "why"],
  ];
  it.each(draws)("finds the control again %s, with its caret", (_, draw, key) => {
    const box = el("div");
    document.body.append(box);
    setChildren(box, draw(false));
    const before = box.lastElementChild as HTMLInputElement;
    before.focus();
    before.value = "/home/deploy";
    before.setSelectionRange(2, 5);
    redrawKeepingFocus(box, () => {
      setChildren(box, draw(true));
      (box.lastElementChild as HTMLInputElement).value = "/home/deploy";
    });
    const after = document.activeElement as HTMLInputElement;
    expect(after).toBe(box.lastElementChild);
    expect(after).not.toBe(before);
    expect([after.id || after.getAttribute("name") || after.getAttribute("data-key"), after.selectionStart, after.selectionEnd]).toEqual([key, 2, 5]);
  });

  it("falls back to the same place for a control without a key, and leaves a disabled one", () => {
    const box = el("div");
    document.body.append(box);
    const draw = (disabled: boolean) => setChildren(box, el("p", null, el("button", { disabled }, "Send")), el("button", null, "Close"));
    draw(false);
    (box.querySelector("button") as HTMLButtonElement).focus();
    redrawKeepingFocus(box, () => draw(false));
    expect(document.activeElement).toBe(box.querySelector("button"));
    redrawKeepingFocus(box, () => draw(true));
    expect(box.contains(document.activeElement)).toBe(false);
  });

  it("leaves the focus alone when it was outside", () => {
    const outside = el("input", { id: "search" });
    const box = el("div", null, el("input", { id: "inside" }));
    document.body.append(outside, box);
    outside.focus();
    redrawKeepingFocus(box, () => setChildren(box, el("input", { id: "inside" })));
    expect(document.activeElement).toBe(outside);
  });
});
