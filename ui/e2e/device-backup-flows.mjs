// The connected-iPhone backup panel against the real core, with stand-in libimobiledevice tools
// (small shell scripts first in PATH) in place of an iPhone: without one the panel shows its
// no-device state (the tools answer as on Linux without usbmuxd), a locked one opens the chooser,
// one ready device starts at once, the progress bar moves, a completed job opens its import in
// Conversations, a cancelled one says that nothing was imported, unplugging takes the iPhone
// off the panel, and deleting the device import keeps the backup it was read from unless the
// dialog's box is ticked. An iPhone that encrypts its backups asks for its backup password in the
// chooser (in six languages); a wrong one keeps the backup, which then imports from the Backups list.
// Screenshots in English, German and Polish, and of the password field in all six.
//
//   node e2e/device-backup-flows.mjs --corvane <path to corvane> --out <output folder>
//
// The panel must be on screen in the Backups view (the core offers device backup on Linux and
// macOS); without it the run fails. Each flow prints "ok" or "FAILED" with its reason; the last
// line counts them.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  FIXTURES,
  FlowError,
  check,
  flowRunner,
  iconButtonFaults,
  openBrowser,
  option,
  screenshots,
  startCore,
} from "./harness.mjs";

const DEVICE_ID = "00008110-001A2B3C4D5E801E";
const STOPPED = "Connected iPhone backup was stopped. Nothing was imported.";

const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });
const { flow, fail, finish } = flowRunner();

// A plain backup for the stand-in idevicebackup2 to "write".
const generated = path.join(out, "generated");
fs.rmSync(generated, { recursive: true, force: true });
const made = spawnSync("/usr/bin/python3", [path.join(FIXTURES, "make_ingest_fixtures.py"), generated, "bulk"], {
  encoding: "utf8",
});
if (made.status !== 0) throw new Error(`fixture generation failed: ${made.stderr}`);
const source = path.join(generated, "bulk", "backup");
// An encrypted backup, as a phone that encrypts its backups makes it.
const PASSWORD = "Pässwort 1";
const madeEncrypted = spawnSync(
  "/usr/bin/python3",
  [path.join(FIXTURES, "encrypted_backup.py"), path.join(generated, "enc"), "twin", "--only-sms", "--no-plain", "--password", PASSWORD],
  { encoding: "utf8" },
);
if (madeEncrypted.status !== 0) throw new Error(`fixture generation failed: ${madeEncrypted.stderr}`);
const encryptedSource = path.join(generated, "enc", "encrypted");

// The tools, as the real ones answer for one paired iPhone. `plugged` says whether it is plugged in
// (without it, as on Linux, usbmuxd is not running and the listing fails with the real text),
// `locked` whether it is locked, and `backup-mode` whether the backup copies the fixture slowly and
// ends ("copy") or keeps running until stopped ("hang").
const tools = path.join(out, "fake-tools");
fs.rmSync(tools, { recursive: true, force: true });
fs.mkdirSync(tools, { recursive: true });
const script = (name, body) => fs.writeFileSync(path.join(tools, name), `#!/bin/sh\n${body}`, { mode: 0o755 });
script(
  "idevice_id",
  `if [ "$1" = "--list" ]; then
  if [ "$(cat "$(dirname "$0")/plugged")" = "no" ]; then echo "ERROR: Unable to retrieve device list!"; exit 255; fi
  echo "${DEVICE_ID}"; exit 0
fi
echo "Anna's iPhone"\n`,
);
script("idevicepair", `echo "SUCCESS: Validated pairing with device $2"\n`);
script(
  "ideviceinfo",
  `key=""; while [ $# -gt 0 ]; do [ "$1" = "-k" ] && key=$2; shift; done
case "$key" in
  DeviceName) echo "Anna's iPhone" ;; ProductType) echo "iPhone15,2" ;; ProductVersion) echo "17.4" ;;
  DeviceLocked) cat "$(dirname "$0")/locked" ;; WillEncrypt) cat "$(dirname "$0")/encrypts" ;; TotalDiskCapacity) echo "128000000000" ;; TotalSystemCapacity) echo "10000000000" ;;
  TotalDataCapacity) echo "118000000000" ;; AmountDataAvailable) echo "117000000000" ;;
  *) echo "ERROR: Device ${DEVICE_ID} not found!"; exit 255 ;;
esac\n`,
);
script(
  "idevicebackup2",
  `root=$5; mkdir -p "$root/$2"
if [ "$(cat "$(dirname "$0")/backup-mode")" = "hang" ]; then
  head -c 65536 /dev/zero > "$root/$2/partial"; while true; do sleep 1; done
fi
from="${source}"; [ "$(cat "$(dirname "$0")/encrypts")" = "true" ] && from="${encryptedSource}"
for f in "$from"/*; do cp -R "$f" "$root/$2/"; sleep 0.4; done
echo "Backup Successful."\n`,
);
const setMode = (mode) => fs.writeFileSync(path.join(tools, "backup-mode"), mode);
const plug = (plugged) => fs.writeFileSync(path.join(tools, "plugged"), plugged ? "yes" : "no");
const lock = (locked) => fs.writeFileSync(path.join(tools, "locked"), locked ? "true" : "false");
const encrypts = (on) => fs.writeFileSync(path.join(tools, "encrypts"), on ? "true" : "false");
encrypts(false);
setMode("copy");
plug(false);
lock(false);
process.env.PATH = `${tools}:${process.env.PATH ?? "/usr/bin:/bin"}`;

