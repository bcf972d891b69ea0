// The scan locations: the default roots and the user's own, with adding and removing.
import { MessageLine } from "../../components/controls";
import * as intake from "../../state/intake";
import { tk } from "../../state/i18n";
import { preferences } from "../../state/shell";
import { ScanPathInput } from "./ScanPathInput";

export function ScanLocations() {
  const defaults = intake.defaultRoots.value;
  const custom = preferences.value.customScanRoots;
  return (
    <div class="intake-content" data-testid="scan-locations">
      <header class="page-header">
        <h1 class="page-title">{tk("intake.scan.title")}</h1>
        <p class="page-subtitle">{tk("intake.scan.subtitle")}</p>
      </header>
      <MessageLine kind="note" text={intake.infoLine.value} testId="intake-info" />
      <MessageLine kind="error" text={intake.errorLine.value} />
      <section class="panel-card">
        <label class="field-label" for="add-scan-path">
          {tk("intake.scan.addPath.label")}
        </label>
        <p class="field-desc">
          {tk("intake.scan.addPath.desc")}
        </p>
        <ScanPathInput
          inputId="add-scan-path"
          placeholder={tk("intake.scan.addPath.placeholder")}
          addLabel={tk("intake.scan.addPath.action")}
        />
      </section>
      <section class="record-section">
        <h2 class="section-heading">{tk("intake.scan.activeLocations")}</h2>
        {defaults.length === 0 && custom.length === 0 ? (
          <p class="inline-note">{tk("intake.scan.empty")}</p>
        ) : (
          <ul class="location-list" data-testid="location-list">
            {defaults.map((root) => (
              <li key={`default:${root}`} class="location-item">
                <span class="mono location-path">{root}</span>
                <span class="chip neutral">{tk("common.default")}</span>
              </li>
            ))}
            {custom.map((root) => (
              <li key={`custom:${root}`} class="location-item">
                <span class="mono location-path">{root}</span>
                <span class="chip neutral">{tk("common.custom")}</span>
                <button type="button" class="btn btn-text-danger" onClick={() => intake.removeRoot(root)}>
                  {tk("common.remove")}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
