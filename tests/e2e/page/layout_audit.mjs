// What a person would see as unfinished on the screen the page shows now, found in the page
// itself (runs in the browser through page.evaluate): text that spills out of its box or is cut,
// two controls drawn over each other, a control outside the window or where no scrolling brings
// it into the window, a dialog not wholly in the window, a class no stylesheet rule names, and two
// texts drawn against each other with no space between their words.
//
// `hooks`: classes that only mark an element for the page's own code or its tests, and so need
// no rule. Answers a list of problems, each one line naming the element by its path and text.
export function auditScreen({ hooks }) {
  const problems = [];
  const win = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const slack = 1;
  // Parts drawn by others or never seen: the terminal widget's own screen, text for assistive
  // technology only, and what a closed details element holds.
  const skipped = (node) => {
    const e = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    return !e || e.closest(".xterm, .said-only, svg, select, option, textarea, [hidden], details:not([open]) > :not(summary)") !== null;
  };
  const styleOf = (e) => getComputedStyle(e);
  const shown = (e) => {
    const s = styleOf(e);
    if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const name = (e) => {
    const parts = [];
    for (let n = e; n && n !== document.body && parts.length < 4; n = n.parentElement) {
      const cls = [...n.classList].slice(0, 2).join(".");
      parts.unshift(`${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ""}${cls ? `.${cls}` : ""}`);
    }
    const words = (e.innerText || e.getAttribute("aria-label") || "").replace(/\s+/g, " ").trim().slice(0, 50);
    return `${parts.join(" > ")} "${words}"`;
  };
  const scrolls = (s, axis) => ["auto", "scroll"].includes(axis === "x" ? s.overflowX : s.overflowY);
  const clips = (s, axis) => (axis === "x" ? s.overflowX : s.overflowY) !== "visible";
  const boxed = (s) => s.display !== "inline" && s.display !== "contents";
  const outside = (r, box, axis) =>
    axis === "x" ? r.left < box.left - slack || r.right > box.right + slack : r.top < box.top - slack || r.bottom > box.bottom + slack;

  // ---- Text that leaves its box, or is cut by a box that hides what overflows ----------------
  const texts = [];
  const walker = document.createTreeWalker(document.getElementById("app"), NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim() || skipped(t) || !shown(t.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0)
      .map((r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom }));
    if (!rects.length) continue;
    texts.push({ node: t, rects: [...rects] });
    let reported = false;
    for (let a = t.parentElement; a && a !== document.documentElement && !reported; a = a.parentElement) {
      const s = styleOf(a);
      if (!boxed(s)) continue;
      const box = a.getBoundingClientRect();
      // What a box cuts off deliberately (an ellipsis, a clamp) is not seen further out.
      const clipTo = (axis) => {
        for (const r of rects) {
          if (axis === "x") Object.assign(r, { left: Math.max(r.left, box.left), right: Math.min(r.right, box.right) });
          else Object.assign(r, { top: Math.max(r.top, box.top), bottom: Math.min(r.bottom, box.bottom) });
        }
      };
      const cut = s.textOverflow === "ellipsis" || s.webkitLineClamp !== "none";
      for (const axis of ["x", "y"]) {
        // What a scrolling box holds beyond its edge is reached by scrolling: only sideways
        // scrolling counts, a column that scrolls down is how long content is read.
        if (scrolls(s, axis) && axis === "y") continue;
        if (cut && clips(s, axis)) {
          clipTo(axis);
          continue;
        }
        if (rects.some((r) => outside(r, box, axis))) {
          problems.push(`text ${clips(s, axis) ? "cut" : "spills"} (${axis}) out of ${name(a)}: "${t.textContent.trim().slice(0, 40)}"`);
          reported = true;
          break;
        }
      }
      if (s.position === "absolute" || s.position === "fixed" || scrolls(s, "y")) break;
    }
  }

  // ---- A placeholder wider than its field -------------------------------------------------
  const measure = document.createElement("canvas").getContext("2d");
  for (const input of document.querySelectorAll("#app input[placeholder]")) {
    if (skipped(input) || !shown(input) || input.value) continue;
    const s = styleOf(input);
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    // Its room ends where its own box, the next thing in its row or its parent's inside ends.
    const r = input.getBoundingClientRect();
    const parent = input.parentElement.getBoundingClientRect();
    const next = input.nextElementSibling?.getBoundingClientRect();
    const end = Math.min(r.right - parseFloat(s.paddingRight) - parseFloat(s.borderRightWidth), parent.right - parseFloat(styleOf(input.parentElement).paddingRight),
                         next && next.left > r.left ? next.left : Infinity);
    const room = end - (r.left + parseFloat(s.paddingLeft) + parseFloat(s.borderLeftWidth));
    if (measure.measureText(input.placeholder).width > room + slack) problems.push(`placeholder cut: ${name(input)} "${input.placeholder}"`);
  }

  // ---- Two texts meeting with no space between their words -------------------------------
  const glyph = (t, at) => {
    const range = document.createRange();
    range.setStart(t, at);
    range.setEnd(t, at + 1);
    return range.getBoundingClientRect();
  };
  const word = /[\p{L}\p{N}]/u;
  for (let i = 1; i < texts.length; i++) {
    const a = texts[i - 1].node;
    const b = texts[i].node;
    const aText = a.textContent;
    const bText = b.textContent;
    const last = aText.trimEnd().length - 1;
    const first = bText.length - bText.trimStart().length;
    if (!word.test(aText[last]) || !word.test(bText[first])) continue;
    const ra = glyph(a, last);
    const rb = glyph(b, first);
    const sameLine = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > Math.min(ra.height, rb.height) / 2;
    const gap = rb.left - ra.right;
    if (sameLine && gap > -2 && gap < 2) problems.push(`words run together: "${aText.trim().slice(-25)}" + "${bText.trim().slice(0, 25)}" in ${name(b.parentElement)}`);
  }

  // ---- Controls: outside the window, or over each other ----------------------------------
  const controls = [...document.querySelectorAll("#app :is(button, a[href], input, select, textarea, summary, [role=switch], label.btn)")]
    .filter((c) => !skipped(c) && shown(c) && c.type !== "file");
  const seen = [];
  for (const c of controls) {
    const r = c.getBoundingClientRect();
    // The part of it its scrolling and clipping boxes show, and whether one of them scrolls it
    // into view downwards.
    let visible = { ...win };
    let reachable = false;
    // Scrolling brings a control into view only inside the part of the scrolling box that is in
    // the window: a box that itself runs out of the window leaves what it scrolls to its end
    // outside. Past a fixed box, nothing further out moves it.
    let moved = true;
    for (let a = c.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = styleOf(a);
      const box = a.getBoundingClientRect();
      const inWindow = Math.min(box.bottom, win.bottom) - Math.max(box.top, win.top);
      if (moved && scrolls(s, "y") && a.scrollHeight > a.clientHeight + slack && inWindow >= Math.min(r.height, a.clientHeight) - slack) reachable = true;
      if (s.position === "fixed") moved = false;
      if (clips(s, "x")) visible = { ...visible, left: Math.max(visible.left, box.left), right: Math.min(visible.right, box.right) };
      if (clips(s, "y")) visible = { ...visible, top: Math.max(visible.top, box.top), bottom: Math.min(visible.bottom, box.bottom) };
      if (clips(s, "x") && !scrolls(s, "y") && outside(r, box, "x")) {
        problems.push(`control cut by ${name(a)}: ${name(c)}`);
        break;
      }
    }
    if (r.left < -slack || r.right > win.right + slack) problems.push(`control outside the window: ${name(c)}`);
    else if (!reachable && (r.top < -slack || r.bottom > win.bottom + slack)) problems.push(`control below the window, out of reach: ${name(c)}`);
    const part = { left: Math.max(r.left, visible.left), right: Math.min(r.right, visible.right), top: Math.max(r.top, visible.top), bottom: Math.min(r.bottom, visible.bottom) };
    if (part.right - part.left < 2 || part.bottom - part.top < 2) continue;
    // Only what a person can reach: a control under a sheet or the scrim is not.
    const x = (part.left + part.right) / 2;
    const y = (part.top + part.bottom) / 2;
    const top = document.elementFromPoint(x, y);
    const label = c.closest("label");
    if (!top || !(c.contains(top) || top.contains(c) || (label !== null && label.contains(top)))) continue;
    for (const o of seen) {
      if (o.c.contains(c) || c.contains(o.c) || (c.closest("label") && c.closest("label") === o.c.closest("label"))) continue;
      const w = Math.min(part.right, o.part.right) - Math.max(part.left, o.part.left);
      const h = Math.min(part.bottom, o.part.bottom) - Math.max(part.top, o.part.top);
      if (w > 2 && h > 2) problems.push(`controls overlap: ${name(o.c)} and ${name(c)}`);
    }
    seen.push({ c, part });
  }

  // ---- Dialogs wholly in the window ------------------------------------------------------------
  // A sheet scrolls inside itself, so all of it must be in the window: a sheet cut by the
  // window's edge leaves its buttons where no scrolling reaches.
  for (const d of document.querySelectorAll("#app :is([role=dialog], [role=alertdialog], .sheet)")) {
    if (skipped(d) || !shown(d)) continue;
    const r = d.getBoundingClientRect();
    if (r.top < -slack || r.left < -slack || r.bottom > win.bottom + slack || r.right > win.right + slack) {
      problems.push(`dialog not wholly in the window: ${name(d)}`);
    }
    // Its foot's buttons (Cancel, Approve…) are in view as it opens, whatever scrolls above them.
    const foot = d.lastElementChild;
    for (const b of foot ? foot.querySelectorAll("button") : []) {
      if (!shown(b)) continue;
      const f = b.getBoundingClientRect();
      const inside = (box) => f.top >= box.top - slack && f.bottom <= box.bottom + slack && f.left >= box.left - slack && f.right <= box.right + slack;
      if (!inside(win) || !inside(r)) problems.push(`a dialog's button is out of view: ${name(b)} in ${name(d)}`);
    }
  }

  // ---- Classes in the markup that no rule names ----------------------------------------------
  const named = new Set();
  const readRules = (rules) => {
    for (const rule of rules) {
      if (rule.selectorText) for (const m of rule.selectorText.matchAll(/\.((?:\\.|[\w-])+)/g)) named.add(m[1].replace(/\\/g, ""));
      if (rule.cssRules) readRules(rule.cssRules);
    }
  };
  for (const sheet of document.styleSheets) readRules(sheet.cssRules);
  const unnamed = new Set();
  for (const e of document.querySelectorAll("#app [class]")) {
    if (e.closest(".xterm")) continue;
    for (const c of e.classList) if (!named.has(c) && !hooks.includes(c)) unnamed.add(`${c} (${e.tagName.toLowerCase()})`);
  }
  for (const c of unnamed) problems.push(`class without a rule: ${c}`);
  return [...new Set(problems)];
}
