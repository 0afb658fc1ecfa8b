import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { build, type Rollup } from "vite";

const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The page as the build makes it (nothing written), built once for the tests below.
let built: Promise<(Rollup.OutputChunk | Rollup.OutputAsset)[]> | undefined;
function files(): Promise<(Rollup.OutputChunk | Rollup.OutputAsset)[]> {
  built ??= build({ root: web, configFile: join(web, "vite.config.ts"), logLevel: "silent", build: { write: false } }).then((out) =>
    ((Array.isArray(out) ? out : [out]) as Rollup.RollupOutput[]).flatMap((o) => o.output),
  );
  return built;
}

// Each chunk with the sources it holds.
async function chunks(): Promise<Rollup.OutputChunk[]> {
  return (await files()).filter((c): c is Rollup.OutputChunk => c.type === "chunk");
}

const sources = (chunk: Rollup.OutputChunk) => chunk.moduleIds.filter((id) => !id.includes("\0")).map((id) => relative(web, id));

describe("the page's first load", () => {
  it("holds what the first screen draws, and each view behind the navigation in a chunk of its own", async () => {
    const all = await chunks();
    const entry = all.filter((c) => c.isEntry);
    expect(entry).toHaveLength(1);
    const first = sources(entry[0]);
    // The first screen: connecting, the unlock and the vault list.
    for (const drawn of ["src/main.ts", "src/shell/page.ts", "src/shell/connect.ts", "src/connect/unlock.ts", "src/vault/views.ts"]) expect(first).toContain(drawn);
    const later = ["src/settings/frame.ts", "src/settings/security.ts", "src/settings/account.ts", "src/profile.ts", "src/vault/import.ts", "src/ssh/send.ts", "src/terminal/widget.ts",
      // The dangerous-command rules compile their few hundred patterns as they load.
      "src/terminal/danger.ts"];
    for (const view of later) {
      expect(first, `${view} is loaded with the first screen`).not.toContain(view);
      expect(all.some((c) => !c.isEntry && sources(c).includes(view)), `${view} is in no chunk`).toBe(true);
    }
    expect(first.some((id) => id.includes("@xterm")), "the terminal widget's library is loaded with the first screen").toBe(false);
  }, 120_000);

  // WebKit keeps a script with any character past Latin-1 a second time, decoded at two bytes a
  // character: the page's text files carry other characters as escapes (\u2014, \2014, &mdash;).
  it("is ASCII in every script, style sheet and document", async () => {
    const text = (await files()).filter((f) => /\.(js|mjs|css|html)$/.test(f.fileName));
    expect(text.map((f) => f.fileName.replace(/.*\./, "")).sort()).toEqual(expect.arrayContaining(["css", "html", "js"]));
    for (const f of text) {
      const content = f.type === "chunk" ? f.code : typeof f.source === "string" ? f.source : new TextDecoder().decode(f.source);
      const outside = [...new Set(content.match(/[^\x00-\x7f]/gu) ?? [])];
      expect(outside, `${f.fileName} holds characters past ASCII`).toEqual([]);
    }
  }, 120_000);
});
