// The export panel beside the message pane: the form, the progress card while an export runs, and
// the result with the buttons that open it.
import type { ComponentChildren } from "preact";
import type { ReadyImportRow, ReviewChatRow } from "../commands";
import { CodedText, MessageLine, ProgressBar, Spinner, Toggle } from "../components/controls";
import { CloseIcon, ExportIcon } from "../components/icons";
import {
  buildFormatLabel,
  exportSteps,
  exportStepState,
  formControls,
  formatName,
  progressDetail,
  progressPercent,
  progressTitle,
  reportName,
  resultTitle,
  resultUnavailableLines,
  type ExportFormat,
  type KeyedText,
} from "../logic/exportPanel";
import { shortenTitle } from "../logic/format";
import { scopeCount, scopeLabel, type ScopeContext } from "../logic/reviewLabels";
import * as panel from "../state/exportPanel";
import { tk, translator } from "../state/i18n";
import * as review from "../state/review";
import { preferencesSaveError } from "../state/shell";
import { zoneOptions } from "../state/zones";

const t = (text: KeyedText) => tk(text.key, text.params);

const FORMAT_CARDS: ReadonlyArray<{ format: ExportFormat; desc: KeyedText }> = [
  { format: "html", desc: { key: "export.format.html.desc" } },
  { format: "pdf", desc: { key: "export.format.pdf.desc" } },
  { format: "xlsx", desc: { key: "export.format.xlsx.desc" } },
  { format: "json", desc: { key: "export.format.json.desc" } },
];

function conversationTitle(chat: ReviewChatRow | null, names: number, length: number): string {
  return shortenTitle(chat?.title, names, length, tk("history.conversation.fallback"));
}

function sourceName(item: ReadyImportRow | null): string {
  if (!item) return "";
  return item.deviceName?.trim() || item.backupId?.trim() || item.importId;
}

function scopeContext(): ScopeContext {
  return {
    chat: panel.panelChat.value,
    filter: review.dateFilter.value,
    messageSearch: review.messageSearch.value,
    matchCount: review.matchCount.value,
    shownCount: review.messages.value.length,
  };
}

function Section(props: { title: string; children: ComponentChildren; testId?: string }) {
  return (
    <section class="export-section" data-testid={props.testId}>
      <h3 class="section-heading">{props.title}</h3>
      {props.children}
    </section>
  );
}

