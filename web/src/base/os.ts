// What the page says differently per operating system, from the platform record's target.
export type Os = "macos" | "windows" | "linux";

export interface OsWords {
  word: string;
  classicSearch: string;
  newSearch: string;
  biometric: string;
  searchKeys: string;
}

// The owner check of this build is polkit's, which asks for a fingerprint where a reader is set
// up, else the password: that is what the page names, whatever the target says.
const ownerCheck = "your fingerprint or password";

const words: Record<Os, OsWords> = {
  macos: { word: "macOS", classicSearch: "⌘F", newSearch: "⌘K", biometric: ownerCheck, searchKeys: "Meta+K" },
  windows: { word: "Windows", classicSearch: "Ctrl+F", newSearch: "Ctrl K", biometric: "Windows Hello", searchKeys: "Control+K" },
  linux: { word: "Linux", classicSearch: "Ctrl+F", newSearch: "Ctrl K", biometric: ownerCheck, searchKeys: "Control+K" },
};

export function osOf(target: string): Os {
  if (target.startsWith("darwin")) return "macos";
  if (target.startsWith("windows")) return "windows";
  return "linux";
}

export function osWords(os: Os): OsWords {
  return words[os];
}

// The biometric name at the start of a sentence.
export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
