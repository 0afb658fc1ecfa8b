// Redrawing a part of the page from its state replaces its nodes; the person typing in a field of
// it must not notice. The focused control is found again after the redraw by its id, its name or
// its data-key (else by its place among the container's descendants), and gets back the focus, its
// caret and selection; the container keeps its scroll position.

function keyOf(node: Element): string | null {
  if (node.id) return `id:${node.id}`;
  const name = node.getAttribute("name");
  if (name) return `name:${name}`;
  const key = node.getAttribute("data-key");
  return key ? `key:${key}` : null;
}

function findKey(container: HTMLElement, key: string): HTMLElement | null {
  for (const node of container.querySelectorAll<HTMLElement>("[id], [name], [data-key]")) if (keyOf(node) === key) return node;
  return null;
}

function pathOf(container: Element, node: Element): number[] {
  const path: number[] = [];
  for (let at: Element = node; at !== container && at.parentElement; at = at.parentElement) {
    path.unshift(Array.prototype.indexOf.call(at.parentElement.children, at) as number);
  }
  return path;
}

function atPath(container: Element, path: number[]): HTMLElement | null {
  let at: Element | undefined = container;
  for (const i of path) at = at?.children[i];
  return at instanceof HTMLElement ? at : null;
}

type Caret = { start: number | null; end: number | null; direction: "forward" | "backward" | "none" | null };

function caretOf(node: Element): Caret | null {
  if (!(node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement)) return null;
  try {
    return { start: node.selectionStart, end: node.selectionEnd, direction: node.selectionDirection };
  } catch {
    return null; // inputs without a caret (check boxes, numbers)
  }
}

export function redrawKeepingFocus(container: HTMLElement, draw: () => void): void {
  const active = container.ownerDocument.activeElement;
  const inside = active instanceof HTMLElement && active !== container && container.contains(active);
  const key = inside ? keyOf(active) : null;
  const path = inside ? pathOf(container, active) : null;
  const caret = inside ? caretOf(active) : null;
  const tag = inside ? active.tagName : "";
  const scroll = { top: container.scrollTop, left: container.scrollLeft };
  draw();
  container.scrollTop = scroll.top;
  container.scrollLeft = scroll.left;
  if (!inside) return;
  let again = key !== null ? findKey(container, key) : null;
  if (!again && path) {
    const candidate = atPath(container, path);
    if (candidate?.tagName === tag) again = candidate;
  }
  if (!again || (again as HTMLInputElement).disabled) return;
  again.focus({ preventScroll: true });
  if (caret && caret.start !== null && caret.end !== null && (again instanceof HTMLInputElement || again instanceof HTMLTextAreaElement)) {
    try {
      again.setSelectionRange(caret.start, caret.end, caret.direction ?? undefined);
    } catch {
      // a field that took another type has no caret to give back
    }
  }
}
