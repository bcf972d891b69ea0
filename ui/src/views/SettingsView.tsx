// The Settings view: its navigation and the General section's language choice. The other
// controls and sections come with the Settings work.
import { LANGUAGES, isLanguage } from "../i18n/languages";
import { language, tk } from "../state/i18n";
import { setLanguage, settingsSection, type SettingsSection } from "../state/shell";

const SECTIONS: ReadonlyArray<{ id: SettingsSection; key: string }> = [
  { id: "general", key: "settings.nav.general" },
  { id: "help", key: "settings.nav.help" },
  { id: "privacy", key: "settings.nav.privacy" },
  { id: "about", key: "settings.nav.about" },
];

function General() {
  return (
    <div class="settings-section" data-testid="settings-general">
      <header class="page-header">
        <h1 class="page-title">{tk("settings.title")}</h1>
        <p class="page-subtitle">{tk("settings.subtitle")}</p>
      </header>
      <section class="settings-group">
        <h2 class="section-heading">{tk("settings.section.regional")}</h2>
        <div class="settings-row">
          <div class="settings-row-text">
            <label class="field-label" for="app-language">
              {tk("settings.language.label")}
            </label>
            <p class="field-desc">{tk("settings.language.desc")}</p>
          </div>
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
        </div>
      </section>
    </div>
  );
}

export function SettingsView() {
  const section = settingsSection.value;
  return (
    <div class="two-col-layout settings-layout">
      <nav class="settings-nav">
        {SECTIONS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            class={`settings-nav-item${section === entry.id ? " active" : ""}`}
            onClick={() => (settingsSection.value = entry.id)}
          >
            {tk(entry.key)}
          </button>
        ))}
      </nav>
      <div class="settings-content">{section === "general" && <General />}</div>
    </div>
  );
}
