// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { el, icon, noInlineStyle, redrawKeepingFocus, setChildren } from "./dom";
import { h, render, slot } from "./render";

describe("el", () => {
  it("sets what is given and nothing that is false or null", () => {
    const clicked: string[] = [];
    const b = el("button", { title: false, "aria-label": null, disabled: true, "data-x": true, onclick: () => clicked.push("c") }, 0, [["a", [null, "b"]], false]);
    expect(b.hasAttribute("title")).toBe(false);
    expect(b.hasAttribute("aria-label")).toBe(false);
    expect(b.disabled).toBe(true);
    expect(b.getAttribute("disabled")).toBe("");
    expect(b.getAttribute("data-x")).toBe("");
    expect(b.textContent).toBe("0ab");
    b.disabled = false;
    b.click();
    expect(clicked).toEqual(["c"]);
  });

  it("sets checked and value as properties", () => {
    const input = el("input", { type: "checkbox", checked: true, value: 5 });
    expect(input.checked).toBe(true);
    expect(input.hasAttribute("checked")).toBe(false);
    expect(input.value).toBe("5");
  });

  it("refuses an inline style", () => {
    expect(() => el("div", { style: "color: red" })).toThrow(noInlineStyle);
  });

  it("setChildren replaces what was there", () => {
    const div = el("div", null, "old");
    setChildren(div, el("span", null, "new"), 1);
    expect(div.innerHTML).toBe("<span>new</span>1");
  });

  it("draws icons from the table, and an empty one of the size for an unknown name", () => {
    const known = icon("lock", 16);
    expect(known.namespaceURI).toBe("http://www.w3.org/2000/svg");
    expect(known.childElementCount).toBeGreaterThan(0);
    const unknown = icon("no-such-icon", 13);
    expect([unknown.getAttribute("width"), unknown.getAttribute("height"), unknown.childElementCount]).toEqual(["13", "13", 0]);
    expect(unknown.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("the renderer", () => {
  it("keeps nodes in place and slot nodes by identity", () => {
    const root = el("div");
    const input = el("input");
    const draw = (label: string) => render(root, h("div", { class: "bar" }, h("span", null, label), slot(input)));
    draw("one");
    const bar = root.firstElementChild;
    const holder = root.querySelector("[data-dom-slot]");
    draw("two");
    expect(root.firstElementChild).toBe(bar);
    expect(root.querySelector("[data-dom-slot]")).toBe(holder);
    expect(holder!.firstChild).toBe(input);
    expect(root.textContent).toBe("two");
  });

  it("replaces a slot's child when the node differs, and drops what is no longer drawn", () => {
    const root = el("div");
    const a = el("b");
    const b = el("i");
    render(root, h("div", null, slot(a), h("p", null, "x")));
    render(root, h("div", null, slot(b)));
    expect(root.innerHTML).toBe('<div><div data-dom-slot=""><i></i></div></div>');
  });

  it("swaps a listener without adding a second one", () => {
    const root = el("div");
    const seen: number[] = [];
    render(root, h("button", { onclick: () => seen.push(1) }));
    render(root, h("button", { onclick: () => seen.push(2) }));
    (root.firstElementChild as HTMLButtonElement).click();
    expect(seen).toEqual([2]);
  });
});

describe("redrawKeepingFocus", () => {
  function part(text: string) {
    return [
      el("input", { type: "text", "data-key": "name", value: text }),
      el("textarea", { id: "notes" }, "one\ntwo"),
      el("button", { type: "button" }, "no key"),
      el("div", { "data-scroll": "list" }, "x"),
    ];
  }

  it.each([
    ["a keyed input keeps its caret", "[data-key=name]", [2, 4], true],
    ["an element with an id keeps its selection", "#notes", [1, 3], true],
    ["an element with neither loses the focus", "button", null, false],
  ])("%s", (_name, selector, selection, kept) => {
    const root = el("div");
    document.body.replaceChildren(root);
    setChildren(root, part("abcdef"));
    const before = root.querySelector<HTMLInputElement>(selector)!;
    before.focus();
    if (selection) before.setSelectionRange(selection[0], selection[1]);
    redrawKeepingFocus(root, () => setChildren(root, part("abcdef")));
    const after = root.querySelector<HTMLInputElement>(selector)!;
    expect(after).not.toBe(before);
    expect(document.activeElement === after).toBe(kept);
    if (selection) expect([after.selectionStart, after.selectionEnd]).toEqual(selection);
  });

  it("keeps the scroll of the part and of marked elements", () => {
    const root = el("div");
    document.body.replaceChildren(root);
    setChildren(root, part(""));
    root.scrollTop = 40;
    root.querySelector<HTMLElement>("[data-scroll=list]")!.scrollTop = 70;
    redrawKeepingFocus(root, () => {
      setChildren(root, part(""));
      root.scrollTop = 0;
    });
    expect(root.scrollTop).toBe(40);
    expect(root.querySelector<HTMLElement>("[data-scroll=list]")!.scrollTop).toBe(70);
  });
});
