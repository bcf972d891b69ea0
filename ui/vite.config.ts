import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The build output is compressed into the executable, which serves it under a strict
// Content-Security-Policy: no inline scripts or styles, and every asset a file of its own.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // Local-time rules are tested in a zone with daylight saving time.
    env: { TZ: "Europe/Warsaw" },
  },
});
