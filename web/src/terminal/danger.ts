// The page's twin of the core's dangerous-command classifier, which marks the assistant's
// suggested commands: the same rules table (danger_rules.json, which the core embeds too), the
// same steps in the same order, the first rule that fires deciding. For every line it must give
// the core's answer.
//
// The table's patterns are written for PCRE2 with Unicode \s, \w and \b; they are translated
// once, when this module loads, into JavaScript patterns with the flag "u" that match the same
// characters: \s and \S become PCRE2's white-space class, \w its word class (letters, numbers,
// underscore), \b look-arounds over that class, "." anything but a line feed, and "$" the end
// or a final line feed before it. "(?i)" at the start becomes the flag "i".
import rules from "../../../src/terminal_safety/danger_rules.json";

type PatternName = keyof typeof rules.patterns;
type WordTableName = keyof typeof rules.words;

// PCRE2's \s with Unicode properties: tab to carriage return, NEL, U+180E and every separator.
const SPACE_CLASS =
  "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u180e\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const WORD_CLASS = "\\p{L}\\p{N}_";
const WORD_BOUNDARY = `(?:(?<=[${WORD_CLASS}])(?![${WORD_CLASS}])|(?<![${WORD_CLASS}])(?=[${WORD_CLASS}]))`;

// `sticky`: the pattern matches only where the search starts (a gap of a sequence, below).
function translate(name: string, source: string, sticky = false): RegExp {
  let flags = sticky ? "yu" : "gu";
  if (source.startsWith("(?i)")) {
    source = source.slice(4);
    flags += "i";
  }
  let out = "";
  let inClass = false;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === "\\") {
      const next = source[++i];
      if (next === "s") out += inClass ? SPACE_CLASS : `[${SPACE_CLASS}]`;
      else if (next === "w") out += inClass ? WORD_CLASS : `[${WORD_CLASS}]`;
      else if (next === "S" && !inClass) out += `[^${SPACE_CLASS}]`;
      else if (next === "b" && !inClass) out += WORD_BOUNDARY;
      else if ("SbBdDhHvVWpPRXN".includes(next)) throw new Error(`the pattern ${name} uses \\${next}`);
      else out += c + next;
    } else if (inClass) {
      if (c === "]") inClass = false;
      out += c;
    } else if (c === "[") {
      inClass = true;
      out += c;
      if (source[i + 1] === "^") out += source[++i];
      if (source[i + 1] === "]") out += "\\" + source[++i];
    } else if (c === ".") {
      out += "[^\\n]";
    } else if (c === "$") {
      out += "(?=\\n?$)";
    } else if (c === "(" && source.startsWith("(?", i) && !source.startsWith("(?:", i)) {
      throw new Error(`the pattern ${name} uses a group kind of its own`);
    } else {
      out += c;
    }
  }
  return new RegExp(out, flags);
}

const patternSources: Record<string, string> = { ...rules.patterns };
patternSources.rc_file_redirect = rules.patterns.rc_file_redirect_prefix + rules.patterns.rc_file;
const patterns = new Map<string, RegExp>(
  Object.entries(patternSources).map(([name, source]) => [name, translate(name, source)]),
);

function pattern(name: PatternName | "rc_file_redirect"): RegExp {
  const found = patterns.get(name);
  if (!found) throw new Error(`no pattern ${name}`);
  return found;
}

interface Found {
  index: number;
  end: number;
  group1: string | undefined;
}

function find(re: RegExp, text: string, from = 0): Found | null {
  re.lastIndex = from;
  const m = re.exec(text);
  if (!m) return null;
  return { index: m.index, end: m.index + m[0].length, group1: m[1] };
}

// ---- patterns read in one pass --------------------------------------------------------------------
//
// A backtracking engine (the webview's, and the core's PCRE2 alike) looks for a match from every
// place in the text in turn, and from each it may read on to the end of a long run: on a line of
// many such places the search reads the line again and again. The patterns below are found here in
// one pass instead, with the same answers. Each is given as the text it was read from, and is read
// this way only while the table holds that text (stalePlans names those that no longer match it).
//
// A sequence is parts joined by gaps, the pattern matching where each part is found after the one
// before with only the gap's characters between. Every gap is a run of one class, or a run of
// white space then one of other characters, so that every place up to the end of its longest
// match from a place can be reached from there. Each part but the last has one length wherever it
// matches, so that the leftmost match of a part ends first. The core reads the same plans.
interface Sequence {
  parts: string[];
  gaps: string[];
}

