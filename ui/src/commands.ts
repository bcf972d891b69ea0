// The application's 36 commands with their argument and result types: the one place that names
// them. Every call goes through `call`, so a misspelt name or a wrong argument fails the type check.
import { invoke } from "./bridge";

export interface LatestImportRow {
  importId: string;
  backupPath: string;
  backupCreatedAtMs: number | null;
  sourceSmsDbPath: string;
  sourceSmsDbSizeBytes: number | null;
  sourceSchemaVariant: string;
  messageCount: number;
  chatCount: number;
  handleCount: number;
  // Messages of the backup that no conversation holds; null for an import made before they were counted.
  chatlessMessageCount: number | null;
  importedAtMs: number;
}

export type BackupStatus = "ready" | "encrypted" | "not_supported" | "needs_attention";

// What the backup's Info.plist says about the iPhone it was made from: the same fields in a found
// backup and in a kept import (the core's one record of the source device).
export interface DeviceIdentityRow {
  deviceName: string | null;
  serialNumber: string | null;
  deviceGuid: string | null;
  imei: string | null;
  imei2: string | null;
  meid: string | null;
  productName: string | null;
  productType: string | null;
  iosVersion: string | null;
}

export interface BackupProbeRow extends DeviceIdentityRow {
  backupId: string;
  backupPath: string;
  sourceDeviceFingerprint: string;
  manifestDbPath: string;
  manifestPlistPath: string | null;
  infoPlistPath: string | null;
  ownerPhoneNumber: string | null;
  backupCreatedAtMs: number | null;
  encrypted: boolean | null;
  passcodeSet: boolean | null;
  smsDbPath: string | null;
  smsDbSizeBytes: number | null;
  latestImport: LatestImportRow | null;
  status: BackupStatus | string;
  error: string | null;
}

export interface BackupProbeScanRow {
  rows: BackupProbeRow[];
  warnings: string[];
  blockedRoots: string[];
}

export interface ReadyImportRow extends DeviceIdentityRow {
  importId: string;
  backupId: string | null;
  backupPath: string;
  sourceDeviceFingerprint: string | null;
  ownerPhoneNumber: string | null;
  ownerDisplayName: string | null;
  ownerAppleId: string | null;
  ownerAvatarDiskPath: string | null;
  backupCreatedAtMs: number | null;
  importedAtMs: number;
  encrypted: boolean;
  sourceSchemaVariant: string;
  messageCount: number;
  chatCount: number;
  handleCount: number;
  // As in LatestImportRow.
  chatlessMessageCount: number | null;
  // What deleting the import leaves: its export history (which stays) and whether a backup made
  // from a device for it is kept by Corvane (which goes only when the user says so).
  exportCount: number;
  deviceSnapshot: boolean;
}

export interface IngestSummaryRow {
  importId: string;
  libraryDbPath: string;
  sourceSmsDbPath: string;
  sourceSmsDbSizeBytes: number;
  sourceSchemaVariant: string;
  messageCount: number;
  chatCount: number;
  handleCount: number;
  // Messages of the backup that no conversation holds (counted in messageCount, shown nowhere).
  chatlessMessageCount: number;
  importedAtMs: number;
}

export interface IngestProgressRow {
  backupPath: string;
  stage: string;
  label: string;
  progress: number;
  detail: string | null;
}

export interface MessageBodyDiagnosticsRow {
  backupPath: string;
  sourceSmsDbPath: string;
  sourceSchemaVariant: string;
  analyzedAtMs: number;
  messageColumnCount: number;
  attachmentColumnCount: number;
  totalMessageCount: number;
  emptyTextMessageCount: number;
  emptyTextWithAttachmentsCount: number;
  emptyTextWithoutAttachmentsCount: number;
  partlyReadBodyCount: number;
  candidateColumns: unknown[];
  emptyTextBuckets: unknown[];
  sampleMessages: unknown[];
}

