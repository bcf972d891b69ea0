// How the text of a rejected command is shown: as the core (or the bridge) sent it, except the two
// password answers, which read as the page's own plain instructions. Message lines then show the
// core's text in the page's language where the phrase table knows it (translateCoreText).
import type { KeyedText, LineText } from "../i18n/translate";

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

const INCORRECT_PASSWORD: KeyedText = { key: "intake.error.incorrectPassword" };
const PASSWORD_REQUIRED: KeyedText = { key: "intake.error.passwordRequired" };

export function userFacingError(error: unknown): LineText {
  const text = errorMessage(error);
  const lower = text.toLowerCase();
  if (lower.includes("incorrect backup password")) return INCORRECT_PASSWORD;
  if (lower.includes("backup password is required")) return PASSWORD_REQUIRED;
  return text;
}

// Whether a row's error is one of the two password answers above: the password field is at fault.
export function isPasswordError(text: LineText): boolean {
  return typeof text !== "string" && (text.key === INCORRECT_PASSWORD.key || text.key === PASSWORD_REQUIRED.key);
}

// Each loader takes a ticket when it starts; an answer whose ticket is no longer the newest is
// dropped, so a slow old request can never overwrite a newer one.
export class RequestCounter {
  private current = 0;
  next(): number {
    this.current += 1;
    return this.current;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.current;
  }
}
