// The interface's flows against the real core, one story from an empty start to a Polish window.
//
//   node e2e/flows.mjs --corvane <path to corvane> --out <output folder>
//
// Each flow prints "ok" or "FAILED" with its reason; the last line counts them. A flow that needs an
// earlier one is not run when that one failed. Exit status: 0 when all passed, 1 when one failed
// (a core that answers a command is "not available yet" fails at once).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {
  check,
  flowRunner,
  iconButtonFaults,
  openBrowser,
  option,
  screenshots,
  startCore,
  writeBackups,
} from "./harness.mjs";

const PASSWORD = "correct horse";


const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });

const { flow, fail, finish } = flowRunner();

const scanRoot = writeBackups(out, PASSWORD);
const core = await startCore(corvane, out, { dialogAnswer: scanRoot });
const browser = await openBrowser();
// A context of its own, so that a second tab shares the window's cookies.
const context = await browser.newContext({
  viewport: { width: 1480, height: 960 },
  locale: "en-US",
  timezoneId: "UTC",
});
const page = await context.newPage();
const policyViolations = [];
page.on("console", (message) => {
  if (/Content Security Policy|Refused to/i.test(message.text())) policyViolations.push(message.text());
});

const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
const titleBarButtons = () => page.locator(".titlebar-buttons button").allInnerTexts();
const messageCount = () => byTestId("message").count();

