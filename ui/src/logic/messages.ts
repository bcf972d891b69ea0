// What the message list shows: day groups, sender runs, links in text, the enriched attachments of
// a message, and the note under it.
import type { ReviewAttachmentRow, ReviewMessageRow } from "../commands";
import { localDateField } from "./format";

export interface DayGroup {
  day: string;
  firstTimestampMs: number;
  messages: ReviewMessageRow[];
}

// Messages grouped by local calendar day, keeping the list order.
export function groupByDay(messages: readonly ReviewMessageRow[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const message of messages) {
    const day = localDateField(message.timestampUtcMs);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.messages.push(message);
    else groups.push({ day, firstTimestampMs: message.timestampUtcMs, messages: [message] });
  }
  return groups;
}

export function senderKey(message: ReviewMessageRow): string {
  if (message.fromMe) return "outgoing:owner";
  const label = (message.senderLabel ?? "").trim().toLowerCase();
  return `incoming:${label || "unknown"}`;
}

export interface RunPlacement {
  startsRun: boolean;
  endsRun: boolean;
  showSender: boolean;
}

// Where each message of one day group stands in its sender's run. A received message names its
// sender at the start of a run when the chat has more than one other participant (the owner is not
// counted among them), or when it came from a handle that is none of the chat's participants.
export function runPlacements(group: readonly ReviewMessageRow[], participantCount: number): RunPlacement[] {
  return group.map((message, index) => {
    const key = senderKey(message);
    const previous = index > 0 ? senderKey(group[index - 1]!) : null;
    const next = index + 1 < group.length ? senderKey(group[index + 1]!) : null;
    const startsRun = previous !== key;
    return {
      startsRun,
      endsRun: next !== key,
      showSender:
        !message.fromMe && (participantCount > 1 || message.senderOutsideChat) && (index === 0 || startsRun),
    };
  });
}

// Namespace addresses that image metadata carries; they are not links anyone sent.
const IGNORED_LINK_PREFIXES = [
  "www.w3.org/1999/02/22-rdf-syntax-ns",
  "w3.org/1999/02/22-rdf-syntax-ns",
  "purl.org/dc/elements/",
  "ns.adobe.com/",
  "www.iec.ch",
  "iec.ch",
  "ns.attribution.com/",
  "www.imagemagick.org",
  "imagemagick.org",
].flatMap((rest) => [`http://${rest}`, `https://${rest}`]);

export function extractLinks(text: string | null | undefined): string[] {
  if (!text) return [];
  return text.split(/\s+/).filter((token) => {
    const lower = token.toLowerCase();
    if (!lower.startsWith("http://") && !lower.startsWith("https://")) return false;
    if (token.includes("\uFFFD")) return false;
    return !IGNORED_LINK_PREFIXES.some((prefix) => lower.startsWith(prefix));
  });
}

const IMAGE_EXTENSIONS = ["heic", "heif", "jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff"];
const VIDEO_EXTENSIONS = ["mov", "mp4", "m4v", "avi", "3gp", "hevc", "mpeg", "mpg", "wmv", "mkv"];
const AUDIO_EXTENSIONS = ["m4a", "mp3", "wav", "aac", "caf", "aif", "aiff", "amr", "m4b", "ogg", "oga", "opus"];

export interface EnrichedAttachment {
  row: ReviewAttachmentRow;
  fileName: string;
  displayName: string;
  downloadUrl: string | null;
  isImage: boolean;
  isPdf: boolean;
  isVideo: boolean;
  isAudio: boolean;
  shownUrl: string | null;
  extractedUrls: string[];
  isLinkPayload: boolean;
  // The library holds no copy of the file and no preview of it: the file is missing here.
  isMissing: boolean;
}

function endsWithExtension(name: string, extensions: readonly string[]): boolean {
  return extensions.some((extension) => name.endsWith(`.${extension}`));
}

