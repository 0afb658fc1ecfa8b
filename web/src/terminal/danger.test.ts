/// <reference types="node" />
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  isDangerousCommand,
  suggestionEffect,
  whitespaceWords,
  windowsCommandName,
  windowsSegmentWords,
} from "./danger";

interface Vector {
  kind: string;
  expected: boolean;
  text: string;
}

// tests/fixtures/danger_vectors.tsv, which the core's tests read too: kind, answer, text, with
// "\u{HEX}" in the text standing for that code point.
function vectors(): Vector[] {
  const file = new URL("../../../tests/fixtures/danger_vectors.tsv", import.meta.url);
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line !== "" && !line.startsWith("#"))
    .map((line) => {
      const [kind, expected, ...rest] = line.split("\t");
      const text = rest
        .join("\t")
        .replace(/\\u\{([0-9a-fA-F]+)\}/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)));
      return { kind, expected: expected === "1", text };
    });
}

describe("the page's dangerous-command rules", () => {
  const rows = vectors().filter((row) => row.kind === "command");

  it("read the vectors", () => {
    expect(rows.length).toBeGreaterThan(100);
  });

  it.each(rows.map((row) => [row.text, row.expected] as const))("%j is dangerous: %s", (text, expected) => {
    expect(isDangerousCommand(text)).toBe(expected);
  });

  it("judge lines of many pipes as the core does, without reading the line again from every pipe", () => {
    const repeated = (unit: string, length: number, tail = "") => unit.repeat(Math.ceil(length / unit.length)) + tail;
    const cases: [string, boolean][] = [
      [repeated("|", 65_536), false],
      [repeated("|", 65_536, "h"), false],
      [repeated("|/", 65_536), false],
      [repeated("|a/", 65_536, ".exe"), false],
      [repeated("|", 65_536, "sh"), true],
      [repeated("|/", 65_536, "perl"), true],
      [repeated("|", 65_536, "C:\\Windows\\cmd.exe"), true],
      [repeated("|a/", 1_000, "|x/sudo sh"), true],
      ["echo a|b|/bin/sh", true],
      ["x |a|b\\pwsh", true],
    ];
    for (const [line, dangerous] of cases) expect(isDangerousCommand(line), line.slice(-20)).toBe(dangerous);
  });

  it("split words at Unicode white space only", () => {
    expect(whitespaceWords("a\u0085b\u00a0c\u2028d")).toEqual(["a", "b", "c", "d"]);
    expect(whitespaceWords("a\ufeffb\u200bc")).toEqual(["a\ufeffb\u200bc"]);
  });

  it("lower Windows words fully", () => {
    expect(windowsCommandName("DIS\u212aPART.EXE")).toBe("diskpart");
    expect(windowsCommandName("\u0130")).toBe("i\u0307");
    expect(windowsSegmentWords("$a = & . sudo cmd /K powershell -NoProfile -Co DEL x")).toEqual(["del", "x"]);
    expect(windowsSegmentWords("& .")).toBeNull();
  });

  it("show a dangerous suggestion as danger whatever the assistant said", () => {
    expect(suggestionEffect("rm -r build", "read")).toBe("danger");
    expect(suggestionEffect("cat notes.txt", "change")).toBe("change");
    expect(suggestionEffect("ls", "read")).toBe("read");
  });
});
