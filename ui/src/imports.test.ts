import { describe, expect, it } from "vitest";

// The page's modules import one another in one direction only: a circle makes the order in which
// their top-level code runs depend on which module happens to be loaded first.
const sources = import.meta.glob(["./**/*.{ts,tsx}"], { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

// `import "./x"`, or an import or re-export `... from "./x"`, of a module of the page.
const IMPORT = /^\s*(?:import\s*|(?:import|export)\b[^;"]*?\bfrom\s*)"(\.{1,2}\/[^"]+)"/gm;

function resolve(from: string, specifier: string, known: ReadonlySet<string>): string | undefined {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((candidate) => known.has(candidate));
}

function importGraph(files: Readonly<Record<string, string>>): Map<string, string[]> {
  const known = new Set(Object.keys(files));
  return new Map(
    Object.entries(files).map(([file, source]) => [
      file,
      [...source.matchAll(IMPORT)].flatMap((match) => resolve(file, match[1]!, known) ?? []),
    ]),
  );
}

// Every circle, written as the path that closes it ("a -> b -> a").
function importCircles(graph: ReadonlyMap<string, readonly string[]>): string[] {
  const circles: string[] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") circles.push([...path.slice(path.indexOf(next)), next].join(" -> "));
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return circles;
}

describe("the page's imports", () => {
  it("are read from every module", () => {
    const graph = importGraph(sources);
    expect(graph.get("./state/shell.ts")).toContain("./state/updates.ts");
    expect(graph.get("./app.tsx")).toContain("./state/shell.ts");
    expect(graph.get("./state/i18n.ts")).toEqual(expect.arrayContaining(["./i18n/languages.ts", "./i18n/tables.ts"]));
  });

  it("form no circle", () => {
    expect(importCircles(importGraph(sources))).toEqual([]);
  });

  it("show a circle, type imports and re-exports included", () => {
    const files = {
      "./state/a.ts": 'import { b } from "./b";\n',
      "./state/b.ts": 'import type { C } from "../c";\n',
      "./c.ts": 'export { a } from "./state/a";\n',
      "./d.ts": 'import "./c";\n',
    };
    expect(importCircles(importGraph(files))).toEqual(["./c.ts -> ./state/a.ts -> ./state/b.ts -> ./c.ts"]);
  });
});
