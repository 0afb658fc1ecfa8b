// The terminal module: loaded the first time a tab shows, it draws one session into a container
// with the emulator widget, fits it, zooms it, and keeps the widget's own renderer styles working
// under the window's content policy, which admits no inline style elements.
import "@xterm/xterm/css/xterm.css";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITheme } from "@xterm/xterm";
import { fontFamily as defaultFamily, sharedFontSize, type TerminalFontSize } from "./look";
import type { EndListener, OutputListener } from "./tab";
import { defaultZoomMode, widgetsOwnRules, zoomAction, type ZoomMode } from "./widget_rules";

export const theme: Readonly<ITheme> = Object.freeze({
  background: "#0d1117",
  foreground: "#e6edf3",
  cursor: "#ffcc4d",
  cursorAccent: "#0d1117",
  selectionBackground: "#386ea8",
  selectionForeground: "#ffffff",
  selectionInactiveBackground: "#3d444d",
  black: "#5c6370",
  red: "#ff7b72",
  green: "#3fb950",
  yellow: "#d29922",
  blue: "#58a6ff",
  magenta: "#bc8cff",
  cyan: "#39c5cf",
  white: "#b1bac4",
  brightBlack: "#8b949e",
  brightRed: "#ffa198",
  brightGreen: "#56d364",
  brightYellow: "#e3b341",
  brightBlue: "#79c0ff",
  brightMagenta: "#d2a8ff",
  brightCyan: "#56d4dd",
  brightWhite: "#ffffff",
});

export interface MountedSession {
  readonly ended: unknown;
  write(data: string): Promise<unknown>;
  resize(cols: number, rows: number): Promise<unknown>;
  onOutput(listener: OutputListener): () => void;
  onEnded(listener: EndListener): () => void;
}

export interface MountOptions {
  theme?: Partial<ITheme>;
  fontSize?: number;
  fontSizes?: TerminalFontSize;
  fontFamily?: string;
  styleAttributes?: boolean;
  zoomKeys?: ZoomMode;
}

export interface Mounted {
  fit(): void;
  focus(): void;
  dispose(): void;
}

// Pasted text as it may go between the markers of a bracketed paste: a shell that turned the
// mode on takes everything up to the end marker as typed text, so text holding that marker would
// close the paste early and run what follows it, Enter included. The markers go whole (as ESC [
// or as the 8-bit CSI), then every ESC and CSI left, so nothing pasted ends the paste or starts a
// control sequence.
export function pasteText(text: string): string {
  return text.replace(/(?:\x1b\[|\x9b)20[01]~/g, "").replace(/[\x1b\x9b]/g, "");
}

function quietly(run: () => Promise<unknown>): void {
  try {
    void run().catch(() => undefined);
  } catch {
    // a call the session refuses at once is dropped as one that fails later
  }
}

// Adopts, as constructed sheets, the style elements the widget puts into its screen, when they
// hold only the widget's own rules; gives them back when the elements go.
function adoptWidgetStyles(doc: Document, screen: Element): () => void {
  const view = doc.defaultView as (Window & typeof globalThis) | null;
  if (!view || typeof view.MutationObserver !== "function" || typeof view.CSSStyleSheet !== "function") return () => undefined;
  if (!("adoptedStyleSheets" in doc) || typeof view.CSSStyleSheet.prototype.replaceSync !== "function") return () => undefined;
  const held = new Map<HTMLStyleElement, { text: string; sheet: CSSStyleSheet | null }>();
  const drop = (sheet: CSSStyleSheet | null) => {
    if (sheet) doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => s !== sheet);
  };
  const scan = () => {
    const present = new Set(screen.querySelectorAll("style"));
    for (const [element, entry] of held) {
      if (!present.has(element)) {
        drop(entry.sheet);
        held.delete(element);
      }
    }
    for (const element of present) {
      const text = element.textContent ?? "";
      const entry = held.get(element);
      if (entry && entry.text === text) continue;
      if (entry) drop(entry.sheet);
      let sheet: CSSStyleSheet | null = new view.CSSStyleSheet();
      try {
        sheet.replaceSync(text);
        if (!widgetsOwnRules(sheet.cssRules)) sheet = null;
      } catch {
        sheet = null;
      }
      if (sheet) doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
      held.set(element, { text, sheet });
    }
  };
  const observer = new view.MutationObserver(scan);
  observer.observe(screen, { childList: true, subtree: true, characterData: true });
  scan();
  return () => {
    observer.disconnect();
    for (const entry of held.values()) drop(entry.sheet);
    held.clear();
  };
}

