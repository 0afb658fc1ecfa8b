// The page's country list, made at build time from Debian's iso-codes (scripts/setup installs it):
// each ISO 3166-1 entry's alpha-2 code and English short name, plus Kosovo's user-assigned "XK",
// which the standard leaves out but forms need. Served to the page as "virtual:countries".
import { existsSync, readFileSync } from "node:fs";
import type { Plugin } from "vite";

export const isoCodesFile = "/usr/share/iso-codes/json/iso_3166-1.json";
const id = "virtual:countries";

export function countryList(file = isoCodesFile): Array<{ code: string; name: string }> {
  if (!existsSync(file)) {
    throw new Error(`The country list needs Debian's iso-codes (${file} is missing): run scripts/setup.`);
  }
  const table = JSON.parse(readFileSync(file, "utf8"))["3166-1"] as Array<{ alpha_2: string; name: string }>;
  const list = table.map((c) => ({ code: c.alpha_2, name: c.name }));
  if (!list.some((c) => c.code === "XK")) list.push({ code: "XK", name: "Kosovo" });
  return list.sort((a, b) => a.name.localeCompare(b.name, "en"));
}

export function countries(): Plugin {
  return {
    name: "tavlin-countries",
    resolveId(source) {
      return source === id ? `\0${id}` : null;
    },
    load(resolved) {
      return resolved === `\0${id}` ? `export default ${JSON.stringify(countryList())};` : null;
    },
  };
}
