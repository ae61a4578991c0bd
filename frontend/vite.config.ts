import path from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { pageOutput } from "./tooling/page-output";

// The page is served from the program's own asset table: relative references, one entry script,
// one style sheet, no inline code (the content security policy carries the entry script's hash).
// Each window's page, the shell and each of its views are chunks of their own that the entry
// imports when they are first shown ("'self'" in script-src admits them); the asset table
// embeds every chunk the manifest lists.
export default defineConfig({
  base: "./",
  publicDir: false,
  plugins: [react(), tailwindcss(), pageOutput()],
  resolve: { alias: { "@": path.resolve(__dirname, "src") } },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
