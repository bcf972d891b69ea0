import { describe, expect, it } from "vitest";
import {
  keepsOwnSnapshot,
  importSourceKey,
  accessBlocked,
  decideAddRoot,
  countByState,
  gettingStartedState,
  ingestArguments,
  latestImportOf,
  mergeImportOptions,
  notYetImported,
  offersImport,
  rootKey,
  sameDeviceImports,
  scanRoots,
} from "./backups";
import { backupRow, importRow, latestImport } from "./testRows";

const MOBILESYNC = "/Users/anna/Library/Application Support/MobileSync/Backup";

describe("scan roots", () => {
  it("compares roots without trailing separators or letter case", () => {
    expect(rootKey("  /Volumes/Disk/Backup/// ")).toBe("/volumes/disk/backup");
    expect(rootKey("C:\\Backups\\")).toBe("c:\\backups");
  });

  it("sends the default roots that no custom root repeats, then the custom roots", () => {
    expect(scanRoots([MOBILESYNC, "/b"], ["/c", `${MOBILESYNC.toUpperCase()}/`])).toEqual([
      "/b",
      "/c",
      `${MOBILESYNC.toUpperCase()}/`,
    ]);
  });

  it.each([
    ["a blank path", "   ", { kind: "ignore" }],
    ["a custom root again, with a slash and other case", "/VOLUMES/disk/", { kind: "ignore" }],
    ["the default root", `${MOBILESYNC}/`, { kind: "defaultRoot" }],
    ["a new path, trimmed", "  /Volumes/Other ", { kind: "add", path: "/Volumes/Other" }],
  ])("adding %s", (_name, text, expected) => {
    expect(decideAddRoot(text, ["/Volumes/Disk"], [MOBILESYNC])).toEqual(expected);
  });

  it("counts access as blocked only for a default root", () => {
    expect(accessBlocked([`${MOBILESYNC}/`], [MOBILESYNC])).toBe(true);
    expect(accessBlocked(["/Volumes/Locked"], [MOBILESYNC])).toBe(false);
  });
});

describe("backups still to import", () => {
  const row = backupRow();

  it("leaves out a backup whose path and date match an import", () => {
    expect(notYetImported([row], new Map(), [importRow()])).toEqual([]);
    expect(notYetImported([row], new Map(), [importRow({ backupCreatedAtMs: 1 })])).toEqual([row]);
    const undated = backupRow({ backupCreatedAtMs: null });
    expect(notYetImported([undated], new Map(), [importRow({ backupCreatedAtMs: null })])).toEqual([]);
  });

  it("trusts a row's latest import only while the library still has it", () => {
    const withLatest = backupRow({ latestImport: latestImport({ importId: "gone", backupCreatedAtMs: 5 }) });
    expect(latestImportOf(withLatest, new Map(), [])).toBeNull();
    expect(latestImportOf(withLatest, new Map(), [importRow({ importId: "gone", backupPath: "/elsewhere" })])).not.toBeNull();
    const local = new Map([["/backups/00008110-AAAA::1700000000000", latestImport({ importId: "mine" })]]);
    expect(latestImportOf(row, local, [])?.importId).toBe("mine");
    expect(notYetImported([row], local, [])).toEqual([]);
  });

  it.each([
    ["ready comes first", ["needs_attention", "encrypted", "ready"], true, "ready_to_import"],
    ["then encrypted", ["needs_attention", "encrypted"], true, "encrypted_backup_found"],
    ["then blocked access", ["needs_attention"], true, "access_blocked"],
    ["then attention", ["needs_attention"], false, "backup_needs_attention"],
    ["a backup that is not supported needs attention too", ["not_supported"], false, "backup_needs_attention"],
    ["else nothing found", [], false, "no_backups_found"],
  ])("getting started: %s", (_name, statuses, blocked, expected) => {
    const rows = statuses.map((status, index) => backupRow({ status, backupPath: `/b/${index}` }));
    expect(gettingStartedState(rows, blocked)).toBe(expected);
  });

  it.each([
    ["ready", true],
    ["encrypted", true],
    ["needs_attention", false],
    ["not_supported", false],
  ])("a %s backup offers an import: %s", (status, offered) => {
    expect(offersImport(backupRow({ status }))).toBe(offered);
  });

  it("counts the backups of the state it shows", () => {
    const rows = ["ready", "not_supported", "needs_attention", "encrypted", "ready"].map((status, index) =>
      backupRow({ status, backupPath: `/b/${index}` }),
    );
    expect(countByState(rows, "ready_to_import")).toBe(2);
    expect(countByState(rows, "encrypted_backup_found")).toBe(1);
    expect(countByState(rows, "backup_needs_attention")).toBe(2);
  });
});

