// The export workspace path as the core reports it (empty while unknown), read again after every
// change that may move it.
import { signal } from "@preact/signals";
import { isDesktopShell } from "../bridge";
import { call } from "../commands";

export const workspacePath = signal("");

export async function readWorkspacePath(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    workspacePath.value = await call("get_export_workspace_path");
  } catch {
    workspacePath.value = "";
  }
}
