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
    bestFor: { key: "settings.help.export.pdfBestFor" },
    notes: { key: "settings.help.export.pdfNotes" },
  },
  {
    format: "HTML",
    bestFor: { key: "settings.help.export.htmlBestFor" },
    notes: { key: "settings.help.export.htmlNotes" },
  },
  {
    format: "XLSX",
    bestFor: { key: "settings.help.export.xlsxBestFor" },
    notes: { key: "settings.help.export.xlsxNotes" },
  },
  {
    format: "JSON",
    bestFor: { key: "settings.help.export.jsonBestFor" },
    notes: { key: "settings.help.export.jsonNotes" },
  },
] as const;

function Workflow() {
  return (
    <div class="settings-hero" data-testid="help-workflow">
      <h2 class="settings-hero-title">{tk("settings.help.workflow.title")}</h2>
      <p class="settings-hero-body">
        {tk("settings.help.workflow.desc")}
      </p>
      <div class="settings-actions">
        <button type="button" class="btn btn-primary" onClick={() => showView("Intake")}>
          {tk("settings.help.openBackups")}
        </button>
        <button type="button" class="btn btn-ghost" onClick={openWorkspace}>
          {tk("settings.help.openWorkspace")}
        </button>
      </div>
    </div>
  );
}

function BackupHelp() {
  return (
    <Group title={tk("settings.help.backup.heading")}>
      <Topic title={tk("settings.help.backup.findTitle")}>
        {tk("settings.help.backup.findDesc")}
      </Topic>
      {deviceBackupSupported.value && (
        <Topic title={tk("settings.help.backup.connectedTitle")}>
          {tk("settings.help.backup.connectedDesc")}
        </Topic>
      )}
      <Topic title={tk("settings.help.backup.encryptedTitle")}>
        {tk("settings.help.backup.encryptedDesc")}
      </Topic>
      <div class="settings-note">
        <p>
          {tk("settings.help.backup.footer")}
        </p>
        <button type="button" class="btn btn-ghost" onClick={() => void openExternal(FINDER_BACKUP_HELP_URL)}>
          {tk("settings.help.backup.finderHelp")}
        </button>
      </div>
    </Group>
  );
}

function BrowseHelp() {
  return (
    <Group title={tk("settings.help.browse.heading")}>
      <Topic title={tk("settings.help.browse.openLibraryTitle")}>
        {tk("settings.help.browse.openLibraryDesc")}
      </Topic>
      <Topic title={tk("settings.help.browse.filtersTitle")}>
        {tk("settings.help.browse.filtersDesc")}
      </Topic>
      <Topic title={tk("settings.help.browse.contactTitle")}>
        {tk("settings.help.browse.contactDesc")}
      </Topic>
    </Group>
  );
}

function ExportHelp() {
  return (
    <Group title={tk("settings.help.export.heading")}>
      <table class="settings-table">
        <thead>
          <tr>
            <th>{tk("settings.help.export.table.format")}</th>
            <th>{tk("settings.help.export.table.bestFor")}</th>
            <th>{tk("settings.help.export.table.notes")}</th>
          </tr>
        </thead>
        <tbody>
          {EXPORT_ROWS.map((row) => (
            <tr key={row.format}>
              <td class="settings-table-format">{row.format}</td>
              <td>{tk(row.bestFor.key)}</td>
              <td>{tk(row.notes.key)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="field-desc settings-after-table">
        {tk("settings.help.export.footer")}
      </p>
    </Group>
  );
}

function Troubleshooting() {
  return (
    <Group title={tk("settings.help.troubleshooting.heading")}>
      <Topic title={tk("settings.help.troubleshooting.noBackupsTitle")}>
        {tk("settings.help.troubleshooting.noBackupsDesc")}
      </Topic>
      <Topic title={tk("settings.help.troubleshooting.usbTitle")}>
        {tk("settings.help.troubleshooting.usbDesc")}
      </Topic>
      <Topic title={tk("settings.help.troubleshooting.attachmentsTitle")}>
        {tk("settings.help.troubleshooting.attachmentsDesc")}
      </Topic>
    </Group>
  );
}

function SupportDiagnostics() {
  const busy = supportBundleBusy.value;
  const saved = supportBundleSaved.value;
  return (
    <Group title={tk("settings.help.supportBundle.title")} testId="support-diagnostics">
      <p class="settings-intro">
        {tk("settings.help.supportBundle.desc")}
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
            ? tk("settings.help.supportBundle.creating")
            : tk("settings.help.supportBundle.button")}
        </button>
      </div>
      {saved !== null && (
        <MessageLine
          kind="success"
          testId="support-bundle-saved"
          text={tk("settings.help.supportBundle.saved", { count: saved })}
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
        title={tk("settings.help.heading")}
        subtitle={tk("settings.help.subtitle")}
      />
      <Workflow />
      <BackupHelp />
      <BrowseHelp />
      <ExportHelp />
      <Troubleshooting />
      <SupportDiagnostics />
      <div class="settings-closing">
        <p>{tk("settings.help.footer")}</p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(supportMailUrl())}>
            {tk("settings.help.contactSupport")}
          </button>
          <button type="button" class="btn btn-ghost" onClick={openWorkspace}>
            {tk("settings.help.openWorkspace")}
          </button>
        </div>
      </div>
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
    </div>
  );
}
