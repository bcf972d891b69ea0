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
  { key: "settings.about.capabilities.pdf" },
  { key: "settings.about.capabilities.otherFormats" },
  { key: "settings.about.capabilities.encrypted" },
  { key: "settings.about.capabilities.usb" },
  { key: "settings.about.capabilities.zip" },
  { key: "settings.about.capabilities.media" },
] as const;

function ProductHeader() {
  const version = updateConfiguration.value?.currentVersion || FALLBACK_VERSION;
  const system = platformName(platform.value);
  return (
    <div class="about-header">
      <img class="about-icon" src={icon} alt="" width={64} height={64} />
      <div class="about-identity">
        <h2 class="about-name">{tk("settings.about.productName")}</h2>
        <p class="about-version" data-testid="about-version">
          {system
            ? tk("settings.about.versionLine", {
                version,
                platform: system,
              })
            : tk("settings.about.versionLineNoPlatform", {
                version,
              })}
        </p>
        <div class="settings-actions">
          <UpdateButton />
          <button type="button" class="btn btn-ghost" onClick={() => (settingsSection.value = "help")}>
            {tk("settings.about.openHelp")}
          </button>
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(supportMailUrl())}>
            {tk("settings.about.contactSupport")}
          </button>
        </div>
      </div>
    </div>
  );
}

function ProductDetails() {
  const system = platformName(platform.value);
  const rows: Array<[string, string, boolean]> = [
    [tk("settings.about.fields.product"), tk("settings.about.productName"), false],
    [
      tk("settings.about.fields.purpose"),
      tk("settings.about.values.purpose"),
      false,
    ],
    [
      tk("settings.about.fields.platform"),
      system
        ? tk("settings.about.values.platform", { platform: system })
        : tk("common.unavailable"),
      false,
    ],
    [tk("settings.about.fields.bundleId"), BUNDLE_IDENTIFIER, true],
    [tk("settings.about.fields.workspaceFolder"), exportWorkspaceLabel.value, true],
    [
      tk("settings.about.fields.thirdParty"),
      tk("settings.about.values.thirdParty"),
      false,
    ],
  ];
  return (
    <Group title={tk("settings.about.productDetails")}>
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
  if (!isDesktopShell()) line = tk("settings.about.updates.desktopOnly");
  else if (configuration?.configError) line = configuration.configError;
  else if (configured) {
    line = tk("settings.about.updates.enabledDesc");
  } else {
    line = tk("settings.about.updates.manualDesc");
  }
  return (
    <Group title={tk("settings.about.updates.heading")} testId="about-updates">
      <div class="about-update-head">
        <span class="field-label">{tk("settings.about.updates.title")}</span>
        <span class={`chip ${configured ? "ready" : broken ? "danger" : "warning"}`} data-testid="about-update-tag">
          {configured
            ? tk("common.enabled")
            : broken
              ? tk("settings.about.updates.configError")
              : tk("common.manual")}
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
        title={tk("settings.about.heading")}
        subtitle={tk("settings.about.subtitle")}
      />
      <ProductHeader />
      <AvailableUpdateCard />
      <MessageLine kind="error" text={updateError.value} testId="about-update-error" />
      <UpdateMessage />
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
      <Group title={tk("settings.about.inThisBuild")}>
        <ul class="capability-grid">
          {CAPABILITIES.map((capability) => (
            <li key={capability.key} class="capability">
              {tk(capability.key)}
            </li>
          ))}
        </ul>
      </Group>
      <ProductDetails />
      <UpdateInstallPrompt />
      <Updates />
      <Group title={tk("settings.about.opensource.heading")}>
        <h3 class="settings-topic-title">{tk("settings.about.opensource.title")}</h3>
        <p class="settings-topic-body">
          {tk("settings.about.opensource.desc")}
        </p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openOpenSourceMaterials()}>
            {tk("settings.about.opensource.open")}
          </button>
        </div>
        <MessageLine kind="error" text={openSourceError.value} testId="open-source-error" />
      </Group>
      <Group title={tk("settings.about.support.heading")}>
        <div class="about-detail">
          <span class="field-label">{tk("settings.about.support.label")}</span>
          <button type="button" class="link-button" onClick={() => void openExternal(supportMailUrl())}>
            {SUPPORT_EMAIL}
          </button>
        </div>
      </Group>
      <Group title={tk("settings.about.trademarks.heading")}>
        <p class="settings-topic-body">
          {tk("settings.about.trademarks.apple")}
        </p>
        <p class="settings-topic-body">
          {tk("settings.about.trademarks.independent")}
        </p>
      </Group>
    </div>
  );
}
