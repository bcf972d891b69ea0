import { beforeEach, describe, expect, it, vi } from "vitest";
import { translatorFor } from "../i18n/tables";
import { lineText } from "../i18n/translate";

// The core, played by the test: it writes "~/" out from /home/ana and knows two folders and a file,
// as check_scan_location does; a scan finds nothing.
const FOLDERS = new Set(["/home/ana/iphone backups", "/media/ana/disk/Backups"]);
const FILES = new Set(["/home/ana/notes.txt"]);
const RELATIVE =
  "The scan location must be a full path that starts with / or ~/. Type the whole path or choose the folder with Browse.";
const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
vi.mock("../commands", () => ({
  call: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (name === "check_scan_location") {
      const typed = String(args.path).trim();
      const path = typed.startsWith("~/") ? `/home/ana/${typed.slice(2)}` : typed;
      if (!path.startsWith("/")) return Promise.reject(new Error(RELATIVE));
      if (FILES.has(path)) return Promise.reject(new Error(`The scan location ${path} is not a folder.`));
      if (!FOLDERS.has(path)) return Promise.reject(new Error(`The folder ${path} does not exist.`));
      return Promise.resolve(path);
    }
    if (name === "list_backup_probes") return Promise.resolve({ rows: [], warnings: [], blockedRoots: [] });
    return Promise.resolve(null);
  },
}));
vi.mock("../bridge", async (original) => ({ ...(await original<typeof import("../bridge")>()), isDesktopShell: () => true }));

const intake = await import("./intake");

let roots: string[] = [];
beforeEach(() => {
  calls.length = 0;
  roots = [];
  intake.errorLine.value = "";
  intake.addPathText.value = "";
  intake.connectIntake({
    customRoots: () => roots,
    setCustomRoots: (next) => (roots = next),
    retainMediaDefault: () => true,
    showIntakeAll: () => {},
    showReview: () => {},
  });
});

describe("adding a scan location", () => {
  it.each([
    ["a full path", "/media/ana/disk/Backups", "/media/ana/disk/Backups"],
    ["a path from the home folder, written out", " ~/iphone backups ", "/home/ana/iphone backups"],
  ])("keeps %s and scans", async (_name, typed, kept) => {
    intake.addPathText.value = typed;
    await intake.addRoot(typed);
    expect(roots).toEqual([kept]);
    expect(intake.addPathText.value).toBe("");
    expect(intake.errorLine.value).toBe("");
    expect(calls.map((call) => call.name)).toContain("list_backup_probes");
  });

  it.each([
    ["a relative path", "relative/path", RELATIVE, "Der Suchort muss ein vollständiger Pfad sein"],
    ["a folder that does not exist", "/no/such/folder", "The folder /no/such/folder does not exist.", "Der Ordner /no/such/folder existiert nicht."],
    ["a home path to nothing", "~/x", "The folder /home/ana/x does not exist.", "Der Ordner /home/ana/x existiert nicht."],
    ["a file", "~/notes.txt", "The scan location /home/ana/notes.txt is not a folder.", "Der Suchort /home/ana/notes.txt ist kein Ordner."],
  ])("refuses %s, says why in the page's language and leaves the text to mend", async (_name, typed, english, german) => {
    intake.addPathText.value = typed;
    await intake.addRoot(typed);
    expect(roots).toEqual([]);
    expect(intake.addPathText.value).toBe(typed);
    expect(lineText(intake.errorLine.value, translatorFor("en"))).toBe(english);
    expect(lineText(intake.errorLine.value, translatorFor("de"))).toContain(german);
    expect(calls.map((call) => call.name)).not.toContain("list_backup_probes");
  });

  it("adds a folder once, however it was typed", async () => {
    await intake.addRoot("/home/ana/iphone backups");
    await intake.addRoot("~/iphone backups");
    expect(roots).toEqual(["/home/ana/iphone backups"]);
  });
});
