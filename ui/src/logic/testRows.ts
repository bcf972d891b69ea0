// Small rows for the tests of the view rules.
import type { BackupProbeRow, LatestImportRow, ReadyImportRow, ReviewMessageRow } from "../commands";

export function backupRow(change: Partial<BackupProbeRow> = {}): BackupProbeRow {
  return {
    backupId: "00008110-AAAA",
    backupPath: "/backups/00008110-AAAA",
    sourceDeviceFingerprint: "f".repeat(64),
    manifestDbPath: "/backups/00008110-AAAA/Manifest.db",
    manifestPlistPath: null,
    infoPlistPath: null,
    deviceName: "Anna's iPhone",
    serialNumber: null,
    deviceGuid: null,
    imei: null,
    imei2: null,
    meid: null,
    ownerPhoneNumber: null,
    productName: "iPhone 15",
    productType: null,
    iosVersion: "17.4",
    backupCreatedAtMs: 1_700_000_000_000,
    encrypted: false,
    passcodeSet: null,
    smsDbPath: null,
    smsDbSizeBytes: null,
    latestImport: null,
    status: "ready",
    error: null,
    ...change,
  };
}

export function importRow(change: Partial<ReadyImportRow> = {}): ReadyImportRow {
  return {
    importId: "import-1",
    backupId: "00008110-AAAA",
    backupPath: "/backups/00008110-AAAA",
    sourceDeviceFingerprint: "f".repeat(64),
    deviceName: "Anna's iPhone",
    serialNumber: null,
    deviceGuid: null,
    imei: null,
    imei2: null,
    meid: null,
    ownerPhoneNumber: null,
    ownerDisplayName: null,
    ownerAppleId: null,
    ownerAvatarDiskPath: null,
    productName: null,
    productType: null,
    iosVersion: null,
    backupCreatedAtMs: 1_700_000_000_000,
    importedAtMs: 1_700_000_500_000,
    encrypted: false,
    sourceSchemaVariant: "ios_16_plus",
    messageCount: 10,
    chatCount: 2,
    handleCount: 3,
    exportCount: 0,
    deviceSnapshot: false,
    chatlessMessageCount: 0,
    ...change,
  };
}

export function latestImport(change: Partial<LatestImportRow> = {}): LatestImportRow {
  return {
    importId: "import-1",
    backupPath: "/backups/00008110-AAAA",
    backupCreatedAtMs: 1_700_000_000_000,
    sourceSmsDbPath: "/x/sms.db",
    sourceSmsDbSizeBytes: 1,
    sourceSchemaVariant: "ios_16_plus",
    messageCount: 10,
    chatCount: 2,
    handleCount: 3,
    chatlessMessageCount: 0,
    importedAtMs: 1_700_000_500_000,
    ...change,
  };
}

export function messageRow(change: Partial<ReviewMessageRow> = {}): ReviewMessageRow {
  return {
    messageId: 1,
    sourceMessageId: 1,
    senderLabel: "Alice",
    timestampUtcMs: Date.parse("2024-03-01T10:00:00Z"),
    text: "Hello",
    fromMe: false,
    hasAttachments: false,
    deletedBestEffort: false,
    isHit: false,
    senderOutsideChat: false,
    deletedAtMs: null,
    editedAtMs: null,
    unsentAtMs: null,
    ...change,
  };
}