describe("earlier imports of the same device", () => {
  it("matches by fingerprint, leaves out this very backup, newest first", () => {
    const row = backupRow({ backupCreatedAtMs: 3_000 });
    const imports = [
      importRow({ importId: "old", backupCreatedAtMs: 1_000 }),
      importRow({ importId: "same", backupCreatedAtMs: 3_000 }),
      importRow({ importId: "newer", backupCreatedAtMs: 2_000 }),
      importRow({ importId: "undated", backupCreatedAtMs: null, importedAtMs: 2_500 }),
      importRow({ importId: "other", sourceDeviceFingerprint: "0".repeat(64), backupCreatedAtMs: 9_000 }),
    ];
    expect(sameDeviceImports(row, imports).map((item) => item.importId)).toEqual(["undated", "newer", "old"]);
  });

  it("falls back to the backup id when either side has no fingerprint", () => {
    const row = backupRow({ sourceDeviceFingerprint: "", backupId: " 00008110-AAAA ", backupPath: "/new" });
    const earlier = importRow({ sourceDeviceFingerprint: null, backupCreatedAtMs: 1, backupPath: "/old", backupId: "x" });
    expect(sameDeviceImports(row, [earlier])).toEqual([]);
    const sameId = importRow({ sourceDeviceFingerprint: null, backupId: "00008110-AAAA", backupCreatedAtMs: 1 });
    expect(sameDeviceImports(row, [sameId])).toEqual([sameId]);
  });
});

describe("import arguments", () => {
  it("switching retained media off switches video and audio off", () => {
    expect(mergeImportOptions({ retainMedia: true, includeVideoAudio: true }, { retainMedia: false })).toEqual({
      retainMedia: false,
      includeVideoAudio: false,
    });
  });

  it.each([
    ["an encrypted backup sends the trimmed password", "encrypted", "  secret ", "secret"],
    ["a blank password is no password", "encrypted", "   ", null],
    ["a plain backup sends none", "ready", "typed", null],
  ])("%s", (_name, status, typed, expected) => {
    const args = ingestArguments(backupRow({ status }), typed, { retainMedia: true, includeVideoAudio: true }, true);
    expect(args.password).toBe(expected);
    expect(args).toMatchObject({ retainMedia: true, includeVideoAttachments: true, replaceExistingImports: true });
  });

  it("never asks for video without retained media", () => {
    const args = ingestArguments(backupRow(), "", { retainMedia: false, includeVideoAudio: true }, false);
    expect(args).toMatchObject({ retainMedia: false, includeVideoAttachments: false, replaceExistingImports: false });
  });
});

describe("the source of an import", () => {
  it("is the snapshot a connected-iPhone import keeps for itself", () => {
    const id = "3f6c1c8e-2b7a-4d4e-9a7e-0c1d2e3f4a5b";
    const cases: Array<[string, boolean]> = [
      [`/home/anna/.local/share/com.corvane.desktop/managed-backups/${id}`, true],
      [`/home/anna/.local/share/com.corvane.desktop/managed-backups/${id}/`, true],
      [`C:\\Users\\anna\\managed-backups\\${id}`, true],
      [`/home/anna/.local/share/com.corvane.desktop/managed-backups/pending-${id}`, false],
      [`/home/anna/.local/share/com.corvane.desktop/managed-backups/other-import`, false],
      [`/home/anna/Backups/${id}`, false],
      [`/media/backups/00008110-001A2B3C4D5E801E`, false],
    ];
    for (const [backupPath, kept] of cases) expect(keepsOwnSnapshot({ importId: id, backupPath }), backupPath).toBe(kept);
  });
});

describe("the source of an import", () => {
  it("tells folder imports from USB ones and names encryption", () => {
    const cases: Array<[boolean, string, boolean, string]> = [
      [false, "/home/a/Backups/0000", false, "review.import.source.folder"],
      [false, "/home/a/Backups/0000", true, "review.import.source.folderEncrypted"],
      [true, "/data/managed-backups/import-1", false, "review.import.source.usb"],
      // A device import whose snapshot is gone is still one made over USB.
      [false, "/data/managed-backups/import-1", true, "review.import.source.usbEncrypted"],
    ];
    for (const [deviceSnapshot, backupPath, encrypted, key] of cases) {
      expect(importSourceKey({ deviceSnapshot, backupPath, encrypted }), backupPath).toBe(key);
    }
  });
});
