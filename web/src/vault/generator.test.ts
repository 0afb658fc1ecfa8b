import { afterEach, describe, expect, test } from "vitest";
import { makePassphrase, makePassword, noClassChosen, randomBelow, setRandomSource, strengthOf, wordList, type Policy } from "./generator";

const policy: Policy = {
  min_length: 4, max_length: 128, default_length: 20, classes: ["lower", "upper", "digits", "symbols"],
  default_classes: ["lower", "upper", "digits"], symbols: "!#$%",
  passphrase: { min_words: 3, max_words: 12, default_words: 6, separator: "-" },
};

// Draws the given words in turn, then zeros.
function scripted(words: number[]): number[] {
  const drawn: number[] = [];
  setRandomSource((out) => {
    const next = words.length ? words.shift()! : 0;
    drawn.push(next);
    out[0] = next;
  });
  return drawn;
}

afterEach(() => setRandomSource((w) => void crypto.getRandomValues(w)));

describe("randomBelow", () => {
  test("rejects a draw at the limit and draws again", () => {
    const drawn = scripted([4_294_967_295, 7]);
    expect(randomBelow(3)).toBe(1);
    expect(drawn).toEqual([4_294_967_295, 7]);
  });
  test("n of 1 needs one draw; out-of-range n fails", () => {
    const drawn = scripted([4_294_967_295]);
    expect(randomBelow(1)).toBe(0);
    expect(drawn).toHaveLength(1);
    for (const n of [0, 2.5, 2 ** 32 + 1]) expect(() => randomBelow(n)).toThrow("randomBelow: n out of range");
  });
});

describe("making values", () => {
  test("length 4 with four classes has one character of each", () => {
    for (let i = 0; i < 50; i++) {
      const p = makePassword(policy, { length: 4, classes: ["lower", "upper", "digits", "symbols"] });
      expect(p).toHaveLength(4);
      for (const re of [/[a-z]/, /[A-Z]/, /[0-9]/, /[!#$%]/]) expect(p).toMatch(re);
    }
  });
  test("the length is clamped and no class is refused", () => {
    expect(makePassword({ ...policy, max_length: 64 }, { length: 200 })).toHaveLength(64);
    expect(() => makePassword(policy, { classes: [] })).toThrow(noClassChosen);
    expect(() => makePassword({ ...policy, symbols: "" }, { classes: ["symbols"] })).toThrow(noClassChosen);
  });
  test("a passphrase joins list words with the separator", () => {
    const words = makePassphrase(policy, { words: 5 }).split("-");
    expect(words).toHaveLength(5);
    for (const w of words) expect(wordList).toContain(w);
    expect(wordList).toHaveLength(739);
    expect(new Set(wordList).size).toBe(739);
  });
});

test.each([
  [{ kind: "passphrase" as const, words: 5 }, 47, "Weak"],
  [{ kind: "passphrase" as const, words: 6 }, 57, "Fair"],
  [{ kind: "passphrase" as const, words: 8 }, 76, "Strong"],
  [{ kind: "passphrase" as const, words: 11 }, 104, "Very strong"],
  [{ kind: "password" as const, length: 16, classes: ["lower", "upper", "digits"] }, 95, "Strong"],
  [{ kind: "password" as const, length: 16, classes: ["symbols"] }, 32, "Weak"],
])("strength of %j is %i bits, %s", (request, bits, label) => {
  expect(strengthOf(policy, request)).toMatchObject({ bits, label });
});

test("a single-character pool has no strength; 95 bits fill 68 %", () => {
  expect(strengthOf({ ...policy, symbols: "!" }, { kind: "password", length: 30, classes: ["symbols"] }).bits).toBe(0);
  expect(strengthOf(policy, { kind: "password", length: 16, classes: ["lower", "upper", "digits"] }).percent).toBe(68);
});