// A row of mutually exclusive buttons.
function Segmented<T extends string>(props: {
  label: string;
  value: T;
  options: ReadonlyArray<{ value: T; label: string }>;
  disabled?: boolean;
  onChange: (value: T) => void;
}) {
  return (
    <div class="segmented" role="group" aria-label={props.label}>
      {props.options.map((option) => (
        <button
          key={option.value}
          type="button"
          class={`segmented-option${option.value === props.value ? " selected" : ""}`}
          aria-pressed={option.value === props.value}
          disabled={props.disabled}
          onClick={() => props.onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

function Field(props: { label: string; desc?: string; children: ComponentChildren; disabled?: boolean }) {
  return (
    <div class={`export-field${props.disabled ? " disabled" : ""}`}>
      <p class="field-label">{props.label}</p>
      {props.desc && <p class="field-desc">{props.desc}</p>}
      {props.children}
    </div>
  );
}

function Scope() {
  const context = scopeContext();
  const rows: Array<[string, string]> = [
    [tk("export.scope.conversation"), conversationTitle(panel.panelChat.value, 3, 36)],
    [tk("export.scope.dateRange"), scopeLabel(context, tk, tk("common.unknownDate"))],
    [tk("export.scope.messages"), scopeCount(context)],
    [tk("export.scope.source"), sourceName(panel.panelImport.value)],
  ];
  return (
    <dl class="export-scope" data-testid="export-scope">
      {rows.map(([label, value]) => (
        <div key={label} class="export-scope-row">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function FormatCards() {
  const chosen = panel.choices.value.format;
  return (
    <div class="format-options" role="radiogroup" aria-label={tk("export.section.format")}>
      {FORMAT_CARDS.map((card) => (
        <button
          key={card.format}
          type="button"
          role="radio"
          aria-checked={card.format === chosen}
          class={`format-option${card.format === chosen ? " selected" : ""}`}
          data-testid={`format-${card.format}`}
          onClick={() => panel.setChoice("format", card.format)}
        >
          <span class="format-radio" aria-hidden="true" />
          <span class="format-text">
            <span class="format-name">{formatName(card.format)}</span>
            <span class="format-desc">{t(card.desc)}</span>
          </span>
        </button>
      ))}
    </div>
  );
}

function PdfSection() {
  const choices = panel.choices.value;
  return (
    <Section title={tk("export.section.pdf")}>
      <Field
        label={tk("export.pdf.transcriptStyle.label")}
        desc={tk("export.pdf.transcriptStyle.desc")}
      >
        <Segmented
          label={tk("export.pdf.transcriptStyle.label")}
          value={choices.transcriptStyle}
          options={[
            { value: "formal", label: tk("export.pdf.style.formal") },
            { value: "conversational", label: tk("export.pdf.style.readable") },
          ]}
          onChange={(value) => panel.setChoice("transcriptStyle", value)}
        />
      </Field>
      <Toggle
        on={choices.printerFriendly}
        label={tk("export.pdf.printerFriendly.label")}
        description={tk("export.pdf.printerFriendly.desc")}
        onChange={(on) => panel.setChoice("printerFriendly", on)}
      />
      <Field
        label={tk("export.pdf.paperSize.label")}
        desc={tk("export.pdf.paperSize.desc")}
      >
        <Segmented
          label={tk("export.pdf.paperSize.label")}
          value={choices.paperSize}
          options={[
            { value: "a4", label: "A4" },
            { value: "letter", label: tk("export.pdf.paperSize.letter") },
          ]}
          onChange={(value) => panel.setChoice("paperSize", value)}
        />
      </Field>
      <p class="inline-note">
        <CodedText
          text={tk("export.pdf.paperSize.note")}
        />
      </p>
    </Section>
  );
}

function Form() {
  const choices = panel.choices.value;
  const controls = formControls(choices.format, choices.transcriptStyle);
  const flags = choices.sections[choices.format];
  const inShellBuild = panel.canBuild.value;
  const suffix = tk("export.action.build.exportSuffix");
  return (
    <div class="export-form">
      <Scope />
      <Section title={tk("export.section.format")}>
        <FormatCards />
      </Section>
      {controls.formatSection === "pdf" && <PdfSection />}
      {controls.formatSection === "xlsx" && (
        <Section title={tk("export.section.xlsx")}>
          <p class="inline-note">
            <CodedText
              text={tk("export.xlsx.desc")}
            />
          </p>
        </Section>
      )}
      {controls.formatSection === "json" && (
        <Section title={tk("export.section.json")}>
          <p class="inline-note">
            <CodedText
              text={tk("export.json.desc")}
            />
          </p>
        </Section>
      )}
      <Section title={tk("export.section.timeZone")}>
        <Field label={tk("export.timeZone.label")} desc={tk("export.timeZone.desc")}>
          <select
            class="select-input"
            aria-label={tk("export.timeZone.label")}
            data-testid="export-time-zone"
            value={choices.timeZone}
            onChange={(event) => panel.setChoice("timeZone", event.currentTarget.value)}
          >
            {zoneOptions(choices.timeZone).map((zone) => (
              <option key={zone} value={zone}>
                {zone}
              </option>
            ))}
          </select>
        </Field>
      </Section>
      <Section title={tk("export.section.transcript")}>
        <Field
          label={tk("export.transcript.order.label")}
          desc={tk("export.transcript.order.desc")}
        >
          <Segmented
            label={tk("export.transcript.order.label")}
            value={choices.order}
            options={[
              { value: "newestFirst", label: tk("export.transcript.order.newest") },
              { value: "oldestFirst", label: tk("export.transcript.order.oldest") },
            ]}
            onChange={(value) => panel.setChoice("order", value)}
          />
        </Field>
        {controls.showDeletedMarkers && (
          <Toggle
            on={choices.showDeletedMarkers}
            label={tk("export.transcript.showDeleted.label")}
            description={tk("export.transcript.showDeleted.desc")}
            onChange={(on) => panel.setChoice("showDeletedMarkers", on)}
          />
        )}
      </Section>
      <Section title={tk("export.section.attachments")}>
        <Toggle
          on={choices.includeMedia}
          label={tk("export.attachments.includeMedia.label")}
          description={t(controls.includeMediaDesc)}
          onChange={(on) => panel.setChoice("includeMedia", on)}
        />
        {controls.inlineImages && (
          <>
            <Toggle
              on={choices.inlineImages}
              disabled={!choices.includeMedia}
              label={tk("export.attachments.inlineImages.label")}
              description={tk("export.attachments.inlineImages.desc")}
              onChange={(on) => panel.setChoice("inlineImages", on)}
            />
            <Field
              label={tk("export.attachments.imageSize.label")}
              desc={tk("export.attachments.imageSize.desc")}
              disabled={!choices.includeMedia || !choices.inlineImages}
            >
              <Segmented
                label={tk("export.attachments.imageSize.label")}
                value={choices.imageSize}
                disabled={!choices.includeMedia || !choices.inlineImages}
                options={[
                  { value: "small", label: tk("export.attachments.imageSize.small") },
                  { value: "medium", label: tk("export.attachments.imageSize.medium") },
                  { value: "large", label: tk("export.attachments.imageSize.large") },
                ]}
                onChange={(value) => panel.setChoice("imageSize", value)}
              />
            </Field>
          </>
        )}
      </Section>
      <Section title={t(controls.sectionHeading)} testId="export-sections">
        {controls.headerAndStatistics && (
          <>
            <Toggle
              on={choices.includeHeaderSection}
              label={tk("export.sections.summary.label")}
              description={tk("export.sections.summary.desc")}
              onChange={(on) => panel.setChoice("includeHeaderSection", on)}
            />
            <Toggle
              on={choices.includeStatisticsSection}
              label={tk("export.sections.statistics.label")}
              description={tk("export.sections.statistics.desc")}
              onChange={(on) => panel.setChoice("includeStatisticsSection", on)}
            />
          </>
        )}
        {controls.flags.map((control) => (
          <Toggle
            key={control.label.key}
            on={flags[control.flag]}
            label={t(control.label)}
            description={t(control.desc)}
            onChange={(on) => panel.setFlag(control.flag, on)}
          />
        ))}
      </Section>
      <Section title={tk("export.section.package")}>
        <div class="field-row">
          <input
            class="text-input"
            type="text"
            data-testid="export-output-root"
            placeholder={tk("export.package.output.placeholder")}
            aria-label={tk("export.package.output.placeholder")}
            value={panel.outputFolder.value}
            onInput={(event) => panel.typeOutputRoot(event.currentTarget.value)}
          />
          <button type="button" class="btn" data-testid="export-browse" onClick={() => void panel.chooseOutputFolder()}>
            {tk("common.browse")}
          </button>
        </div>
        {panel.outputFolderIsOwn.value && (
          <label class="inline-note" data-testid="export-output-as-default">
            <input
              type="checkbox"
              checked={panel.outputAsDefault.value}
              onChange={(event) => (panel.outputAsDefault.value = event.currentTarget.checked)}
            />{" "}
            {tk("export.package.output.useAsDefault")}
          </label>
        )}
        <MessageLine kind="error" text={preferencesSaveError.value} testId="export-output-error" />
        <Toggle
          on={choices.createZip}
          label={tk("export.package.zip.label")}
          description={tk("export.package.zip.desc")}
          onChange={(on) => panel.setChoice("createZip", on)}
        />
        <input
          class="text-input"
          type="password"
          autocomplete="new-password"
          data-testid="export-zip-password"
          placeholder={tk("export.package.zipPassword.placeholder")}
          aria-label={tk("export.package.zipPassword.placeholder")}
          disabled={!choices.createZip}
          value={choices.zipPassword}
          onInput={(event) => panel.setChoice("zipPassword", event.currentTarget.value)}
        />
        <p class="inline-note">{tk("export.package.zipPassword.note")}</p>
      </Section>
      <MessageLine kind="error" text={panel.errorLine.value} testId="export-error" />
      <button
        type="button"
        class="btn btn-primary export-build"
        data-testid="export-build"
        disabled={!inShellBuild}
        onClick={() => void panel.startExport()}
      >
        <ExportIcon />
        {tk("export.action.build", { format: buildFormatLabel(choices.format, suffix) })}
      </button>
    </div>
  );
}

function ProgressCard() {
  const progress = panel.exportProgress.value;
  if (!progress) return null;
  const choices = panel.choices.value;
  const percent = progressPercent(progress);
  return (
    <div class="export-status" data-testid="export-progress" data-stage={progress.stage}>
      <Spinner size="large" />
      <h3 class="export-status-title">{progressTitle(progress, choices.format, tk)}</h3>
      <p class="export-status-subtitle">
        {tk("export.progress.scopeMessages", {
          title: conversationTitle(panel.panelChat.value, 2, 32),
          count: scopeCount(scopeContext()),
        })}
      </p>
      <ProgressBar progress={progress.progress} />
      <div class="progress-meta">
        <span data-testid="export-progress-detail">{progressDetail(progress, translator.value)}</span>
        <span>{percent}%</span>
      </div>
      <ol class="step-list">
        {exportSteps(choices.format, choices.includeMedia, choices.createZip).map((step) => {
          const state = exportStepState(step.stage, progress.stage);
          return (
            <li key={step.stage} class={`step ${state}`}>
              <span class="step-mark">{state === "done" ? "✓" : state === "active" ? <Spinner size="small" /> : "○"}</span>
              {t(step.label)}
            </li>
          );
        })}
      </ol>
    </div>
  );
}

function ResultCard() {
  const summary = panel.result.value;
  if (!summary) return null;
  return (
    <div class="export-status" data-testid="export-result">
      <span class="result-mark" aria-hidden="true">
        ✓
      </span>
      <h3 class="export-status-title">{resultTitle(summary, tk)}</h3>
      <p class="export-status-subtitle">{conversationTitle(panel.panelChat.value, 2, 32)}</p>
      <p data-testid="export-result-counts">
        {tk("export.status.counts", {
          messages: summary.messageCount,
          attachments: summary.copiedAttachmentCount,
        })}
      </p>
      {resultUnavailableLines(summary, tk).map((line) => (
        <p class="inline-error" data-testid="export-result-unavailable" key={line}>
          {line}
        </p>
      ))}
      <p class="inline-note">{tk("export.status.savedToHistory")}</p>
      <p class="inline-note" data-testid="export-result-folder">
        {tk("export.status.savedIn")} <span class="mono path-text">{summary.outputDir}</span>
      </p>
      {summary.manualSaveRequired && (
        <div class="detail-note">
          <p class="section-label">{tk("export.status.printableHtml")}</p>
          <p class="mono path-text">{summary.reportPath}</p>
        </div>
      )}
      {summary.manualSaveInstructions && (
        <div class="detail-note warning">
          <p class="section-label">{tk("export.status.nextStep")}</p>
          <p>{summary.manualSaveInstructions}</p>
          {summary.zipSkippedReason && <p>{summary.zipSkippedReason}</p>}
        </div>
      )}
      {summary.zipPath && (
        <p class="zip-ready" data-testid="export-zip-ready">
          {tk("export.status.zipReady")}
          {summary.zipPasswordProtected && (
            <span class="chip ready">{tk("export.status.passwordProtected")}</span>
          )}
        </p>
      )}
      <div class="export-result-actions">
        <button type="button" class="btn" onClick={() => void panel.openResultPath(summary.outputDir)}>
          {tk("export.action.openFolder")}
        </button>
        <button type="button" class="btn btn-primary" onClick={() => void panel.openResultPath(summary.reportPath)}>
          {tk("export.action.openReport", { report: reportName(summary, tk) })}
        </button>
        {summary.zipPath && (
          <button type="button" class="btn" onClick={() => void panel.openResultPath(summary.zipPath)}>
            {tk("export.action.openZip")}
          </button>
        )}
      </div>
    </div>
  );
}

export function ExportPanel() {
  const busy = panel.busy.value;
  const summary = panel.result.value;
  const heading = busy
    ? tk("export.panel.exporting")
    : summary
      ? tk("export.panel.complete")
      : tk("export.panel.title");
  return (
    <aside class="export-panel" data-testid="export-panel">
      <header class="export-panel-header">
        <h2 class="panel-title">{heading}</h2>
        {!busy && (
          <button
            type="button"
            class="btn btn-icon"
            aria-label={tk("common.close")}
            title={tk("common.close")}
            data-testid="export-close"
            onClick={panel.closePanel}
          >
            <CloseIcon />
          </button>
        )}
      </header>
      {busy ? <ProgressCard /> : summary ? <ResultCard /> : <Form />}
    </aside>
  );
}
