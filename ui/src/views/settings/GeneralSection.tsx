// Settings › General: the export and import defaults, the language, where exports and the
// application's data go, and the scan locations. Every control saves the preferences at once.
import { MessageLine, Toggle } from "../../components/controls";
import { LANGUAGES, isLanguage } from "../../i18n/languages";
import { protectedFolderOf } from "../../logic/exportPanel";
import { chooseDefaultZone, type ExportFormat, type ImageSize } from "../../logic/preferences";
import { appSupportFolder } from "../../logic/settings";
import * as exportPanel from "../../state/exportPanel";
import { language, tk } from "../../state/i18n";
import * as intake from "../../state/intake";
import { isMacPlatform, platform } from "../../state/library";
import { sectionMessage } from "../../state/settings";
import {
  exportWorkspaceLabel,
  preferences,
  preferencesSaveError,
  setLanguage,
  systemZone,
  updatePreferences,
} from "../../state/shell";
import { zoneOptions } from "../../state/zones";
import { ScanPathInput } from "../backups/ScanPathInput";
import { Group, PathField, SectionHeader, SettingRow } from "./parts";

const FORMATS: ReadonlyArray<{ value: ExportFormat; label: string }> = [
  { value: "pdf", label: "PDF" },
  { value: "html", label: "HTML" },
  { value: "json", label: "JSON" },
  { value: "xlsx", label: "XLSX" },
];

const IMAGE_SIZES: ReadonlyArray<{ value: ImageSize; key: string }> = [
  { value: "small", key: "export.imageSize.small" },
  { value: "medium", key: "export.imageSize.medium" },
  { value: "large", key: "export.imageSize.large" },
];

function ExportDefaults() {
  const current = preferences.value;
  return (
    <Group title={tk("settings.section.exportDefaults")} testId="settings-export-defaults">
      <SettingRow
        label={tk("settings.general.exportFormat.label")}
        desc={tk("settings.general.exportFormat.desc")}
        htmlFor="default-export-format"
      >
        <select
          id="default-export-format"
          class="select-input"
          value={current.defaultExportFormat}
          onChange={(event) => {
            const chosen = FORMATS.find((format) => format.value === event.currentTarget.value);
            if (chosen) updatePreferences({ defaultExportFormat: chosen.value });
          }}
        >
          {FORMATS.map((format) => (
            <option key={format.value} value={format.value}>
              {format.label}
            </option>
          ))}
        </select>
      </SettingRow>
      <SettingRow
        label={tk("settings.general.imageSize.label")}
        desc={tk("settings.general.imageSize.desc")}
        htmlFor="default-image-size"
      >
        <select
          id="default-image-size"
          class="select-input"
          value={current.defaultExportImageSize}
          onChange={(event) => {
            const chosen = IMAGE_SIZES.find((size) => size.value === event.currentTarget.value);
            if (chosen) updatePreferences({ defaultExportImageSize: chosen.value });
          }}
        >
          {IMAGE_SIZES.map((size) => (
            <option key={size.value} value={size.value}>
              {tk(size.key)}
            </option>
          ))}
        </select>
      </SettingRow>
      <Toggle
        on={current.defaultExportIncludeMedia}
        label={tk("settings.general.includeMedia.label")}
        description={tk("settings.general.includeMedia.desc")}
        onChange={(on) => updatePreferences({ defaultExportIncludeMedia: on })}
      />
      <SettingRow
        label={tk("settings.timeZone.default.label")}
        desc={tk("settings.timeZone.default.desc")}
        htmlFor="default-time-zone"
      >
        <select
          id="default-time-zone"
          class="select-input"
          data-testid="default-time-zone"
          value={current.defaultExportTimeZone}
          onChange={(event) => updatePreferences(chooseDefaultZone(event.currentTarget.value, systemZone.value))}
        >
          {zoneOptions(current.defaultExportTimeZone, systemZone.value).map((zone) => (
            <option key={zone} value={zone}>
              {zone}
            </option>
          ))}
        </select>
      </SettingRow>
    </Group>
  );
}

