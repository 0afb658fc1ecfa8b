// A small synchronous renderer for the new layout's four fixed roots. A component is a plain
// function that returns a tree of `h` nodes; `render` brings the root's children in line with it
// in place, so focus, selection and scroll positions inside it survive a redraw. Elements the
// page owns (the search input, the sync indicator) go in through `slot`: the slot element keeps
// them by identity and replaces its only child only when the node differs.
import { noInlineStyle } from "./dom";

export type VChild = VNode | string | number | null | undefined | false | VChild[];

export interface VElement {
  kind: "element";
  tag: string;
  props: Record<string, unknown>;
  children: VChild[];
}

export interface VSlot {
  kind: "slot";
  node: Node;
  props: Record<string, unknown>;
}

export type VNode = VElement | VSlot;

const svgNs = "http://www.w3.org/2000/svg";
const svgTags = new Set(["svg", "path", "circle", "rect", "line", "polyline", "g"]);
const handlers = new WeakMap<Element, Map<string, EventListener>>();
const propsSet = new WeakMap<Element, Set<string>>();

export function h(tag: string, props?: Record<string, unknown> | null, ...children: VChild[]): VElement {
  return { kind: "element", tag, props: props ?? {}, children };
}

export function slot(node: Node, props: Record<string, unknown> = {}): VSlot {
  return { kind: "slot", node, props };
}

function flatten(children: VChild[], out: Array<VNode | string> = []): Array<VNode | string> {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) flatten(c, out);
    else if (typeof c === "string" || typeof c === "number") out.push(String(c));
    else out.push(c);
  }
  return out;
}

function setProps(node: Element, props: Record<string, unknown>): void {
  const before = propsSet.get(node) ?? new Set<string>();
  const now = new Set<string>();
  let listeners = handlers.get(node);
  for (const [key, value] of Object.entries(props)) {
    if (key === "style") throw new Error(noInlineStyle);
    if (value === null || value === undefined || value === false) continue;
    now.add(key);
    if (typeof value === "function") {
      const type = key.replace(/^on/, "").toLowerCase();
      if (!listeners) handlers.set(node, (listeners = new Map()));
      const old = listeners.get(type);
      if (old !== value) {
        if (old) node.removeEventListener(type, old);
        node.addEventListener(type, value as EventListener);
        listeners.set(type, value as EventListener);
      }
    } else if (key === "value" && "value" in node) {
      if ((node as HTMLInputElement).value !== String(value)) (node as HTMLInputElement).value = String(value);
    } else if (key === "disabled" || key === "hidden" || key === "checked") {
      (node as unknown as Record<string, boolean>)[key] = true;
      if (key !== "checked") node.setAttribute(key, "");
    } else {
      const text = value === true ? "" : String(value);
      if (node.getAttribute(key) !== text) node.setAttribute(key, text);
    }
  }
  for (const key of before) {
    if (now.has(key)) continue;
    const type = key.replace(/^on/, "").toLowerCase();
    const listener = key.startsWith("on") ? listeners?.get(type) : undefined;
    if (listener) {
      node.removeEventListener(type, listener);
      listeners!.delete(type);
      continue;
    }
    if (key === "disabled" || key === "hidden" || key === "checked") (node as unknown as Record<string, boolean>)[key] = false;
    node.removeAttribute(key);
  }
  propsSet.set(node, now);
}

function create(v: VNode | string, inSvg: boolean): Node {
  if (typeof v === "string") return document.createTextNode(v);
  if (v.kind === "slot") {
    const holder = document.createElement("div");
    setProps(holder, { ...v.props, "data-dom-slot": "" });
    holder.append(v.node);
    return holder;
  }
  const svg = inSvg || svgTags.has(v.tag);
  const node = svg ? document.createElementNS(svgNs, v.tag) : document.createElement(v.tag);
  setProps(node, v.props);
  patchChildren(node, v.children, svg && v.tag !== "foreignObject");
  return node;
}

function matches(node: Node, v: VNode | string): boolean {
  if (typeof v === "string") return node.nodeType === Node.TEXT_NODE;
  if (!(node instanceof Element)) return false;
  if (v.kind === "slot") return node.hasAttribute("data-dom-slot");
  return node.localName === v.tag && !node.hasAttribute("data-dom-slot");
}

function patch(node: Node, v: VNode | string, inSvg: boolean): void {
  if (typeof v === "string") {
    if (node.textContent !== v) node.textContent = v;
    return;
  }
  const element = node as Element;
  if (v.kind === "slot") {
    setProps(element, { ...v.props, "data-dom-slot": "" });
    if (element.childNodes.length !== 1 || element.firstChild !== v.node) element.replaceChildren(v.node);
    return;
  }
  setProps(element, v.props);
  patchChildren(element, v.children, inSvg || svgTags.has(v.tag));
}

function patchChildren(parent: Element, children: VChild[], inSvg: boolean): void {
  const wanted = flatten(children);
  const existing = [...parent.childNodes];
  wanted.forEach((v, i) => {
    const node = existing[i];
    if (node && matches(node, v)) patch(node, v, inSvg);
    else {
      const made = create(v, inSvg);
      if (node) parent.replaceChild(made, node);
      else parent.appendChild(made);
    }
  });
  for (let i = wanted.length; i < existing.length; i++) existing[i].remove();
}

// Brings the root's children in line with the tree, synchronously.
export function render(root: Element, tree: VChild): void {
  patchChildren(root, [tree], root.namespaceURI === svgNs);
}
