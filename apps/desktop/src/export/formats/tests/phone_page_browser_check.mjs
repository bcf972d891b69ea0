// Opens the phone-style pages written by phone_page_fixture from disk in Debian's Chromium:
// hostile library texts stay text (nothing of theirs runs, no dialog opens), the times stay as
// written (in the export's zone, with seconds and the zone's name), and the toolbar and the image
// viewer work.
//
// Usage: node phone_page_browser_check.mjs <phone_page_fixture> <output folder> <ui folder>
// Exits 77 (skipped) when Chromium or the interface's node_modules are missing.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;

const [fixtureTool, outArg, uiArg] = process.argv.slice(2);
if (!fixtureTool || !outArg || !uiArg) {
  console.error("usage: node phone_page_browser_check.mjs <phone_page_fixture> <output folder> <ui folder>");
  process.exit(2);
}
const out = path.resolve(outArg);
if (!fs.existsSync(CHROMIUM)) {
  console.log(`skipped: ${CHROMIUM} is not installed`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = createRequire(path.join(path.resolve(uiArg), "package.json"))("playwright-core"));
} catch (error) {
  console.log(`skipped: playwright-core is not installed in ${uiArg} (${error.message})`);
  process.exit(SKIP);
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const written = spawnSync(fixtureTool, [out], { encoding: "utf8" });
if (written.status !== 0) {
  console.error(`phone_page_fixture failed (${written.status}): ${written.stderr}`);
  process.exit(1);
}

const failures = [];
function check(condition, what) {
  if (condition) {
    console.log(`ok   ${what}`);
  } else {
    console.log(`FAIL ${what}`);
    failures.push(what);
  }
}

// The browser's own zone and language differ from both pages', so a match can only come from the
// page's constants.
const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--lang=en-US"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args,
  env: { ...process.env, TZ: "UTC" } });

// Opens a page and records what must not happen on it.
async function open(context, folder) {
  const page = await context.newPage();
  const events = { dialogs: [], errors: [], violations: [] };
  page.on("dialog", async (dialog) => {
    events.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on("pageerror", (error) => events.errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") events.errors.push(message.text());
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(`${event.violatedDirective}: ${event.sample || event.blockedURI}`);
    });
  });
  await page.goto(pathToFileURL(path.join(out, folder, "index.html")).href);
  await page.waitForLoadState("load");
  return { page, events };
}