export function mountTab(container: HTMLElement, session: MountedSession, options: MountOptions = {}): Mounted {
  const doc = container.ownerDocument;
  const fixedSize = typeof options.fontSize === "number" ? options.fontSize : null;
  const sizes = fixedSize === null ? (options.fontSizes ?? sharedFontSize()) : null;
  const family = options.fontFamily ?? defaultFamily;
  const colours = { ...theme, ...(options.theme ?? {}) };
  const zoom: ZoomMode = options.zoomKeys ?? defaultZoomMode(doc.defaultView?.navigator.platform ?? "");
  let size = fixedSize ?? sizes!.size;

  const style = container.style;
  style.background = colours.background ?? "";
  style.color = colours.foreground ?? "";
  style.fontFamily = family;
  style.fontSize = `${size}px`;
  style.whiteSpace = "pre";
  style.letterSpacing = `${1 / 64}px`;
  style.wordSpacing = "0";

  const term = new Terminal({
    fontFamily: family,
    fontSize: size,
    lineHeight: 1.25,
    cursorBlink: true,
    cursorStyle: "block",
    cursorInactiveStyle: "outline",
    convertEol: false,
    scrollback: 5000,
    minimumContrastRatio: options.styleAttributes === false ? 1 : 4.5,
    theme: colours,
  });
  const fitter = new FitAddon();
  term.loadAddon(fitter);
  term.open(container);
  const element = term.element;
  if (element) element.style.padding = "8px 10px";
  const screen = element?.querySelector(".xterm-screen") ?? element;
  const unadopt = screen ? adoptWidgetStyles(doc, screen) : () => undefined;

  let reported: [number, number] | null = null;
  let pendingSize: number | null = null;
  const shown = () => container.isConnected && container.getBoundingClientRect().width > 0;
  const applySize = (n: number) => {
    size = n;
    term.options.fontSize = n;
    style.fontSize = `${n}px`;
  };
  const fit = () => {
    if (!shown()) return;
    if (pendingSize !== null) {
      applySize(pendingSize);
      pendingSize = null;
    }
    try {
      fitter.fit();
    } catch {
      return;
    }
    const pair: [number, number] = [term.cols, term.rows];
    if (reported && reported[0] === pair[0] && reported[1] === pair[1]) return;
    reported = pair;
    if (session.ended === null) quietly(() => session.resize(pair[0], pair[1]));
  };

  const view = doc.defaultView;
  const observer = view && typeof view.ResizeObserver === "function" ? new view.ResizeObserver(() => fit()) : null;
  observer?.observe(container);

  const unfollow = sizes
    ? sizes.follow((n) => {
        if (!shown()) {
          pendingSize = n;
          return;
        }
        pendingSize = null;
        applySize(n);
        fit();
      })
    : () => undefined;

  if (sizes) {
    term.attachCustomKeyEventHandler((e) => {
      const action = zoomAction(e, zoom);
      if (!action) return true;
      e.preventDefault();
      if (e.type === "keydown" && !e.repeat) sizes.apply(action);
      return false;
    });
  }

  // Taken before the widget's own handler (capturing, on the container), which would bracket the
  // text as it is; the widget's paste brackets the cleaned text instead.
  const onPaste = (e: Event) => {
    const data = (e as ClipboardEvent).clipboardData;
    if (!data) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    term.paste(pasteText(data.getData("text/plain")));
  };
  container.addEventListener("paste", onPaste, true);

  const input = term.onData((data) => {
    if (session.ended === null) quietly(() => session.write(data));
  });
  const unoutput = session.onOutput((bytes) => term.write(bytes));
  const unended = session.onEnded(() => {
    term.options.cursorBlink = false;
  });

  fit();

  return {
    fit,
    focus: () => term.focus(),
    dispose: () => {
      unfollow();
      observer?.disconnect();
      container.removeEventListener("paste", onPaste, true);
      input.dispose();
      unoutput();
      unended();
      term.dispose();
      unadopt();
    },
  };
}
