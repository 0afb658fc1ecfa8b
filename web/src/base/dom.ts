// The element builder every view draws with. The window's content security policy refuses
// inline style attributes, so the builder refuses them too, loudly: style properties are set on
// the element after it is built.
import { iconSet } from "./icons";

export type Child = Node | string | number | null | undefined | false | Child[];
export type Attrs = Record<string, unknown> | null | undefined;

export const noInlineStyle = "No inline style (CSP): set element.style instead.";
const svgNs = "http://www.w3.org/2000/svg";

const propertyAndAttribute = new Set(["disabled", "hidden", "open"]);
const propertyOnly = new Set(["checked", "selected"]);

export function applyAttrs(node: Element, attrs: Attrs): void {
  if (!attrs) return;
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "style") throw new Error(noInlineStyle);
    if (typeof value === "function") {
      node.addEventListener(key.replace(/^on/, "").toLowerCase(), value as EventListener);
    } else if (key === "class") {
      if (node instanceof HTMLElement) node.className = String(value);
      else node.setAttribute("class", String(value));
    } else if (key === "value" && "value" in node) {
      (node as HTMLInputElement).value = String(value);
    } else if (propertyAndAttribute.has(key) || propertyOnly.has(key)) {
      (node as unknown as Record<string, boolean>)[key] = Boolean(value);
      if (propertyAndAttribute.has(key)) node.setAttribute(key, "");
    } else {
      node.setAttribute(key, value === true ? "" : String(value));
    }
  }
}

export function appendChildren(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(parent, child);
    else if (typeof child === "string" || typeof child === "number") {
      parent.appendChild(document.createTextNode(String(child)));
    } else parent.appendChild(child);
  }
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs?: Attrs, ...children: Child[]): HTMLElementTagNameMap[K];
export function el(tag: string, attrs?: Attrs, ...children: Child[]): HTMLElement;
export function el(tag: string, attrs?: Attrs, ...children: Child[]): HTMLElement {
  const node = document.createElement(tag);
  applyAttrs(node, attrs);
  appendChildren(node, children);
  return node;
}

export function setChildren(parent: Element, ...children: Child[]): void {
  keepingFocus(parent.ownerDocument, () => {
    parent.replaceChildren();
    appendChildren(parent, children);
  });
}

// Runs a redraw of a part of the page that keeps where it was scrolled: the part itself, and each
// element in it marked data-scroll (found again by that mark's value).
export function keepingScroll(root: HTMLElement, redraw: () => void): void {
  const scrolls = new Map<string, number>();
  for (const node of root.querySelectorAll<HTMLElement>("[data-scroll]")) scrolls.set(node.getAttribute("data-scroll")!, node.scrollTop);
  const rootScroll = root.scrollTop;
  redraw();
  root.scrollTop = rootScroll;
  for (const node of root.querySelectorAll<HTMLElement>("[data-scroll]")) {
    const top = scrolls.get(node.getAttribute("data-scroll")!);
    if (top !== undefined) node.scrollTop = top;
  }
}

// Runs a redraw that may take the focused control out and put it back (the search field, a pane
// the page keeps): moved, it would lose the focus, and typing into it would stop after one key.
// Still in the document afterwards, it gets the focus back, with its caret and selection.
export function keepingFocus(doc: Document, redraw: () => void): void {
  const active = doc.activeElement;
  const kept = active instanceof HTMLElement && active !== doc.body ? active : null;
  const caret = kept && hasCaret(kept) ? ([kept.selectionStart, kept.selectionEnd, kept.selectionDirection] as const) : null;
  redraw();
  if (!kept || !kept.isConnected || doc.activeElement === kept) return;
  kept.focus({ preventScroll: true });
  if (caret && hasCaret(kept) && caret[0] !== null) kept.setSelectionRange(caret[0], caret[1] ?? caret[0], caret[2] ?? undefined);
}