try {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC" });

  // ---- Hostile texts ----
  {
    const { page, events } = await open(context, "xss");
    // Give deferred handlers (image errors, mouse-free events) a moment to fire if anything slipped in.
    await page.waitForTimeout(300);
    await page.hover(".report-contact-name");
    await page.hover(".msg-sender-label");
    const report = await page.evaluate(() => {
      const handlers = [];
      for (const element of document.querySelectorAll("*")) {
        for (const attribute of element.attributes) {
          if (attribute.name.startsWith("on")) handlers.push(`${element.tagName}.${attribute.name}=${attribute.value}`);
        }
      }
      const links = [...document.querySelectorAll("[href], [src], [poster], [data-lightbox-src]")].flatMap((element) =>
        ["href", "src", "poster", "data-lightbox-src"].filter((name) => element.hasAttribute(name))
          .map((name) => element.getAttribute(name)));
      return {
        scripts: document.scripts.length,
        handlers,
        links,
        injected: document.querySelectorAll("svg[onload], .messages svg, iframe, [onerror], [onmouseover]").length,
        styles: document.querySelectorAll("style").length,
        contactName: document.querySelector(".report-contact-name")?.textContent,
        contactNumber: document.querySelector(".report-contact-number")?.textContent,
        bubbles: [...document.querySelectorAll(".bubble")].map((bubble) => bubble.innerText),
        senderLabels: [...document.querySelectorAll(".msg-sender-label")].map((label) => label.textContent),
        fileNames: [...document.querySelectorAll(".file-card-name, .att-name")].map((name) => name.textContent),
        bodyText: document.body.innerText,
        visible: getComputedStyle(document.body).display !== "none",
        violations: window.__violations,
      };
    });
    check(events.dialogs.length === 0, `no dialog opens (${events.dialogs.join("; ")})`);
    check(report.violations.length === 0, `nothing is blocked by the page's policy (${report.violations.join("; ")})`);
    check(events.errors.length === 0, `no script error (${events.errors.join("; ")})`);
    check(report.scripts === 1, `one script element, ours (${report.scripts})`);
    const ours = ["BUTTON.onclick=toggleHeader()", "BUTTON.onclick=window.print()", "DIV.onclick=closeLightbox()"];
    check(JSON.stringify(report.handlers) === JSON.stringify(ours), `only our three handlers (${report.handlers.join(", ")})`);
    const badLinks = report.links.filter((link) => !/^(https?:\/\/|\.\/)/.test(link) && link !== "");
    check(badLinks.length === 0, `every link is a web page or a file of the export (${badLinks.join(", ")})`);
    check(!report.links.some((link) => link.startsWith("./") && link.includes("..")), "no link leaves the export folder");
    check(report.injected === 0 && report.styles === 2, "no element made from a library text");
    check(report.visible, "a style element from a library text does not hide the page");
    check(report.contactName === `"><svg onload=alert('title')> <script>alert('title2')</script> Tom &amp; Jerry's`,
      `the title shows literally (${report.contactName})`);
    check(report.contactNumber === "<img src=x onerror=alert('raw')>", `the identifier shows literally (${report.contactNumber})`);
    check(report.bubbles[0] === "<script>alert('text')</script>", `a script text shows literally (${report.bubbles[0]})`);
    check(report.bubbles[1] === "\"><svg onload=alert('svg')>\nTom &amp; Jerry's \"quote\"",
      `quotes, ampersands and line breaks show literally (${JSON.stringify(report.bubbles[1])})`);
    check(report.bubbles[2] === "javascript:alert('link') <a href=\"javascript:alert('a')\">x</a>",
      "a javascript: text is no link");
    check(report.senderLabels.includes("<b onmouseover=alert('name')>Eve</b>"), "a sender name shows literally");
    check(report.fileNames.includes("\"><img src=x onerror=alert('file')>.png"), "a file name shows literally");
    check(report.fileNames.includes("javascript:alert('preview')"), "a javascript: link preview shows as text");
    for (const text of ["<script>alert('device')</script>", "/backups/<img src=x onerror=alert('path')>",
      "\" onmouseover=\"alert('owner')", "<style>body{display:none}</style>"]) {
      check(report.bodyText.includes(text), `shows literally: ${text}`);
    }
    await page.close();
  }

  // ---- Times as written, in the export's zone ----
  const expectations = [
    // 2024-03-01 23:30 UTC is 08:30 on 2 March in Tokyo and 18:30 on 1 March in New York.
    { folder: "de-tokyo", lang: "de", date: "2024-03-02", time: "08:30:00 (JST)", day: "2024-03-02" },
    { folder: "pl-new-york", lang: "pl", date: "2024-03-01", time: "18:30:00 (EST)", day: "2024-03-01" },
  ];
  for (const expected of expectations) {
    const { page, events } = await open(context, expected.folder);
    const spans = await page.evaluate(() => [...document.querySelectorAll("[data-ts-kind]")].map((span) => ({
      kind: span.getAttribute("data-ts-kind"), ms: span.getAttribute("data-utc-ms"), text: span.textContent })));
    const lang = await page.evaluate(() => document.documentElement.lang);
    const first = (kind) => spans.find((span) => span.kind === kind && span.ms === "1709335800000")?.text ?? "";
    check(events.errors.length === 0 && events.dialogs.length === 0, `${expected.folder}: no error or dialog`);
    check(lang === expected.lang, `${expected.folder}: page language ${lang}`);
    check(first("day") === expected.day, `${expected.folder}: day separator ${first("day")}`);
    check(first("time") === expected.time, `${expected.folder}: time ${first("time")}`);
    check(first("datetime") === `${expected.date} ${expected.time}`, `${expected.folder}: date and time ${first("datetime")}`);
    const iso = spans.find((span) => span.kind === "iso");
    check(iso !== undefined && /^2024-03-0\d \d\d:\d\d:\d\d \(/.test(iso.text), `${expected.folder}: iso time kept (${iso?.text})`);

    // The toolbar hides and shows the header.
    await page.click("#btn-header");
    check(!(await page.isVisible("#report-header")), `${expected.folder}: the header hides`);
    await page.click("#btn-header");
    check(await page.isVisible("#report-header"), `${expected.folder}: the header shows again`);

    // The viewer opens on the picture and closes by Escape and by a click.
    await page.click(".att-image-button");
    const opened = await page.evaluate(() => ({
      active: document.getElementById("lightbox").classList.contains("active"),
      src: document.getElementById("lightbox-img").getAttribute("src"),
    }));
    await page.waitForFunction(() => document.getElementById("lightbox-img").naturalWidth > 0, null, { timeout: 5000 })
      .catch(() => {});
    const loaded = await page.evaluate(() => document.getElementById("lightbox-img").naturalWidth > 0);
    check(opened.active && opened.src === "./media/000001-pixel.png" && loaded,
      `${expected.folder}: the viewer opens with the picture (${JSON.stringify(opened)}, loaded ${loaded})`);
    check(await page.isVisible("#lightbox"), `${expected.folder}: the viewer is shown`);
    await page.keyboard.press("Escape");
    check(!(await page.isVisible("#lightbox")), `${expected.folder}: Escape closes the viewer`);
    await page.click(".att-image-button");
    await page.click("#lightbox-img");
    check(!(await page.isVisible("#lightbox")), `${expected.folder}: a click on the picture closes the viewer`);
    await page.keyboard.press("Escape");
    check(!(await page.isVisible("#lightbox")), `${expected.folder}: Escape with the viewer closed changes nothing`);
    await page.close();
  }

  // ---- Texts as the phone shows them, and the message index's numbers ----
  {
    const { page, events } = await open(context, "texts");
    const bubbles = await page.evaluate(() => [...document.querySelectorAll(".bubble")].map((bubble) => bubble.innerText));
    check(events.errors.length === 0, `texts: no script error (${events.errors.join("; ")})`);
    check(bubbles[0] === "one\ntwo\nthree\nfour\nfive\nsix  seven   eight",
      `every line break and run of spaces shows (${JSON.stringify(bubbles[0])})`);
    check(bubbles[1] === "abc\u202Edef", "a text keeps its direction control");
    const notes = await page.evaluate(() => [...document.querySelectorAll(".msg-note, .msg-sender-label")]
      .map((note) => note.textContent));
    const note = "Contains text-direction control characters.";
    check(notes.filter((text) => text === note).length === 2, `the text and the name say they hold controls (${notes})`);
    check(notes.includes("Bo\u202Eb"), "the name keeps its control");

    // Seven digits of a message number stay on one line, on screen and printed.
    const digitLines = () => page.evaluate(() => {
      const number = document.querySelector(".idx-row .idx-num");
      number.textContent = "9999999";
      const lineHeight = parseFloat(getComputedStyle(number).lineHeight) || 16;
      const range = document.createRange();
      range.selectNodeContents(number);
      return Math.round(range.getBoundingClientRect().height / lineHeight);
    });
    check((await digitLines()) === 1, "seven digits of the index on one line on screen");
    await page.emulateMedia({ media: "print" });
    check((await digitLines()) === 1, "seven digits of the index on one line printed");
    await page.close();
  }

  // ---- The night the clock goes back: the script leaves every written time as it was ----
  {
    const written = await browser.newContext({ javaScriptEnabled: false });
    const plain = await written.newPage();
    await plain.goto(pathToFileURL(path.join(out, "adelaide", "index.html")).href);
    const texts = () => [...document.querySelectorAll("[data-ts-kind]")].map((span) => span.textContent);
    const before = await plain.evaluate(texts);
    await written.close();
    const { page, events } = await open(context, "adelaide");
    const after = await page.evaluate(texts);
    const times = await page.evaluate(() => [...document.querySelectorAll(".msg-time [data-ts-kind]")]
      .map((span) => span.textContent));
    check(events.errors.length === 0, `adelaide: no script error (${events.errors.join("; ")})`);
    check(before.length > 0 && JSON.stringify(after) === JSON.stringify(before),
      `adelaide: the script keeps the written times (${JSON.stringify(after)})`);
    check(times.includes("02:05:00 (ACDT)") && times.includes("02:00:00 (ACST)"),
      `adelaide: 55 minutes apart read as two zones (${times.join(", ")})`);
    const index = await page.evaluate(() => document.body.innerText);
    const earlier = index.lastIndexOf("2023-04-02 02:05:00 (ACDT)");
    const later = index.lastIndexOf("2023-04-02 02:00:00 (ACST)");
    check(earlier >= 0 && later >= 0, "adelaide: the message index names both zones");
    await page.close();
  }

  // ---- Without scripting the server's times stay ----
  {
    const still = await browser.newContext({ javaScriptEnabled: false });
    const page = await still.newPage();
    await page.goto(pathToFileURL(path.join(out, "de-tokyo", "index.html")).href);
    const text = await page.textContent("[data-ts-kind=datetime]");
    check(text === "2024-03-02 08:30:00 (JST)", `without scripting the written time stays (${text})`);
    await still.close();
  }
} finally {
  await browser.close();
}

if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
