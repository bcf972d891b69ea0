// The messages of one conversation, grouped by day, with sender runs, attachment cards and notes.
// Every text from the library is shown as text, never as markup.
import { useEffect, useState } from "preact/hooks";
import type { ReviewChatRow, ReviewMessageRow } from "../../commands";
import { isDesktopShell } from "../../bridge";
import { call } from "../../commands";
import { FolderIcon, OpenIcon } from "../../components/icons";
import { videoPoster } from "../../components/videoPoster";
import { formatDateTime, formatDayHeading, formatMessageTime } from "../../logic/format";
import {
  groupByDay,
  isMediaOnly,
  messageAttachments,
  messageMarks,
  messageNote,
  runPlacements,
  unsentAt,
  type EnrichedAttachment,
  type MessageMark,
  type MessageNote,
} from "../../logic/messages";
import * as review from "../../state/review";
import { tk } from "../../state/i18n";

// Links leave the page only through the core, which opens them in the system's browser.
function openLink(event: MouseEvent, url: string): void {
  event.preventDefault();
  if (isDesktopShell()) {
    call("open_external_url", { url }).catch((error: unknown) => {
      review.errorLine.value = error instanceof Error ? error.message : String(error);
    });
  } else {
    globalThis.open(url, "_blank", "noopener,noreferrer");
  }
}

function ExternalLink(props: { url: string; children?: preact.ComponentChildren }) {
  return (
    <a class="attachment-link" href={props.url} rel="noopener noreferrer" onClick={(event) => openLink(event, props.url)}>
      {props.children ?? props.url}
    </a>
  );
}

function VideoPlayer(props: { url: string }) {
  const [poster, setPoster] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setPoster(null);
    void videoPoster(props.url).then((made) => {
      // A player that meanwhile shows another video ignores a late poster.
      if (current) setPoster(made);
    });
    return () => {
      current = false;
    };
  }, [props.url]);
  return <video class="attachment-media" src={props.url} controls playsInline preload="metadata" poster={poster ?? undefined} />;
}

function badgeOf(attachment: EnrichedAttachment): string {
  if (attachment.isPdf) return "PDF";
  if (attachment.isVideo) return "MOV";
  if (attachment.isAudio) return "AUD";
  return "FILE";
}

function RetainedButtons(props: { attachment: EnrichedAttachment }) {
  if (!props.attachment.row.resolvedDiskPath) return null;
  return (
    <span class="attachment-buttons">
      <button
        type="button"
        class="btn btn-icon small"
        title={tk("review.attachment.open")}
        aria-label={tk("review.attachment.open")}
        onClick={() => void review.openRetained(props.attachment, false)}
      >
        <OpenIcon size={14} />
      </button>
      <button
        type="button"
        class="btn btn-icon small"
        title={tk("review.attachment.reveal")}
        aria-label={tk("review.attachment.reveal")}
        onClick={() => void review.openRetained(props.attachment, true)}
      >
        <FolderIcon size={14} />
      </button>
    </span>
  );
}

function AttachmentCard(props: { attachment: EnrichedAttachment; links: string[] }) {
  const { attachment } = props;
  // A preview that does not load gives way to the file card.
  const [previewFailed, setPreviewFailed] = useState(false);
  if (attachment.isLinkPayload) {
    return (
      <div class="attachment-card links">
        {attachment.extractedUrls
          .filter((url) => props.links.includes(url))
          .map((url) => (
            <ExternalLink key={url} url={url} />
          ))}
      </div>
    );
  }
  let body;
  if (attachment.isImage && !previewFailed) {
    const href = attachment.downloadUrl ?? attachment.shownUrl ?? "";
    body = (
      <a class="attachment-image-link" href={href} target="_blank" rel="noopener noreferrer">
        <img
          class="attachment-media"
          src={attachment.shownUrl ?? ""}
          alt={attachment.displayName}
          onError={() => setPreviewFailed(true)}
        />
      </a>
    );
  } else if (attachment.isVideo && attachment.shownUrl) {
    body = <VideoPlayer url={attachment.shownUrl} />;
  } else if (attachment.isAudio && attachment.shownUrl) {
    body = <audio class="attachment-audio" src={attachment.shownUrl} controls preload="metadata" />;
  } else {
    body = (
      <span class="attachment-file">
        <span class="file-badge">{badgeOf(attachment)}</span>
        <span class="file-name">{attachment.displayName}</span>
        {attachment.isMissing && (
          <span class="file-missing" data-testid="attachment-missing">
            {tk("review.attachment.missing")}
          </span>
        )}
        {attachment.downloadUrl && !attachment.isPdf && !attachment.row.resolvedDiskPath && (
          <a class="attachment-link" href={attachment.downloadUrl} download={attachment.fileName || undefined}>
            {tk("review.attachment.download")}
          </a>
        )}
      </span>
    );
  }
  const media = (attachment.isImage && !previewFailed) || attachment.isVideo || attachment.isAudio;
  return (
    <div class={`attachment-card${media ? " media-card" : ""}`}>
      {body}
      <RetainedButtons attachment={attachment} />
    </div>
  );
}

