// The Settings view's flows against the real core: every General preference saved as it changes,
// the support bundle written where the (scripted) save dialog points, and every section read in all
// six languages without a text left in English where the language has a word of its own.
//
//   node e2e/settings-flows.mjs --corvane <path to corvane> --out <output folder>
//
// Each flow prints "ok" or "FAILED" with its reason; the last line counts them. Exit status: 0
// when all passed, 1 when one failed.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { check, flowRunner, openBrowser, option, screenshots, startCore, tool } from "./harness.mjs";

const SHOT_SIZE = [{ width: 1200, height: 760 }];
const SECTIONS = ["general", "help", "privacy", "about"];
const LANGUAGES = ["en", "pl", "fr", "es", "de", "nl"];
const SHOT_LANGUAGES = new Set(["en", "pl", "de"]);
const BUNDLE_NAME = /^Corvane-support-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.zip$/;

const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });

const { flow, fail, finish } = flowRunner();

// The interface's translation table, read from its source.
async function loadCatalog() {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
  const server = await createServer({
    configFile: false,
    root,
    logLevel: "silent",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, ws: false },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    return (await server.ssrLoadModule("/src/i18n/catalog/index.ts")).CATALOG;
  } finally {
    await server.close();
  }
}

const catalog = await loadCatalog();
// The texts a language writes exactly as English does ("Format", "Status"): not left untranslated.
const sameAsEnglish = Object.fromEntries(
  LANGUAGES.filter((language) => language !== "en").map((language) => [
    language,
    new Set(catalog.filter((row) => row[language] === row.en).map((row) => row.en)),
  ]),
);
// Names and values that no language translates: the product, formats, languages, paths, mail.
const NAMES = new Set(["Corvane", "PDF", "HTML", "JSON", "XLSX", "com.corvane.desktop", "English", "Polski", "Français", "Español", "Deutsch", "Nederlands"]);
const isName = (text) => !/\p{L}/u.test(text) || /^[~/]/.test(text) || text.includes("@") || NAMES.has(text);
// A key shown in place of its text: a lookup found nothing at all.
const LEAKED_KEY = /^[a-z][A-Za-z]*(\.[A-Za-z]+){2,}$/;

const bundles = path.join(out, "bundles");
fs.rmSync(bundles, { recursive: true, force: true });
fs.mkdirSync(bundles, { recursive: true });

const core = await startCore(corvane, out, { saveDialogAnswer: bundles });
const browser = await openBrowser();
const page = await browser.newPage({ viewport: SHOT_SIZE[0], locale: "en-US", timezoneId: "UTC" });
const policyViolations = [];
page.on("console", (message) => {
  if (/Content Security Policy|Refused to/i.test(message.text())) policyViolations.push(message.text());
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const preferencesFile = path.join(core.appData, "ui-preferences.json");

async function savedPreferences(expected) {
  const deadline = Date.now() + 5_000;
  let saved = null;
  while (Date.now() < deadline) {
    saved = JSON.parse(fs.readFileSync(preferencesFile, "utf8"));
    if (Object.entries(expected).every(([key, value]) => saved[key] === value)) return saved;
    await page.waitForTimeout(100);
  }
  throw new Error(`the saved preferences hold ${JSON.stringify(saved)}, not ${JSON.stringify(expected)}`);
}

async function showSection(section) {
  await byTestId(`settings-nav-${section}`).click();
  await byTestId(`settings-${section}`).waitFor();
}

// Every text the window shows (the zone list aside): text, placeholders, labels, tooltips.
function shownTexts() {
  return page.evaluate(() => {
    const root = document.querySelector(".window-shell");
    const texts = new Set();
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && !node.parentElement.closest("#default-time-zone")) texts.add(text);
    }
    for (const element of root.querySelectorAll("[placeholder], [aria-label], [title], img[alt]")) {
      for (const name of ["placeholder", "aria-label", "title", "alt"]) {
        const value = (element.getAttribute(name) ?? "").trim();
        if (value) texts.add(value);
      }
    }
    return [...texts];
  });
}