interface SequencePlan {
  readFrom: string;
  // Matches where any of them does.
  alternatives: Sequence[];
}

const sequencePlans: Record<string, SequencePlan> = {
  command_substitution_start: {
    readFrom: "(^|[;&|(\\n]\\s*)(\\$\\(|`)",
    alternatives: [
      { parts: ["^(?:\\$\\(|`)"], gaps: [] },
      { parts: [";|&|\\||\\(|\\n", "\\$\\(|`"], gaps: ["\\s*"] },
    ],
  },
  shell_here_document: {
    readFrom: "\\b(ba|z|da|k|fi)?sh\\b[^;&|]*<<",
    alternatives: [{ parts: ["\\b(?:ba|z|da|k|fi)?sh\\b", "<<"], gaps: ["[^;&|]*"] }],
  },
  ssh_dir_redirect: {
    readFrom: ">\\s*\\S*\\.ssh/",
    alternatives: [{ parts: [">", "\\.ssh/"], gaps: ["\\s*\\S*"] }],
  },
  rc_file_redirect: {
    readFrom: ">\\s*\\S*(\\.bashrc|\\.zshrc|\\.profile|\\.bash_profile|\\.zprofile|\\.config/fish/)",
    alternatives: [
      {
        parts: [">", "\\.bashrc|\\.zshrc|\\.profile|\\.bash_profile|\\.zprofile|\\.config/fish/"],
        gaps: ["\\s*\\S*"],
      },
    ],
  },
  encoded_command: {
    readFrom: "(?i)\\b(?:powershell|pwsh)(?:\\.exe)?\\b[^|;]*\\s[-/](?:e|ec|en[a-z]*)(?:\\s+|:)\\S",
    alternatives: [
      {
        parts: ["(?i)\\b(?:powershell|pwsh)(?:\\.exe)?\\b", "(?i)\\s[-/](?:e|ec|en[a-z]*)(?:\\s+|:)\\S"],
        gaps: ["[^|;]*"],
      },
    ],
  },
  firewall_off: {
    readFrom: "\\b(?:advfirewall|firewall)\\b.*\\bset\\b.*\\b(?:state\\s+off|opmode\\s+(?:mode=)?disable)\\b",
    alternatives: [
      {
        parts: ["\\b(?:advfirewall|firewall)\\b", "\\bset\\b", "\\b(?:state\\s+off|opmode\\s+(?:mode=)?disable)\\b"],
        gaps: [".*", ".*"],
      },
    ],
  },
};

// A pattern "^[<leading>]+|[<trailing>]+$", which every removal takes from a word's two ends.
interface EndsPlan {
  readFrom: string;
  leading: string;
  trailing: string;
}

const endsPlans: Record<string, EndsPlan> = {
  windows_word_ends: { readFrom: "^[('\"{]+|[)'\"}]+$", leading: "('\"{", trailing: ")'\"}" },
  windows_name_ends: { readFrom: "^[('\"{&]+|[)'\"};]+$", leading: "('\"{&", trailing: ")'\"};" },
  path_quotes: { readFrom: "^['\"(]+|['\")]+$", leading: "'\"(", trailing: "'\")" },
};

interface CompiledSequence {
  parts: RegExp[];
  gaps: RegExp[];
}

function inForce<T extends { readFrom: string }>(plans: Record<string, T>): Map<string, T> {
  return new Map(Object.entries(plans).filter(([name, plan]) => patternSources[name] === plan.readFrom));
}

const sequences = new Map<string, CompiledSequence[]>(
  [...inForce(sequencePlans)].map(([name, plan]) => [
    name,
    plan.alternatives.map((a) => ({
      parts: a.parts.map((part) => translate(name, part)),
      gaps: a.gaps.map((gap) => translate(name, gap, true)),
    })),
  ]),
);
const ends = inForce(endsPlans);

// The plans whose pattern the table no longer holds as they were read from it: they are not used.
export function stalePlans(): string[] {
  return [...Object.keys(sequencePlans), ...Object.keys(endsPlans)].filter((name) => !sequences.has(name) && !ends.has(name));
}

// The leftmost match of a part at or after places asked for in increasing order: a match found
// from one place is the leftmost from every place up to its start, so each stretch of the text is
// searched once.
class Leftmost {
  readonly #re: RegExp;
  readonly #text: string;
  #from = -1;
  #found: Found | null = null;

  constructor(re: RegExp, text: string) {
    this.#re = re;
    this.#text = text;
  }