export interface ConnectedBackupDeviceRow {
  deviceId: string;
  deviceName: string;
  productName: string | null;
  deviceStorageUsedBytes: number | null;
  deviceStorageTotalBytes: number | null;
  approximateBackupBytes: number | null;
  requiredLocalSpaceBytes: number | null;
  availableLocalSpaceBytes: number | null;
  connectionKind: string;
  statusCode: string;
  statusLabel: string;
  statusDetail: string | null;
  readyForBackup: boolean;
  locked: boolean;
  // Its backups come out encrypted: the start needs the backup password.
  encryptsBackups: boolean;
}

export interface DeviceBackupProgressRow {
  deviceId: string;
  deviceName: string;
  stage: string;
  label: string;
  progress: number;
  detail: string | null;
  approxTotalBytes: number | null;
  copiedBytes: number | null;
  fileCount: number | null;
  updatedAtMs: number;
  status: "running" | "completed" | "cancelled" | "failed" | string;
  error: string | null;
  summary: IngestSummaryRow | null;
}

export interface ReviewChatRow {
  chatId: number;
  sourceChatId: number;
  title: string;
  preview: string;
  participantSummary: string | null;
  rawParticipantSummary: string | null;
  avatarDiskPath: string | null;
  serviceName: string | null;
  participantCount: number;
  messageCount: number;
  firstMessageAtMs: number | null;
  lastMessageAtMs: number | null;
}

export interface ReviewMessageRow {
  messageId: number;
  sourceMessageId: number;
  senderLabel: string;
  timestampUtcMs: number;
  text: string;
  fromMe: boolean;
  hasAttachments: boolean;
  deletedBestEffort: boolean;
  isHit: boolean;
  // Received from a handle that is not one of the chat's participants.
  senderOutsideChat: boolean;
  // When the owner deleted it (shown marked deleted), where the phone recorded the time.
  deletedAtMs: number | null;
  // The last edit of a message that was edited after sending.
  editedAtMs: number | null;
  // When the sender unsent it: present exactly for unsent messages.
  unsentAtMs: number | null;
}

export interface ReviewAttachmentRow {
  attachmentId: number;
  messageId: number;
  originalFilename: string | null;
  mimeType: string | null;
  transferName: string | null;
  resolvedDiskPath: string | null;
  previewDiskPath: string | null;
  previewMimeType: string | null;
  extractedText: string | null;
  totalBytes: number | null;
  previewDataUrl: string | null;
}

export interface ExportJobRow {
  exportJobId: string;
  importId: string;
  status: "queued" | "running" | "completed" | "failed" | string;
  format: string;
  scopeJson: string;
  outputDir: string;
  createdAtMs: number;
  startedAtMs: number | null;
  finishedAtMs: number | null;
  errorText: string | null;
  // The messages the export holds; null until it completes, and for exports of earlier versions.
  messageCount?: number | null;
  artifactCount: number;
  primaryArtifactPath: string | null;
  openTargetPath: string | null;
  // The import the export was made from has been deleted; the row stays as the record of it.
  importDeleted: boolean;
}

export interface ExportProgressRow {
  exportJobId: string;
  stage: string;
  label: string;
  progress: number;
  detail: string | null;
}

export interface CommonExportRequest {
  importId: string;
  chatId: number;
  ownerLabel: string;
  ownerPhoneNumber: string | null;
  dateFromUtcMs: number | null;
  dateToUtcMs: number | null;
  outputRoot: string | null;
  timeZone: string;
  appLanguage: string;
  order: "newestFirst" | "oldestFirst";
  includeMedia: boolean;
  createZipPackage: boolean;
  zipPassword: string | null;
}

export interface StartHtmlExportRequest extends CommonExportRequest {
  inlineImages: boolean;
  showServiceType: boolean;
  includeContactNames: boolean;
  showDeletedMarkers: boolean;
  includeTechnicalAppendix: boolean;
  includeMessageIndexAppendix: boolean;
  includeAttachmentAppendix: boolean;
  imageSize: "small" | "medium" | "large";
}

