// The widget's decisions that need no widget: which key events zoom, and which of the widget's
// own style sheets the page adopts under its content policy.
import type { ZoomAction } from "./look";

export type ZoomMode = "meta" | "ctrl";

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function zoomAction(e: KeyLike, mode: ZoomMode): ZoomAction | null {
  if (e.altKey) return null;
  if (mode === "meta" ? !e.metaKey || e.ctrlKey : !e.ctrlKey || e.metaKey) return null;
  if (mode === "ctrl" && e.shiftKey && e.key !== "+") return null;
  if (e.key === "=" || e.key === "+") return "bigger";
  if (e.key === "-") return "smaller";
  if (e.key === "0") return "reset";
  return null;
}

export function defaultZoomMode(platform: string): ZoomMode {
  return /mac|iphone|ipad|ipod/i.test(platform) ? "meta" : "ctrl";
}

export const ownerPrefix = ".xterm-dom-renderer-owner-";
const blinkRe = /^blink_(underline|bar|block)_\d+$/;

// CSSRule.type values (the constants are not on every DOM).
const styleRule = 1;
const keyframesRule = 7;

interface RuleLike {
  type: number;
  selectorText?: string;
  name?: string;
  cssRules?: { length: number };
}

// A sheet is the widget's own only when every rule is: a plain style rule, nothing nested in it,
// each of its selectors under the renderer's owner class; or a cursor-blink keyframes rule of the
// widget's naming. An empty sheet is nobody's.
export function widgetsOwnRules(rules: ArrayLike<RuleLike>): boolean {
  if (rules.length === 0) return false;
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.type === styleRule) {
      if ((r.cssRules?.length ?? 0) > 0 || typeof r.selectorText !== "string") return false;
      if (!r.selectorText.split(",").every((s) => s.trim().startsWith(ownerPrefix))) return false;
    } else if (r.type === keyframesRule) {
      if (typeof r.name !== "string" || !blinkRe.test(r.name)) return false;
    } else return false;
  }
  return true;
}
