// The getting-started panel's texts by state, named by their keys.
import type { GettingStartedState } from "./backups";

export type CardTone = "success" | "slate" | "warning" | "danger" | "primary";
export type CardAction = "fullDiskAccess";

export interface StepCard {
  badge: string;
  tone: CardTone;
  titleKey: string;
  bodyKey: string;
  action?: CardAction;
}

export interface PanelText {
  titleKey: string;
  bodyKey: string;
  // The card the connected-iPhone card takes the place of sits at `usbSlot`.
  cards: [StepCard, StepCard, StepCard];
  usbSlot: 0 | 1;
}

const scanCard = (titleKey: string, bodyKey: string): StepCard => ({ badge: "SCAN", tone: "slate", titleKey, bodyKey });
const folderCard = (titleKey: string, bodyKey: string): StepCard => ({
  badge: "FOLDER",
  tone: "slate",
  titleKey,
  bodyKey,
});

export const GETTING_STARTED: Record<GettingStartedState, PanelText> = {
  ready_to_import: {
    titleKey: "intake.gettingStarted.readyToImport.title",
    bodyKey: "intake.gettingStarted.readyToImport.body",
    usbSlot: 1,
    cards: [
      {
        badge: "READY",
        tone: "success",
        titleKey: "intake.gettingStarted.readyToImport.card1.title",
        bodyKey: "intake.gettingStarted.readyToImport.card1.body",
      },
      scanCard("intake.gettingStarted.readyToImport.card2.title", "intake.gettingStarted.readyToImport.card2.body"),
      folderCard("intake.gettingStarted.readyToImport.card3.title", "intake.gettingStarted.readyToImport.card3.body"),
    ],
  },
  encrypted_backup_found: {
    titleKey: "intake.gettingStarted.encryptedBackupFound.title",
    bodyKey: "intake.gettingStarted.encryptedBackupFound.body",
    usbSlot: 1,
    cards: [
      {
        badge: "PASS",
        tone: "success",
        titleKey: "intake.gettingStarted.encryptedBackupFound.title",
        bodyKey: "intake.gettingStarted.encryptedBackupFound.card1.body",
      },
      scanCard(
        "intake.gettingStarted.encryptedBackupFound.card2.title",
        "intake.gettingStarted.encryptedBackupFound.card2.body",
      ),
      folderCard(
        "intake.gettingStarted.encryptedBackupFound.card3.title",
        "intake.gettingStarted.encryptedBackupFound.card3.body",
      ),
    ],
  },
  backup_needs_attention: {
    titleKey: "intake.gettingStarted.backupNeedsAttention.title",
    bodyKey: "intake.gettingStarted.backupNeedsAttention.body",
    usbSlot: 1,
    cards: [
      {
        badge: "FIX",
        tone: "warning",
        titleKey: "intake.gettingStarted.backupNeedsAttention.title",
        bodyKey: "intake.gettingStarted.backupNeedsAttention.card1.body",
      },
      scanCard(
        "intake.gettingStarted.backupNeedsAttention.card2.title",
        "intake.gettingStarted.backupNeedsAttention.card2.body",
      ),
      folderCard(
        "intake.gettingStarted.backupNeedsAttention.card3.title",
        "intake.gettingStarted.backupNeedsAttention.card3.body",
      ),
    ],
  },
  access_blocked: {
    titleKey: "intake.gettingStarted.accessBlocked.title",
    bodyKey: "intake.gettingStarted.accessBlocked.body",
    usbSlot: 1,
    cards: [
      {
        badge: "ACCESS",
        tone: "warning",
        titleKey: "intake.gettingStarted.accessBlocked.card1.title",
        bodyKey: "intake.gettingStarted.accessBlocked.card1.body",
        action: "fullDiskAccess",
      },
      folderCard("intake.gettingStarted.accessBlocked.card2.title", "intake.gettingStarted.accessBlocked.card2.body"),
      scanCard("intake.gettingStarted.accessBlocked.card3.title", "intake.gettingStarted.accessBlocked.card3.body"),
    ],
  },
  no_backups_found: {
    titleKey: "intake.gettingStarted.noBackupsFound.title",
    bodyKey: "intake.gettingStarted.noBackupsFound.body",
    usbSlot: 0,
    cards: [
      scanCard("intake.gettingStarted.noBackupsFound.card1.title", "intake.gettingStarted.noBackupsFound.card1.body"),
      scanCard("intake.gettingStarted.noBackupsFound.card2.title", "intake.gettingStarted.noBackupsFound.card2.body"),
      folderCard("intake.gettingStarted.noBackupsFound.card3.title", "intake.gettingStarted.noBackupsFound.card3.body"),
    ],
  },
};

// The key of the empty imported list's text by state (the first three read the same in every
// language).
export function importedEmptyKey(state: GettingStartedState): string {
  switch (state) {
    case "ready_to_import":
      return "intake.imported.empty.readyToImport";
    case "encrypted_backup_found":
      return "intake.imported.empty.encryptedBackupFound";
    case "backup_needs_attention":
      return "intake.imported.empty.backupNeedsAttention";
    default:
      return "intake.imported.empty.default";
  }
}
