// Typed calls of the desktop shell's own facilities (window, dialogs, operating system), which
// travel over the same bridge as the application's commands.
import { invoke } from "./bridge";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  recursive?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// Starts moving the window with the pointer (the custom title bar).
export function startDragging(): Promise<void> {
  return invoke<void>("window.start_dragging");
}

// The chosen path (paths when `multiple`), or null when the dialog was cancelled.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("dialog.open", { options });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("dialog.save", { options });
}

// The operating system's locale as a BCP-47 tag such as "de-DE", or null when it has none.
export function osLocale(): Promise<string | null> {
  return invoke<string | null>("os.locale");
}

// "linux", "macos", ...
export function osPlatform(): Promise<string> {
  return invoke<string>("os.platform");
}

// Whether this build can back up a USB-connected iPhone.
export function deviceBackupAvailable(): Promise<boolean> {
  return invoke<boolean>("app.device_backup_available");
}

// The URL under which the page can load a file of the application-data folder (retained
// attachments and contact pictures); the core refuses everything else.
export function assetUrl(path: string): string {
  return `/asset/${encodeURIComponent(path)}`;
}
