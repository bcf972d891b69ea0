// Runs the real core without a window and drives its interface in Debian's Chromium.
//
// Everything the run writes (home folder, application data, generated backups, screenshots) stays
// below one output folder. Time zone and language are fixed, so dates and texts are predictable.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const FIXTURES = path.resolve(here, "../../tests/fixtures");
const PYTHON = "/usr/bin/python3";
const CHROMIUM = "/usr/bin/chromium";

export const TIME_ZONE = "UTC";

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: "utf8", ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(" ")} failed (${result.status}): ${result.stderr || result.stdout}`);
  }
  return result.stdout;
}

// Runs a checking tool (7z, pdfinfo, ...): whether it succeeded, and what it printed.
export function tool(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8", timeout: 60_000 });
  return { ok: result.status === 0, output: `${result.stdout ?? ""}${result.stderr ?? ""}`.trim() };
}

// Writes the backups the flows read into `<out>/scan-root`: a plain backup whose chat 1 holds
// 2,500 more messages, and an encrypted backup with a known password.
export function writeBackups(out, password) {
  const generated = path.join(out, "generated");
  const root = path.join(out, "scan-root");
  fs.rmSync(generated, { recursive: true, force: true });
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  run(PYTHON, [path.join(FIXTURES, "make_ingest_fixtures.py"), path.join(generated, "plain"), "bulk"]);
  run(PYTHON, [
    path.join(FIXTURES, "encrypted_backup.py"),
    path.join(generated, "encrypted"),
    "twin",
    "--only-sms",
    "--no-plain",
    "--password",
    password,
  ]);
  fs.renameSync(path.join(generated, "plain", "bulk", "backup"), path.join(root, "00008110-BULK"));
  fs.renameSync(path.join(generated, "encrypted", "encrypted"), path.join(root, "00008110-0000ENCRYPTED0"));
  return root;
}

// Writes a plain backup whose conversations hold attachments of every kind into
// `<out>/media-scan-root/00008110-MEDIA`, and answers the scan root.
export function writeMediaBackup(out) {
  const generated = path.join(out, "generated-media");
  const root = path.join(out, "media-scan-root");
  fs.rmSync(generated, { recursive: true, force: true });
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  run(PYTHON, [path.join(FIXTURES, "make_ingest_fixtures.py"), generated, "media"]);
  fs.renameSync(path.join(generated, "media", "backup"), path.join(root, "00008110-MEDIA"));
  return root;
}

// Writes a plain backup with a group of the owner and two others into
// `<out>/trio-scan-root/00008110-TRIO`, and a later backup of the same iPhone (the same backup,
// dated a day later) into `<out>/trio-later-scan-root/00008110-TRIO`. Answers the two scan roots.
export function writeTrioBackups(out) {
  const generated = path.join(out, "generated-trio");
  const root = path.join(out, "trio-scan-root");
  const laterRoot = path.join(out, "trio-later-scan-root");
  for (const folder of [generated, root, laterRoot]) fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  fs.mkdirSync(laterRoot, { recursive: true });
  run(PYTHON, [path.join(FIXTURES, "make_ingest_fixtures.py"), generated, "trio"]);
  const backup = path.join(root, "00008110-TRIO");
  fs.renameSync(path.join(generated, "trio", "backup"), backup);
  const later = path.join(laterRoot, "00008110-TRIO");
  fs.cpSync(backup, later, { recursive: true });
  const redate = [
    "import datetime, plistlib, sys",
    "path = sys.argv[1]",
    "with open(path, 'rb') as f: info = plistlib.load(f)",
    "info['Last Backup Date'] = info['Last Backup Date'] + datetime.timedelta(days=1)",
    "with open(path, 'wb') as f: plistlib.dump(info, f)",
  ].join("\n");
  run(PYTHON, ["-c", redate, path.join(later, "Info.plist")]);
  return { root, laterRoot };
}

// Starts `corvane --headless` and answers its one-time start URL. The folder dialog answers
// `dialogAnswer`; the save dialog answers `saveDialogAnswer`, or, when that is a folder, the
// dialog's default file name in it. `env` adds variables to the core's environment.
export async function startCore(corvane, out, { dialogAnswer, saveDialogAnswer, env: extraEnv } = {}) {
  const home = path.join(out, "home");
  const data = path.join(out, "data");
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(data, { recursive: true, force: true });
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(data, { recursive: true });
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_DATA_HOME: data,
    TZ: TIME_ZONE,
    LANG: "C.UTF-8",
    ASAN_OPTIONS: "detect_leaks=0",
    UBSAN_OPTIONS: "print_stacktrace=1",
  };
  Object.assign(env, extraEnv ?? {});
  if (dialogAnswer) env.CORVANE_TEST_OPEN_DIALOG_ANSWER = dialogAnswer;
  if (saveDialogAnswer) env.CORVANE_TEST_SAVE_DIALOG_ANSWER = saveDialogAnswer;
  const child = spawn(corvane, ["--headless"], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const startUrl = await new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`no start URL within 30 s; stderr: ${stderr}`)), 30_000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const match = /(http:\/\/127\.0\.0\.1:\d+\/\S*)/.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`corvane exited with ${code} before serving; stderr: ${stderr}`));
    });
  });
  return {
    startUrl,
    appData: path.join(data, "com.corvane.desktop"),
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function openBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--lang=en-US",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args, env: { ...process.env, TZ: TIME_ZONE } });
}

// Screenshots at the window's smallest and its starting size.
export const SIZES = [
  { width: 1200, height: 640 },
  { width: 1480, height: 960 },
];

export async function screenshots(page, folder, name, sizes = SIZES) {
  fs.mkdirSync(folder, { recursive: true });
  const original = page.viewportSize();
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(folder, `${name}-${size.width}x${size.height}.png`) });
  }
  if (original) await page.setViewportSize(original);
}

// The value after a command-line option, as an absolute path.
export function option(name) {
  const index = process.argv.indexOf(name);
  if (index < 0 || index + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return path.resolve(process.argv[index + 1]);
}

// The icon buttons below `scope` (a locator): each draws its icon in the page (an SVG with a size),
// shows no text that a font would have to supply, and names itself to assistive technology.
export async function iconButtonFaults(scope) {
  const buttons = await scope.locator("button.btn-icon").evaluateAll((found) =>
    found.map((button) => {
      const box = button.querySelector("svg")?.getBoundingClientRect();
      return {
        label: (button.getAttribute("aria-label") ?? "").trim(),
        text: button.textContent.trim(),
        drawn: box !== undefined && box.width > 0 && box.height > 0,
      };
    }),
  );
  const faults = buttons
    .filter((button) => !button.label || button.text !== "" || !button.drawn)
    .map((button) => `"${button.label || button.text}"`);
  return { count: buttons.length, faults };
}

export class FlowError extends Error {}
// Something from outside the project that a run needs is missing (an external tool that is not
// installed, root rights): the whole run counts as skipped. What the core or the page should do
// and does not (a command without its body, a panel not on screen) is a failure, never a skip.
export class SkipError extends Error {}

export function check(condition, message) {
  if (!condition) throw new FlowError(message);
}

// Flows run in order; each prints "ok" or "FAILED" with its reason, and a flow after a failed one
// is not run. `finish` prints the counts and ends the process (77 when skipped).
export function flowRunner() {
  const results = [];
  async function flow(name, body) {
    if (results.some((result) => !result.ok)) {
      results.push({ name, ok: false, reason: "not run: an earlier flow failed" });
      console.log(`not run  ${name}`);
      return;
    }
    try {
      await body();
      results.push({ name, ok: true });
      console.log(`ok       ${name}`);
    } catch (error) {
      if (error instanceof SkipError) throw error;
      results.push({ name, ok: false, reason: error.message });
      console.log(`FAILED   ${name}: ${error.message}`);
    }
  }
  function fail(name, reason) {
    console.log(`FAILED   ${name}: ${reason}`);
    results.push({ name, ok: false, reason });
  }
  function finish(shots, skipped) {
    if (skipped) process.exit(77);
    const passed = results.filter((result) => result.ok).length;
    const failed = results.length - passed;
    console.log(`screenshots in ${shots}`);
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed > 0 ? 1 : 0);
  }
  return { flow, fail, finish };
}