try {
  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");
  await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
  await byTestId("settings-general").waitFor();

  await flow("General saves every preference as it changes", async () => {
    await savedPreferences({ defaultExportFormat: "pdf" });
    await page.locator("#default-export-format").selectOption("json");
    await page.locator("#default-image-size").selectOption("large");
    await page.getByRole("switch", { name: "Include media by default", exact: true }).click();
    await page.getByRole("switch", { name: "Retain media on import", exact: true }).click();
    await savedPreferences({
      defaultExportFormat: "json",
      defaultExportImageSize: "large",
      defaultExportIncludeMedia: false,
      retainMediaOnImport: false,
    });
    // A zone of its own stops following the system; the system's own zone follows it again.
    await byTestId("default-time-zone").selectOption("Asia/Tokyo");
    await savedPreferences({ defaultExportTimeZone: "Asia/Tokyo", defaultExportTimeZoneFollowsSystem: false });
    await byTestId("default-time-zone").selectOption("UTC");
    await savedPreferences({ defaultExportTimeZone: "UTC", defaultExportTimeZoneFollowsSystem: true });
    // A scan location that a scan could not look into is refused, and the text stays to be mended.
    await page.locator("#settings-scan-path").fill("relative/path");
    await page.locator("#settings-scan-path").press("Enter");
    await page.getByText("must be a full path that starts with / or ~/").waitFor({ timeout: 10_000 });
    check((await page.locator("#settings-scan-path").inputValue()) === "relative/path", "the refused text was cleared");
    const scanPath = path.join(out, "extra-scan-root");
    fs.rmSync(scanPath, { recursive: true, force: true });  // left by an earlier run of the flow
    await page.locator("#settings-scan-path").fill(scanPath);
    await page.locator("#settings-scan-path").press("Enter");
    await page.getByText(`The folder ${scanPath} does not exist.`).waitFor({ timeout: 10_000 });
    fs.mkdirSync(scanPath, { recursive: true });
    await page.locator("#settings-scan-path").fill(scanPath);
    await page.locator("#settings-scan-path").press("Enter");
    await byTestId("settings-location-list").getByText(scanPath).waitFor();
    // The list shows the folder before its save is written: wait for the file as above.
    let saved = await savedPreferences({});
    for (const deadline = Date.now() + 5_000; !saved.customScanRoots.includes(scanPath) && Date.now() < deadline; ) {
      await page.waitForTimeout(100);
      saved = await savedPreferences({});
    }
    check(saved.customScanRoots.includes(scanPath), `the scan roots are ${saved.customScanRoots}`);
    const folder = await byTestId("settings-export-folder").innerText();
    check(folder === "~/Corvane Exports" || folder.endsWith("/Corvane Exports"), `the export folder reads "${folder}"`);
  });

  await flow("the support bundle is written through the save dialog and opens with 7z t", async () => {
    await showSection("help");
    await byTestId("support-bundle").click();
    const outcome = page.locator('[data-testid="support-bundle-saved"], [data-testid="support-bundle-error"]').first();
    await outcome.waitFor({ timeout: 60_000 });
    if (await byTestId("support-bundle-error").isVisible()) {
      throw new Error(`the bundle failed: ${await byTestId("support-bundle-error").innerText()}`);
    }
    const saved = await byTestId("support-bundle-saved").innerText();
    check(/^Support bundle saved with \d+ files?\.$/.test(saved), `the success line reads "${saved}"`);
    const written = fs.readdirSync(bundles);
    check(written.length === 1 && BUNDLE_NAME.test(written[0]), `the bundle folder holds ${written.join(", ") || "nothing"}`);
    const bundle = path.join(bundles, written[0]);
    const tested = tool("7z", ["t", bundle]);
    check(tested.ok, `7z t failed: ${tested.output}`);
    check(tool("7z", ["l", bundle]).output.includes("manifest.json"), "the bundle holds no manifest.json");
    const logs = path.join(core.appData, "support-logs");
    const logged = fs.readdirSync(logs).some((name) => fs.readFileSync(path.join(logs, name), "utf8").includes('"support_bundle.requested"'));
    check(logged, "the request was not recorded in the support log");
  });

  const english = {};
  await flow("every Settings section in English shows its texts", async () => {
    for (const section of SECTIONS) {
      await showSection(section);
      english[section] = new Set(await shownTexts());
      const leaked = [...english[section]].filter((text) => !isName(text) && LEAKED_KEY.test(text));
      check(leaked.length === 0, `${section} shows keys: ${leaked.join(", ")}`);
      if (SHOT_LANGUAGES.has("en")) await screenshots(page, shots, `settings-${section}-en`, SHOT_SIZE);
    }
    check(english.about.has("Automatic updates") && english.help.has("Create support bundle"), "a section lacks its texts");
  });

  for (const language of LANGUAGES.filter((id) => id !== "en")) {
    await flow(`every Settings section in ${language} has no untranslated text`, async () => {
      await showSection("general");
      await byTestId("language-select").selectOption(language);
      await page.waitForFunction((id) => document.documentElement.lang === id, language);
      const faults = [];
      for (const section of SECTIONS) {
        await showSection(section);
        for (const text of await shownTexts()) {
          if (!isName(text) && LEAKED_KEY.test(text)) faults.push(`${section}: key ${text}`);
          else if (english[section].has(text) && !isName(text) && !sameAsEnglish[language].has(text)) {
            faults.push(`${section}: "${text}"`);
          }
        }
        if (SHOT_LANGUAGES.has(language)) await screenshots(page, shots, `settings-${section}-${language}`, SHOT_SIZE);
      }
      check(faults.length === 0, `left in English: ${faults.join("; ")}`);
    });
  }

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
