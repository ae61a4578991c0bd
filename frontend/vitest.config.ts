import { availableParallelism } from "node:os";
import path from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { HANG_GUARD_MS } from "./test/support/hang-guard";

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@": path.resolve(__dirname, "src") } },
  test: {
    include: ["test/unit/**/*.test.{ts,tsx}"],
    // Each file starts a worker (a process, then jsdom) that must answer within Vitest's fixed
    // start time-out; a pool as wide as the machine, beside the other suites ctest runs, starves
    // those starts on a busy machine. Half the cores this run may use (at most 4), or
    // VANTREL_VITEST_WORKERS; tests/frontend/CMakeLists.txt reserves as many of ctest's slots.
    maxWorkers: vitestWorkers(),
    environment: "jsdom",
    restoreMocks: true,
    // A test, a hook and a poll end as soon as what they wait for holds; their bounds only guard
    // against a hang, on a machine that may be many times busier than usual.
    testTimeout: HANG_GUARD_MS,
    hookTimeout: HANG_GUARD_MS,
    expect: { poll: { timeout: HANG_GUARD_MS } },
    reporters: ["default"],
  },
});

function vitestWorkers(): number {
  const asked = Number.parseInt(process.env.VANTREL_VITEST_WORKERS ?? "", 10);
  if (Number.isInteger(asked) && asked > 0) return asked;
  return Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));
}
