// Settings › Privacy: what stays on this computer, the only times the application uses the network,
// where it keeps data, and the full privacy policy.
import { MessageLine } from "../../components/controls";
import { appSupportFolder, privacyPolicyUrl } from "../../logic/settings";
import { language, tk } from "../../state/i18n";
import { platform } from "../../state/library";
import { openExternal, sectionMessage } from "../../state/settings";
import { exportWorkspaceLabel } from "../../state/shell";
import { Group, PathField, SectionHeader } from "./parts";

// The kinds of outside address the application contacts: update checks and support links.
const ENDPOINT_KINDS = 2;

function NetworkCard(props: { title: string; tag: string; children: string }) {
  return (
    <div class="privacy-card">
      <div class="privacy-card-head">
        <h3 class="settings-topic-title">{props.title}</h3>
        <span class="chip neutral">{props.tag}</span>
      </div>
      <p class="settings-topic-body">{props.children}</p>
    </div>
  );
}

function Network() {
  return (
    <Group title={tk("settings.privacy.network.heading", "When the app uses the network")} testId="privacy-network">
      <div class="network-diagram" role="img" aria-label={tk("settings.privacy.network.aria", "How Corvane uses the network")}>
        <div class="network-node local">
          <span class="network-node-label">{tk("settings.privacy.network.thisMac", "This Mac")}</span>
          <span class="network-node-value">{tk("settings.privacy.network.appName", "Corvane")}</span>
        </div>
        <span class="network-arrow" aria-hidden="true" />
        <div class="network-node">
          <span class="network-node-label">{tk("settings.privacy.network.allowedEndpoints", "Allowed endpoints")}</span>
          <span class="network-node-value">{ENDPOINT_KINDS}</span>
          <span class="network-node-desc">
            {tk("settings.privacy.network.allowedEndpointsDesc", "Update checks and support links")}
          </span>
        </div>
        <div class="network-node safe">
          <span class="network-node-label">{tk("settings.privacy.network.messageDataSent", "Message data sent")}</span>
          <span class="network-node-value">0</span>
          <span class="network-node-desc">
            {tk("settings.privacy.network.messageDataSentDesc", "No content, conversations, or exports")}
          </span>
        </div>
      </div>
      <div class="privacy-cards">
        <NetworkCard
          title={tk("settings.privacy.cards.updateChecks", "Update checks")}
          tag={tk("settings.privacy.tags.updates", "Updates")}
        >
          {tk(
            "settings.privacy.cards.updateChecksDesc",
            "When automatic updates are enabled, Corvane asks the update feed whether a newer version exists. The request carries the app version and platform, never your data.",
          )}
        </NetworkCard>
        <NetworkCard
          title={tk("settings.privacy.cards.support", "Support and documentation")}
          tag={tk("settings.privacy.tags.links", "Links")}
        >
          {tk(
            "settings.privacy.cards.supportDesc",
            "Help pages, the privacy policy and the support address open only when you click them, in your browser or mail app.",
          )}
        </NetworkCard>
      </div>
      <p class="field-desc">
        {tk(
          "settings.privacy.network.footer",
          "Corvane has no analytics, telemetry, crash reporting or background sync. It uses the network only for update checks and for links you open.",
        )}
      </p>
    </Group>
  );
}

export function PrivacySection() {
  return (
    <div class="settings-section" data-testid="settings-privacy">
      <SectionHeader
        title={tk("settings.privacy.heading", "Privacy")}
        subtitle={tk("settings.privacy.subtitle", "What Corvane does with your data and when it uses the network.")}
      />
      <div class="settings-hero">
        <h2 class="settings-hero-title">{tk("settings.privacy.hero.title", "Your data stays on this Mac")}</h2>
        <p class="settings-hero-body">
          {tk(
            "settings.privacy.hero.desc",
            "Message content, conversations, attachments, search queries, search results, and generated exports never leave your computer. The app does not access Contacts, Photos, Location, Microphone, or Camera - only the backup files and folders you choose.",
          )}
        </p>
      </div>
      <Network />
      <Group title={tk("settings.privacy.stored.heading", "Stored data")}>
        <PathField
          label={tk("settings.privacy.stored.appSupport", "Application Support")}
          path={appSupportFolder(platform.value)}
          desc={tk(
            "settings.privacy.stored.appSupportDesc",
            "The encrypted message library, retained attachments and contact pictures, preferences and diagnostic logs.",
          )}
        />
        <PathField
          label={tk("settings.privacy.stored.workspace", "Workspace location")}
          path={exportWorkspaceLabel.value}
          desc={tk(
            "settings.privacy.stored.workspaceDesc",
            "Generated exports, export job history, and any export-side retained files. Original backups are not changed.",
          )}
        />
      </Group>
      <div class="settings-closing">
        <p>
          {tk(
            "settings.privacy.policyCopy",
            "The full privacy policy on the Corvane website governs how Corvane handles your data and explains these points in detail.",
          )}
        </p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(privacyPolicyUrl(language.value))}>
            {tk("settings.privacy.viewPolicy", "View full privacy policy")}
          </button>
        </div>
      </div>
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
    </div>
  );
}
