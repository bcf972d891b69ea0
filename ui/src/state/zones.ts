// The zones the report-zone selectors offer, built once per page (UTC always among them). The
// chosen zone and the system's own zone are always offered, also when the page's list lacks them:
// otherwise a default zone could never be set back to the system's.
import { systemTimeZone, zoneList } from "../logic/preferences";

let zones: string[] | null = null;

export function zoneOptions(chosen: string, systemZone: string = systemTimeZone()): string[] {
  const supported = typeof Intl.supportedValuesOf === "function" ? () => Intl.supportedValuesOf("timeZone") : undefined;
  zones ??= zoneList(systemTimeZone(), supported);
  const extra = [...new Set([chosen, systemZone])].filter((zone) => zone !== "" && !zones!.includes(zone));
  return [...extra, ...zones];
}
