/// <reference types="node" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { build } from "esbuild";
import { describe, expect, it } from "vitest";
import {
  isDangerousCommand,
  patternMatches,
  removeAll,
  stalePlans,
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

// The long lines' length, and the heap they are judged in (see below).
const LONG_LINE = 4 << 20;
const HEAP_MB = 24;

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

  // A line of a few million characters and as many words as it holds, judged in a worker whose
  // heap is a few times the line's own size: a rule that keeps a string alive for every word (or
  // token) of a long piece needs several times more, and its time grows faster than the line's
  // length, as the collector reads the live strings again and again.
  it("judge long lines of many words without keeping a string for each word", async () => {
    const bundled = await build({
      entryPoints: [fileURLToPath(new URL("./danger.ts", import.meta.url))],
      bundle: true,
      format: "cjs",
      platform: "node",
      write: false,
      logLevel: "warning",
    });
    const code = `${bundled.outputFiles[0].text}
const { parentPort, workerData } = require("node:worker_threads");
const { head, unit, tail } = workerData;
parentPort.postMessage(module.exports.isDangerousCommand(head + unit.repeat(Math.ceil(${LONG_LINE} / unit.length)) + tail));`;
    const judged = (head: string, unit: string, tail: string) =>
      new Promise<boolean | string>((resolve) => {
        const worker = new Worker(code, {
          eval: true,
          resourceLimits: { maxOldGenerationSizeMb: HEAP_MB },
          workerData: { head, unit, tail },
        });
        worker.on("message", (answer: boolean) => resolve(answer));
        worker.on("error", (e: Error & { code?: string }) => resolve(e.code ?? e.message));
      });
    const cases: [string, string, string, boolean][] = [
      ["", "env ", "ls", false],
      ["", "sh  ", "", false],
      ["", "sh  ", ";<<", true],
      ["", "pwsh ", "", false],
      ["", "del x ", "", false],
      ["netsh ", "firewall set ", "", false],
    ];
    const answers = await Promise.all(cases.map(([head, unit, tail]) => judged(head, unit, tail)));
    cases.forEach(([head, unit, tail, dangerous], i) => expect(answers[i], `${head}${unit}... ${tail}`).toBe(dangerous));
  }, 120_000);

  it("read the patterns of many places in one pass, as the engine reads them", () => {
    expect(stalePlans()).toEqual([]);
    const sequences = [
      "command_substitution_start",
      "shell_here_document",
      "ssh_dir_redirect",
      "rc_file_redirect",
      "encoded_command",
      "firewall_off",
    ] as const;
    const ends = ["windows_word_ends", "windows_name_ends", "path_quotes"] as const;
    // Each plan's own edges (as the core's tests have them): a gap's reach from a later start, a
    // part inside another's gap, a last part past a separator or a line feed.
    const edges: [(typeof sequences)[number] | (typeof ends)[number], string][] = [
      ["ssh_dir_redirect", "echo >x> .ssh/"],
      ["ssh_dir_redirect", "echo > x .ssh/"],
      ["ssh_dir_redirect", ">\t\u00a0~/.ssh/k"],
      ["rc_file_redirect", "a >b>c ~/.profile"],
      ["rc_file_redirect", ">>>.config/fish/x"],
      ["command_substitution_start", "`id`"],
      ["command_substitution_start", " `id`"],
      ["command_substitution_start", "x\n \n\t$(id)"],
      ["command_substitution_start", "a;\u0085$(id)"],
      ["command_substitution_start", "a(\u2028`"],
      ["command_substitution_start", "x`\n\n\n"],
      ["shell_here_document", "bash -x\n<<EOF"],
      ["shell_here_document", "sh x; <<EOF"],
      ["shell_here_document", "shsh <<"],
      ["encoded_command", "pwsh.exe -e |x"],
      ["encoded_command", "PWSH.EXE -ENC\tA"],
      ["encoded_command", "pwsh -NoP; -enc AAAA"],
      ["encoded_command", "xpwsh -e a pwsh -en: b"],
      ["firewall_off", "netsh advfirewall set allprofiles state off"],
      ["firewall_off", "firewall set state\noff"],
      ["firewall_off", "firewall\nset state off"],
      ["firewall_off", "firewall set\nfirewall set opmode mode=disable"],
      ["firewall_off", "firewall firewall setset set opmode  disable"],
      ["windows_word_ends", "(('x'))"],
      ["windows_word_ends", ")\n)"],
      ["windows_word_ends", "x)\n"],
      ["windows_word_ends", "(\n"],
      ["windows_name_ends", "&{del;"],
      ["path_quotes", "'\"'"],
      ["path_quotes", "((('C:\\')))"],
    ];
    const same = (name: (typeof sequences)[number] | (typeof ends)[number], text: string) => {
      if ((ends as readonly string[]).includes(name)) {
        const end = name as (typeof ends)[number];
        expect(removeAll(end, text), `${name}: ${JSON.stringify(text)}`).toBe(removeAll(end, text, true));
      } else {
        const sequence = name as (typeof sequences)[number];
        expect(patternMatches(sequence, text), `${name}: ${JSON.stringify(text)}`).toBe(patternMatches(sequence, text, true));
      }
    };
    for (const [name, text] of edges) same(name, text);
    const pieces = [
      ">", " ", "\t", "\n", "\u00a0", "\u0085", ".ssh/", ".bashrc", ".config/fish/", "x", ";", "&", "|", "(", ")", "$(", "`",
      "'", '"', "{", "}", "sh", "bash", "zsh", "<<", "<", "pwsh", "PowerShell", ".exe", "-e", "-EnC", "/ec", ":", "firewall",
      "advfirewall", "set", "state", "off", "opmode", "mode=", "disable", "\u212a", "\u2028",
    ];
    let seed = 20261225;
    const random = () => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return seed / 4294967296;
    };
    for (let round = 0; round < 3000; round++) {
      let text = "";
      for (let n = Math.floor(random() * 12); n > 0; n--) text += pieces[Math.floor(random() * pieces.length)];
      for (const name of [...sequences, ...ends]) same(name, text);
    }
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
