import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native program embeds dist/ as a fixed table and the page's HTML names these two files, so
// the names are pinned rather than content-hashed.
const SCRIPT = "assets/index-BoFQtZpP.js";
const STYLESHEET = "assets/index-CxQ2icD5.css";

export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        entryFileNames: SCRIPT,
        // Any other chunk or asset keeps a hashed name, so the table generator refuses the build.
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith(".css")) ? STYLESHEET : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["tests/**/*.test.js"],
    // Above every wait inside a test (tests/transport.test.js's `until` gives up after 5 s), so a
    // stuck test fails with the wait's own message rather than the runner's.
    testTimeout: 20_000,
    hookTimeout: 20_000,
  },
});