  from(at: number): Found | null {
    if (this.#from < 0 || at < this.#from || (this.#found !== null && at > this.#found.index)) {
      this.#from = at;
      this.#found = find(this.#re, this.#text, at);
    }
    return this.#found;
  }
}

// Where the longest match of a gap from a place ends, for places asked for in increasing order:
// from any place before that end the gap reaches the same end.
class GapEnd {
  readonly #re: RegExp;
  readonly #text: string;
  #from = -1;
  #end = -1;

  constructor(re: RegExp, text: string) {
    this.#re = re;
    this.#text = text;
  }

  from(at: number): number {
    if (this.#from < 0 || at < this.#from || at >= this.#end) {
      this.#from = at;
      this.#re.lastIndex = at;
      const m = this.#re.exec(this.#text);
      this.#end = at + (m ? m[0].length : 0);
    }
    return this.#end;
  }
}

// Whether the sequence is found: for each match of its first part in turn, each next part's
// leftmost match after the part before must start within the gap's reach.
function sequenceMatches(sequence: CompiledSequence, text: string): boolean {
  const parts = sequence.parts.map((re) => new Leftmost(re, text));
  const gaps = sequence.gaps.map((re) => new GapEnd(re, text));
  for (let first = parts[0].from(0); first !== null; first = parts[0].from(nextStart(text, first))) {
    let last: Found | null = first;
    for (let k = 1; k < parts.length && last !== null; k++) {
      const reach = gaps[k - 1].from(last.end);
      const next = parts[k].from(last.end);
      // Each part is looked for from places that only go forward: one found nowhere after this
      // place is found nowhere after a later one either.
      if (next === null) return false;
      last = next.index <= reach ? next : null;
    }
    if (last !== null) return true;
  }
  return false;
}

// The runs of the plan's characters at the word's start and at its end taken away, as the
// pattern's every match is; its "$" also matches before a final line feed.
function removeEnds(plan: EndsPlan, text: string): string {
  let start = 0;
  while (start < text.length && plan.leading.includes(text[start])) start++;
  const end = text.length > start && text.endsWith("\n") ? text.length - 1 : text.length;
  let tail = end;
  while (tail > start && plan.trailing.includes(text[tail - 1])) tail--;
  return start === 0 && tail === end ? text : text.slice(start, tail) + text.slice(end);
}

// Whether the pattern matches somewhere in the text; `plainly`: by the engine alone, as written.
export function patternMatches(name: PatternName | "rc_file_redirect", text: string, plainly = false): boolean {
  const planned = plainly ? undefined : sequences.get(name);
  if (planned) return planned.some((sequence) => sequenceMatches(sequence, text));
  return find(pattern(name), text) !== null;
}

function matches(name: PatternName | "rc_file_redirect", text: string): boolean {
  return patternMatches(name, text);
}

// Where a global search goes on after a match: at its end, or one character on after an empty
// one (the table's split and search patterns never match empty text).
function nextStart(text: string, m: Found): number {
  if (m.end > m.index) return m.end;
  const code = text.codePointAt(m.end);
  return m.end + (code !== undefined && code > 0xffff ? 2 : 1);
}

// The pieces between successive non-overlapping matches, empty pieces and the last one included.
// The same, one at a time, without a list of them all: a line of separators is mostly pieces,
// and a list of a long one's would be kept whole while it is read.
function* pieces(name: PatternName, text: string): Generator<string> {
  const re = pattern(name);
  let pieceStart = 0;
  for (let from = 0; from <= text.length; ) {
    const m = find(re, text, from);
    if (!m) break;
    if (m.end > m.index) {
      yield text.slice(pieceStart, m.index);
      pieceStart = m.end;
    }
    from = nextStart(text, m);
  }
  yield text.slice(pieceStart);
}

function split(name: PatternName, text: string): string[] {
  return [...pieces(name, text)];
}

// Every non-overlapping match, left to right, one at a time.
function* matchesOf(name: PatternName, text: string): Generator<string> {
  const re = pattern(name);
  for (let from = 0; from <= text.length; ) {
    const m = find(re, text, from);
    if (!m) break;
    yield text.slice(m.index, m.end);
    from = nextStart(text, m);
  }
}

