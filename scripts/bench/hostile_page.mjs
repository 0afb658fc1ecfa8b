// The page's twin of the classifier on the hostile lines of bench/hostile_input.cpp, and the import
// view's label reading on a label of blanks: each at 1 MB and at 2 MB, best of several runs, and
// their ratio (near 2 linear, near 4 quadratic); then each line at 1,000 characters, the length of
// an assistant's suggestion. The page's modules are bundled with the page's own esbuild into a
// temporary folder and run here. Prints figures and judges nothing.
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

// Run with --expose-gc, each run starts on a collected heap: what a collection left over from
// the run before costs is not counted against the next.
const collect = typeof globalThis.gc === "function" ? globalThis.gc : () => {};

function best(run, rounds) {
  let fastest = Infinity;
  for (let round = 0; round < rounds; round++) {
    if (rounds < 100) collect();
    const start = performance.now();
    run();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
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
    const lines = [bytes, 2 * bytes].map((length) => make(hostile, length));
    const times = [Infinity, Infinity];
    for (let round = 0; round < 7; round++) lines.forEach((line, i) => (times[i] = Math.min(times[i], best(judged(line, dangerous), 1))));
    row(`page twin: ${name}`, times[0], times[1]);
  }

  const labels = [bytes, 2 * bytes].map((length) => " ".repeat(length) + "x");
  const named = labels.map((label) => best(() => sourceNameOf(label), 5));
  row("import view: a label of blanks (sourceNameOf)", named[0], named[1]);

  for (const hostile of hostileLines) {
    const [name, , , , dangerous] = hostile;
    const us = best(judged(make(hostile, 1000), dangerous), 2000) * 1e3;
    console.log(`${`page twin, 1,000 characters: ${name}`.padEnd(72)} ${us.toFixed(2).padStart(9)} us`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
