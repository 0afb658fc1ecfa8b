import { defineConfig } from "vite";

// The page is served by the desktop shell from its own scheme under a strict content security
// policy: every script, style and font must be a file of its own (nothing inlined as data:).
// "dist" is for a build by hand; the CMake build passes a folder of its own build tree.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
  },
});
