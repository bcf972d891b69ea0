// Settings › About: the product and its version, what this build can do, updates, the open-source
// materials, support and trademarks.
import icon from "../../assets/icon.png";
import { isDesktopShell } from "../../bridge";
import { MessageLine } from "../../components/controls";
import { platformName, supportMailUrl } from "../../logic/settings";
import { BUNDLE_IDENTIFIER, FALLBACK_VERSION, SUPPORT_EMAIL } from "../../product";
import { tk } from "../../state/i18n";
import { platform } from "../../state/library";
import { openExternal, openOpenSourceMaterials, openSourceError, sectionMessage } from "../../state/settings";
import { exportWorkspaceLabel, settingsSection } from "../../state/shell";
import { updateConfiguration, updateError } from "../../state/updates";
import { AvailableUpdateCard, UpdateButton, UpdateInstallPrompt, UpdateMessage } from "../../components/UpdateControls";
import { Group, SectionHeader } from "./parts";

const CAPABILITIES = [
  { key: "settings.about.capabilities.pdf", english: "PDF export with SHA-256 appendix" },
  { key: "settings.about.capabilities.otherFormats", english: "HTML, XLSX, and JSON exports" },
  { key: "settings.about.capabilities.encrypted", english: "Encrypted backup support" },
  { key: "settings.about.capabilities.usb", english: "In-app backup over USB" },
  { key: "settings.about.capabilities.zip", english: "ZIP packaging with optional password" },
  { key: "settings.about.capabilities.media", english: "Retained media and inline attachments" },
] as const;

function ProductHeader() {
  const version = updateConfiguration.value?.currentVersion || FALLBACK_VERSION;
  const system = platformName(platform.value);
  return (
    <div class="about-header">
      <img class="about-icon" src={icon} alt="" width={64} height={64} />
      <div class="about-identity">
        <h2 class="about-name">{tk("settings.about.productName", "Corvane")}</h2>
        <p class="about-version" data-testid="about-version">
          {system
            ? tk("settings.about.versionLine", "Version {version} · {platform} desktop · local message review and export workspace", {
                version,
                platform: system,
              })
            : tk("settings.about.versionLineNoPlatform", "Version {version} · local message review and export workspace", {
                version,
              })}
        </p>
        <div class="settings-actions">
          <UpdateButton />
          <button type="button" class="btn btn-ghost" onClick={() => (settingsSection.value = "help")}>
            {tk("settings.about.openHelp", "Open help")}
          </button>
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(supportMailUrl())}>
            {tk("settings.about.contactSupport", "Contact support")}
          </button>
        </div>
      </div>
    </div>
  );
}

function ProductDetails() {
  const system = platformName(platform.value);
  const rows: Array<[string, string, boolean]> = [
    [tk("settings.about.fields.product", "Product"), tk("settings.about.productName", "Corvane"), false],
    [
      tk("settings.about.fields.purpose", "Purpose"),
      tk(
        "settings.about.values.purpose",
        "Local desktop workspace for reviewing, searching, and exporting imported message backups.",
      ),
      false,
    ],
    [
      tk("settings.about.fields.platform", "Platform"),
      system
        ? tk("settings.about.values.platform", "{platform} desktop app", { platform: system })
        : tk("common.unavailable", "Unavailable"),
      false,
    ],
    [tk("settings.about.fields.bundleId", "Bundle identifier"), BUNDLE_IDENTIFIER, true],
    [tk("settings.about.fields.workspaceFolder", "Workspace folder"), exportWorkspaceLabel.value, true],
    [
      tk("settings.about.fields.thirdParty", "Third-party tools"),
      tk(
        "settings.about.values.thirdParty",
        "The connected-iPhone backup runs the libimobiledevice tools (idevice_id, ideviceinfo, idevicepair and idevicebackup2).",
      ),
      false,
    ],
  ];
  return (
    <Group title={tk("settings.about.productDetails", "Product details")}>
      <dl class="about-details">
        {rows.map(([label, value, mono]) => (
          <div key={label} class="about-detail">
            <dt>{label}</dt>
            <dd class={mono ? "mono" : undefined}>{value}</dd>
          </div>
        ))}
      </dl>
    </Group>
  );
}

