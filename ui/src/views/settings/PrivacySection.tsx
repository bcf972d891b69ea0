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
    <Group title={tk("settings.privacy.network.heading")} testId="privacy-network">
      <div class="network-diagram" role="img" aria-label={tk("settings.privacy.network.aria")}>
        <div class="network-node local">
          <span class="network-node-label">{tk("settings.privacy.network.thisMac")}</span>
          <span class="network-node-value">{tk("settings.privacy.network.appName")}</span>
        </div>
        <span class="network-arrow" aria-hidden="true" />
        <div class="network-node">
          <span class="network-node-label">{tk("settings.privacy.network.allowedEndpoints")}</span>
          <span class="network-node-value">{ENDPOINT_KINDS}</span>
          <span class="network-node-desc">
            {tk("settings.privacy.network.allowedEndpointsDesc")}
          </span>
        </div>
        <div class="network-node safe">
          <span class="network-node-label">{tk("settings.privacy.network.messageDataSent")}</span>
          <span class="network-node-value">0</span>
          <span class="network-node-desc">
            {tk("settings.privacy.network.messageDataSentDesc")}
          </span>
        </div>
      </div>
      <div class="privacy-cards">
        <NetworkCard
          title={tk("settings.privacy.cards.updateChecks")}
          tag={tk("settings.privacy.tags.updates")}
        >
          {tk("settings.privacy.cards.updateChecksDesc")}
        </NetworkCard>
        <NetworkCard
          title={tk("settings.privacy.cards.support")}
          tag={tk("settings.privacy.tags.links")}
        >
          {tk("settings.privacy.cards.supportDesc")}
        </NetworkCard>
      </div>
      <p class="field-desc">
        {tk("settings.privacy.network.footer")}
      </p>
    </Group>
  );
}

export function PrivacySection() {
  return (
    <div class="settings-section" data-testid="settings-privacy">
      <SectionHeader
        title={tk("settings.privacy.heading")}
        subtitle={tk("settings.privacy.subtitle")}
      />
      <div class="settings-hero">
        <h2 class="settings-hero-title">{tk("settings.privacy.hero.title")}</h2>
        <p class="settings-hero-body">
          {tk("settings.privacy.hero.desc")}
        </p>
      </div>
      <Network />
      <Group title={tk("settings.privacy.stored.heading")}>
        <PathField
          label={tk("settings.privacy.stored.appSupport")}
          path={appSupportFolder(platform.value)}
          desc={tk("settings.privacy.stored.appSupportDesc")}
        />
        <PathField
          label={tk("settings.privacy.stored.workspace")}
          path={exportWorkspaceLabel.value}
          desc={tk("settings.privacy.stored.workspaceDesc")}
        />
      </Group>
      <div class="settings-closing">
        <p>
          {tk("settings.privacy.policyCopy")}
        </p>
        <div class="settings-actions">
          <button type="button" class="btn btn-ghost" onClick={() => void openExternal(privacyPolicyUrl(language.value))}>
            {tk("settings.privacy.viewPolicy")}
          </button>
        </div>
      </div>
      <MessageLine kind="error" text={sectionMessage.value} testId="settings-message" />
    </div>
  );
}
