// The update controls of Settings › About: the update button, the card of an offered update, the
// update message, and the install prompt that nothing closes while the update installs.
import { isDesktopShell } from "../bridge";
import type { AvailableUpdateRow } from "../commands";
import { formatShortDate } from "../logic/format";
import { offeredUpdate, promptClosable, promptShown, publishedAtMs, updateButton } from "../logic/updates";
import { tk } from "../state/i18n";
import {
  checkForUpdates,
  closeInstallPrompt,
  installUpdate,
  installingUpdate,
  lastUpdateCheck,
  openInstallPrompt,
  updateMessage,
  updateState,
} from "../state/updates";
import { MessageLine, Modal } from "./controls";
import { CloseIcon } from "./icons";

// "Check for updates" / "Checking...", or "Install update {version}" / "Installing..." once a check
// found one (a click then opens the install prompt).
export function UpdateButton() {
  const button = updateButton(updateState(), isDesktopShell());
  if (button.kind === "install") {
    return (
      <button
        type="button"
        class="btn btn-primary"
        disabled={button.disabled}
        onClick={openInstallPrompt}
        data-testid="about-update-button"
      >
        {button.busy
          ? tk("settings.about.installing")
          : tk("settings.about.installUpdateVersion", { version: button.version })}
      </button>
    );
  }
  return (
    <button
      type="button"
      class="btn btn-ghost"
      disabled={button.disabled}
      onClick={() => void checkForUpdates(false)}
      data-testid="about-update-button"
    >
      {button.busy ? tk("settings.about.checking") : tk("settings.about.checkForUpdates")}
    </button>
  );
}

function ReleaseDetails(props: { update: AvailableUpdateRow; versionKey: string; publishedKey: string }) {
  const date = formatShortDate(publishedAtMs(props.update.publishedAt), tk("common.unknownDate"));
  return (
    <div class="privacy-card update-release" data-testid="update-release">
      <span class="field-label">{tk(props.versionKey, { version: props.update.version })}</span>
      <span class="about-version">{tk(props.publishedKey, { date })}</span>
      {props.update.notes ? <p class="settings-topic-body update-release-notes">{props.update.notes}</p> : null}
    </div>
  );
}

// The offered update's version, publication date and notes, while the last check reports one.
export function AvailableUpdateCard() {
  const update = offeredUpdate(lastUpdateCheck.value);
  if (!update) return null;
  return (
    <ReleaseDetails update={update} versionKey="settings.about.releaseVersion" publishedKey="settings.about.releasePublished" />
  );
}

// The update message ("Corvane 1.26.5 is up to date.", the installation's answer). The update
// error line is the About section's own.
export function UpdateMessage() {
  return <MessageLine kind="success" text={updateMessage.value} testId="about-update-message" />;
}

export function UpdateInstallPrompt() {
  const state = updateState();
  const update = offeredUpdate(state.lastCheck);
  if (!promptShown(state) || !update) return null;
  const closable = promptClosable(state);
  const installing = installingUpdate.value;
  return (
    <Modal onBackdrop={closeInstallPrompt} labelledBy="update-prompt-title" variant="update-modal">
      <header class="modal-header">
        <div>
          <p class="modal-section">{tk("settings.modal.update.section")}</p>
          <h2 id="update-prompt-title" class="modal-title">
            {tk("settings.modal.update.title", { version: update.version })}
          </h2>
        </div>
        <button
          type="button"
          class="btn btn-icon"
          aria-label={tk("settings.modal.update.close")}
          title={tk("settings.modal.update.close")}
          disabled={!closable}
          onClick={closeInstallPrompt}
        >
          <CloseIcon />
        </button>
      </header>
      <div class="modal-body">
        <p>{tk("settings.modal.update.body.available")}</p>
        <p>
          {tk("settings.modal.update.body.safe")}
        </p>
        <ReleaseDetails update={update} versionKey="settings.modal.update.version" publishedKey="settings.modal.update.published" />
        <MessageLine kind="error" text={state.error} testId="update-prompt-error" />
      </div>
      <footer class="modal-actions">
        <button type="button" class="btn btn-ghost" disabled={!closable} onClick={closeInstallPrompt}>
          {tk("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          disabled={installing}
          onClick={() => void installUpdate()}
          data-testid="update-prompt-install"
        >
          {installing
            ? tk("settings.modal.update.installing")
            : tk("settings.modal.update.cta")}
        </button>
      </footer>
    </Modal>
  );
}
