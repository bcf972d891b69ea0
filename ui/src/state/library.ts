// State that both the Backups and the Conversations views read: the imports of the library and
// the import records this page made itself.
import { signal } from "@preact/signals";
import type { LatestImportRow, ReadyImportRow } from "../commands";

export const imports = signal<ReadyImportRow[]>([]);

// Latest-import records made from this page's own imports, by backup key.
export const localLatestImports = signal<ReadonlyMap<string, LatestImportRow>>(new Map());

// Whether the page runs inside the desktop shell and, once asked, the core's platform.
export const platform = signal<string>("");

// Whether this build can back up a USB-connected iPhone, once the core has said so.
export const deviceBackupSupported = signal(false);

export function isMacPlatform(): boolean {
  return platform.value === "macos";
}
