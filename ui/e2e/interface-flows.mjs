// Flows of the interface against the real core that a new user meets: the senders of a group of the
// owner and two others, the prompt for a backup that is imported again, an output folder typed for
// one export, and About in Polish with an update feed that cannot work.
//
//   node e2e/interface-flows.mjs --corvane <path to corvane> --out <output folder>
//
// Each flow prints "ok" or "FAILED" with its reason; the last line counts them. A flow that needs an
// earlier one is not run when that one failed. Exit status: 0 when all passed, 1 when one failed.
import fs from "node:fs";
import path from "node:path";
import { check, flowRunner, openBrowser, option, screenshots, startCore, writeTrioBackups } from "./harness.mjs";

// A minisign public key of the right form; the http endpoint is refused before it is used.
const PUBLIC_KEY = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
const HTTP_FEED = "http://updates.example/feed.json";

const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });
const { flow, fail, finish } = flowRunner();

// The one version of the application, which the core reports and the page shows.
const PROJECT_VERSION = /^project\(corvane VERSION (\S+) /m.exec(
  fs.readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8"),
)[1];

// Words of English sentences that none of the Polish texts hold.
const ENGLISH = /\b(the|and|your|this|into|with|backup|update|updates|enabled|manual|automatic|desktop app)\b/i;

const { root: scanRoot, laterRoot } = writeTrioBackups(out);
const core = await startCore(corvane, out);
const home = path.join(out, "home");
// What a relative folder would be made in: the folder the core runs in, which is this one.
const workingFolder = process.cwd();
const browser = await openBrowser();
const page = await browser.newPage({ viewport: { width: 1480, height: 960 }, locale: "en-US", timezoneId: "UTC" });
const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const trioRow = () => byTestId("backup-row").filter({ hasText: "00008110-TRIO" });

async function addScanPath(folder) {
  await page.getByRole("button", { name: "Scan locations", exact: true }).click();
  await page.locator("#add-scan-path").fill(folder);
  await page.getByRole("button", { name: "Add path", exact: true }).click();
  await page.getByRole("button", { name: "All backups", exact: true }).click();
}
const activeTestId = () => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? "");

