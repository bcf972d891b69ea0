import { describe, expect, it } from "vitest";
import type { ReviewAttachmentRow } from "../commands";
import {
  enrichAttachment,
  extractLinks,
  groupByDay,
  isMediaOnly,
  messageAttachments,
  messageMarks,
  messageNote,
  type EnrichedAttachment,
  runPlacements,
  unsentAt,
} from "./messages";
import { messageRow } from "./testRows";

const asset = (path: string) => `/asset/${encodeURIComponent(path)}`;

function attachment(change: Partial<ReviewAttachmentRow> = {}): ReviewAttachmentRow {
  return {
    attachmentId: 1,
    messageId: 1,
    originalFilename: null,
    mimeType: null,
    transferName: null,
    resolvedDiskPath: null,
    previewDiskPath: null,
    previewMimeType: null,
    extractedText: null,
    totalBytes: null,
    previewDataUrl: null,
    ...change,
  };
}

describe("day groups and sender runs", () => {
  it("groups by local calendar day in list order", () => {
    // 23:30 UTC on 1 March is already 2 March in Warsaw.
    const rows = [
      messageRow({ messageId: 3, timestampUtcMs: Date.parse("2024-03-01T23:30:00Z") }),
      messageRow({ messageId: 2, timestampUtcMs: Date.parse("2024-03-01T22:30:00Z") }),
      messageRow({ messageId: 1, timestampUtcMs: Date.parse("2024-03-01T08:00:00Z") }),
    ];
    expect(groupByDay(rows).map((group) => [group.day, group.messages.map((m) => m.messageId)])).toEqual([
      ["2024-03-02", [3]],
      ["2024-03-01", [2, 1]],
    ]);
  });

  it("names the sender at the start of each received run when the chat has two others or more", () => {
    const group = [
      messageRow({ messageId: 1, senderLabel: "Alice" }),
      messageRow({ messageId: 2, senderLabel: " alice " }),
      messageRow({ messageId: 3, senderLabel: "Bob" }),
      messageRow({ messageId: 4, fromMe: true, senderLabel: "Me" }),
      messageRow({ messageId: 5, senderLabel: "Bob" }),
    ];
    // The owner and two others: the participant count holds the two others.
    expect(runPlacements(group, 2)).toEqual([
      { startsRun: true, endsRun: false, showSender: true },
      { startsRun: false, endsRun: true, showSender: false },
      { startsRun: true, endsRun: true, showSender: true },
      { startsRun: true, endsRun: true, showSender: false },
      { startsRun: true, endsRun: true, showSender: true },
    ]);
    expect(runPlacements(group, 1).some((placement) => placement.showSender)).toBe(false);
  });

  it("names a sender who is none of a one-to-one chat's participants", () => {
    const group = [
      messageRow({ messageId: 1, senderLabel: "Alice" }),
      messageRow({ messageId: 2, senderLabel: "+48 600 100 200", senderOutsideChat: true }),
      messageRow({ messageId: 3, senderLabel: "Alice" }),
    ];
    expect(runPlacements(group, 1).map((placement) => placement.showSender)).toEqual([false, true, false]);
  });
});

describe("links in text", () => {
  it.each([
    ["see https://example.com/a and HTTP://X.org", ["https://example.com/a", "HTTP://X.org"]],
    ["ftp://example.com www.example.com", []],
    ["https://bad\uFFFD.com", []],
    ["http://ns.adobe.com/xap/1.0/ https://www.w3.org/1999/02/22-rdf-syntax-ns# http://purl.org/dc/elements/1.1/", []],
    ["https://imagemagick.org/x http://www.iec.ch https://ns.attribution.com/ads/1.0/ https://keep.me", ["https://keep.me"]],
  ])("%j gives %j", (text, expected) => {
    expect(extractLinks(text)).toEqual(expected);
  });
});