export function enrichAttachment(row: ReviewAttachmentRow, assetUrl: (path: string) => string): EnrichedAttachment {
  const fileName = (row.originalFilename ?? "").trim() || (row.transferName ?? "").trim();
  const lowerName = fileName.toLowerCase();
  const mime = (row.mimeType ?? "").trim().toLowerCase();
  const diskPath = (row.resolvedDiskPath ?? "").trim();
  const downloadUrl = diskPath ? assetUrl(diskPath) : (row.previewDataUrl ?? null);
  const isImage = (mime.startsWith("image/") || endsWithExtension(lowerName, IMAGE_EXTENSIONS)) && !!row.previewDataUrl;
  const isPdf = mime === "application/pdf" || lowerName.endsWith(".pdf");
  const isVideo =
    (mime.startsWith("video/") || mime === "application/mp4" || endsWithExtension(lowerName, VIDEO_EXTENSIONS)) &&
    downloadUrl !== null;
  const isAudio = (mime.startsWith("audio/") || endsWithExtension(lowerName, AUDIO_EXTENSIONS)) && downloadUrl !== null;
  const shownUrl = row.previewDataUrl ?? (isVideo || isAudio ? downloadUrl : null);
  return {
    row,
    fileName,
    displayName: fileName || (row.mimeType ?? "").trim() || "Attachment",
    downloadUrl,
    isImage,
    isPdf,
    isVideo,
    isAudio,
    shownUrl,
    extractedUrls: extractLinks(row.extractedText),
    isLinkPayload: lowerName.endsWith(".pluginpayloadattachment"),
    isMissing: !diskPath && !(row.previewDiskPath ?? "").trim() && !row.previewDataUrl,
  };
}

export interface MessageAttachments {
  visible: EnrichedAttachment[];
  hiddenCount: number;
  // The link-preview URLs shown for the message.
  links: string[];
}

// A link payload contributes its URLs only when the text holds no link of its own, and is hidden
// when it contributes none; every other attachment is shown.
export function messageAttachments(text: string, attachments: readonly EnrichedAttachment[]): MessageAttachments {
  const textHasLink = extractLinks(text).length > 0;
  const visible: EnrichedAttachment[] = [];
  const links: string[] = [];
  let hiddenCount = 0;
  for (const attachment of attachments) {
    if (attachment.isLinkPayload) {
      if (!textHasLink && attachment.extractedUrls.length > 0) {
        visible.push(attachment);
        links.push(...attachment.extractedUrls);
      } else {
        hiddenCount += 1;
      }
    } else {
      visible.push(attachment);
    }
  }
  return { visible, hiddenCount, links };
}

export function isMediaOnly(text: string, shown: MessageAttachments): boolean {
  return (
    text.trim() === "" &&
    shown.links.length === 0 &&
    shown.visible.length > 0 &&
    shown.visible.every((attachment) => attachment.isImage || attachment.isVideo || attachment.isAudio)
  );
}

// A time the phone recorded for a message changed after it was sent, shown under the message: when
// the owner deleted it and when its text was last edited. An unsent message says so in its bubble
// instead (unsentAt).
export interface MessageMark {
  kind: "deleted" | "edited";
  atMs: number;
}

function recordedTime(ms: number | null | undefined): number | null {
  return typeof ms === "number" && Number.isFinite(ms) ? ms : null;
}

export function messageMarks(message: ReviewMessageRow): MessageMark[] {
  const marks: MessageMark[] = [];
  const deletedAt = recordedTime(message.deletedAtMs);
  if (message.deletedBestEffort && deletedAt !== null) marks.push({ kind: "deleted", atMs: deletedAt });
  const editedAt = recordedTime(message.editedAtMs);
  if (editedAt !== null) marks.push({ kind: "edited", atMs: editedAt });
  return marks;
}

// When the sender unsent the message; null for a message that was not unsent.
export function unsentAt(message: ReviewMessageRow): number | null {
  return recordedTime(message.unsentAtMs);
}

export type MessageNote =
  | { kind: "searchMatch" }
  | { kind: "deleted" }
  | { kind: "extractedLinks"; count: number }
  | { kind: "attachments"; count: number; missing: number }
  | { kind: "linkPreviewHidden" }
  | { kind: "attachmentMetadata" };

export function messageNote(message: ReviewMessageRow, shown: MessageAttachments): MessageNote | null {
  if (!message.deletedBestEffort && !message.hasAttachments && !message.isHit) return null;
  if (message.isHit) return { kind: "searchMatch" };
  if (message.deletedBestEffort) return { kind: "deleted" };
  if (shown.links.length > 0) return { kind: "extractedLinks", count: shown.links.length };
  if (shown.visible.length > 0) {
    const missing = shown.visible.filter((attachment) => attachment.isMissing).length;
    return { kind: "attachments", count: shown.visible.length - missing, missing };
  }
  if (shown.hiddenCount > 0) return { kind: "linkPreviewHidden" };
  return { kind: "attachmentMetadata" };
}