// A field whose caret can be read and set (number and e-mail fields have none to set).
function hasCaret(e: Element): e is HTMLInputElement | HTMLTextAreaElement {
  return e instanceof HTMLTextAreaElement || (e instanceof HTMLInputElement && /^(text|search|url|tel|password)$/.test(e.type));
}

export function svg(tag: string, attrs?: Record<string, string | number>): SVGElement {
  const node = document.createElementNS(svgNs, tag);
  for (const [key, value] of Object.entries(attrs ?? {})) node.setAttribute(key, String(value));
  return node;
}

// Turns a run of self-closing tags ('<path d="..."/>') into SVG elements.
function drawing(markup: string): SVGElement[] {
  const out: SVGElement[] = [];
  for (const tag of markup.matchAll(/<(\w+)((?:\s+[\w:-]+="[^"]*")*)\s*\/>/g)) {
    const attrs: Record<string, string> = {};
    for (const a of tag[2].matchAll(/([\w:-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
    out.push(svg(tag[1], attrs));
  }
  return out;
}

export function glyph(markup: string | undefined, size: number, stroke: number, cls = "i"): SVGElement {
  const node = svg("svg", {
    class: cls,
    width: size,
    height: size,
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": stroke,
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    focusable: "false",
  });
  if (markup) node.append(...drawing(markup));
  return node;
}

export function icon(name: string, size = 20, strokeWidth = 1.75): SVGElement {
  return glyph(Object.hasOwn(iconSet, name) ? iconSet[name] : undefined, size, strokeWidth);
}

export interface RingSegment {
  cls: string;
  len: number;
  from: number;
}

export function ring(size: number, stroke: number, segments: RingSegment[], options: { round?: boolean; gap?: number } = {}): SVGElement {
  const r = size / 2 - stroke / 2 - (options.round ? 0.5 : 0);
  const c = 2 * Math.PI * r;
  const centre = size / 2;
  const gap = options.gap ?? 0;
  const node = svg("svg", { class: "i ring", width: size, height: size, "aria-hidden": "true" });
  const circle = (cls: string) => svg("circle", { class: cls, cx: centre, cy: centre, r, fill: "none", "stroke-width": stroke });
  node.append(circle("track"));
  for (const s of segments) {
    if (!(s.len > 0)) continue;
    const seg = circle(s.cls);
    seg.setAttribute("stroke-dasharray", `${Math.max(0, s.len * c - gap).toFixed(2)} ${c.toFixed(2)}`);
    seg.setAttribute("stroke-dashoffset", (-s.from * c).toFixed(2));
    seg.setAttribute("transform", `rotate(-90 ${centre} ${centre})`);
    if (options.round) seg.setAttribute("stroke-linecap", "round");
    node.append(seg);
  }
  return node;
}

// Redraws a part of the page in place while keeping what the person is doing there: the focused
// control (found again by its data-key, else its id), its text selection, and the scroll of the
// part and of every element marked data-scroll.
export function redrawKeepingFocus(root: HTMLElement, draw: () => void): void {
  const doc = root.ownerDocument;
  const active = doc.activeElement;
  let key: [string, string] | null = null;
  let selection: [number | null, number | null] | null = null;
  if (active instanceof HTMLElement && active !== root && root.contains(active)) {
    const dataKey = active.getAttribute("data-key");
    key = dataKey !== null ? ["data-key", dataKey] : active.id ? ["id", active.id] : null;
    if ((active instanceof HTMLInputElement && /^(text|search|url|tel|password)$/.test(active.type)) || active instanceof HTMLTextAreaElement) {
      selection = [active.selectionStart, active.selectionEnd];
    }
  }
  keepingScroll(root, draw);
  if (key === null) return;
  const [attr, value] = key;
  const again = [...root.querySelectorAll<HTMLElement>(`[${attr}]`)].find((node) => node.getAttribute(attr) === value);
  if (!again) return;
  again.focus({ preventScroll: true });
  if (selection && (again instanceof HTMLInputElement || again instanceof HTMLTextAreaElement) && selection[0] !== null) {
    again.setSelectionRange(selection[0], selection[1] ?? selection[0]);
  }
}
