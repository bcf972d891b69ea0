/// <reference types="node" />
import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The application's one version stands in the top CMakeLists.txt's project(); the page is built
// with it, so that it shows the version of the program it ships in even before the core has said.
function projectVersion(): string {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(corvane VERSION (\d+\.\d+\.\d+)\b/m.exec(cmake);
  if (!found) throw new Error("no `project(corvane VERSION x.y.z` line in the top CMakeLists.txt");
  return found[1];
}

// The build output is compressed into the executable, which serves it under a strict
// Content-Security-Policy: no inline scripts or styles, and every asset a file of its own.
export default defineConfig({
  plugins: [preact()],
  define: { __CORVANE_VERSION__: JSON.stringify(projectVersion()) },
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
