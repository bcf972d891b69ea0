// Settings › Help: how to get a backup in, browse it and export it, what to do when something is
// missing, and the support bundle.
import { MessageLine } from "../../components/controls";
import { supportMailUrl } from "../../logic/settings";
import { FINDER_BACKUP_HELP_URL } from "../../product";
import * as history from "../../state/history";
import { tk } from "../../state/i18n";
import { deviceBackupSupported } from "../../state/library";
import {
  createSupportBundle,
  openExternal,
  sectionMessage,
  supportBundleBusy,
  supportBundleError,
  supportBundleSaved,
} from "../../state/settings";
import { showView } from "../../state/shell";
import { Group, SectionHeader, Topic } from "./parts";

const openWorkspace = () => void history.openWorkspace((text) => (sectionMessage.value = text));

const EXPORT_ROWS = [
  {
    format: "PDF",
    bestFor: { key: "settings.help.export.pdfBestFor", english: "Sharing and printing a fixed record" },
    notes: {
      key: "settings.help.export.pdfNotes",
      english: "Rendered by a Chromium-based browser; without one, a printable page opens for saving as PDF by hand.",
    },
  },
  {
    format: "HTML",
    bestFor: { key: "settings.help.export.htmlBestFor", english: "Reading in a browser with inline images" },
    notes: {
      key: "settings.help.export.htmlNotes",
      english: "Keep the report together with its folder so that images and attachments stay linked.",
    },
  },
  {
    format: "XLSX",
    bestFor: { key: "settings.help.export.xlsxBestFor", english: "Sorting, filtering and analysis" },
    notes: { key: "settings.help.export.xlsxNotes", english: "One row per message, with optional attachment and metadata sheets." },
  },
  {
    format: "JSON",
    bestFor: { key: "settings.help.export.jsonBestFor", english: "Scripts and further processing" },
    notes: {
      key: "settings.help.export.jsonNotes",
      english: "Structured message rows with optional attachment and metadata sections.",
    },
  },
] as const;

function Workflow() {
  return (
    <div class="settings-hero" data-testid="help-workflow">
      <h2 class="settings-hero-title">{tk("settings.help.workflow.title", "Recommended workflow")}</h2>
      <p class="settings-hero-body">
        {tk(
          "settings.help.workflow.desc",
          "Import a backup in Backups, review and filter the conversation in Conversations, then export it from the export panel. Every export is listed in Export history.",
        )}
      </p>
      <div class="settings-actions">
        <button type="button" class="btn btn-primary" onClick={() => showView("Intake")}>
          {tk("settings.help.openBackups", "Open Backups")}
        </button>
        <button type="button" class="btn btn-ghost" onClick={openWorkspace}>
          {tk("settings.help.openWorkspace", "Open workspace")}
        </button>
      </div>
    </div>
  );
}

function BackupHelp() {
  return (
    <Group title={tk("settings.help.backup.heading", "Backup")}>
      <Topic title={tk("settings.help.backup.findTitle", "Find an existing local backup")}>
        {tk(
          "settings.help.backup.findDesc",
          "Corvane scans the standard Finder backup folder and every scan location you add. When a backup is stored elsewhere, choose its exact snapshot folder.",
        )}
      </Topic>
      {deviceBackupSupported.value && (
        <Topic title={tk("settings.help.backup.connectedTitle", "Create a backup from a connected iPhone")}>
          {tk(
            "settings.help.backup.connectedDesc",
            "Connect an unlocked, trusted iPhone by USB. Corvane creates a temporary backup, keeps only the files it needs, imports them and removes the rest.",
          )}
        </Topic>
      )}
      <Topic title={tk("settings.help.backup.encryptedTitle", "Import encrypted backups too")}>
        {tk(
          "settings.help.backup.encryptedDesc",
          "Enter the backup password when you import. Decryption happens on this Mac and the password is not stored.",
        )}
      </Topic>
      <div class="settings-note">
        <p>
          {tk(
            "settings.help.backup.footer",
            "If automatic detection finds nothing, scan again, choose the exact snapshot folder, or open the Finder backup help guide.",
          )}
        </p>
        <button type="button" class="btn btn-ghost" onClick={() => void openExternal(FINDER_BACKUP_HELP_URL)}>
          {tk("settings.help.backup.finderHelp", "Finder backup help")}
        </button>
      </div>
    </Group>
  );
}