function noteText(note: MessageNote): string {
  switch (note.kind) {
    case "searchMatch":
      return tk("review.message.note.searchMatch");
    case "deleted":
      return tk("review.message.note.deleted");
    case "extractedLinks":
      return tk("review.message.note.extractedLinks", { count: note.count });
    case "attachments":
      return [
        note.count > 0 ? tk("review.message.note.attachments", { count: note.count }) : null,
        note.missing > 0
          ? tk("review.message.note.missingAttachments", { count: note.missing })
          : null,
      ]
        .filter((part): part is string => part !== null)
        .join(" · ");
    case "linkPreviewHidden":
      return tk("review.message.note.linkPreviewHidden");
    case "attachmentMetadata":
      return tk("review.message.note.attachmentMetadata");
  }
}

function markText(mark: MessageMark): string {
  const time = formatDateTime(mark.atMs, "");
  switch (mark.kind) {
    case "deleted":
      return tk("review.message.mark.deleted", { time });
    case "edited":
      return tk("review.message.mark.edited", { time });
  }
}

function Message(props: { message: ReviewMessageRow; showSender: boolean; endsRun: boolean }) {
  const { message } = props;
  const rows = review.attachments.value.get(message.messageId) ?? [];
  const shown = messageAttachments(message.text ?? "", rows);
  const text = message.text ?? "";
  const hasText = text.trim() !== "";
  const note = messageNote(message, shown);
  const marks = messageMarks(message);
  const unsent = unsentAt(message);
  const classes = [
    "message",
    message.fromMe ? "sent" : "received",
    props.endsRun ? "run-end" : "",
    isMediaOnly(text, shown) ? "media-only" : "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div class={classes} data-testid="message">
      {props.showSender && (
        <span class="sender-label" data-testid="sender-label">
          {message.senderLabel}
        </span>
      )}
      {shown.visible.map((attachment) => (
        <AttachmentCard key={attachment.row.attachmentId} attachment={attachment} links={shown.links} />
      ))}
      {hasText && (
        <div
          class={`bubble${shown.visible.length > 0 ? " after-attachments" : ""}${props.endsRun && unsent === null ? " tail" : ""}`}
        >
          {text}
        </div>
      )}
      {unsent !== null && (
        <div class={`bubble unsent${props.endsRun ? " tail" : ""}`} data-testid="message-unsent">
          {tk("review.message.unsent", { time: formatDateTime(unsent, "") })}
        </div>
      )}
      {!hasText && shown.visible.length === 0 && unsent === null && (
        <div class={`bubble empty${props.endsRun ? " tail" : ""}`}>{tk("review.message.noText")}</div>
      )}
      <span class="message-meta">
        <span class="message-time">{formatMessageTime(message.timestampUtcMs)}</span>
        {note && <span class="message-note">{noteText(note)}</span>}
        {marks.map((mark) => (
          <span key={mark.kind} class="message-mark" data-testid="message-mark">
            {markText(mark)}
          </span>
        ))}
      </span>
    </div>
  );
}

export function MessageList(props: { chat: ReviewChatRow }) {
  const groups = groupByDay(review.messages.value);
  return (
    <div class="message-list" data-testid="message-list">
      {groups.map((group) => {
        const placements = runPlacements(group.messages, props.chat.participantCount);
        return (
          <section key={group.day} class="day-group" data-testid="day-group">
            <h2 class="day-divider" data-testid="day-divider">
              {formatDayHeading(group.firstTimestampMs)}
            </h2>
            {group.messages.map((message, index) => (
              <Message
                key={message.messageId}
                message={message}
                showSender={placements[index]!.showSender}
                endsRun={placements[index]!.endsRun}
              />
            ))}
          </section>
        );
      })}
    </div>
  );
}