export type StartJsonExportRequest = StartHtmlExportRequest;
export type StartXlsxExportRequest = StartHtmlExportRequest;

export interface StartPdfExportRequest extends Omit<StartHtmlExportRequest, "includeTechnicalAppendix"> {
  includeHeaderSection: boolean;
  includeStatisticsSection: boolean;
  printerFriendly: boolean;
  paperSize: "a4" | "letter";
  transcriptStyle: "formal" | "conversational";
}

export interface ExportSummaryRow {
  exportJobId: string;
  format: string;
  outputDir: string;
  reportPath: string;
  reportKind: string;
  manifestPath: string;
  zipPath: string | null;
  zipPasswordProtected: boolean;
  manualSaveRequired: boolean;
  manualSaveInstructions: string | null;
  zipSkippedReason: string | null;
  messageCount: number;
  attachmentCount: number;
  copiedAttachmentCount: number;
  missingAttachmentCount: number;
  notKeptAttachmentCount: number;
  retainedCopyUnavailableCount: number;
  createdAtMs: number;
  finishedAtMs: number;
}

export interface AppPreferencesRow {
  defaultExportFormat: string;
  defaultExportImageSize: string;
  defaultExportIncludeMedia: boolean;
  defaultExportTimeZone: string;
  defaultExportTimeZoneFollowsSystem: boolean;
  appLanguage: string;
  retainMediaOnImport: boolean;
  exportOutputRoot: string | null;
  customScanRoots: string[] | null;
}

export interface SupportBundleResult {
  path: string;
  fileCount: number;
  totalBytes: number;
}

export interface UpdateConfigurationRow {
  currentVersion: string;
  configured: boolean;
  configError: string | null;
}

export interface AvailableUpdateRow {
  version: string;
  notes: string | null;
  publishedAt: string | null;
}

export interface UpdateCheckRow {
  currentVersion: string;
  checkedAtMs: number;
  available: boolean;
  update: AvailableUpdateRow | null;
}

export interface UpdateInstallRow {
  installedVersion: string;
  restartRequired: boolean;
  message: string;
}

type NoArgs = Record<string, never>;

