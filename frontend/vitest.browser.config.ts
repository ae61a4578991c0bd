import path from "node:path";
import { defineConfig } from "vitest/config";
import { HANG_GUARD_MS } from "./test/support/hang-guard";

// The browser suite: Node drives Debian's Chromium; the page under test is the real build.
export default defineConfig({
  resolve: { alias: { "@": path.resolve(__dirname, "src") } },
  test: {
    include: ["test/browser/**/*.test.ts"],
    environment: "node",
    // Bounds against a hang only: a test makes several waits, each of which may last up to the
    // harness's HANG_GUARD_MS (test/support/hang-guard.ts) on a busy machine.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    // The page answers within a second on an idle machine, and can take many on a busy one: a
    // poll ends as soon as its expectation holds, so its bound only guards against a hang.
    expect: { poll: { timeout: HANG_GUARD_MS } },
    fileParallelism: false,
    reporters: ["default"],
  },
});
