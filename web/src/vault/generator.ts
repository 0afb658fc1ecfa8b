// Passwords and passphrases made on this computer under the organisation's policy: an unbiased
// choice from the secure random source, one character of each chosen class shuffled in, and the
// strength estimate shown beside the value; and the generator view.
import { button, clipboardSeconds, type Overlays, type ShownSecrets } from "../base/blocks";
import { el, icon, type Child } from "../base/dom";
import type { NativeClient } from "../base/native";
import { sayError } from "../base/wording";

export interface PassphrasePolicy {
  min_words: number;
  max_words: number;
  default_words: number;
  separator: string;
}

export interface Policy {
  min_length: number;
  max_length: number;
  default_length: number;
  classes: string[];
  default_classes: string[];
  symbols: string;
  passphrase: PassphrasePolicy;
}

export type Fill = (words: Uint32Array) => void;

// The source of random 32-bit words; tests replace it.
export let fillRandom: Fill = (words) => {
  crypto.getRandomValues(words);
};

export function setRandomSource(fill: Fill): void {
  fillRandom = fill;
}

const two32 = 2 ** 32;

export function randomBelow(n: number): number {
  if (!Number.isInteger(n) || n < 1 || n > two32) throw new Error("randomBelow: n out of range");
  const limit = Math.floor(two32 / n) * n;
  const word = new Uint32Array(1);
  for (;;) {
    fillRandom(word);
    if (word[0] < limit) return word[0] % n;
  }
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

export function alphabetOf(policy: Policy, cls: string): string {
  if (cls === "lower") return "abcdefghijklmnopqrstuvwxyz";
  if (cls === "upper") return "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (cls === "digits") return "0123456789";
  if (cls === "symbols") return policy.symbols ?? "";
  return "";
}

export const noClassChosen = "Choose at least one kind of character.";

function chosenAlphabets(policy: Policy, classes: string[] | undefined): string[] {
  return (classes ?? policy.default_classes).filter((c) => policy.classes.includes(c)).map((c) => alphabetOf(policy, c)).filter(Boolean);
}

export function makePassword(policy: Policy, request: { length?: number; classes?: string[] } = {}): string {
  const length = clamp(request.length ?? policy.default_length, policy.min_length, policy.max_length);
  const alphabets = chosenAlphabets(policy, request.classes);
  if (alphabets.length === 0) throw new Error(noClassChosen);
  const pool = alphabets.join("");
  const chars = alphabets.map((a) => a[randomBelow(a.length)]);
  while (chars.length < length) chars.push(pool[randomBelow(pool.length)]);
  for (let i = chars.length - 1; i >= 1; i--) {
    const j = randomBelow(i + 1);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return chars.slice(0, length).join("");
}

export function makePassphrase(policy: Policy, request: { words?: number } = {}): string {
  const p = policy.passphrase;
  const count = clamp(request.words ?? p.default_words, p.min_words, p.max_words);
  const out: string[] = [];
  for (let i = 0; i < count; i++) out.push(wordList[randomBelow(wordList.length)]);
  return out.join(p.separator);
}

export interface Strength {
  bits: number;
  label: "Very strong" | "Strong" | "Fair" | "Weak";
  tone: "success" | "warning" | "danger";
  percent: number;
}

export function strengthOf(
  policy: Policy,
  request: { kind: "password"; length: number; classes: string[] } | { kind: "passphrase"; words: number },
): Strength {
  let bits: number;
  if (request.kind === "passphrase") bits = Math.floor(request.words * Math.log2(wordList.length));
  else {
    const pool = request.classes.filter((c) => policy.classes.includes(c)).reduce((n, c) => n + alphabetOf(policy, c).length, 0);
    bits = pool > 1 ? Math.floor(request.length * Math.log2(pool)) : 0;
  }
  const label = bits >= 100 ? "Very strong" : bits >= 70 ? "Strong" : bits >= 50 ? "Fair" : "Weak";
  const tone = bits >= 70 ? "success" : bits >= 50 ? "warning" : "danger";
  return { bits, label, tone, percent: Math.min(100, Math.round(bits / 1.4)) };
}

export function readPolicy(value: unknown): Policy | null {
  const p = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : null;
  const pp = p && typeof p.passphrase === "object" && p.passphrase !== null ? (p.passphrase as Record<string, unknown>) : null;
  const num = (v: unknown) => typeof v === "number" && Number.isFinite(v);
  if (!p || !pp || !num(p.min_length) || !num(p.max_length) || !num(p.default_length)) return null;
  if (!num(pp.min_words) || !num(pp.max_words) || !num(pp.default_words)) return null;
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  return {
    min_length: p.min_length as number,
    max_length: p.max_length as number,
    default_length: p.default_length as number,
    classes: list(p.classes),
    default_classes: list(p.default_classes),
    symbols: typeof p.symbols === "string" ? p.symbols : "",
    passphrase: {
      min_words: pp.min_words as number,
      max_words: pp.max_words as number,
      default_words: pp.default_words as number,
      separator: typeof pp.separator === "string" ? pp.separator : "-",
    },
  };
}

// ---- The generator view ----------------------------------------------------------------------

export interface GeneratorHost {
  native: NativeClient;
  secrets: ShownSecrets;
  overlays: Overlays;
  redraw: () => void;
}

const classLabels: Record<string, string> = { lower: "a–z", upper: "A–Z", digits: "0–9", symbols: "!#$%" };

export class GeneratorView {
  mode: "password" | "passphrase" = "password";
  length = 0;
  classes: string[] = [];
  words = 0;
  value = "";
  hidden = false;
  copied = false;
  error: string | null = null;
  readonly #host: GeneratorHost;

  constructor(host: GeneratorHost) {
    this.#host = host;
  }

  // After the first vault read: the policy's defaults, while nothing was chosen yet.
  startFrom(policy: Policy | null): void {
    if (!policy || this.length !== 0) return;
    this.length = policy.default_length;
    this.classes = [...policy.default_classes];
    this.words = policy.passphrase.default_words;
  }

  make(policy: Policy): void {
    this.startFrom(policy);
    this.copied = false;
    this.error = null;
    try {
      this.value = this.mode === "password" ? makePassword(policy, { length: this.length, classes: this.classes }) : makePassphrase(policy, { words: this.words });
      if (this.hidden) this.#host.secrets.release("generated");
      else this.#host.secrets.hold("generated");
    } catch (failure) {
      this.value = "";
      this.error = failure instanceof Error ? failure.message : String(failure);
      this.#host.secrets.release("generated");
    }
  }

  leave(): void {
    this.value = "";
    this.copied = false;
    this.#host.secrets.release("generated");
  }

  async copy(): Promise<void> {
    if (!this.value) return;
    try {
      await this.#host.native.clipboardCopySecret(this.value, clipboardSeconds);
      this.copied = true;
      this.#host.secrets.release("generated");
      this.#host.overlays.clipboardToast(this.mode);
    } catch (failure) {
      this.error = sayError(failure);
    }
    this.#host.redraw();
  }

  draw(policy: Policy | null): HTMLElement {
    // Only a connected computer shows the generator: what is missing is the vault's policy.
    const notServed = "Not available — the generator follows your organisation’s policy, and your vault hasn’t sent one. It comes with your vault’s items: refresh your vault to try again.";
    const heading = el("h2", { class: "t-title" }, "Password generator");
    if (!policy) {
      return el("div", { class: "generator" }, heading, el("p", { class: "muted" }, notServed));
    }
    if (!this.value && !this.error) this.make(policy);
    const redraw = () => this.#host.redraw();
    const remake = () => {
      this.make(policy);
      redraw();
    };
    const strength = strengthOf(policy, this.mode === "password" ? { kind: "password", length: this.length, classes: this.classes } : { kind: "passphrase", words: this.words });
    const meter = el("div", { class: `meter ${strength.tone}`, role: "meter", "aria-label": "Strength", "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": strength.percent }, el("span", { class: "fill" }));
    (meter.firstChild as HTMLElement).style.width = `${strength.percent}%`;
    const shownValue = this.hidden ? "•".repeat(Math.min(40, this.value.length)) : this.value;
    const sliderMax = Math.min(64, policy.max_length);
    const controls: Child =
      this.mode === "password"
        ? [
            el("label", { class: "frow" }, `Length ${this.length}`,
              el("input", { type: "range", min: policy.min_length, max: sliderMax, value: Math.min(this.length, sliderMax), "aria-label": "Length",
                oninput: (e: Event) => {
                  this.length = Number((e.target as HTMLInputElement).value);
                  this.make(policy);
                },
                onchange: redraw })),
            el("fieldset", { class: "frow" }, el("legend", null, "Use"),
              policy.classes.map((c) => el("label", { class: "check" },
                el("input", { type: "checkbox", checked: this.classes.includes(c), onchange: (e: Event) => {
                  const on = (e.target as HTMLInputElement).checked;
                  this.classes = on ? policy.classes.filter((k) => k === c || this.classes.includes(k)) : this.classes.filter((k) => k !== c);
                  remake();
                } }), classLabels[c] ?? c))),
          ]
        : [
            el("label", { class: "frow" }, `Words ${this.words}`,
              el("input", { type: "range", min: policy.passphrase.min_words, max: policy.passphrase.max_words, value: this.words, "aria-label": "Words",
                oninput: (e: Event) => {
                  this.words = Number((e.target as HTMLInputElement).value);
                  this.make(policy);
                },
                onchange: redraw })),
            el("p", null, "Separator ", el("code", null, policy.passphrase.separator), el("span", { class: "muted" }, " set by your organisation")),
          ];
    return el(
      "div",
      { class: "generator" },
      heading,
      el("div", { class: "seg", role: "group", "aria-label": "Kind" },
        (["password", "passphrase"] as const).map((m) => {
          const b = button(m === "password" ? "Characters" : "Passphrase", "sm", () => {
            this.mode = m;
            remake();
          });
          b.setAttribute("aria-pressed", String(this.mode === m));
          return b;
        })),
      el("p", { class: "mono genvalue", "data-generated": "" }, shownValue),
      el("div", { class: "acts" },
        button(this.hidden ? "Show" : "Hide", "outline sm", () => {
          this.hidden = !this.hidden;
          if (this.hidden || this.copied) this.#host.secrets.release("generated");
          else this.#host.secrets.hold("generated");
          redraw();
        }),
        button("Make another", "outline sm", remake, { icon: "refresh" }),
        button("Copy", "primary sm", () => void this.copy(), { icon: "copy", disabled: !this.value })),
      meter,
      el("p", { class: "muted" }, strength.label, ` · about ${strength.bits} bits`, this.copied ? [" · ", icon("check", 14), "Copied — the clipboard clears in 30 s"] : null),
      this.error ? el("p", { class: "ferror", role: "alert" }, this.error) : null,
      controls,
      el("p", { class: "muted" }, `Made on this computer with its secure random source, under your organisation’s policy (length ${policy.min_length}–${policy.max_length}; passphrases ${policy.passphrase.min_words}–${policy.passphrase.max_words} words). Nothing is sent. The generator works while the vault is locked.`),
    );
  }
}

// 739 words of 2 to 8 letters, in alphabetical order: a word's index is what randomBelow(739) picks.
export const wordList: readonly string[] = [
  "able", "acid", "acorn", "actor", "adult", "advice", "aerial", "agent", "air", "alarm", "album", "alley", "almond",
  "alpine", "amber", "anchor", "angle", "animal", "ankle", "answer", "apple", "april", "apron", "arch", "arena", "arm",
  "army", "arrow", "art", "ash", "aspen", "atlas", "attic", "aunt", "autumn", "avenue", "award", "axis", "baby",
  "bacon", "badge", "bag", "baker", "ball", "bamboo", "banana", "band", "bank", "barn", "barrel", "basil", "basket",
  "bat", "bath", "beach", "bead", "beam", "bean", "bear", "beard", "bed", "bee", "beef", "bell", "belt", "bench",
  "berry", "bike", "bird", "birth", "biscuit", "blade", "blanket", "block", "bloom", "blue", "board", "boat", "body",
  "bold", "bolt", "bone", "book", "boot", "border", "bottle", "bowl", "box", "brain", "branch", "brass", "brave",
  "bread", "brick", "bridge", "bright", "brisk", "brook", "broom", "brother", "brush", "bubble", "bucket", "buffalo",
  "bulb", "bundle", "burger", "bus", "bush", "butter", "button", "cabin", "cable", "cactus", "cake", "calm", "calmly",
  "camel", "camera", "camp", "canal", "candle", "candy", "cannon", "canoe", "canvas", "canyon", "cape", "captain",
  "car", "card", "cargo", "carpet", "carrot", "cart", "castle", "cat", "cave", "cedar", "celery", "cell", "cement",
  "chair", "chalk", "cherry", "chess", "chest", "chicken", "chief", "child", "chimney", "chin", "circle", "city",
  "clam", "clay", "clever", "cliff", "clock", "cloud", "clover", "coach", "coast", "coat", "cobra", "cocoa", "coconut",
  "coffee", "coin", "comet", "coral", "cord", "corn", "cosmic", "cotton", "couch", "country", "cousin", "cover", "cow",
  "crab", "crane", "crayon", "cream", "creek", "crisp", "crow", "crown", "cube", "cup", "curly", "curtain", "cushion",
  "cycle", "daisy", "dance", "dawn", "deer", "delta", "desert", "desk", "diamond", "dinner", "dish", "dizzy", "dock",
  "doctor", "dog", "dollar", "dolphin", "donkey", "door", "dove", "dragon", "drawer", "dream", "dress", "drill",
  "drum", "duck", "dune", "dust", "eager", "eagle", "early", "earth", "easel", "easy", "echo", "eel", "egg", "elbow",
  "elder", "elk", "elm", "ember", "engine", "envoy", "fabric", "face", "falcon", "fancy", "farm", "fast", "feast",
  "feather", "fence", "fern", "ferry", "field", "fig", "film", "finch", "finger", "fire", "fish", "flag", "flame",
  "flock", "floor", "flower", "fluffy", "flute", "foam", "fog", "folder", "forest", "fork", "fossil", "fountain",
  "fox", "frame", "frog", "frost", "frosty", "fruit", "fudge", "garden", "garlic", "gate", "gear", "gem", "gentle",
  "ghost", "giant", "ginger", "giraffe", "glacier", "glad", "glass", "globe", "glove", "goat", "gold", "golden",
  "goose", "gorilla", "grain", "grand", "grape", "grass", "gravel", "grove", "guitar", "gull", "habit", "hammer",
  "hand", "happy", "harbor", "harp", "hasty", "hat", "hawk", "hazel", "heart", "hedge", "helmet", "hen", "herb",
  "heron", "hill", "hinge", "hippo", "hive", "honey", "hook", "horn", "horse", "hotel", "house", "humble", "humor",
  "hut", "ice", "icon", "icy", "igloo", "inch", "ink", "insect", "island", "ivory", "ivy", "jacket", "jade", "jaguar",
  "jam", "jar", "jasmine", "jeans", "jelly", "jewel", "jolly", "judge", "juice", "jungle", "kayak", "keen", "kettle",
  "key", "kid", "kind", "kite", "kitten", "kiwi", "knee", "knife", "knot", "koala", "label", "ladder", "lake", "lamb",
  "lamp", "lantern", "large", "laser", "lava", "lawn", "leaf", "lemon", "lens", "leopard", "letter", "lettuce", "lily",
  "lime", "linen", "lion", "lively", "lizard", "llama", "lobster", "lock", "locket", "log", "lotus", "lucky", "lumber",
  "lunar", "lunch", "lung", "magnet", "mango", "map", "maple", "marble", "market", "mask", "meadow", "medal", "mellow",
  "melon", "merry", "mesa", "metal", "meteor", "mighty", "milk", "mill", "mint", "mirror", "misty", "mitten", "moat",
  "model", "modern", "monkey", "moon", "moose", "moss", "moth", "motor", "mountain", "mouse", "mud", "muffin", "mule",
  "museum", "music", "nail", "napkin", "needle", "nest", "net", "nickel", "night", "noble", "noodle", "north", "nose",
  "note", "nut", "oak", "oar", "oasis", "ocean", "octopus", "odd", "olive", "onion", "opal", "orange", "orbit",
  "orchid", "otter", "oven", "owl", "ox", "oyster", "paddle", "page", "paint", "palace", "palm", "pancake", "panda",
  "paper", "parade", "parcel", "parrot", "pasta", "path", "peach", "peanut", "pear", "pebble", "pecan", "pelican",
  "pen", "pencil", "pepper", "piano", "picnic", "pie", "pier", "pig", "pigeon", "pillow", "pilot", "pine", "pipe",
  "pirate", "pizza", "plain", "planet", "plant", "plate", "plum", "pocket", "poem", "polite", "pond", "pony", "poppy",
  "porch", "potato", "pottery", "proud", "puddle", "pumpkin", "puppy", "purple", "quail", "quartz", "queen", "quick",
  "quiet", "quilt", "rabbit", "raccoon", "radar", "radio", "raft", "rain", "rainbow", "raisin", "ranch", "rapid",
  "rare", "raven", "razor", "ready", "reef", "ribbon", "rice", "rich", "ridge", "ring", "river", "road", "robin",
  "robot", "rocket", "roof", "room", "rope", "rose", "rosy", "rough", "round", "royal", "ruby", "rug", "ruler",
  "rusty", "saddle", "sail", "salad", "salmon", "salt", "salty", "sand", "satin", "scarf", "school", "scooter", "sea",
  "seal", "season", "seed", "shadow", "shark", "sheep", "shelf", "shell", "shiny", "ship", "shirt", "shoe", "shore",
  "shovel", "silent", "silk", "silver", "simple", "singer", "sister", "skate", "sky", "sled", "sleepy", "sleeve",
  "slope", "slow", "smart", "smooth", "snail", "snake", "snow", "snowy", "soap", "sock", "sofa", "soft", "soil",
  "solid", "soup", "spark", "sparrow", "spice", "spicy", "spider", "spoon", "spring", "spruce", "square", "squid",
  "stable", "stage", "star", "steady", "steam", "sticky", "stone", "stool", "storm", "stormy", "stove", "straw",
  "stream", "street", "string", "sugar", "summer", "sun", "sunny", "super", "swan", "sweater", "sweet", "swift",
  "table", "tailor", "tall", "tame", "tank", "tea", "teacher", "temple", "tent", "thunder", "ticket", "tiger",
  "timber", "tiny", "toast", "tomato", "tool", "tooth", "torch", "tough", "tower", "town", "toy", "tractor", "trail",
  "train", "tree", "trophy", "truck", "trumpet", "tulip", "tuna", "tunnel", "turkey", "turtle", "twig", "umbrella",
  "uncle", "unicorn", "valley", "vase", "vast", "velvet", "vest", "village", "vine", "violet", "violin", "vivid",
  "volcano", "wagon", "wall", "walnut", "walrus", "wand", "warm", "water", "wave", "wavy", "wax", "whale", "wheat",
  "wheel", "whistle", "wild", "willow", "window", "windy", "wing", "winter", "wise", "witty", "wizard", "wolf", "wood",
  "wool", "yard", "yarn", "yeast", "yogurt", "young", "zebra", "zero", "zesty", "zinc", "zone",
];