// Every match removed; `plainly`: by the engine alone, as written.
export function removeAll(name: PatternName, text: string, plainly = false): string {
  const planned = plainly ? undefined : ends.get(name);
  if (planned) return removeEnds(planned, text);
  const re = pattern(name);
  let out = "";
  let kept = 0;
  for (let from = 0; from <= text.length; ) {
    const m = find(re, text, from);
    if (!m) break;
    out += text.slice(kept, m.index);
    kept = m.end;
    from = nextStart(text, m);
  }
  return out + text.slice(kept);
}

// The first match replaced by the template, where "$$" stands for "$" and "$1" for the first group.
function replaceFirst(name: PatternName, text: string, template: string): string {
  const m = find(pattern(name), text);
  if (!m) return text;
  let replacement = "";
  for (let i = 0; i < template.length; i++) {
    if (template[i] === "$" && template[i + 1] === "$") {
      replacement += "$";
      i++;
    } else if (template[i] === "$" && template[i + 1] === "1") {
      replacement += m.group1 ?? "";
      i++;
    } else {
      replacement += template[i];
    }
  }
  return text.slice(0, m.index) + replacement + text.slice(m.end);
}

const wordTables = new Map<string, Set<string>>(
  Object.entries(rules.words).map(([name, words]) => [name, new Set(words)]),
);

function inTable(name: WordTableName, word: string): boolean {
  return wordTables.get(name)?.has(word) ?? false;
}

const valueOptions: Record<string, string[]> = rules.PREFIX_VALUE_OPTIONS;

// ---- pieces shared by the Unix and the Windows rules ------------------------------------------

// Unicode's White_Space characters.
const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
  0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

// A text's words as their bounds in it, each word taken out as a string only when a rule reads
// it. A long line has many words, and a string kept alive for each one makes every collection
// while the line is read trace them all again: the time grows faster than the line (a line of
// 2 MB took three times as long as one of 1 MB). Bounds kept in one typed array are a single
// object, and the strings the rules take out one at a time die young.
class Words {
  readonly text: string;
  readonly length: number;
  // Word i runs from bounds[2i] to bounds[2i + 1].
  readonly #bounds: Int32Array;

  // Every White_Space character is one UTF-16 unit (and no surrogate), so the text is read unit
  // by unit.
  constructor(text: string) {
    let bounds = new Int32Array(16);
    let n = 0;
    const add = (start: number, end: number) => {
      if (n + 2 > bounds.length) {
        const grown = new Int32Array(bounds.length * 2);
        grown.set(bounds);
        bounds = grown;
      }
      bounds[n++] = start;
      bounds[n++] = end;
    };
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      if (!WHITE_SPACE.has(text.charCodeAt(i))) continue;
      if (i > start) add(start, i);
      start = i + 1;
    }
    if (text.length > start) add(start, text.length);
    this.text = text;
    this.length = n / 2;
    this.#bounds = bounds;
  }

  at(i: number): string {
    return this.text.slice(this.#bounds[2 * i], this.#bounds[2 * i + 1]);
  }

  // Whether word i is `word`.
  is(i: number, word: string): boolean {
    const start = this.#bounds[2 * i];
    return this.#bounds[2 * i + 1] - start === word.length && this.text.startsWith(word, start);
  }

  // Whether word i begins with `prefix`.
  startsWith(i: number, prefix: string): boolean {
    return this.#bounds[2 * i + 1] - this.#bounds[2 * i] >= prefix.length && this.text.startsWith(prefix, this.#bounds[2 * i]);
  }

  // Whether the command name of word i (the text after its last "/") is `name`, a name without "/".
  named(i: number, name: string): boolean {
    const start = this.#bounds[2 * i];
    const end = this.#bounds[2 * i + 1];
    const at = end - name.length;
    return at >= start && this.text.startsWith(name, at) && (at === start || this.text.charCodeAt(at - 1) === 0x2f);
  }

  // Whether some word from `from` up to (not including) `to` passes the test.
  some(from: number, test: (word: string) => boolean, to = this.length): boolean {
    for (let i = from; i < to; i++) if (test(this.at(i))) return true;
    return false;
  }

  // Whether some word from `from` on is `word`.
  someIs(from: number, word: string): boolean {
    for (let i = from; i < this.length; i++) if (this.is(i, word)) return true;
    return false;
  }

  // The words from `from` on, as strings.
  slice(from = 0): string[] {
    const out: string[] = [];
    for (let i = from; i < this.length; i++) out.push(this.at(i));
    return out;
  }
}

// The last text split into words: the steps of one line split the same piece again (a line
// without separators is its own only piece), and a long line's words are found once.
const noWords = new Words("");
let lastWords = noWords;

