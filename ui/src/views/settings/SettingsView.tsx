// The Settings view: the navigation on the left and the chosen section. The window's Help menu
// lands on Help, Privacy and About too (the app-menu-action event).
import { useEffect, useRef } from "preact/hooks";
import { tk } from "../../state/i18n";
import { clearSectionMessages } from "../../state/settings";
import { settingsSection, type SettingsSection } from "../../state/shell";
import { AboutSection } from "./AboutSection";
import { GeneralSection } from "./GeneralSection";
import { HelpSection } from "./HelpSection";
import { PrivacySection } from "./PrivacySection";

const SECTIONS: ReadonlyArray<{ id: SettingsSection; key: string }> = [
  { id: "general", key: "settings.nav.general" },
  { id: "help", key: "settings.nav.help" },
  { id: "privacy", key: "settings.nav.privacy" },
  { id: "about", key: "settings.nav.about" },
];

function CurrentSection() {
  switch (settingsSection.value) {
    case "general":
      return <GeneralSection />;
    case "help":
      return <HelpSection />;
    case "privacy":
      return <PrivacySection />;
    case "about":
      return <AboutSection />;
  }
}

export function SettingsView() {
  const section = settingsSection.value;
  // Another section, however it was chosen (here, by the menu, by a button), starts at its top
  // and without the previous one's messages.
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    clearSectionMessages();
    content.current?.scrollTo?.({ top: 0 });
  }, [section]);
  return (
    <div class="two-col-layout settings-layout">
      <nav class="settings-nav" data-testid="settings-nav">
        {SECTIONS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            class={`settings-nav-item${section === entry.id ? " active" : ""}`}
            aria-current={section === entry.id ? "page" : undefined}
            data-testid={`settings-nav-${entry.id}`}
            onClick={() => (settingsSection.value = entry.id)}
          >
            {tk(entry.key)}
          </button>
        ))}
      </nav>
      <div class="settings-content" data-testid="settings-content" ref={content}>
        <CurrentSection />
      </div>
    </div>
  );
}