const core = await startCore(corvane, out);
const browser = await openBrowser();
const context = await browser.newContext({ viewport: { width: 1480, height: 960 }, locale: "en-US", timezoneId: "UTC" });
const page = await context.newPage();
const byTestId = (id) => page.locator(`[data-testid="${id}"]`);

try {
  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");
  const mounted = await byTestId("device-backup-method")
    .waitFor({ timeout: 15_000 })
    .then(() => true)
    .catch(() => false);
  if (!mounted) throw new FlowError("the device-backup panel is not on screen in the Backups view");
  const chipText = () => byTestId("device-backup-chip").textContent();
  const waitForChip = (text, timeout = 15_000) =>
    page.waitForFunction(
      (wanted) => document.querySelector('[data-testid="device-backup-chip"]')?.textContent === wanted,
      text,
      { timeout },
    );

  await flow("without an iPhone the panel shows its no-device state", async () => {
    await waitForChip("Not connected");
    // The stand-in answers as the listing does on Linux without usbmuxd: that is no detection issue.
    await page.waitForTimeout(2_000);  // a later poll changes nothing
    check((await chipText()) === "Not connected", `the chip reads ${await chipText()}`);
    check(
      (await byTestId("device-backup-method").textContent()).includes("Connect iPhone to back up from app"),
      "the method button does not ask to connect an iPhone",
    );
    check(await byTestId("device-backup-method").isDisabled(), "the method button is enabled without an iPhone");
    check(!(await page.locator("body").textContent()).includes("Unable to retrieve device list"), "the raw tool text shows");
    await screenshots(page, shots, "device-00-none-en");
  });

  await flow("a locked iPhone opens the chooser, which closes with its icon button", async () => {
    lock(true);
    plug(true);
    await waitForChip("Unlock iPhone");
    await byTestId("device-backup-method").click();
    const dialog = page.locator('[role="dialog"]');
    await dialog.waitFor({ timeout: 10_000 });
    const { count, faults } = await iconButtonFaults(dialog);
    check(count === 1, `the chooser has ${count} icon buttons`);
    check(faults.length === 0, `icon buttons without a drawn icon or a name: ${faults.join(", ")}`);
    await screenshots(page, shots, "device-01-locked-en");
    await dialog.getByRole("button", { name: "Close connected backup prompt" }).click();
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    lock(false);
  });

  await flow("one ready iPhone is offered and starts at once", async () => {
    await page.waitForFunction(
      () => document.querySelector('[data-testid="device-backup-chip"]')?.textContent === "Ready",
      undefined,
      { timeout: 15_000 },
    );
    await screenshots(page, shots, "device-01-ready-en");
    await byTestId("device-backup-method").click();
    await byTestId("device-backup-progress").waitFor({ timeout: 10_000 });
    check((await byTestId("device-backup-select").count()) === 0, "a chooser was shown for one ready iPhone");
  });

  await flow("the progress moves", async () => {
    const seen = new Set();
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline && seen.size < 3) {
      const stage = await byTestId("device-backup-progress").getAttribute("data-stage").catch(() => null);
      const detail = await byTestId("device-backup-detail").textContent().catch(() => null);
      if (stage) seen.add(`${stage}|${detail}`);
      await page.waitForTimeout(200);
    }
    check(seen.size >= 3, `the progress showed only ${[...seen].join(", ")}`);
    await screenshots(page, shots, "device-02-progress-en");
  });

  await flow("a completed job opens its import in Conversations", async () => {
    await byTestId("conversation-list").waitFor({ timeout: 180_000 });
    // The list draws before the import's conversations have been read.
    const shown = await byTestId("conversation-item").first().waitFor({ timeout: 15_000 }).then(() => true, () => false);
    check(shown, "the import shows no conversations");
    check(fs.readdirSync(path.join(core.appData, "backup-runs")).length === 0, "a backup workspace was left behind");
  });

  await flow("a cancelled job imports nothing and says so", async () => {
    setMode("hang");
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Backups" }).click();
    await byTestId("device-backup-method").click();
    await byTestId("device-backup-progress").waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => /copied/.test(document.querySelector('[data-testid="device-backup-detail"]')?.textContent ?? ""), undefined, {
      timeout: 20_000,
    });
    await byTestId("device-backup-cancel").click();
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid="intake-info"]')?.textContent === text,
      STOPPED,
      { timeout: 10_000 },
    );
    check((await byTestId("device-backup-progress").count()) === 0, "the progress stayed open");
    await screenshots(page, shots, "device-03-cancelled-en");
  });

  await flow("the device import shows its kept snapshot as its source", async () => {
    const row = byTestId("imported-row");
    check((await row.count()) === 1, `${await row.count()} imported rows`);
    check(!(await row.textContent()).includes("Source folder unavailable"), "the kept snapshot counts as no source");
    await row.locator(".record-head").click();
    const text = await row.textContent();
    check(text.includes("Source backup folder") && text.includes("managed-backups"), `the source is not shown: ${text}`);
    check(!text.includes("No longer present on this"), "the source reads as gone");
    await row.locator(".record-head").click();
  });

  await flow("unplugging takes the iPhone off the panel", async () => {
    await waitForChip("Ready");
    plug(false);
    await waitForChip("Not connected");
    check(await byTestId("device-backup-method").isDisabled(), "the method button stays enabled after the unplug");
    await screenshots(page, shots, "device-03b-unplugged-en");
    plug(true);
  });

  await flow("the panel reads in German", async () => {
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
    await byTestId("language-select").selectOption("de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    // The Backups view is the title bar's first button.
    await page.locator(".titlebar-buttons button").first().click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="device-backup-chip"]')?.textContent === "Bereit",
      undefined,
      { timeout: 15_000 },
    );
    await screenshots(page, shots, "device-04-ready-de");
    await byTestId("device-backup-method").click();
    await byTestId("device-backup-progress").waitFor({ timeout: 10_000 });
    await screenshots(page, shots, "device-05-progress-de");
    await byTestId("device-backup-cancel").click();
    await byTestId("device-backup-progress").waitFor({ state: "detached", timeout: 10_000 });
  });

  await flow("unplugging reads in German too", async () => {
    await waitForChip("Bereit");
    plug(false);
    await waitForChip("Nicht verbunden");
    await screenshots(page, shots, "device-06-unplugged-de");
  });

  // Words of English sentences that none of the Polish texts hold.
  const ENGLISH = /\b(the|and|your|this|into|backup|ready|unlock|trust|keep|waiting|copied|files|stopped|nothing|imported|connected|locked|please)\b/i;
  const englishIn = (text) => text.split("\n").filter((line) => ENGLISH.test(line.replaceAll("Anna's iPhone", "")));

  await flow("the panel in Polish shows no English, the core's texts included", async () => {
    plug(true);
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Einstellungen" }).click();
    await byTestId("language-select").selectOption("pl");
    await page.waitForFunction(() => document.documentElement.lang === "pl");
    // A locked iPhone: its status and advice come from the core.
    lock(true);
    await page.locator(".titlebar-buttons button").first().click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="device-backup-chip"]')?.textContent === "Odblokuj iPhone'a",
      undefined,
      { timeout: 15_000 },
    );
    const locked = await byTestId("device-backup-method").innerText();
    check(locked.includes("Nie blokuj iPhone'a podczas tworzenia kopii"), `the locked iPhone reads: ${locked}`);
    check(englishIn(locked).length === 0, `English in the panel: ${JSON.stringify(englishIn(locked))}`);
    await screenshots(page, shots, "device-06-locked-pl");

    // A backup that has copied one file so far: the core's progress detail counts it in Polish.
    lock(false);
    setMode("hang");
    await page.waitForFunction(
      () => document.querySelector('[data-testid="device-backup-chip"]')?.textContent === "Gotowy",
      undefined,
      { timeout: 15_000 },
    );
    await byTestId("device-backup-method").click();
    await byTestId("device-backup-progress").waitFor({ timeout: 10_000 });
    await page.waitForFunction(
      () => /\(1 plik\)/.test(document.querySelector('[data-testid="device-backup-method"]')?.textContent ?? ""),
      undefined,
      { timeout: 20_000 },
    );
    const working = [await byTestId("device-backup-method").innerText(), await byTestId("device-backup-progress").innerText()].join("\n");
    check(!/across 1 files/.test(working), "the detail counts in English");
    check(englishIn(working).length === 0, `English while backing up: ${JSON.stringify(englishIn(working))}`);
    await screenshots(page, shots, "device-07-progress-pl");
    await byTestId("device-backup-cancel").click();
    await byTestId("device-backup-progress").waitFor({ state: "detached", timeout: 10_000 });
    const info = await byTestId("intake-info").innerText();
    check(info !== STOPPED && englishIn(info).length === 0, `the stop reads: ${info}`);
  });

  await flow("deleting the device import asks in Polish in the app's own dialog and keeps its backup unless ticked", async () => {
    const snapshots = () =>
      fs.readdirSync(path.join(core.appData, "managed-backups")).filter((name) => name.startsWith("import-")).sort();
    const kept = snapshots();
    check(kept.length === 1, `managed-backups holds ${JSON.stringify(kept)}`);
    const row = byTestId("imported-row");
    await row.locator(".record-head").click();
    const button = byTestId("delete-import");
    await button.click();
    const dialog = page.getByRole("dialog", { name: "Usunąć ten import?" });
    await dialog.waitFor({ timeout: 5_000 });
    const text = (await dialog.innerText()).replaceAll(core.appData, "");
    for (const part of [
      "Usunięte zostaną: kopia",
      "Nie utworzono z niego żadnych eksportów.",
      "Usuń także kopię zapasową wykonaną z urządzenia Test iPhone dnia",
      "— jedyną kopię",
      "Jeśli pole nie jest zaznaczone, kopia pozostaje w",
    ]) {
      check(text.includes(part), `the dialog lacks "${part}": ${text}`);
    }
    check(englishIn(text).length === 0, `English in the dialog: ${JSON.stringify(englishIn(text))}`);
    check(!/\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b/.test(text), `an English date in the dialog: ${text}`);
    check(!(await byTestId("delete-import-snapshot").isChecked()), "the box that deletes the backup starts ticked");
    check(
      (await page.evaluate(() => document.activeElement?.textContent)) === "Anuluj",
      "the dialog does not start on Cancel",
    );
    await dialog.getByRole("button", { name: "Usuń import", exact: true }).waitFor();
    await screenshots(page, shots, "device-08-delete-import-pl");
    for (let step = 0; step < 4; step += 1) {
      await page.keyboard.press("Tab");
      check(await dialog.evaluate((node) => node.contains(document.activeElement)), "Tab moved the focus behind the dialog");
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    check(
      (await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))) === "delete-import",
      "Escape did not give the focus back to the delete button",
    );
    check((await row.count()) === 1, "Escape deleted the import");

    await button.click();
    await dialog.waitFor({ timeout: 5_000 });
    await dialog.getByRole("button", { name: "Usuń import", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="imported-row"]').length === 0, undefined, {
      timeout: 15_000,
    });
    check(JSON.stringify(snapshots()) === JSON.stringify(kept), `the unticked backup went: ${JSON.stringify(snapshots())}`);
  });

  // The chooser's password field in the six languages; the last one, English, then runs the job.
  const chooserHint = {
    pl: "Ten iPhone szyfruje swoje kopie zapasowe.",
    de: "Dieses iPhone verschlüsselt seine Backups.",
    fr: "Cet iPhone chiffre ses sauvegardes.",
    es: "Este iPhone cifra sus copias de seguridad.",
    nl: "Deze iPhone versleutelt zijn back-ups.",
    en: "This iPhone encrypts its backups.",
  };
  await flow("an iPhone that encrypts its backups asks for its password in the chooser, in six languages", async () => {
    encrypts(true);
    setMode("copy");
    for (const [language, hint] of Object.entries(chooserHint)) {
      await byTestId("titlebar-settings").click();
      await byTestId("language-select").selectOption(language);
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
      await byTestId("titlebar-backups").click();
      await page.waitForFunction(
        () => !document.querySelector('[data-testid="device-backup-method"]')?.hasAttribute("disabled"),
        undefined,
        { timeout: 15_000 },
      );
      await byTestId("device-backup-method").click();
      const field = byTestId("device-backup-password");
      await field.waitFor({ timeout: 10_000 });
      check((await byTestId("device-backup-progress").count()) === 0, `${language}: the job started without a password`);
      const dialog = await page.locator('[role="dialog"]').innerText();
      check(dialog.includes(hint), `${language}: the chooser lacks "${hint}": ${dialog}`);
      check(await byTestId("device-backup-start").isDisabled(), `${language}: Start is enabled without a password`);
      await screenshots(page, shots, `device-09-password-${language}`);
      if (language !== "en") {
        await page.keyboard.press("Escape");
        await page.locator('[role="dialog"]').waitFor({ state: "detached", timeout: 5_000 });
      }
    }
  });

  await flow("a wrong backup password keeps the backup, which then imports from Backups with the right one", async () => {
    await byTestId("device-backup-password").fill("not the password");
    await byTestId("device-backup-start").click();
    await page.waitForFunction(
      () => /password was not accepted/.test(document.querySelector('[data-testid="device-backup-error"]')?.textContent ?? ""),
      undefined,
      { timeout: 60_000 },
    ).catch(async (error) => {
      throw new FlowError(`${error.message}: ${await page.locator("body").innerText()}`);
    });
    await screenshots(page, shots, "device-10-wrong-password-en");
    const kept = fs.readdirSync(path.join(core.appData, "kept-device-backups"));
    check(kept.length === 1, `kept-device-backups holds ${JSON.stringify(kept)}`);
    await page.locator('[role="dialog"]').getByRole("button", { name: "Cancel", exact: true }).click();
    await page.locator('[role="dialog"]').waitFor({ state: "detached", timeout: 5_000 });
    encrypts(false);

    // The fixture's own id names the kept backup's row.
    const row = byTestId("backup-row").filter({ hasText: "ENCRYPTED0" });
    await row.waitFor({ timeout: 15_000 });
    await row.locator(".record-head").click();
    await row.locator('[data-testid="backup-password"]').fill(PASSWORD);
    await screenshots(page, shots, "device-11-retry-en");
    await row.getByRole("button", { name: "Import messages" }).click();
    await byTestId("conversation-list").waitFor({ timeout: 120_000 });
    const logs = path.join(core.appData, "logs");
    for (const name of fs.readdirSync(logs)) {
      const text = fs.readFileSync(path.join(logs, name), "utf8");
      check(!text.includes("not the password") && !text.includes(PASSWORD), `a backup password reached ${name}`);
    }
  });
} catch (error) {
  fail("harness", error.message);
} finally {
  await browser.close();
  await core.stop();
}
finish(shots, false);
