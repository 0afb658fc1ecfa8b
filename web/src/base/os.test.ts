import { describe, expect, it } from "vitest";
import { capitalised, osOf, osWords } from "./os";

describe("the operating system's words", () => {
  it.each([
    ["linux-x86_64-deb", "linux", "Linux", "Ctrl+F", "Ctrl K"],
    ["windows-x86_64", "windows", "Windows", "Ctrl+F", "Ctrl K"],
    ["darwin-x86_64", "macos", "macOS", "⌘F", "⌘K"],
    ["", "linux", "Linux", "Ctrl+F", "Ctrl K"],
  ])("%j is %s", (target, os, word, classic, v2) => {
    const w = osWords(osOf(target));
    expect([osOf(target), w.word, w.classicSearch, w.newSearch]).toEqual([os, word, classic, v2]);
  });

  it("names the owner check as Linux asks for it, capitalised at a sentence start", () => {
    expect(osWords("linux").biometric).toBe("your fingerprint or password");
    expect(`${capitalised(osWords("linux").biometric)} is not available in this build.`).toBe(
      "Your fingerprint or password is not available in this build.",
    );
  });
});