// The configuration's real state: updates work (enabled), are not set up (manual), or are set up in
// a way that cannot work (an http endpoint, a key that does not read), which the core reports.
function Updates() {
  const configuration = updateConfiguration.value;
  const configured = configuration?.configured === true;
  const broken = !configured && Boolean(configuration?.configError);
  let line: string;
  if (!isDesktopShell()) line = tk("settings.about.updates.desktopOnly", "Available in the installed desktop app.");
  else if (configuration?.configError) line = configuration.configError;
  else if (configured) {
    line = tk(
      "settings.about.updates.enabledDesc",
      "Updates install without touching your imported workspaces, retained media, export history or preferences.",
    );
  } else {
    line = tk(
      "settings.about.updates.manualDesc",
      "New releases are delivered manually until the update feed is enabled. Updates replace the app bundle only; local app storage remains in place.",
    );
  }
  return (
    <Group title={tk("settings.about.updates.heading", "Updates")} testId="about-updates">
      <div class="about-update-head">
        <span class="field-label">{tk("settings.about.updates.title", "Automatic updates")}</span>
        <span class={`chip ${configured ? "ready" : broken ? "danger" : "warning"}`} data-testid="about-update-tag">
          {configured
            ? tk("common.enabled", "Enabled")
            : broken
              ? tk("settings.about.updates.configError", "Configuration error")
              : tk("common.manual", "Manual")}
        </span>
      </div>
      <MessageLine kind="note" text={line} />
    </Group>
  );
}

export function AboutSection() {
  return (
    <div class="settings-section" data-testid="settings-about">
      <SectionHeader
        title={tk("settings.about.heading", "About")}
        subtitle={tk("settings.about.subtitle", "Product details, updates, open-source materials and support.")}
      />
      <ProductHeader />
      <AvailableUpdateCard />
      <MessageLine kind="error" text={updateError.value} testId="about-update-error" />
      <UpdateMessage />
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
      <Group title={tk("settings.about.inThisBuild", "In this build")}>
        <ul class="capability-grid">
          {CAPABILITIES.map((capability) => (
            <li key={capability.key} class="capability">
              {tk(capability.key, capability.english)}
            </li>
          ))}
        </ul>
      </Group>
      <ProductDetails />
      <UpdateInstallPrompt />
      <Updates />
      <Group title={tk("settings.about.opensource.heading", "Open-source materials")}>
        <h3 class="settings-topic-title">{tk("settings.about.opensource.title", "Licences and notices")}</h3>
        <p class="settings-topic-body">
          {tk(
            "settings.about.opensource.desc",
            "The licences and notices of the open-source software included in Corvane, copied into the application data folder.",
          )}
        </p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openOpenSourceMaterials()}>
            {tk("settings.about.opensource.open", "Open open-source materials")}
          </button>
        </div>
        <MessageLine kind="error" text={openSourceError.value} testId="open-source-error" />
      </Group>
      <Group title={tk("settings.about.support.heading", "Support")}>
        <div class="about-detail">
          <span class="field-label">{tk("settings.about.support.label", "Email")}</span>
          <button type="button" class="link-button" onClick={() => void openExternal(supportMailUrl())}>
            {SUPPORT_EMAIL}
          </button>
        </div>
      </Group>
      <Group title={tk("settings.about.trademarks.heading", "Trademarks")}>
        <p class="settings-topic-body">
          {tk(
            "settings.about.trademarks.apple",
            "Apple, iPhone, iTunes, Finder and macOS are trademarks of Apple Inc., registered in the U.S. and other countries. Microsoft and Excel are trademarks of the Microsoft group of companies.",
          )}
        </p>
        <p class="settings-topic-body">
          {tk(
            "settings.about.trademarks.independent",
            "Corvane is an independent product and is not affiliated with, sponsored by or endorsed by Apple Inc. or Microsoft Corporation.",
          )}
        </p>
      </Group>
    </div>
  );
}
