// @vitest-environment jsdom
/// <reference types="node" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { EndListener, OutputListener } from "./tab";
import { mountTab, pasteText, type Mounted } from "./widget";

interface PasteCase {
  name: string;
  pasted: string;
  sent: string;
  ran?: string;
}

// tests/fixtures/paste_breakout.json, which the terminal_write test into a real shell reads too.
const cases: PasteCase[] = JSON.parse(
  readFileSync(join(import.meta.dirname, "../../../tests/fixtures/paste_breakout.json"), "utf8"),
).cases;

// A session that records what the widget writes and lets the test play the shell's output.
function fakeSession() {
  const written: string[] = [];
  const outputs: OutputListener[] = [];
  const session = {
    ended: null,
    write: async (data: string) => void written.push(data),
    resize: async () => undefined,
    onOutput: (listener: OutputListener) => {
      outputs.push(listener);
      return () => undefined;
    },
    onEnded: (_listener: EndListener) => () => undefined,
  };
  const output = (text: string) => outputs.forEach((listener) => listener(new TextEncoder().encode(text)));
  return { session, written, output };
}

// The widget parses output on a timer of its own; the write's own callback is not reachable here.
const parsed = () => new Promise((done) => setTimeout(done, 50));

function paste(target: Element, text: string): void {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? text : "") } });
  target.dispatchEvent(event);
}

// What jsdom leaves out and the widget asks for while it opens: media queries (for the pixel
// ratio) and a 2D canvas (for measuring glyphs), neither of which a paste depends on.
beforeAll(() => {
  window.matchMedia ??= ((query: string) =>
    ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
  HTMLCanvasElement.prototype.getContext = (() => null) as unknown as HTMLCanvasElement["getContext"];
});

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.dispose();
  mounted = null;
  document.body.replaceChildren();
});

function mount() {
  const container = document.createElement("div");
  document.body.append(container);
  const rig = fakeSession();
  mounted = mountTab(container, rig.session, { fontSize: 13 });
  const textarea = container.querySelector("textarea");
  if (!textarea) throw new Error("the widget made no input");
  return { ...rig, textarea };
}

describe("a paste into a shell that turned bracketed paste on", () => {
  it.each(cases)("$name: the text cannot end the paste", async ({ pasted, sent }) => {
    const { output, written, textarea } = mount();
    output("\x1b[?2004h$ ");
    await parsed();
    paste(textarea, pasted);
    expect(written).toEqual([sent]);
    // One start and one end marker: the ones the widget put around the text.
    expect(written[0].split("\x1b[201~")).toHaveLength(2);
    expect(written[0].slice("\x1b[200~".length, -"\x1b[201~".length)).not.toMatch(/[\x1b\x9b]/);
  });

  it("is sent without markers once the shell turned the mode off, cleaned all the same", async () => {
    const { output, written, textarea } = mount();
    output("\x1b[?2004h\x1b[?2004l$ ");
    await parsed();
    paste(textarea, "a\x1b[201~b\n");
    expect(written).toEqual(["ab\r"]);
  });
});

describe("pasteText", () => {
  it("drops both markers in either form, then every ESC and CSI, and keeps the rest", () => {
    expect(pasteText("x\x1b[200~y\x1b[201~z\x9b200~w\x9b201~v")).toBe("xyzwv");
    expect(pasteText("\x1b\x1b[201~[201~")).toBe("[201~");
    expect(pasteText("tab\tbell\x07 é ✓")).toBe("tab\tbell\x07 é ✓");
  });
});
