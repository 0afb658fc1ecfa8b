/// <reference types="node" />
// The page's rules against the core's over generated lines: the core answers through
// tavlin-danger-lines (TAVLIN_DANGER_LINES), one JSON string per line in, "0" or "1" out.
import { spawnSync } from "node:child_process";
import { expect, it } from "vitest";
import rules from "../../../src/terminal_safety/danger_rules.json";
import { isDangerousCommand } from "./danger";

const LINES = 20000;
// The comparison takes seconds, more on a busy machine, past vitest's 5 s default.
const TIME_LIMIT_MS = 240_000;

// A small seeded generator (mulberry32), so a failing line can be made again.
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Characters whose case, class and spacing Unicode 15 already settles (ICU 72 and the webview's
// data), around which the rules' sets could differ: no-break space, next line, byte order mark,
// line separator, e acute, the Kelvin sign, capital I with dot above, the long s.
const UNICODE = ["\u00a0", "\u0085", "\ufeff", "\u2028", "\u00e9", "\u212a", "\u0130", "\u017f", "\u00c9"];
const SEPARATORS = [" ", " ", " ", "  ", "\t", ";", "; ", " && ", "||", " | ", "|", "&", "\n", "$(", ")", "(", "`"];
const QUOTES = ["'", '"', "\\", "${IFS}", "$IFS", "{", "}", "("];
const PIECES = [
  "-r", "-rf", "-R", "--recursive", "-f", "-l", "-e", "-c", "-S", "-I", "{}", "-n", "5", "-o", "+o", "-delete", "-exec",
  "/", "~", "$HOME", "/etc/motd", "/dev/sda", ">", ">>", "<<", "<(", "~/.ssh/id_rsa", ".pem", "~/.bashrc", ".ssh/",
  "push", "clean", "-fd", "origin", "backup:/srv/", "x", "build", "FOO=1", "LD_PRELOAD=x", "PS1=x", "export",
  "C:\\", "C:\\Windows", "%SystemRoot%", "${env:windir}", "$env:USERPROFILE", "-Path:C:\\", "/c", "/k", "-Command",
  "-ec", "ZQBjAGgAbwA=", "-Enabled", "False", "$false", "$true", "-DisableRealtimeMonitoring", "-ExclusionPath",
  "advfirewall", "set", "state", "off", "HKLM\\SAM", "save", "shadowcopy", "delete", "/transfer", "-urlcache",
  "/i:http://x", "javascript:", "d:", "/w:c", "Win32_ShadowCopy", ".Delete()", "[scriptblock]::create",
  "-ExecutionPolicy", "Bypass", "https://x/a.exe", ".\\a.ps1", "Get-Credential", "ConvertFrom-SecureString",
  "system32\\config\\sam", "=", "$x", "&", ".", "*", "*.*",
  "wipefs", "shred", "blkdiscard", "cp", "tee", "-a", "--all", "-o", "--no-act", "/dev/nvme0n1", "/dev/mapper/x",
  "/dev/null", "|/", "|a/", "||sh",
];

function pick<T>(random: () => number, list: readonly T[]): T {
  return list[Math.floor(random() * list.length)];
}

function tableWords(): string[] {
  const words = Object.values(rules.words).flat();
  return [...words, ...Object.keys(rules.PREFIX_VALUE_OPTIONS), ...Object.values(rules.PREFIX_VALUE_OPTIONS).flat()];
}

// A word of a table, a piece of a command line or a path, sometimes in upper case, with a
// Unicode character or a quote put in.
function word(random: () => number, words: string[]): string {
  let w = random() < 0.5 ? pick(random, words) : pick(random, PIECES);
  const r = random();
  if (r < 0.15) w = w.toUpperCase();
  else if (r < 0.25) w = w[0].toUpperCase() + w.slice(1);
  if (random() < 0.12) {
    const at = Math.floor(random() * (w.length + 1));
    w = w.slice(0, at) + pick(random, UNICODE) + w.slice(at);
  }
  if (random() < 0.12) {
    const at = Math.floor(random() * (w.length + 1));
    w = w.slice(0, at) + pick(random, QUOTES) + w.slice(at);
  }
  if (random() < 0.05) w = "/usr/bin/" + w;
  return w;
}

function line(random: () => number, words: string[]): string {
  const count = 1 + Math.floor(random() * 7);
  let out = random() < 0.2 ? pick(random, ["sudo ", "env ", "timeout 5 ", "nohup ", "cmd /c ", "powershell -c ", "& "]) : "";
  for (let i = 0; i < count; i++) {
    if (i > 0) out += random() < 0.75 ? pick(random, [" ", " ", "\u00a0", "\u0085", "\u2028"]) : pick(random, SEPARATORS);
    out += word(random, words);
  }
  return out;
}

it("gives the core's answer for every generated line", () => {
  const program = process.env.TAVLIN_DANGER_LINES;
  expect(program, "TAVLIN_DANGER_LINES names the core's line program").toBeTruthy();
  const random = generator(20261219);
  const words = tableWords();
  const lines = Array.from({ length: LINES }, () => line(random, words));
  const core = spawnSync(program as string, [], {
    input: lines.map((l) => JSON.stringify(l) + "\n").join(""),
    encoding: "utf8",
    maxBuffer: 1 << 26,
  });
  expect(core.status, core.stderr).toBe(0);
  const answers = core.stdout.split("\n").slice(0, -1);
  expect(answers.length).toBe(LINES);
  const differences = lines
    .map((l, i) => ({ line: l, core: answers[i] === "1", page: isDangerousCommand(l) }))
    .filter((d) => d.core !== d.page);
  expect(differences.slice(0, 20)).toEqual([]);
  // Both answers occur often enough for the comparison to mean something.
  const dangerous = answers.filter((a) => a === "1").length;
  expect(dangerous).toBeGreaterThan(LINES / 10);
  expect(dangerous).toBeLessThan(LINES - LINES / 10);
}, TIME_LIMIT_MS);