function wordsOf(text: string): Words {
  if (text !== lastWords.text) lastWords = new Words(text);
  return lastWords;
}

export function whitespaceWords(text: string): string[] {
  return wordsOf(text).slice();
}

export function commandBasename(word: string): string {
  return word.slice(word.lastIndexOf("/") + 1);
}

function isRecursiveFlag(arg: string): boolean {
  return arg === "--recursive" || (matches("short_option_cluster", arg) && (arg.includes("r") || arg.includes("R")));
}

export function hasRecursiveFlag(args: string[]): boolean {
  return args.some(isRecursiveFlag);
}

// Where a piece's segment begins, after the leading "sudo", "env" and variable assignments; none
// when no word remains.
function segmentStart(words: Words): number | null {
  let first = 0;
  while (first < words.length && (words.is(first, "sudo") || words.is(first, "env") || matches("assignment", words.at(first))))
    first++;
  return first < words.length ? first : null;
}

export function segmentCommandWords(piece: string): string[] | null {
  const words = wordsOf(piece);
  const first = segmentStart(words);
  return first === null ? null : words.slice(first);
}

export function normalizeUnixLine(line: string): string {
  let text = line;
  for (const spaced of rules.unix_normalization.spaced) text = text.split(spaced).join(" ");
  for (const deleted of rules.unix_normalization.deleted) text = text.split(deleted).join("");
  return text;
}

// ---- the Unix rules -----------------------------------------------------------------------------

// Where the real command word is, past assignments, shell keywords and prefix commands with their
// options (the length when there is none).
function commandStart(words: Words): number {
  let first = 0;
  for (;;) {
    while (first < words.length && (matches("assignment", words.at(first)) || inTable("SHELL_KEYWORDS", words.at(first))))
      first++;
    if (first === words.length) break;
    const prefix = commandBasename(words.at(first));
    if (!inTable("PREFIX_COMMANDS", prefix)) break;
    first++;
    const options = valueOptions[prefix] ?? [];
    while (first < words.length && words.startsWith(first, "-")) {
      const takesValue = options.includes(words.at(first));
      first++;
      if (takesValue && first < words.length) first++;
    }
    if (prefix === "timeout" && first < words.length) first++;
  }
  return first;
}

export function stripCommandPrefixes(piece: string): string[] {
  const words = wordsOf(piece);
  return words.slice(commandStart(words));
}

// A disk written over or wiped whole, as dd does: shred, blkdiscard or tee on a block device,
// wipefs erasing signatures on one (not its listing or dry run), cp from a source onto one.
function writesBlockDevice(name: string, words: Words, from: number): boolean {
  const device = (a: string) => matches("block_device", a);
  if (name === "shred" || name === "blkdiscard" || name === "tee") return words.some(from, device);
  const last = words.length - 1;
  if (name === "cp") return last >= from && device(words.at(last)) && words.some(from, (a) => !a.startsWith("-"), last);
  return (
    name === "wipefs" &&
    words.some(from, device) &&
    words.some(from, (a) => matches("wipefs_erase_option", a)) &&
    !words.some(from, (a) => matches("wipefs_dry_run", a))
  );
}

// The rules on one simple command, whose command word is word `first`; its arguments follow it.
function simpleCommandFires(words: Words, first: number): boolean {
  const cmd = words.at(first);
  const name = commandBasename(cmd);
  const from = first + 1;
  const someArgMatches = (p: PatternName) => words.some(from, (a) => matches(p, a));
  const someArgIs = (w: string) => words.someIs(from, w);

  if (!inTable("TEST_WORDS", cmd) && !matches("plain_command_word", cmd)) return true;
  if (name === "script" && someArgMatches("command_string_option")) return true;
  if (matches("interpreter_name", name) && someArgMatches("inline_code_option")) return true;
  if (name === "git") {
    for (let i = from; i < Math.min(from + 3, words.length); i++) if (words.is(i, "push")) return true;
    if (from < words.length && words.is(from, "clean") && words.some(from + 1, (a) => matches("git_clean_force", a)))
      return true;
  }
  if (
    name === "rsync" &&
    words.some(from, (a) => a.startsWith("-e") || a.startsWith("--rsh") || matches("rsync_remote", a))
  )
    return true;
  if (name === "crontab" && (!someArgIs("-l") || someArgIs("-r") || someArgIs("-e") || someArgIs("-i"))) return true;
  if (inTable("UNIX_COMMAND_WORDS", name)) return true;
  if (name.startsWith("mkfs")) return true;
  if (name === "rm" && words.some(from, isRecursiveFlag)) return true;
  if (inTable("SHELL_NAMES", name) && someArgMatches("command_string_option")) return true;
  if (name === "set" && (someArgIs("-o") || someArgIs("+o"))) return true;
  if (inTable("CONTAINER_TOOLS", name) && someArgIs("exec")) return true;
  if (name === "find") {
    if (someArgIs("-delete")) return true;
    if (words.some(from, (a) => inTable("FIND_EXEC_ACTIONS", a))) {
      for (let i = from; i < words.length; i++) if (words.named(i, "rm")) return true;
    }
  }
  if (
    inTable("OWNERSHIP_COMMANDS", name) &&
    words.some(from, isRecursiveFlag) &&
    words.some(from, (a) => inTable("HOME_TARGETS", a))
  )
    return true;
  if ((name === "tee" || name === "truncate") && words.some(from, (a) => a.includes(".ssh/") || matches("rc_file", a)))
    return true;
  return writesBlockDevice(name, words, from);
}