function BrowseHelp() {
  return (
    <Group title={tk("settings.help.browse.heading", "Browse")}>
      <Topic title={tk("settings.help.browse.openLibraryTitle", "Open an imported message library")}>
        {tk(
          "settings.help.browse.openLibraryDesc",
          "Pick an import in Conversations to list its conversations, the most recent first, and search them by title or participant.",
        )}
      </Topic>
      <Topic title={tk("settings.help.browse.filtersTitle", "Use search and date filters before export")}>
        {tk(
          "settings.help.browse.filtersDesc",
          "The date range you set in a conversation is also the range the export covers, so narrow it down first.",
        )}
      </Topic>
      <Topic title={tk("settings.help.browse.contactTitle", "Names, avatars, and retained media")}>
        {tk(
          "settings.help.browse.contactDesc",
          "Contact names and pictures come from the backup's address book. Attachments can be opened when their media were retained during import.",
        )}
      </Topic>
    </Group>
  );
}

function ExportHelp() {
  return (
    <Group title={tk("settings.help.export.heading", "Export")}>
      <table class="settings-table">
        <thead>
          <tr>
            <th>{tk("settings.help.export.table.format", "Format")}</th>
            <th>{tk("settings.help.export.table.bestFor", "Best for")}</th>
            <th>{tk("settings.help.export.table.notes", "Notes")}</th>
          </tr>
        </thead>
        <tbody>
          {EXPORT_ROWS.map((row) => (
            <tr key={row.format}>
              <td class="settings-table-format">{row.format}</td>
              <td>{tk(row.bestFor.key, row.bestFor.english)}</td>
              <td>{tk(row.notes.key, row.notes.english)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="field-desc settings-after-table">
        {tk(
          "settings.help.export.footer",
          "Every export gets its own folder in the export workspace, with a manifest that lists each file and its SHA-256 hash. Add a ZIP package, optionally with a password, when you hand an export on.",
        )}
      </p>
    </Group>
  );
}

function Troubleshooting() {
  return (
    <Group title={tk("settings.help.troubleshooting.heading", "Troubleshooting")}>
      <Topic title={tk("settings.help.troubleshooting.noBackupsTitle", "No backups detected")}>
        {tk(
          "settings.help.troubleshooting.noBackupsDesc",
          "Allow Full Disk Access so that Corvane can read the Finder backup folder, add the folder that holds your backups as a scan location, or choose the snapshot folder directly.",
        )}
      </Topic>
      <Topic title={tk("settings.help.troubleshooting.usbTitle", "Connected iPhone backup does not start")}>
        {tk(
          "settings.help.troubleshooting.usbDesc",
          "Unlock the iPhone, accept the Trust prompt and keep the screen awake, and make sure this Mac has enough free space. Reconnecting the cable often helps.",
        )}
      </Topic>
      <Topic title={tk("settings.help.troubleshooting.attachmentsTitle", "Missing attachments")}>
        {tk(
          "settings.help.troubleshooting.attachmentsDesc",
          "Attachments appear only when their media were retained during import and the backup holds the files. Import the backup again with media retention switched on if needed.",
        )}
      </Topic>
    </Group>
  );
}

function SupportDiagnostics() {
  const busy = supportBundleBusy.value;
  const saved = supportBundleSaved.value;
  return (
    <Group title={tk("settings.help.supportBundle.title", "Support diagnostics")} testId="support-diagnostics">
      <p class="settings-intro">
        {tk(
          "settings.help.supportBundle.desc",
          "A support bundle is a ZIP archive of Corvane's diagnostic logs and a summary of this installation. Message content and exported conversations are never part of it.",
        )}
      </p>
      <div class="settings-actions">
        <button
          type="button"
          class="btn btn-primary"
          disabled={busy}
          data-testid="support-bundle"
          onClick={() => void createSupportBundle()}
        >
          {busy
            ? tk("settings.help.supportBundle.creating", "Creating support bundle...")
            : tk("settings.help.supportBundle.button", "Create support bundle")}
        </button>
      </div>
      {saved !== null && (
        <MessageLine
          kind="success"
          testId="support-bundle-saved"
          text={tk("settings.help.supportBundle.saved", "Support bundle saved with {count} files.", { count: saved })}
        />
      )}
      <MessageLine kind="error" text={supportBundleError.value} testId="support-bundle-error" />
    </Group>
  );
}

export function HelpSection() {
  return (
    <div class="settings-section" data-testid="settings-help">
      <SectionHeader
        title={tk("settings.help.heading", "Help")}
        subtitle={tk("settings.help.subtitle", "How to find backups, review conversations, export them and get support.")}
      />
      <Workflow />
      <BackupHelp />
      <BrowseHelp />
      <ExportHelp />
      <Troubleshooting />
      <SupportDiagnostics />
      <div class="settings-closing">
        <p>{tk("settings.help.footer", "Still stuck? Send us the support bundle and a short description of what happened.")}</p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(supportMailUrl())}>
            {tk("settings.help.contactSupport", "Contact support")}
          </button>
          <button type="button" class="btn btn-ghost" onClick={openWorkspace}>
            {tk("settings.help.openWorkspace", "Open workspace")}
          </button>
        </div>
      </div>
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
    </div>
  );
}