// Optional arguments are sent as null when not given; the core reads null as absent.
export interface CommandMap {
  list_backup_probes: { args: { scanRoots: string[] | null }; result: BackupProbeScanRow };
  default_backup_roots: { args: NoArgs; result: string[] };
  check_scan_location: { args: { path: string }; result: string };
  list_ready_imports: { args: NoArgs; result: ReadyImportRow[] };
  delete_indexed_import: { args: { importId: string; deleteDeviceSnapshot: boolean }; result: boolean };
  ingest_backup_to_store: {
    args: {
      backupPath: string;
      backupId: string | null;
      password: string | null;
      retainMedia: boolean;
      includeVideoAttachments: boolean;
      replaceExistingImports: boolean;
      backupPassword?: string;
    };
    result: IngestSummaryRow;
  };
  inspect_backup_message_bodies: {
    args: { backupPath: string; password: string | null };
    result: MessageBodyDiagnosticsRow;
  };
  list_connected_backup_devices: { args: NoArgs; result: ConnectedBackupDeviceRow[] };
  start_connected_device_backup_import: {
    args: {
      deviceId: string;
      deviceName: string | null;
      retainMedia: boolean;
      includeVideoAttachments: boolean;
      replaceExistingImports: boolean;
    };
    result: DeviceBackupProgressRow;
  };
  current_connected_device_backup_progress: { args: NoArgs; result: DeviceBackupProgressRow | null };
  cancel_connected_device_backup_import: { args: NoArgs; result: boolean };
  list_review_chats: { args: { importId: string; search: string | null; limit: number }; result: ReviewChatRow[] };
  list_review_messages: {
    args: {
      importId: string;
      chatId: number;
      search: string | null;
      dateFromUtcMs: number | null;
      dateToUtcMs: number | null;
      limit: number;
      // Goes on from this message (the last one listed): only the messages after it, newest first.
      beforeTimestampUtcMs?: number;
      beforeMessageId?: number;
    };
    result: ReviewMessageRow[];
  };
  count_review_messages: {
    args: {
      importId: string;
      chatId: number;
      search: string | null;
      dateFromUtcMs: number | null;
      dateToUtcMs: number | null;
    };
    result: number;
  };
  list_review_attachments: { args: { importId: string; messageIds: number[] }; result: ReviewAttachmentRow[] };
  open_attachment_path: { args: { path: string }; result: null };
  reveal_attachment_path: { args: { path: string }; result: null };
  list_export_jobs: { args: { importId: string | null; limit: number }; result: ExportJobRow[] };
  delete_export_job: { args: { exportJobId: string }; result: null };
  start_html_export: { args: { request: StartHtmlExportRequest }; result: ExportSummaryRow };
  start_json_export: { args: { request: StartJsonExportRequest }; result: ExportSummaryRow };
  start_xlsx_export: { args: { request: StartXlsxExportRequest }; result: ExportSummaryRow };
  start_pdf_export: { args: { request: StartPdfExportRequest }; result: ExportSummaryRow };
  get_export_workspace_path: { args: NoArgs; result: string };
  open_export_workspace: { args: NoArgs; result: null };
  open_open_source_materials: { args: NoArgs; result: null };
  open_external_url: { args: { url: string }; result: null };
  open_full_disk_access_settings: { args: NoArgs; result: null };
  get_app_preferences: { args: NoArgs; result: AppPreferencesRow };
  save_app_preferences: { args: { preferences: AppPreferencesRow }; result: AppPreferencesRow };
  append_frontend_debug_log: { args: { scope: string; message: string }; result: null };
  record_support_event: {
    args: { category: string; event: string; level: string; data: unknown };
    result: null;
  };
  create_support_bundle: { args: { destinationPath: string }; result: SupportBundleResult };
  get_update_configuration: { args: NoArgs; result: UpdateConfigurationRow };
  check_for_updates: { args: NoArgs; result: UpdateCheckRow };
  install_available_update: { args: NoArgs; result: UpdateInstallRow };
  restart_application: { args: NoArgs; result: null };
}

export type CommandName = keyof CommandMap;

// Every command name, in the order of the core's table.
export const COMMAND_NAMES: readonly CommandName[] = [
  "list_backup_probes",
  "default_backup_roots",
  "check_scan_location",
  "list_ready_imports",
  "delete_indexed_import",
  "ingest_backup_to_store",
  "inspect_backup_message_bodies",
  "list_connected_backup_devices",
  "start_connected_device_backup_import",
  "current_connected_device_backup_progress",
  "cancel_connected_device_backup_import",
  "list_review_chats",
  "list_review_messages",
  "count_review_messages",
  "list_review_attachments",
  "open_attachment_path",
  "reveal_attachment_path",
  "list_export_jobs",
  "delete_export_job",
  "start_html_export",
  "start_json_export",
  "start_xlsx_export",
  "start_pdf_export",
  "get_export_workspace_path",
  "open_export_workspace",
  "open_open_source_materials",
  "open_external_url",
  "open_full_disk_access_settings",
  "get_app_preferences",
  "save_app_preferences",
  "append_frontend_debug_log",
  "record_support_event",
  "create_support_bundle",
  "get_update_configuration",
  "check_for_updates",
  "install_available_update",
  "restart_application",
];

export function call<K extends CommandName>(
  name: K,
  ...args: CommandMap[K]["args"] extends NoArgs ? [] : [CommandMap[K]["args"]]
): Promise<CommandMap[K]["result"]> {
  return invoke<CommandMap[K]["result"]>(name, (args[0] ?? {}) as Record<string, unknown>);
}