try {
  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");

  // A command whose body was not registered answers that it is not available yet: the flows after
  // it are not run.
  const unavailable = await page
    .getByText(/is not available yet/)
    .first()
    .textContent({ timeout: 15_000 })
    .catch(() => null);
  if (unavailable) {
    fail("the core has a body for every command of the start-up", `the core answers "${unavailable.trim()}"`);
  } else {
    await flow("start-up without backups shows the getting-started state", async () => {
      const panel = byTestId("getting-started");
      await panel.waitFor();
      check((await panel.getAttribute("data-state")) === "no_backups_found", "the panel is not in its no-backups state");
      check((await panel.innerText()).includes("Best next step: create the backup here"), "the panel's title is missing");
      check(
        JSON.stringify(await titleBarButtons()) === JSON.stringify(["Backups", "Settings"]),
        `title bar shows ${await titleBarButtons()}`,
      );
      await screenshots(page, shots, "01-getting-started");
    });

    await flow("choosing a scan folder lists its backups", async () => {
      await page.getByRole("button", { name: /Choose backup snapshot folder/ }).click();
      await byTestId("backup-row").nth(1).waitFor();
      check((await byTestId("backup-row").count()) === 2, "expected the two generated backups");
      const text = await byTestId("backup-list").innerText();
      check(text.includes("00008110-BULK") && text.includes("00008110-0000ENCRYPTED0"), "a backup id is missing");
      const saved = JSON.parse(fs.readFileSync(path.join(core.appData, "ui-preferences.json"), "utf8"));
      check(saved.customScanRoots.includes(scanRoot), "the scan folder was not saved in the preferences");
      await screenshots(page, shots, "02-backups");
    });

    const encryptedRow = () => byTestId("backup-row").filter({ hasText: "00008110-0000ENCRYPTED0" });

    const isFocused = (locator) => locator.evaluate((element) => element === document.activeElement);

    await flow("a wrong backup password keeps the place and the focus and shows the message by the field", async () => {
      // The smallest window, so that the list scrolls.
      await page.setViewportSize({ width: 1200, height: 760 });
      await encryptedRow().locator(".record-head").click();
      const field = encryptedRow().getByTestId("backup-password");
      check(await isFocused(field), "opening the encrypted row did not put the focus in its password field");
      const content = byTestId("backups-content");
      const scrolled = await content.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
        return element.scrollTop;
      });
      check(scrolled > 0, "the backups list does not scroll at this window size");
      await field.fill("not the password");
      await field.press("Enter");
      const error = encryptedRow().getByTestId("backup-error");
      await error.waitFor({ timeout: 60_000 });
      check((await error.innerText()) === "Incorrect backup password.", `the row shows "${await error.innerText()}"`);
      check((await field.inputValue()) === "not the password", "the typed password was not kept for correction");
      const after = await content.evaluate((element) => element.scrollTop);
      check(Math.abs(after - scrolled) <= 1, `the list moved from ${scrolled} px to ${after} px`);
      check(await isFocused(field), "the focus did not return to the password field");
      check((await field.getAttribute("aria-invalid")) === "true", "the field is not marked invalid");
      const errorId = await error.getAttribute("id");
      check(errorId && (await field.getAttribute("aria-describedby")) === errorId, "the field is not described by the message");
      const [fieldBox, errorBox] = [await field.boundingBox(), await error.boundingBox()];
      const gap = errorBox.y - (fieldBox.y + fieldBox.height);
      check(gap >= 0 && gap < 40, `the message stands ${Math.round(gap)} px below the field`);
      await screenshots(page, shots, "02b-wrong-password", [{ width: 1200, height: 760 }]);
      await page.setViewportSize({ width: 1480, height: 960 });
    });

    await flow("the right password shows progress and then the conversations", async () => {
      await page.evaluate(() => {
        window.__sawImportProgress = false;
        new MutationObserver(() => {
          if (document.querySelector('[data-testid="import-progress"]')) window.__sawImportProgress = true;
        }).observe(document.body, { childList: true, subtree: true });
      });
      await encryptedRow().getByPlaceholder("Backup password").fill(PASSWORD);
      await encryptedRow().getByRole("button", { name: "Unlock and import messages", exact: true }).click();
      await byTestId("conversation-list").waitFor({ timeout: 120_000 });
      check(await page.evaluate(() => window.__sawImportProgress), "no import progress was shown");
      await byTestId("conversation-item").first().waitFor();
      // The list shows before the selected conversation's messages have arrived.
      await byTestId("message").first().waitFor({ timeout: 30_000 });
      await screenshots(page, shots, "03-conversations-encrypted");
    });

    await flow("importing the plain backup opens it in Conversations", async () => {
      await page.locator(".titlebar-buttons").getByRole("button", { name: "Backups" }).click();
      const plainRow = byTestId("backup-row").filter({ hasText: "00008110-BULK" });
      await plainRow.locator(".record-head").click();
      await plainRow.getByRole("button", { name: "Import messages", exact: true }).click();
      await byTestId("conversation-list").waitFor({ timeout: 120_000 });
      await page.waitForFunction(() =>
        /messages/.test(document.querySelector('[data-testid="filter-count"]')?.textContent ?? ""),
      );
      const selected = await page.locator(".browse-sidebar select").inputValue();
      check(selected !== "", "no import is selected");
    });

    let allChats = 0;
    await flow("a conversation search narrows the list", async () => {
      allChats = await byTestId("conversation-item").count();
      check(allChats >= 3, `only ${allChats} conversations listed`);
      await byTestId("conversation-search").fill("Family");
      await page.waitForFunction(
        (all) => document.querySelectorAll('[data-testid="conversation-item"]').length < all,
        allChats,
      );
      const titles = await byTestId("conversation-item").allInnerTexts();
      check(titles.length >= 1 && titles.every((title) => title.includes("Family")), `listed ${titles}`);
    });

    await flow("a group conversation shows day dividers and sender names", async () => {
      await byTestId("conversation-item").first().click();
      // The previous conversation's messages stay until the group's arrive: wait for a sender name.
      await byTestId("sender-label").first().waitFor({ timeout: 30_000 });
      check((await byTestId("day-divider").count()) >= 1, "no day divider");
      await screenshots(page, shots, "04-group-conversation");
      await byTestId("conversation-search").fill("");
      await page.waitForFunction(
        (all) => document.querySelectorAll('[data-testid="conversation-item"]').length === all,
        allChats,
      );
    });

    await flow("load more adds the next 200 messages and says how far back the list reaches", async () => {
      // The busiest conversation holds the 2,500 extra messages.
      const counts = await byTestId("conversation-item").locator(".conversation-count").allInnerTexts();
      const numbers = counts.map((text) => Number(text.replace(/\D/g, "")));
      await byTestId("conversation-item").nth(numbers.indexOf(Math.max(...numbers))).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="message"]').length === 180);
      const sender = await byTestId("sender-label").count();
      check(sender === 0, "a one-to-one conversation names its senders");
      await byTestId("load-more").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="message"]').length === 380);
      check((await byTestId("load-more").innerText()) === "Load older messages", "the button text changed");
      const position = (await byTestId("message-position").innerText()).trim();
      check(
        position.startsWith("380 of ") && Number(position.slice("380 of ".length).replace(/\D/g, "")) === Math.max(...numbers),
        `the position reads "${position}"`,
      );
    });

    await flow("the search button focuses the search field and Escape closes it", async () => {
      const button = byTestId("toggle-message-search");
      await button.click();
      const field = byTestId("message-search");
      await field.waitFor();
      check(await isFocused(field), "the search field did not take the focus");
      await page.keyboard.type("zzzz no such words");
      await page.waitForFunction(() => /match/.test(document.querySelector('[data-testid="filter-count"]')?.textContent ?? ""));
      await page.keyboard.press("Escape");
      await field.waitFor({ state: "detached" });
      check(await isFocused(button), "the focus did not return to the search button");
      await page.waitForFunction(() => !/match/.test(document.querySelector('[data-testid="filter-count"]')?.textContent ?? ""));
    });

    await flow("the icon buttons draw their icons and are labelled", async () => {
      const { count, faults } = await iconButtonFaults(page.locator(".chat-area"));
      check(count >= 2, `only ${count} icon buttons in the conversation header`);
      check(faults.length === 0, `icon buttons without a drawn icon or a label: ${faults.join(", ")}`);
      const searchIcons = await page.locator(".search-icon").evaluateAll((spans) =>
        spans.filter((span) => span.querySelector("svg") === null || span.textContent.trim() !== "").length,
      );
      check(searchIcons === 0, `${searchIcons} search fields show a glyph instead of their icon`);
      check((await byTestId("open-export").locator("svg").count()) === 1, "the Export button has no drawn arrow");
    });

    await flow("the date filter narrows the messages", async () => {
      const before = await byTestId("filter-count").innerText();
      const toSide = byTestId("date-to");
      // Unset, each side says so rather than showing a date that reads as a filter.
      for (const side of ["from", "to"]) {
        const note = byTestId(`date-${side}-empty`);
        check(await note.isVisible(), `the unset ${side} date shows no empty state`);
        check((await note.innerText()) === "Any date", `the unset ${side} date reads ${await note.innerText()}`);
      }
      await screenshots(page, shots, "05-date-filter-empty");
      // Imports of one phone look alike: the switcher names the backup's time, count, source and import time.
      const option = await page.locator(".browse-sidebar select option").first().innerText();
      check(/ · backup .+ · 2,531 messages · folder · imported .+/.test(option), `the import switcher reads ${option}`);
      await toSide.locator('input[type="date"]').fill("2023-11-15");
      check((await byTestId("date-to-empty").count()) === 0, "the set date still shows its empty state");
      await page.waitForFunction(() => /match/.test(document.querySelector('[data-testid="filter-count"]')?.textContent ?? ""));
      await toSide.locator("select").first().selectOption("01");
      await toSide.locator("select").nth(1).selectOption("00");
      await page.waitForFunction(() => {
        const text = document.querySelector('[data-testid="filter-count"]')?.textContent ?? "";
        const count = Number(text.replace(/[^\d]/g, ""));
        return /match/.test(text) && count > 0 && count < 180;
      });
      const after = await byTestId("filter-count").innerText();
      check(after !== before, "the count did not change");
      check((await messageCount()) < 180, "the list was not narrowed");
      check((await byTestId("day-divider").count()) === 2, "the narrowed range should span two days");
      await screenshots(page, shots, "05-date-filter");
    });

    await flow("switching the language to Polish changes the texts", async () => {
      await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
      await byTestId("language-select").selectOption("pl");
      await page.waitForFunction(() => document.documentElement.lang === "pl");
      const buttons = await titleBarButtons();
      check(buttons.includes("Kopie zapasowe") && buttons.includes("Ustawienia"), `title bar reads ${buttons}`);
      await page.locator(".titlebar-buttons").getByRole("button", { name: "Rozmowy" }).click();
      // One fixed set of title-bar buttons in every view, the current one marked.
      const inConversations = await titleBarButtons();
      check(JSON.stringify(inConversations) === JSON.stringify(buttons), `the title bar moved: ${buttons} -> ${inConversations}`);
      check(
        (await page.locator('.titlebar-buttons [aria-current="page"]').allInnerTexts()).join() === "Rozmowy",
        "Conversations is not marked as the current view",
      );
      // Counts follow Polish plural rules: 1 rozmowa, 2-4 rozmowy, 5-21 rozmów.
      await page.waitForFunction(() =>
        /^\d+ (rozmowa|rozmowy|rozmów)$/.test(document.querySelector('[data-testid="conversation-count"]')?.textContent ?? ""),
      );
      const chats = await byTestId("conversation-item").count();
      const expected = chats === 1 ? "rozmowa" : [2, 3, 4].includes(chats % 10) && ![12, 13, 14].includes(chats % 100) ? "rozmowy" : "rozmów";
      const shown = (await byTestId("conversation-count").textContent()).trim();
      check(shown === `${chats} ${expected}`, `the count reads "${shown}" for ${chats} conversations`);
      await page.waitForTimeout(300);
      const saved = JSON.parse(fs.readFileSync(path.join(core.appData, "ui-preferences.json"), "utf8"));
      check(saved.appLanguage === "pl", `the saved language is ${saved.appLanguage}`);
      await screenshots(page, shots, "06-polish");
      await page.locator(".titlebar-buttons").getByRole("button", { name: "Kopie zapasowe" }).click();
      await screenshots(page, shots, "07-polish-backups");
    });

    await flow("a page served from another port cannot load the kept attachments", async () => {
      // A real picture where the asset route serves from, so a refusal is not a broken image.
      const kept = path.join(core.appData, "retained-media", "cross-origin-probe", "probe.png");
      fs.mkdirSync(path.dirname(kept), { recursive: true });
      fs.copyFileSync(new URL("../src/assets/icon.png", import.meta.url), kept);
      const assetUrl = `${new URL(core.startUrl).origin}/asset/${encodeURIComponent(kept)}`;
      const loadImage = (url) =>
        new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve("loaded");
          image.onerror = () => resolve("refused");
          image.src = url;
        });
      check((await page.evaluate(loadImage, assetUrl)) === "loaded", "the window's own page cannot load it");

      // Another port of 127.0.0.1 is the same site to the browser, which sends the session cookie.
      const other = http.createServer((request, response) => {
        response.writeHead(200, { "content-type": "text/html" });
        response.end("<!doctype html><title>another port</title>");
      });
      await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
      const foreign = await context.newPage();
      try {
        await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
        const result = await foreign.evaluate(loadImage, assetUrl);
        check(result === "refused", `the other port's page could load it (${result})`);
      } finally {
        await foreign.close();
        other.close();
      }
    });

    await flow("the page keeps to its content security policy", async () => {
      check(policyViolations.length === 0, policyViolations.join("; "));
    });
  }
} catch (error) {
  fail("harness", error.message);
} finally {
  await browser.close().catch(() => {});
  await core.stop();
}

finish(shots, false);