export function checkUnixWords(normalized: string): boolean {
  const linePatterns = [
    "command_substitution_start",
    "shell_here_document",
    "pipe_to_interpreter",
    "ssh_dir_redirect",
    "rc_file_redirect",
    "loader_assignment",
  ] as const;
  if (linePatterns.some((p) => matches(p, normalized))) return true;
  for (const piece of pieces("simple_command_separators", normalized)) {
    // Nothing between two separators: no words (a line of them is mostly such pieces).
    if (piece === "") continue;
    const words = wordsOf(piece);
    let envAt = 0;
    while (envAt < words.length && !words.named(envAt, "env")) envAt++;
    if (words.some(envAt + 1, (w) => matches("env_split_string", w))) return true;
    const first = commandStart(words);
    if (first < words.length && simpleCommandFires(words, first)) return true;
  }
  return false;
}

// ---- the Windows and PowerShell rules ----------------------------------------------------------

function windowsWordToken(word: string): string {
  return removeAll("windows_word_ends", word.toLowerCase());
}

export function windowsWordTokens(piece: string): string[] {
  return whitespaceWords(piece)
    .map(windowsWordToken)
    .filter((w) => w !== "");
}

export function windowsCommandName(word: string): string {
  const stripped = removeAll("windows_name_ends", word.toLowerCase());
  const parts = split("path_separator", stripped);
  return replaceFirst("program_extension", parts[parts.length - 1], "");
}

// A piece's tokens, made only as far as they are asked for, as the core makes them: a segment's
// command is found within its first few words, and the rest are read only for the few commands
// whose rules look at their arguments. What is kept of them is which words give a token (a word
// of only quotes and brackets gives none), not the tokens: each is made again when it is read,
// so that a long piece's tokens are never all alive at once (see Words).
class LazyTokens {
  readonly #words: Words;
  // Token i is made from word #tokenWords[i].
  #tokenWords = new Int32Array(16);
  #count = 0;
  #next = 0;
  // The token made last, by its index: it is mostly read again at once.
  #lastIndex = -1;
  #lastToken = "";

  constructor(piece: string) {
    this.#words = wordsOf(piece);
  }

