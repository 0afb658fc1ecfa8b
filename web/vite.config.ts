import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";
import { countries } from "./build-tools/countries";

const here = dirname(fileURLToPath(import.meta.url));

// The hosts the page talks to come from the settings file CMake writes from config/settings.cmake
// (the one source of them for the core and the page); a build by hand reads the dev preset's.
const pageSettings =
  process.env.TAVLIN_PAGE_SETTINGS ?? join(here, "..", "build", "dev", "generated", "page-settings.json");

// The embedded font is Debian's Inter variable font, compressed to woff2 at build time into a
// folder of the build (TAVLIN_FONT_DIR; a build by hand uses node_modules/.cache).
const interSource = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
const fontDir = resolve(process.env.TAVLIN_FONT_DIR ?? join(here, "node_modules", ".cache", "tavlin-font"));

function interFont(): Plugin {
  return {
    name: "tavlin-inter-font",
    apply: "build",
    buildStart() {
      const woff2 = join(fontDir, "InterVariable.woff2");
      if (existsSync(woff2) && statSync(woff2).mtimeMs >= statSync(interSource).mtimeMs) return;
      mkdirSync(fontDir, { recursive: true });
      const ttf = join(fontDir, "InterVariable.ttf");
      copyFileSync(interSource, ttf);
      execFileSync("woff2_compress", [ttf], { stdio: ["ignore", "ignore", "inherit"] });
    },
  };
}

// The page is served by the desktop shell from its own scheme under a strict content security
// policy: every script, style and font must be a file of its own (nothing inlined as data:).
// "dist" is for a build by hand; the CMake build passes a folder of its own build tree.
//
// Every script, style sheet and document is ASCII (other characters escaped): WebKit keeps a script
// of Latin-1 as the bytes it was served in, but one with any character past it also as a decoded
// copy of two bytes a character, for as long as the page lives. Vite sets esbuild's output to
// UTF-8; ASCII is esbuild's own choice.
export default defineConfig({
  base: "/",
  esbuild: { charset: "ascii" },
  plugins: [interFont(), countries()],
  resolve: {
    alias: {
      "@page-settings": pageSettings,
      "@inter-font": fontDir,
    },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "node",
  },
});
