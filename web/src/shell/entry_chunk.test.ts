import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { build, type Rollup } from "vite";

const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The page as the build makes it (nothing written): each chunk with the sources it holds.
async function chunks(): Promise<Rollup.OutputChunk[]> {
  const out = await build({ root: web, configFile: join(web, "vite.config.ts"), logLevel: "silent", build: { write: false } });
  const outputs = (Array.isArray(out) ? out : [out]) as Rollup.RollupOutput[];
  return outputs.flatMap((o) => o.output.filter((c): c is Rollup.OutputChunk => c.type === "chunk"));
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
    const later = ["src/settings/frame.ts", "src/settings/security.ts", "src/settings/account.ts", "src/profile.ts", "src/vault/import.ts", "src/ssh/send.ts", "src/terminal/widget.ts"];
    for (const view of later) {
      expect(first, `${view} is loaded with the first screen`).not.toContain(view);
      expect(all.some((c) => !c.isEntry && sources(c).includes(view)), `${view} is in no chunk`).toBe(true);
    }
    expect(first.some((id) => id.includes("@xterm")), "the terminal widget's library is loaded with the first screen").toBe(false);
  }, 120_000);
});
