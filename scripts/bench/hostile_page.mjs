// The page's twin of the classifier on the hostile lines of bench/hostile_input.cpp, and the import
// view's label reading on a label of blanks: each at 1 MB and at 2 MB and their ratio (near 2
// linear, near 4 quadratic); then each line at 1,000 characters, the length of an assistant's
// suggestion. The page's modules are bundled with the page's own esbuild into a temporary folder
// and run here. Prints figures and judges nothing.
//
// How a long line is timed, so that the ratio is the code's and not the collector's or the
// machine's: both lengths are made (and flattened, as the first search of a string does) before
// any is timed; every run starts on a heap just collected in full (gc, which --expose-gc gives),
// so that no garbage of the run before is collected during it; the two lengths take turns, in
// the order 1 2 2 1 1 2 ..., so that a slow stretch of the machine falls on both; and each
// figure is the least of at least 7 rounds, going on while the row has taken less than 4 s (at
// most 21), the run least disturbed by whatever else the machine does. The lines of 1,000
// characters are the least of 2,000 runs, without a collection before each.
//
//   node --expose-gc scripts/bench/hostile_page.mjs [--bytes N]
//
// --bytes N times the long lines at N characters and 2N instead of 1 MB and 2 MB.
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const root = new URL("../../", import.meta.url).pathname;
const at = process.argv.indexOf("--bytes");
const bytes = at > 0 ? Number(process.argv[at + 1]) : 1e6;
if (!Number.isInteger(bytes) || bytes < 1000) throw new Error("--bytes takes a length of at least 1000");
const esbuild = createRequire(join(root, "web/package.json"))("esbuild");

// As in bench/hostile_input.cpp: head, then unit repeated to the length, then tail; the answer.
const hostileLines = [
  ["a line of |", "", "|", "", false],
  ["windows_word_ends: ( then ) to the end, then x", "(", ")", "x", false],
  ["path_quotes: del ( then ) to the end, then x", "del (", ")", "x", false],
  ["ssh_dir_redirect, rc_file_redirect: a line of >", "", ">", "", true],
  ["rc_file_redirect: echo, > to the end, then .bash", "echo ", ">", ".bash", false],
  ["command_substitution_start: x, a backtick, line feeds", "x`", "\n", "", false],
  ["command_substitution_start: line feeds, then x", "", "\n", "x", false],
  ["firewall_off: netsh, then firewall set ...", "netsh ", "firewall set ", "", false],
  ["splits_env_string: env env env ...", "", "env ", "ls", false],
  ["shell_here_document: sh  sh  ...", "", "sh  ", "", false],
  ["shell_here_document: sh  sh  ... then ;<<", "", "sh  ", ";<<", true],
  ["encoded_command: pwsh pwsh ...", "", "pwsh ", "", false],
  ["command_string_option: sh -ccc...!", "sh -", "c", "!", false],
  ["inline_code_option: python3 -eee...!", "python3 -", "e", "!", false],
  ["git_clean_force: git clean -fff...!", "git clean -", "f", "!", false],
];

function make([, head, unit, tail], length) {
  let line = head;
  const units = Math.max(0, Math.ceil((length - head.length - tail.length) / unit.length));
  return line + unit.repeat(units) + tail;
}

if (typeof globalThis.gc !== "function") throw new Error("run with node --expose-gc: each long run starts on a collected heap");
const collect = globalThis.gc;

// A string made by repeat or + is a tree of pieces until it is first searched, which flattens it:
// done here, so that no timed run pays for it.
function flat(text) {
  /^/.test(text);
  return text;
}

// The least time of one run of `run`, in milliseconds, over `rounds` runs.
function best(run, rounds) {
  let fastest = Infinity;
  for (let round = 0; round < rounds; round++) {
    const start = performance.now();
    run();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
}

// The processor time the process spent on `run`, in milliseconds: its threads', the collector's
// helpers with them.
function processorMs(run) {
  const before = process.cpuUsage();
  run();
  const spent = process.cpuUsage(before);
  return (spent.user + spent.system) / 1e3;
}

// The least time of `runs[0]` and of `runs[1]`, taking turns as described at the top.
function pair(runs) {
  const times = [Infinity, Infinity];
  const start = performance.now();
  for (let round = 0; round < 7 || (round < 21 && performance.now() - start < 4000); round++)
    for (const i of round % 2 === 0 ? [0, 1] : [1, 0]) {
      collect();
      times[i] = Math.min(times[i], processorMs(runs[i]));
    }
  return times;
}

function row(name, ms1, ms2) {
  console.log(`${name.padEnd(72)} ${ms1.toFixed(3).padStart(9)} ms ${ms2.toFixed(3).padStart(9)} ms ${(ms2 / ms1).toFixed(2).padStart(7)}`);
}

const dir = mkdtempSync(join(tmpdir(), "tavlin-bench-page-"));
try {
  const bundle = join(dir, "page.mjs");
  await esbuild.build({
    stdin: {
      contents: 'export { isDangerousCommand } from "./terminal/danger.ts"; export { sourceNameOf } from "./vault/import.ts";',
      resolveDir: join(root, "web/src"),
      loader: "ts",
    },
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: bundle,
    logLevel: "warning",
  });
  const { isDangerousCommand, sourceNameOf } = await import(pathToFileURL(bundle).href);

  const judged = (line, dangerous) => () => {
    if (isDangerousCommand(line) !== dangerous) throw new Error(`another answer for ${JSON.stringify(line.slice(0, 40))}`);
  };
  for (const hostile of hostileLines) {
    const [name, , , , dangerous] = hostile;
    const lines = [bytes, 2 * bytes].map((length) => flat(make(hostile, length)));
    const times = pair(lines.map((line) => judged(line, dangerous)));
    row(`page twin: ${name}`, times[0], times[1]);
  }

  const labels = [bytes, 2 * bytes].map((length) => flat(" ".repeat(length) + "x"));
  const named = pair(labels.map((label) => () => sourceNameOf(label)));
  row("import view: a label of blanks (sourceNameOf)", named[0], named[1]);

  for (const hostile of hostileLines) {
    const [name, , , , dangerous] = hostile;
    const us = best(judged(flat(make(hostile, 1000)), dangerous), 2000) * 1e3;
    console.log(`${`page twin, 1,000 characters: ${name}`.padEnd(72)} ${us.toFixed(2).padStart(9)} us`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
