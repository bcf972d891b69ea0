// How the text of a rejected command is shown: unchanged, except the two password answers, which
// read as plain instructions. Message lines then show it in the page's language where the phrase
// table knows it (translateCoreText).
import { CONNECTION_LOST, NOT_IN_DESKTOP_SHELL } from "../bridge";

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

export function userFacingError(error: unknown): string {
  const text = errorMessage(error);
  const lower = text.toLowerCase();
  if (lower.includes("incorrect backup password")) return "Incorrect backup password.";
  if (lower.includes("backup password is required")) return "Enter the backup password to continue.";
  return text;
}

// Whether a row's error is one of the two password answers above: the password field is at fault.
export function isPasswordError(text: string): boolean {
  return text === "Incorrect backup password." || text === "Enter the backup password to continue.";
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

// The texts of the bridge and the core that can reach a message line as they are; the phrase
// table translates each of them.
export const SHOWN_CORE_MESSAGES: readonly string[] = [
  NOT_IN_DESKTOP_SHELL,
  CONNECTION_LOST,
  "Incorrect backup password.",
  "Enter the backup password to continue.",
  "Choose where to save the support bundle.",
  "The support bundle is a ZIP archive: choose a file name ending in .zip.",
  "An export that is still running cannot be deleted.",
  "This import cannot be deleted while one of its exports is still running.",
  "export output folder is unavailable.",
  "refusing to delete an unexpected export folder.",
  "Only http://, https://, and mailto: URLs are supported.",
];
