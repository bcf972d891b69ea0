// The export panel's flows against the real core: one conversation exported as HTML, PDF, JSON and
// XLSX, with and without media and once into a password-protected ZIP, each checked on disk; a
// failed export; the panel in English and Polish; the history and its deletion question, and an
// import deleted in Polish whose exports stay in the history.
//
//   node e2e/export-flows.mjs --corvane <path to corvane> --out <output folder>
//
// Each flow prints "ok" or "FAILED" with its reason; the last line counts them. A flow that needs an
// earlier one is not run when that one failed. Exit status: 0 when all passed, 1 when one failed
// (an export command that answers it is "not available yet" fails its flow).
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  check,
  FlowError,
  flowRunner,
  iconButtonFaults,
  openBrowser,
  option,
  screenshots,
  startCore,
  tool,
  writeMediaBackup,
} from "./harness.mjs";

const ZIP_PASSWORD = "correct horse";
const PANEL_SIZE = [{ width: 1200, height: 760 }];


const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });

const { flow, fail, finish } = flowRunner();

// Every file the manifest lists exists with its size and SHA-256.
function verifyManifest(exportDir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(exportDir, "manifest.json"), "utf8"));
  check(manifest.exportId === path.basename(exportDir), `the manifest names ${manifest.exportId}`);
  check(Array.isArray(manifest.artifacts) && manifest.artifacts.length > 0, "the manifest lists no files");
  for (const artifact of manifest.artifacts) {
    const file = path.join(exportDir, ...artifact.relativePath.split("/"));
    check(fs.existsSync(file), `${artifact.relativePath} is missing`);
    const bytes = fs.readFileSync(file);
    check(bytes.length === artifact.totalBytes, `${artifact.relativePath} has ${bytes.length} bytes, not ${artifact.totalBytes}`);
    const hash = crypto.createHash("sha256").update(bytes).digest("hex");
    check(hash === artifact.sha256, `${artifact.relativePath} hashes to ${hash}, not ${artifact.sha256}`);
  }
  return manifest;
}

const scanRoot = writeMediaBackup(out);
const outputFolder = path.join(out, "chosen-exports");
fs.rmSync(outputFolder, { recursive: true, force: true });
fs.mkdirSync(outputFolder, { recursive: true });
// A regular file where the failing export expects a folder.
const blocker = path.join(out, "blocker");
fs.writeFileSync(blocker, "not a folder\n");