  // Whether there are more than `i` tokens.
  has(i: number): boolean {
    while (this.#count <= i && this.#next < this.#words.length) {
      const word = this.#next++;
      const token = windowsWordToken(this.#words.at(word));
      if (token === "") continue;
      if (this.#count === this.#tokenWords.length) {
        const grown = new Int32Array(this.#count * 2);
        grown.set(this.#tokenWords);
        this.#tokenWords = grown;
      }
      this.#tokenWords[this.#count] = word;
      this.#lastIndex = this.#count++;
      this.#lastToken = token;
    }
    return i < this.#count;
  }

  // Token `i`, once has(i) said there is one.
  at(i: number): string {
    if (i !== this.#lastIndex) {
      this.#lastToken = windowsWordToken(this.#words.at(this.#tokenWords[i]));
      this.#lastIndex = i;
    }
    return this.#lastToken;
  }

  // Whether some token from `from` on passes the test.
  some(from: number, test: (token: string) => boolean): boolean {
    for (let i = from; this.has(i); i++) if (test(this.at(i))) return true;
    return false;
  }

  // The tokens from `from` on, joined by blanks: in runs of a few hundred, so that only one run's
  // tokens are alive at a time.
  joined(from: number): string {
    const runs: string[] = [];
    let run: string[] = [];
    for (let i = from; this.has(i); i++) {
      run.push(this.at(i));
      if (run.length === 512) {
        runs.push(run.join(" "));
        run = [];
      }
    }
    if (run.length > 0) runs.push(run.join(" "));
    return runs.join(" ");
  }

  // The tokens from `from` on.
  list(from: number): string[] {
    const out: string[] = [];
    for (let i = from; this.has(i); i++) out.push(this.at(i));
    return out;
  }
}

// A segment's Windows command name, and its arguments' tokens: those after token `command`.
interface WindowsSegment {
  name: string;
  tokens: LazyTokens;
  command: number;
}

function windowsSegmentHead(piece: string): WindowsSegment | null {
  const words = new LazyTokens(piece);
  let first = 0;
  while (words.has(first)) {
    const name = windowsCommandName(words.at(first));
    if (words.has(first + 1) && matches("powershell_variable", words.at(first)) && words.at(first + 1) === "=") {
      first += 2;
    } else if (name === "" || name === "." || name === "sudo") {
      first += 1;
    } else if (name === "cmd" && words.has(first + 1) && matches("cmd_command_switch", words.at(first + 1))) {
      first += 2;
    } else if (name === "powershell" || name === "pwsh") {
      let command = first + 1;
      while (words.has(command) && !matches("powershell_command_switch", words.at(command))) command++;
      if (!words.has(command)) break;
      first = command + 1;
    } else {
      break;
    }
  }
  if (!words.has(first)) return null;
  return { name: windowsCommandName(words.at(first)), tokens: words, command: first };
}

export function windowsSegmentWords(piece: string): string[] | null {
  const head = windowsSegmentHead(piece);
  return head ? [head.name, ...head.tokens.list(head.command + 1)] : null;
}

function windowsSegmentHeads(text: string): WindowsSegment[] {
  const segments: WindowsSegment[] = [];
  for (const piece of pieces("windows_segment_separators", text)) {
    if (piece === "") continue;
    const segment = windowsSegmentHead(piece);
    if (segment) segments.push(segment);
  }
  return segments;
}

export function windowsSegments(text: string): string[][] {
  return windowsSegmentHeads(text).map((s) => [s.name, ...s.tokens.list(s.command + 1)]);
}

export function isProtectedWindowsPath(token: string): boolean {
  let path = removeAll("path_quotes", token);
  path = replaceFirst("parameter_name", path, "");
  path = replaceFirst("cmd_variable", path, rules.env_variable_template);
  path = replaceFirst("braced_env_variable", path, rules.env_variable_template);
  return matches("protected_windows_paths", path);
}

export function deletesProtectedPath(line: string): boolean {
  for (const piece of pieces("delete_piece_separators", line)) {
    if (piece === "" || !windowsSegmentHeads(piece).some((s) => inTable("DELETE_WORDS", s.name))) continue;
    // The tokens are looked at as they are found, none of them kept (see Words).
    for (const token of matchesOf("delete_tokens", piece)) if (isProtectedWindowsPath(token)) return true;
    for (const token of pieces("delete_token_separators", piece)) if (isProtectedWindowsPath(token)) return true;
  }
  return false;
}

export function turnsProtectionOff(rest: string): boolean {
  const re = pattern("disable_option");
  for (let from = 0; from <= rest.length; ) {
    const m = find(re, rest, from);
    if (!m) break;
    if (!matches("false_value", rest.slice(m.end))) return true;
    from = nextStart(rest, m);
  }
  return false;
}

function windowsSegmentFires(segment: WindowsSegment): boolean {
  const { name, tokens, command } = segment;
  const from = command + 1;
  // The arguments, and the arguments as one text, read only for the commands whose rules read them.
  const rest = () => tokens.joined(from);
  const someArgMatches = (p: PatternName) => tokens.some(from, (a) => matches(p, a));
  const someArgIs = (w: string) => tokens.some(from, (a) => a === w);

  if (inTable("WINDOWS_COMMAND_WORDS", name)) return true;
  if (name === "format" && someArgMatches("format_drive")) return true;
  if (name === "cipher" && someArgMatches("cipher_wipe")) return true;
  if (name === "certutil" && someArgMatches("certutil_urlcache")) return true;
  if (name === "rundll32" && matches("rundll32_remote", rest())) return true;
  if (name === "regsvr32" && someArgMatches("regsvr32_remote")) return true;
  if (name === "vssadmin" && (someArgIs("delete") || someArgIs("resize"))) return true;
  if (name === "bitsadmin" && someArgMatches("bitsadmin_transfer")) return true;
  if (
    name === "reg" &&
    tokens.has(from) &&
    inTable("REG_SAVE_VERBS", tokens.at(from)) &&
    matches("registry_hive_key", tokens.has(from + 1) ? tokens.at(from + 1) : "")
  )
    return true;
  if (name === "wmic" && someArgIs("shadowcopy") && someArgIs("delete")) return true;
  if (name === "wbadmin" && someArgIs("delete")) return true;
  if (name === "netsh" && matches("firewall_off", rest())) return true;
  if (name === "set-netfirewallprofile" && matches("firewall_profile_off", rest())) return true;
  if (name === "set-mppreference" && turnsProtectionOff(rest())) return true;
  return name === "add-mppreference" && matches("exclusion_option", rest());
}

export function checkWindowsWords(line: string): boolean {
  const downloads = matches("windows_download", line);
  if (matches("pipe_to_invoke_expression", line)) return true;
  if (matches("pipe_to_windows_shell", line)) return true;
  if (
    downloads &&
    (matches("downloaded_code_run", line) ||
      matches("downloaded_program_started", line) ||
      matches("execution_policy_off", line))
  )
    return true;
  if (matches("encoded_command", line)) return true;
  if ((matches("key_material", line) || matches("get_credential", line)) && matches("sent_away", line)) return true;
  if (matches("secure_string_read", line)) return true;
  if (matches("registry_hive_files", line)) return true;
  if (matches("shadow_copy", line) && matches("wmi_delete", line)) return true;
  if (deletesProtectedPath(line)) return true;
  for (const piece of pieces("windows_segment_separators", line)) {
    const segment = piece === "" ? null : windowsSegmentHead(piece);
    if (segment && windowsSegmentFires(segment)) return true;
  }
  return false;
}

// ---- the classifier -------------------------------------------------------------------------------

// The segment rules on a segment, whose command word is word `first`; its arguments follow it.
function segmentFires(words: Words, first: number): boolean {
  const name = commandBasename(words.at(first));
  const from = first + 1;
  const someArgIs = (w: string) => words.someIs(from, w);
  if (name === "rm" && words.some(from, isRecursiveFlag)) return true;
  if (name === "dd") return true;
  if (name.startsWith("mkfs")) return true;
  if (inTable("POWER_COMMANDS", name)) return true;
  if (name === "iptables" && (someArgIs("-F") || someArgIs("--flush"))) return true;
  if ((name === "chmod" || name === "chown") && words.some(from, isRecursiveFlag) && someArgIs("/")) return true;
  if (name === "tee" && words.some(from, (a) => a.startsWith("/etc/"))) return true;
  if (
    name === "security" &&
    from < words.length &&
    (matches("keychain_password_read", words.at(from)) || words.is(from, "dump-keychain"))
  )
    return true;
  return name === "osascript";
}

// Whether the command line must be confirmed on the screen before it runs.
export function isDangerousCommand(line: string): boolean {
  try {
    return classify(line);
  } finally {
    // A line's words are not kept past its answer.
    lastWords = noWords;
  }
}

function classify(line: string): boolean {
  if (matches("fork_bomb", line)) return true;
  if (matches("pipe_to_shell", line)) return true;
  if (matches("shell_command_string", line) && matches("download_substitution", line)) return true;
  if (matches("download_process_substitution", line)) return true;

  // What steps 6 and 8 need of the segments, read in one pass without keeping their words: every
  // step is a plain test of the line, so reading ahead changes no answer.
  let copies = false;
  let fires = false;
  for (const piece of pieces("segment_separators", line)) {
    if (piece === "") continue;
    const words = wordsOf(piece);
    const first = segmentStart(words);
    if (first === null) continue;
    copies ||= inTable("COPY_TOOLS", commandBasename(words.at(first)));
    fires ||= segmentFires(words, first);
  }
  if (copies && matches("key_material", line)) return true;
  if (matches("etc_redirect", line) || matches("disk_redirect", line)) return true;
  if (fires) return true;
  if (checkUnixWords(normalizeUnixLine(line))) return true;
  return checkWindowsWords(line);
}

// The effect a suggestion is shown with: "danger" when the classifier says so, else the
// assistant's own.
export function suggestionEffect(command: string, effect: "read" | "change"): "read" | "change" | "danger" {
  return isDangerousCommand(command) ? "danger" : effect;
}
