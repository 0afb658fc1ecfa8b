// The page's table of countries: every two-letter region code the webview's own locale data
// names, with its English name. Made once, on first use.
const notCountries = new Set(["EU", "EZ", "UN", "QO", "ZZ", "AA", "XA", "XB"]);

let table: Array<[string, string]> | null = null;
let names: Intl.DisplayNames | null = null;

function displayNames(): Intl.DisplayNames | null {
  if (names === null) {
    try {
      names = new Intl.DisplayNames(["en"], { type: "region", fallback: "none" });
    } catch {
      return null;
    }
  }
  return names;
}

export function countryName(code: string): string {
  try {
    return displayNames()?.of(code) ?? code;
  } catch {
    return code;
  }
}

export function countryTable(): Array<[string, string]> {
  if (table) return table;
  const out: Array<[string, string]> = [];
  const n = displayNames();
  for (let a = 65; a <= 90; a++) {
    for (let b = 65; b <= 90; b++) {
      const code = String.fromCharCode(a, b);
      if (notCountries.has(code) || (code.startsWith("Q") && code >= "QM") || (code.startsWith("X") && code !== "XK")) continue;
      let name: string | undefined;
      try {
        name = n?.of(code);
      } catch {
        name = undefined;
      }
      if (name && name !== code) out.push([code, name]);
    }
  }
  out.sort((x, y) => x[1].localeCompare(y[1], "en"));
  table = out;
  return out;
}