const core = await startCore(corvane, out, { dialogAnswer: outputFolder });
const browser = await openBrowser();
const page = await browser.newPage({ viewport: PANEL_SIZE[0], locale: "en-US", timezoneId: "UTC" });
const policyViolations = [];
page.on("console", (message) => {
  if (/Content Security Policy|Refused to/i.test(message.text())) policyViolations.push(message.text());
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const panel = () => byTestId("export-panel");
const exportFolders = () => new Set(fs.readdirSync(outputFolder).filter((name) => /^export-\d+$/.test(name)));

async function openPanel() {
  if (await byTestId("export-close").isVisible()) await byTestId("export-close").click();
  await byTestId("open-export").click();
  await byTestId("export-build").waitFor();
}

async function setSwitch(name, on) {
  const control = panel().getByRole("switch", { name, exact: true });
  if ((await control.getAttribute("aria-checked")) !== String(on)) await control.click();
  check((await control.getAttribute("aria-checked")) === String(on), `${name} did not turn ${on ? "on" : "off"}`);
}

// Builds the export and waits for its result (or its error); answers the new export folder.
async function build({ progressShot } = {}) {
  const before = exportFolders();
  await byTestId("export-build").click();
  if (progressShot) {
    // The PDF's rendering takes long enough to photograph the progress card; should an export
    // ever pass it unseen, the flow goes on without that picture.
    const rendering = '[data-testid="export-progress"][data-stage="rendering_pdf"]';
    await page.locator(`${rendering}, [data-testid="export-result"], [data-testid="export-error"]`).first().waitFor({ timeout: 180_000 });
    if (await page.locator(rendering).isVisible()) await screenshots(page, shots, progressShot, PANEL_SIZE);
    else console.log(`note     the export ended before ${progressShot} could be taken`);
  }
  const outcome = page.locator('[data-testid="export-result"], [data-testid="export-error"]').first();
  await outcome.waitFor({ timeout: 180_000 });
  if (await byTestId("export-error").isVisible()) {
    const text = await byTestId("export-error").innerText();
    throw new FlowError(`the export failed: ${text}`);
  }
  const added = [...exportFolders()].filter((name) => !before.has(name));
  check(added.length === 1, `expected one new export folder, found ${added.join(", ") || "none"}`);
  return path.join(outputFolder, added[0]);
}

let htmlExport = null;
try {
  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");

  await flow("importing a backup with attachments opens its conversations", async () => {
    await page.getByRole("button", { name: "Scan locations", exact: true }).click();
    await page.locator("#add-scan-path").fill(scanRoot);
    await page.getByRole("button", { name: "Add path", exact: true }).click();
    await page.getByRole("button", { name: "All backups", exact: true }).click();
    const row = byTestId("backup-row").filter({ hasText: "00008110-MEDIA" });
    await row.waitFor({ timeout: 30_000 });
    await row.locator(".record-head").click();
    await row.getByRole("button", { name: "Import messages", exact: true }).click();
    await byTestId("conversation-list").waitFor({ timeout: 120_000 });
    // The conversation with the most messages holds most of the attachments.
    await byTestId("conversation-item").first().waitFor();
    const counts = await byTestId("conversation-item").locator(".conversation-count").allInnerTexts();
    const numbers = counts.map((text) => Number(text.replace(/\D/g, "")));
    await byTestId("conversation-item").nth(numbers.indexOf(Math.max(...numbers))).click();
    await byTestId("message").first().waitFor({ timeout: 30_000 });
  });

  await flow("the attachments' open and reveal buttons draw their icons and are labelled", async () => {
    const retained = page.locator(".attachment-buttons");
    await retained.first().waitFor({ timeout: 30_000 });
    const { count, faults } = await iconButtonFaults(page.locator(".message-list"));
    check(count >= 2, `only ${count} attachment buttons`);
    check(faults.length === 0, `attachment buttons without a drawn icon or a label: ${faults.join(", ")}`);
    const reveal = page.getByRole("button", { name: "Reveal attachment in folder" });
    check((await reveal.count()) === (await retained.count()), "an attachment lacks its labelled reveal button");
  });

  await flow("the panel opens with the scope and the defaults", async () => {
    await openPanel();
    const text = await panel().textContent();
    for (const label of ["Export conversation", "Conversation", "Date range", "Messages", "Source", "Format", "Package"]) {
      check(text.includes(label), `the panel lacks "${label}"`);
    }
    check((await byTestId("format-pdf").getAttribute("aria-checked")) === "true", "PDF is not the default format");
    check((await byTestId("export-build").innerText()).includes("Build PDF export"), "the build button does not name PDF");
    const zip = byTestId("export-zip-password");
    check(await zip.isDisabled(), "the ZIP password is editable while ZIP is off");
    await byTestId("format-html").click();
    check((await byTestId("export-sections").textContent()).includes("Include message index appendix"), "HTML lacks its appendices");
    await screenshots(page, shots, "export-idle-en", PANEL_SIZE);
    const log = fs.readFileSync(path.join(core.appData, "logs", "frontend-debug.log"), "utf8");
    check(/\[export\] open panel importId=\S+ chatId=\d+/.test(log), "the opening was not logged");
  });

  await flow("a failed export shows the core's text and keeps the choices and the password", async () => {
    await setSwitch("Create ZIP package", true);
    await byTestId("export-zip-password").fill(ZIP_PASSWORD);
    await byTestId("export-output-root").fill(path.join(blocker, "exports"));
    await byTestId("export-build").click();
    await byTestId("export-error").waitFor({ timeout: 60_000 });
    const error = await byTestId("export-error").innerText();
    check(!/is not available yet/.test(error), `the export failed for want of the command's body: ${error}`);
    check(error.trim() !== "", "the error line is empty");
    check((await byTestId("export-zip-password").inputValue()) === ZIP_PASSWORD, "the ZIP password was not kept");
    check((await byTestId("format-html").getAttribute("aria-checked")) === "true", "the format was not kept");
    check(await byTestId("export-close").isVisible(), "the panel cannot be closed after a failure");
    await byTestId("export-error").scrollIntoViewIfNeeded();
    await screenshots(page, shots, "export-failure-en", PANEL_SIZE);
    // Browse answers the chosen folder, which replaces the typed one for this export and clears the
    // error; the default of every export stays as it was.
    await byTestId("export-browse").click();
    await page.waitForFunction(
      (folder) => document.querySelector('[data-testid="export-output-root"]')?.value === folder,
      outputFolder,
    );
    check(!(await byTestId("export-error").isVisible()), "choosing a folder left the error line");
    await page.waitForTimeout(300);
    const saved = JSON.parse(fs.readFileSync(path.join(core.appData, "ui-preferences.json"), "utf8"));
    check(saved.exportOutputRoot === undefined || saved.exportOutputRoot === null, `the saved output folder is ${saved.exportOutputRoot}`);
    // Kept as the default from the next export on.
    await byTestId("export-output-as-default").locator("input").check();
  });

  await flow("HTML with media into a password-protected ZIP", async () => {
    await setSwitch("Include media files", true);
    const dir = await build();
    htmlExport = dir;
    const text = await byTestId("export-result").textContent();
    for (const part of ["HTML export ready", "ZIP package ready", "Password protected", "Open HTML report", "Open ZIP package"]) {
      check(text.includes(part), `the result lacks "${part}"`);
    }
    await screenshots(page, shots, "export-result-en", PANEL_SIZE);
    check(text.includes(dir), `the result does not name the folder ${dir}`);
    const saved = JSON.parse(fs.readFileSync(path.join(core.appData, "ui-preferences.json"), "utf8"));
    check(saved.exportOutputRoot === outputFolder, `the saved output folder is ${saved.exportOutputRoot}`);
    check(fs.existsSync(path.join(dir, "index.html")), "index.html is missing");
    const manifest = verifyManifest(dir);
    check(manifest.options.includeMedia && manifest.options.zipPasswordProtected, "the manifest does not record media and the ZIP password");
    check(manifest.artifacts.some((artifact) => artifact.artifactType === "media"), "no media were copied");
    const zip = `${dir}.zip`;
    check(fs.existsSync(zip), "the ZIP is missing");
    const tested = tool("7z", ["t", `-p${ZIP_PASSWORD}`, zip]);
    check(tested.ok, `7z t with the password failed: ${tested.output}`);
    check(!tool("7z", ["t", "-pnot the password", zip]).ok, "the ZIP opens with a wrong password");
    check((await byTestId("export-zip-password").count()) === 0, "the form is still shown");
  });

  await flow("PDF without media shows its progress and opens with pdfinfo", async () => {
    await openPanel();
    await byTestId("format-pdf").click();
    await setSwitch("Create ZIP package", false);
    await setSwitch("Include media files", false);
    check((await byTestId("export-zip-password").inputValue()) === "", "the ZIP password was not cleared after the export");
    const dir = await build({ progressShot: "export-progress-en" });
    check((await byTestId("export-result").textContent()).includes("PDF export ready"), "the result does not name the PDF");
    const info = tool("pdfinfo", [path.join(dir, "report.pdf")]);
    check(info.ok && /Pages:\s+[1-9]/.test(info.output), `pdfinfo failed: ${info.output}`);
    const manifest = verifyManifest(dir);
    check(!manifest.options.includeMedia, "the manifest records media");
    check(!manifest.artifacts.some((artifact) => artifact.artifactType === "media"), "media were copied");
    check(!fs.existsSync(`${dir}.zip`), "a ZIP was made");
  });

  await flow("JSON with media", async () => {
    await openPanel();
    await byTestId("format-json").click();
    await setSwitch("Include media files", true);
    const dir = await build();
    check((await byTestId("export-result").textContent()).includes("Open JSON file"), "the result does not open the JSON file");
    const report = JSON.parse(fs.readFileSync(path.join(dir, "report.json"), "utf8"));
    check(typeof report === "object" && report !== null, "report.json is not an object");
    const manifest = verifyManifest(dir);
    check(manifest.format === "json" && manifest.artifacts.some((artifact) => artifact.artifactType === "media"), "no media in the JSON export");
  });

  await flow("XLSX without media", async () => {
    await openPanel();
    await byTestId("format-xlsx").click();
    await setSwitch("Include media files", false);
    check((await byTestId("export-sections").textContent()).includes("Include metadata sheet"), "XLSX lacks its worksheets");
    const dir = await build();
    check((await byTestId("export-result").textContent()).includes("Open XLSX workbook"), "the result does not open the workbook");
    const workbook = tool("7z", ["t", path.join(dir, "report.xlsx")]);
    check(workbook.ok, `the workbook is not a valid package: ${workbook.output}`);
    const manifest = verifyManifest(dir);
    check(manifest.format === "xlsx" && !manifest.options.includeMedia, "the manifest does not match the XLSX export");
  });

  await flow("the history lists the exports and deletes one after the app's own question, keeping its ZIP", async () => {
    check(htmlExport !== null, "the HTML export was not made");
    await page.locator(".titlebar-buttons").getByRole("button", { name: "History", exact: true }).click();
    await byTestId("history-table").waitFor();
    // The table can draw before the jobs are read back: wait for the four rows (the check below
    // says what was there instead).
    await page
      .waitForFunction(() => document.querySelectorAll('[data-testid="history-format"]').length >= 4, null, { timeout: 15_000 })
      .catch(() => {});
    // Newest first; the failed attempts never got as far as a job.
    const badges = await byTestId("history-format").allInnerTexts();
    check(badges.join(" ") === "XLSX JSON PDF HTML", `the history shows ${badges.join(", ")}`);
    const workspace = await byTestId("history-workspace").innerText();
    check(workspace === outputFolder, `the workspace reads "${workspace}"`);
    await screenshots(page, shots, "history-en", PANEL_SIZE);

    const htmlRow = byTestId("history-row").filter({ has: page.locator('[data-testid="history-format"]', { hasText: "HTML" }) });
    const dialog = page.getByRole("dialog", { name: "Delete this export?" });
    await htmlRow.getByRole("button", { name: "Delete export", exact: true }).click();
    await dialog.waitFor({ timeout: 5_000 });
    const question = await byTestId("delete-export-question").innerText();
    check(
      /^Delete the HTML export for .+ from .+\? This removes the export folder .+ Its ZIP package stays in the workspace\.$/.test(question),
      `the question reads "${question}"`,
    );
    check((await page.evaluate(() => document.activeElement?.textContent)) === "Cancel", "the dialog does not start on Cancel");
    await screenshots(page, shots, "history-delete-en", PANEL_SIZE);
    // Escape keeps the export and gives the focus back to the row's button.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    check(
      (await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))) === "history-delete",
      "Escape did not give the focus back to the delete button",
    );
    check((await byTestId("history-row").count()) === 4 && fs.existsSync(htmlExport), "a refused deletion deleted");

    await htmlRow.getByRole("button", { name: "Delete export", exact: true }).click();
    await dialog.getByRole("button", { name: "Delete export", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 3, null, { timeout: 30_000 });
    check(!fs.existsSync(htmlExport), "the export folder is still there");
    check(fs.existsSync(`${htmlExport}.zip`), "the ZIP beside the folder was removed");
    check((await byTestId("history-message").count()) === 0, `the history shows "${await byTestId("history-message").innerText().catch(() => "")}"`);
    const left = await byTestId("history-format").allInnerTexts();
    check(left.join(" ") === "XLSX JSON PDF", `after the deletion the history shows ${left.join(", ")}`);
  });

  await flow("the panel in Polish: idle, failure, progress and result", async () => {
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
    await byTestId("language-select").selectOption("pl");
    await page.waitForFunction(() => document.documentElement.lang === "pl");
    await page.locator(".titlebar-buttons").getByRole("button", { name: "Rozmowy" }).click();
    await byTestId("open-export").waitFor();
    await openPanel();
    const text = await panel().textContent();
    for (const label of ["Eksport rozmowy", "Zakres dat", "Pakiet", "Utwórz eksport PDF"]) {
      check(text.includes(label), `the Polish panel lacks "${label}"`);
    }
    await screenshots(page, shots, "export-idle-pl", PANEL_SIZE);
    await byTestId("export-output-root").fill(path.join(blocker, "exports"));
    await byTestId("export-build").click();
    await byTestId("export-error").waitFor({ timeout: 60_000 });
    await byTestId("export-error").scrollIntoViewIfNeeded();
    await screenshots(page, shots, "export-failure-pl", PANEL_SIZE);
    await byTestId("export-browse").click();
    await page.waitForFunction(
      (folder) => document.querySelector('[data-testid="export-output-root"]')?.value === folder,
      outputFolder,
    );
    await setSwitch("Dołącz pliki multimedialne", true);
    const dir = await build({ progressShot: "export-progress-pl" });
    check((await byTestId("export-result").textContent()).includes("Eksport PDF gotowy"), "the Polish result title is missing");
    await screenshots(page, shots, "export-result-pl", PANEL_SIZE);
    check(tool("pdfinfo", [path.join(dir, "report.pdf")]).ok, "pdfinfo cannot read the Polish PDF");
    verifyManifest(dir);
  });

  await flow("in Polish the questions name their dates in Polish, and a deleted import keeps its exports", async () => {
    const titlebar = page.locator(".titlebar-buttons");
    const englishMonth = /\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b/;
    await titlebar.getByRole("button", { name: "Historia", exact: true }).click();
    await byTestId("history-table").waitFor();
    const exports = await byTestId("history-row").count();
    await byTestId("history-row").first().getByRole("button", { name: "Usuń eksport", exact: true }).click();
    const exportDialog = page.getByRole("dialog", { name: "Usunąć ten eksport?" });
    await exportDialog.waitFor({ timeout: 5_000 });
    const question = await byTestId("delete-export-question").innerText();
    const month = new Intl.DateTimeFormat("pl", { month: "short" }).format(new Date());
    check(question.startsWith("Usunąć eksport") && question.includes(month) && !englishMonth.test(question), `the question reads "${question}"`);
    await exportDialog.getByRole("button", { name: "Usuń eksport", exact: true }).waitFor();
    await screenshots(page, shots, "history-delete-pl", PANEL_SIZE);
    await page.keyboard.press("Escape");
    await exportDialog.waitFor({ state: "detached", timeout: 5_000 });

    await titlebar.getByRole("button", { name: "Kopie zapasowe", exact: true }).click();
    const row = byTestId("imported-row");
    await row.first().waitFor({ timeout: 10_000 });
    await row.first().locator(".record-head").click();
    await byTestId("delete-import").click();
    const importDialog = page.getByRole("dialog", { name: "Usunąć ten import?" });
    await importDialog.waitFor({ timeout: 5_000 });
    const text = await importDialog.innerText();
    check(text.includes(`Pozostaną: ${exports} eksport`), `the dialog does not keep ${exports} exports: ${text}`);
    check(text.includes("Folder kopii zapasowej, z którego go odczytano, nie zmienia się."), `the source is not said to stay: ${text}`);
    check((await byTestId("delete-import-snapshot").count()) === 0, "an import of a folder offers to delete a device backup");
    check(!englishMonth.test(text), `an English date in the dialog: ${text}`);
    await screenshots(page, shots, "delete-import-pl", PANEL_SIZE);
    await importDialog.getByRole("button", { name: "Usuń import", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="imported-row"]').length === 0, undefined, {
      timeout: 15_000,
    });

    await titlebar.getByRole("button", { name: "Historia", exact: true }).click();
    await byTestId("history-table").waitFor();
    await page.waitForFunction(
      (count) => document.querySelectorAll('[data-testid="history-import-deleted"]').length === count,
      exports,
      { timeout: 15_000 },
    ).catch(() => {});
    const marks = await byTestId("history-import-deleted").allInnerTexts();
    check(
      (await byTestId("history-row").count()) === exports && marks.length === exports && marks.every((mark) => mark === "import usunięty"),
      `after the import went the history shows ${await byTestId("history-row").count()} rows, marked ${JSON.stringify(marks)}`,
    );
    await screenshots(page, shots, "history-import-deleted-pl", PANEL_SIZE);
  });

  await flow("the page keeps to its content security policy", async () => {
    check(policyViolations.length === 0, policyViolations.join("; "));
  });
} catch (error) {
  fail("harness", error.message);
} finally {
  await browser.close().catch(() => {});
  await core.stop();
}

finish(shots, false);
