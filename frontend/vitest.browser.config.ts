import path from "node:path";
import { defineConfig } from "vitest/config";

// The browser suite: Node drives Debian's Chromium; the page under test is the real build.
export default defineConfig({
  resolve: { alias: { "@": path.resolve(__dirname, "src") } },
  test: {
    include: ["test/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // The page answers within a second on an idle machine, and can take several on a busy one.
    expect: { poll: { timeout: 10_000 } },
    fileParallelism: false,
    reporters: ["default"],
  },
});
