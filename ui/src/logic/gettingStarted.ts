// The getting-started panel's texts by state (English phrases, translated where shown).
import type { GettingStartedState } from "./backups";

export type CardTone = "success" | "slate" | "warning" | "danger" | "primary";
export type CardAction = "fullDiskAccess";

export interface StepCard {
  badge: string;
  tone: CardTone;
  title: string;
  body: string;
  action?: CardAction;
}

export interface PanelText {
  title: string;
  body: string;
  // The card the connected-iPhone card takes the place of sits at `usbSlot`.
  cards: [StepCard, StepCard, StepCard];
  usbSlot: 0 | 1;
}

const scanCard = (title: string, body: string): StepCard => ({ badge: "SCAN", tone: "slate", title, body });
const folderCard = (title: string, body: string): StepCard => ({ badge: "FOLDER", tone: "slate", title, body });

export const GETTING_STARTED: Record<GettingStartedState, PanelText> = {
  ready_to_import: {
    title: "{count} backup{suffix} ready on this Mac",
    body: "Import one of the detected backups below right now, or create a fresher temporary backup here from a connected iPhone.",
    usbSlot: 1,
    cards: [
      {
        badge: "READY",
        tone: "success",
        title: "{count} backup{suffix} already found",
        body: "Use one of the backups below to import messages now if you do not need a fresher snapshot first.",
      },
      scanCard("Look for another backup on this Mac", "Scan the standard Finder location and any custom scan paths you added."),
      folderCard(
        "Add another snapshot folder",
        "Choose the exact backup folder when you already know where that snapshot is stored.",
      ),
    ],
  },
  encrypted_backup_found: {
    title: "{count} encrypted backup{suffix} found",
    body: "Unlock one of the detected backups below with its backup password, or create a fresh temporary backup here from a connected iPhone.",
    usbSlot: 1,
    cards: [
      {
        badge: "PASS",
        tone: "success",
        title: "{count} encrypted backup{suffix} found",
        body: "Open a detected backup below, enter the backup password, and import it locally on this Mac.",
      },
      scanCard(
        "Scan for a different backup",
        "If you expected another snapshot, run the scan again and confirm the correct backup root is included.",
      ),
      folderCard(
        "Choose another exact folder",
        "Useful when the encrypted backup is stored outside the default Finder path or inside a copied archive.",
      ),
    ],
  },
  backup_needs_attention: {
    title: "{count} backup{suffix} need attention",
    body: "Inspect the detected backups below to see the issue, or switch to a fresh in-app backup flow instead.",
    usbSlot: 1,
    cards: [
      {
        badge: "FIX",
        tone: "warning",
        title: "{count} backup{suffix} need attention",
        body: "Open a backup below to see what is missing or blocked before you decide whether to import it.",
      },
      scanCard(
        "Refresh the detected backup list",
        "Run the scan again after Finder finishes a backup or after you change the scan locations.",
      ),
      folderCard(
        "Point directly at a known-good snapshot",
        "If you already know which backup folder you want, choose it manually instead of relying on a scan.",
      ),
    ],
  },
  access_blocked: {
    title: "Choose how to import",
    body: "Use an existing Finder backup, choose the exact backup folder manually, or create a fresh temporary backup here from a connected iPhone.",
    usbSlot: 1,
    cards: [
      {
        badge: "ACCESS",
        tone: "warning",
        title: "Use Finder backups",
        body: "Grant Full Disk Access to scan the standard macOS MobileSync backup folder, or choose the exact backup folder manually if you already know where it is.",
        action: "fullDiskAccess",
      },
      folderCard(
        "Choose the exact backup folder manually",
        "If you already know the snapshot folder, you can open it directly even when the default scan root is blocked.",
      ),
      scanCard(
        "Search again after permissions change",
        "Once Full Disk Access is granted, scan again and the default Finder backup location should become available.",
      ),
    ],
  },
  no_backups_found: {
    title: "Best next step: create the backup here",
    body: "Connect an unlocked trusted iPhone by USB and let Corvane create a temporary backup and import it automatically.",
    usbSlot: 0,
    cards: [
      scanCard(
        "Search this Mac for existing backups",
        "Look in the standard Finder location and any custom scan roots you already configured.",
      ),
      scanCard(
        "Check for an existing Finder backup",
        "If this Mac already has a local iPhone backup, scanning is the quickest way to surface it here.",
      ),
      folderCard(
        "Choose the exact backup snapshot folder",
        "Use this when the backup lives in a copied archive, an external drive, or another custom location.",
      ),
    ],
  },
};

// The empty imported list's text by state; the first three stay English in every language.
export function importedEmptyText(state: GettingStartedState): { text: string; translated: boolean } {
  switch (state) {
    case "ready_to_import":
      return { text: "Open a backup above and click Import messages to create your first imported copy.", translated: false };
    case "encrypted_backup_found":
      return {
        text: "Open a backup above, enter the backup password, and click Unlock and import messages.",
        translated: false,
      };
    case "backup_needs_attention":
      return { text: "Open a backup above to see the issue, or choose another backup folder.", translated: false };
    default:
      return {
        text: "Imported copies stay here even if the original phone backup folder is moved or removed later.",
        translated: true,
      };
  }
}
