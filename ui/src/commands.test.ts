import { describe, expect, it } from "vitest";
import tableSource from "../../apps/desktop/src/core/src/command_table.cpp?raw";
import { COMMAND_NAMES } from "./commands";

// The names of the core's dispatcher table, in its order: each entry opens with {"name", mode, where the
// mode is S, A or L.
function coreCommandNames(source: string): string[] {
  return [...source.matchAll(/\{"([a-z_]+)",\s*[SAL],/g)].map((match) => match[1]!);
}

describe("command list", () => {
  it("names exactly the commands of the core's dispatcher table, in its order", () => {
    const core = coreCommandNames(tableSource);
    expect(core).toHaveLength(37);
    expect([...COMMAND_NAMES]).toEqual(core);
  });
});
