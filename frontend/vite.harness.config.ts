import path from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { pageOutput } from "./tooling/page-output";

// A test-only page that shows every control of the UI kit and drives the notices; the browser
// suite serves it under the same content security policy as the real page.
export default defineConfig({
  root: path.resolve(__dirname, "test/harness"),
  base: "./",
  publicDir: false,
  plugins: [react(), tailwindcss(), pageOutput()],
  resolve: { alias: { "@": path.resolve(__dirname, "src") } },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