describe("attachments of a message", () => {
  it.each([
    ["a picture with a preview is an image", { mimeType: "image/jpeg", previewDataUrl: "data:x" }, "isImage", true],
    ["a picture without a preview is not", { originalFilename: "a.HEIC" }, "isImage", false],
    ["a retained movie is a video", { transferName: "clip.MOV", resolvedDiskPath: "/m/clip.MOV" }, "isVideo", true],
    ["a movie without any URL is not", { mimeType: "video/quicktime" }, "isVideo", false],
    ["a voice memo with a file is audio", { originalFilename: "memo.caf", resolvedDiskPath: "/m/memo.caf" }, "isAudio", true],
    ["a PDF by its name", { originalFilename: "scan.PDF" }, "isPdf", true],
    ["a link payload by its name", { transferName: "x.pluginPayloadAttachment" }, "isLinkPayload", true],
  ] as const)("%s", (_name, change, field, expected) => {
    expect(enrichAttachment(attachment(change), asset)[field]).toBe(expected);
  });

  it("names and addresses an attachment", () => {
    const retained = enrichAttachment(attachment({ originalFilename: " a.png ", resolvedDiskPath: " /m/a b.png " }), asset);
    expect(retained.displayName).toBe("a.png");
    expect(retained.downloadUrl).toBe("/asset/%2Fm%2Fa%20b.png");
    expect(enrichAttachment(attachment({ mimeType: " text/vcard " }), asset).displayName).toBe("text/vcard");
    expect(enrichAttachment(attachment(), asset).displayName).toBe("Attachment");
    const video = enrichAttachment(attachment({ mimeType: "video/mp4", resolvedDiskPath: "/m/v.mp4" }), asset);
    expect(video.shownUrl).toBe("/asset/%2Fm%2Fv.mp4");
  });

  const payload = (urls: string) =>
    enrichAttachment(attachment({ transferName: "x.pluginPayloadAttachment", extractedText: urls }), asset);

  it.each([
    ["a text link hides the payload", "look https://a.example", [payload("https://a.example")], 0, 1, "linkPreviewHidden"],
    ["without a text link the payload shows its URLs", "look", [payload("https://a.example https://b.example")], 1, 0, "extractedLinks"],
    ["a payload without URLs is hidden", "", [payload("")], 0, 1, "linkPreviewHidden"],
    ["other attachments are shown", "", [enrichAttachment(attachment({ mimeType: "image/png", previewDataUrl: "data:x" }), asset)], 1, 0, "attachments"],
    ["no rows at all", "", [], 0, 0, "attachmentMetadata"],
  ])("%s", (_name, text, rows, visible, hidden, note) => {
    const shown = messageAttachments(text, rows);
    expect(shown.visible).toHaveLength(visible);
    expect(shown.hiddenCount).toBe(hidden);
    expect(messageNote(messageRow({ text, hasAttachments: true }), shown)?.kind).toBe(note);
  });

  it("counts the attachments whose file the library lacks as missing, not as retained", () => {
    const kept = enrichAttachment(attachment({ originalFilename: "a.png", resolvedDiskPath: "/m/a.png" }), asset);
    const previewOnly = enrichAttachment(attachment({ originalFilename: "b.heic", previewDiskPath: "/m/b.jpg" }), asset);
    const absent = enrichAttachment(attachment({ originalFilename: "c.mov", mimeType: "video/quicktime" }), asset);
    expect([kept.isMissing, previewOnly.isMissing, absent.isMissing]).toEqual([false, false, true]);
    const note = (rows: EnrichedAttachment[]) => messageNote(messageRow({ hasAttachments: true }), messageAttachments("", rows));
    expect(note([absent])).toEqual({ kind: "attachments", count: 0, missing: 1 });
    expect(note([kept, previewOnly, absent])).toEqual({ kind: "attachments", count: 2, missing: 1 });
  });

  it("puts a search match and a deletion mark before the attachment notes", () => {
    const shown = messageAttachments("", [payload("https://a.example")]);
    expect(messageNote(messageRow({ hasAttachments: true, isHit: true, deletedBestEffort: true }), shown)?.kind).toBe("searchMatch");
    expect(messageNote(messageRow({ hasAttachments: true, deletedBestEffort: true }), shown)?.kind).toBe("deleted");
    expect(messageNote(messageRow(), shown)).toBeNull();
  });

  it("marks a message of only pictures or sound as media-only", () => {
    const image = enrichAttachment(attachment({ mimeType: "image/png", previewDataUrl: "data:x" }), asset);
    const file = enrichAttachment(attachment({ originalFilename: "a.zip" }), asset);
    expect(isMediaOnly(" ", messageAttachments("", [image]))).toBe(true);
    expect(isMediaOnly("caption", messageAttachments("caption", [image]))).toBe(false);
    expect(isMediaOnly("", messageAttachments("", [image, file]))).toBe(false);
  });
});

describe("messages changed after they were sent", () => {
  const at = Date.parse("2024-03-02T09:15:00Z");
  it.each([
    ["a message as sent (or a row of an older core, without the times)", {}, [], null],
    ["an edited message", { editedAtMs: at }, [{ kind: "edited", atMs: at }], null],
    ["an unsent message, in its bubble only", { text: "", unsentAtMs: at }, [], at],
    ["a deleted message with its time", { deletedBestEffort: true, deletedAtMs: at }, [{ kind: "deleted", atMs: at }], null],
    ["a deleted message whose time the phone did not keep", { deletedBestEffort: true, deletedAtMs: null }, [], null],
    ["a deletion time without the deleted flag", { deletedAtMs: at }, [], null],
    [
      "a deleted and edited message, deletion first",
      { deletedBestEffort: true, deletedAtMs: at + 1, editedAtMs: at },
      [
        { kind: "deleted", atMs: at + 1 },
        { kind: "edited", atMs: at },
      ],
      null,
    ],
  ] as const)("%s", (_name, change, marks, unsent) => {
    const message = messageRow(change);
    expect(messageMarks(message)).toEqual(marks);
    expect(unsentAt(message)).toBe(unsent);
  });
});