let aboutCore = null;
try {
  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");

  await flow("a group of the owner and two others names both senders", async () => {
    await addScanPath(scanRoot);
    await trioRow().waitFor({ timeout: 30_000 });
    await trioRow().locator(".record-head").click();
    await trioRow().getByRole("button", { name: "Import messages", exact: true }).click();
    await byTestId("conversation-list").waitFor({ timeout: 120_000 });
    await byTestId("conversation-item").filter({ hasText: "Trio" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="chat-title"]')?.textContent === "Trio");
    await byTestId("sender-label").first().waitFor({ timeout: 30_000 });
    const names = (await byTestId("sender-label").allInnerTexts()).map((name) => name.trim());
    check(new Set(names).size === 2, `the senders are named ${JSON.stringify(names)}`);
    check(!names.includes("You"), "the owner's own messages name their sender");
    await screenshots(page, shots, "interface-01-trio", [{ width: 1480, height: 960 }]);
  });

  await flow("a later backup of the same iPhone asks first, and keeping both is the default", async () => {
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Backups" }).click();
    await addScanPath(laterRoot);
    await trioRow().waitFor({ timeout: 30_000 });
    if (!(await trioRow().getByRole("button", { name: "Import messages", exact: true }).isVisible())) {
      await trioRow().locator(".record-head").click();
    }
    await trioRow().getByRole("button", { name: "Import messages", exact: true }).click();
    const prompt = page.getByRole("dialog", { name: "This device already has imported messages" });
    await prompt.waitFor();
    check((await activeTestId()) === "duplicate-keep-both", "the focus is not on Keep both snapshots");
    const keep = byTestId("duplicate-keep-both");
    check((await keep.getAttribute("class")).includes("btn-primary"), "Keep both snapshots is not the primary button");
    check(!(await byTestId("duplicate-replace").getAttribute("class")).includes("btn-primary"), "Replace is a primary button");
    const warning = await byTestId("duplicate-replace-warning").innerText();
    check(/Replacing deletes the import of .+ and its \d+ messages\./.test(warning), `the prompt says: ${warning}`);
    // The keyboard stays in the dialog.
    for (let step = 0; step < 6; step += 1) {
      await page.keyboard.press(step % 2 ? "Shift+Tab" : "Tab");
      await page.keyboard.press("Tab");
      const inside = await prompt.evaluate((dialog) => dialog.contains(document.activeElement));
      check(inside, "Tab moved the focus behind the dialog");
    }
    await screenshots(page, shots, "interface-02-duplicate", [{ width: 1480, height: 960 }]);
    await keep.focus();
    await page.keyboard.press("Enter");
    await prompt.waitFor({ state: "detached" });
    await byTestId("conversation-list").waitFor({ timeout: 120_000 });
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Backups" }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="imported-row"]').length === 2, undefined, {
      timeout: 30_000,
    });
  });

  await flow("a folder typed for one export is used for it alone, named in the result, and kept only when asked", async () => {
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Conversations" }).click();
    await byTestId("conversation-item").filter({ hasText: "Trio" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="chat-title"]')?.textContent === "Trio");
    const savedFolder = () => JSON.parse(fs.readFileSync(path.join(core.appData, "ui-preferences.json"), "utf8")).exportOutputRoot ?? null;
    const before = savedFolder();
    const exportInto = async (typed, asDefault) => {
      await byTestId("open-export").click();
      await byTestId("format-html").click();
      await byTestId("export-output-root").fill(typed);
      if (asDefault) await byTestId("export-output-as-default").locator("input").check();
      await byTestId("export-build").click();
      const outcome = page.locator('[data-testid="export-result"], [data-testid="export-error"]').first();
      await outcome.waitFor({ timeout: 180_000 });
    };

    // "~/Exports" is the home folder's, for this export only.
    const expanded = path.join(home, "Exports");
    await exportInto("~/Exports", false);
    check(!(await byTestId("export-error").isVisible()), `the export failed: ${await byTestId("export-error").innerText().catch(() => "")}`);
    const made = fs.readdirSync(expanded).filter((name) => /^export-\d+$/.test(name));
    check(made.length === 1 && fs.existsSync(path.join(expanded, made[0], "index.html")), `${expanded} holds ${made}`);
    check(!fs.existsSync(path.join(workingFolder, "~")), "a folder named ~ was made");
    const named = await byTestId("export-result-folder").innerText();
    check(named.includes(path.join(expanded, made[0] ?? "")), `the result names: ${named}`);
    check(savedFolder() === before, `the default became ${savedFolder()}`);
    await screenshots(page, shots, "interface-03-folder-for-one-export", [{ width: 1200, height: 760 }]);

    // The next opening starts from the default again; a relative folder is refused.
    await byTestId("export-close").click();
    await byTestId("open-export").click();
    const shown = await byTestId("export-output-root").inputValue();
    check(shown === (before ?? ""), `the panel opened with ${shown}`);
    await byTestId("export-close").click();
    await exportInto("relative/x", false);
    check((await byTestId("export-error").innerText()).includes("must be a full path"), "the build was not refused");
    check(!fs.existsSync(path.join(workingFolder, "relative")), "a relative folder was made");
    await screenshots(page, shots, "interface-03-relative-folder", [{ width: 1200, height: 760 }]);

    // "Use as default" keeps the folder, written out in full.
    await byTestId("export-close").click();
    await exportInto("~/Kept", true);
    check(!(await byTestId("export-error").isVisible()), `the export failed: ${await byTestId("export-error").innerText().catch(() => "")}`);
    check(savedFolder() === path.join(home, "Kept"), `the saved output folder is ${savedFolder()}`);
  });

  await flow("About in Polish with an http update feed shows the platform and the configuration error", async () => {
    aboutCore = await startCore(corvane, path.join(out, "about"), {
      env: { CORVANE_UPDATER_ENDPOINTS: HTTP_FEED, CORVANE_UPDATER_PUBLIC_KEY: PUBLIC_KEY },
    });
    await page.goto(aboutCore.startUrl);
    await page.waitForSelector(".window-shell");
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
    await byTestId("language-select").selectOption("pl");
    await page.waitForFunction(() => document.documentElement.lang === "pl");
    await byTestId("settings-nav-about").click();
    const about = byTestId("settings-about");
    await about.waitFor();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="about-update-tag"]')?.textContent === "Błąd konfiguracji",
      undefined,
      { timeout: 10_000 },
    );
    const version = await byTestId("about-version").innerText();
    check(version.includes("Linux") && !version.includes("macOS"), `the version line reads: ${version}`);
    check(version.includes(` ${PROJECT_VERSION} `), `the version line does not show ${PROJECT_VERSION}: ${version}`);
    const updates = await byTestId("about-updates").innerText();
    check(updates.includes(`adres ${HTTP_FEED} nie używa protokołu https`), `the updates card reads: ${updates}`);
    const details = await about.locator(".about-details").innerText();
    check(details.includes("Aplikacja na system Linux") && !details.includes("macOS"), `the details read: ${details}`);
    const text = (await about.innerText()).replaceAll(HTTP_FEED, "");
    const english = text.split("\n").filter((line) => ENGLISH.test(line) && !/Corvane|libimobiledevice|idevice/.test(line));
    check(english.length === 0, `English in the Polish About: ${JSON.stringify(english)}`);
    await screenshots(page, shots, "interface-04-about-pl", [{ width: 1480, height: 960 }]);
  });
} catch (error) {
  fail("harness", error.message);
} finally {
  await page.screenshot({ path: path.join(out, "last.png") }).catch(() => {});
  await browser.close().catch(() => {});
  await core.stop();
  await aboutCore?.stop();
}

finish(shots, false);