function ImportAndRegion() {
  return (
    <>
      <Group title={tk("settings.section.importDefaults")}>
        <Toggle
          on={preferences.value.retainMediaOnImport}
          label={tk("settings.general.retainMedia.label")}
          description={tk("settings.general.retainMedia.desc")}
          onChange={(on) => updatePreferences({ retainMediaOnImport: on })}
        />
      </Group>
      <Group title={tk("settings.section.regional")}>
        <SettingRow label={tk("settings.language.label")} desc={tk("settings.language.desc")} htmlFor="app-language">
          <select
            id="app-language"
            class="select-input"
            data-testid="language-select"
            value={language.value}
            onChange={(event) => {
              const chosen = event.currentTarget.value;
              if (isLanguage(chosen)) setLanguage(chosen);
            }}
          >
            {LANGUAGES.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
          </select>
        </SettingRow>
      </Group>
    </>
  );
}

function Storage() {
  const label = exportWorkspaceLabel.value;
  // The same rule as the export panel's warning: macOS guards these folders.
  const protectedFolder = isMacPlatform() && protectedFolderOf(label) !== null;
  return (
    <Group title={tk("settings.general.storage.heading")} testId="settings-storage">
      <PathField
        label={tk("settings.general.storage.exportFolder")}
        path={label}
        desc={
          protectedFolder
            ? tk("settings.general.storage.outputNote.protected")
            : tk("settings.general.storage.outputNote")
        }
        testId="settings-export-folder"
      >
        <button
          type="button"
          class="btn btn-ghost"
          onClick={() => void exportPanel.chooseDefaultOutputFolder((text) => (sectionMessage.value = text))}
        >
          {tk("common.change")}
        </button>
      </PathField>
      <MessageLine kind="error" text={preferencesSaveError.value} testId="settings-preferences-error" />
      <PathField
        label={tk("settings.general.storage.appSupport")}
        path={appSupportFolder(platform.value)}
        desc={tk("settings.general.storage.appSupportDesc")}
      />
    </Group>
  );
}

function ScanLocations() {
  const defaults = intake.defaultRoots.value;
  const custom = preferences.value.customScanRoots;
  return (
    <Group title={tk("settings.general.scan.heading")} testId="settings-scan-locations">
      <p class="settings-intro">
        {tk("settings.general.scan.intro")}
      </p>
      <label class="field-label" for="settings-scan-path">
        {tk("settings.general.scan.addLabel")}
      </label>
      <p class="field-desc">
        {tk("settings.general.scan.addDesc")}
      </p>
      <ScanPathInput
        inputId="settings-scan-path"
        placeholder={tk("settings.general.scan.placeholder")}
        addLabel={tk("settings.general.scan.addPath")}
      />
      <MessageLine kind="note" text={intake.infoLine.value} />
      <MessageLine kind="error" text={intake.accessLine.value} />
      <MessageLine kind="error" text={intake.errorLine.value} />
      {defaults.length === 0 && custom.length === 0 ? (
        <p class="inline-note">{tk("settings.general.scan.empty")}</p>
      ) : (
        <ul class="location-list" data-testid="settings-location-list">
          {defaults.map((root) => (
            <li key={`default:${root}`} class="location-item">
              <span class="mono location-path">{root}</span>
              <span class="chip neutral">{tk("settings.general.scan.defaultLocation")}</span>
            </li>
          ))}
          {custom.map((root) => (
            <li key={`custom:${root}`} class="location-item">
              <span class="mono location-path">{root}</span>
              <span class="chip imported">{tk("settings.general.scan.customLocation")}</span>
              <button type="button" class="btn btn-text-danger" onClick={() => intake.removeRoot(root)}>
                {tk("common.remove")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <p class="field-desc">
        {tk("settings.general.scan.footer")}
      </p>
    </Group>
  );
}

export function GeneralSection() {
  return (
    <div class="settings-section" data-testid="settings-general">
      <SectionHeader title={tk("settings.title")} subtitle={tk("settings.subtitle")} />
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
      <ExportDefaults />
      <ImportAndRegion />
      <Storage />
      <ScanLocations />
      <Group title={tk("settings.general.notes.heading")}>
        <p class="settings-intro">
          {tk("settings.general.notes.body")}
        </p>
      </Group>
    </div>
  );
}
