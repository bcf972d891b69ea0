// The update controls of Settings › About against the real core and a test update feed: a
// loopback HTTPS server under a certificate authority made for the run, serving a release
// description and packages signed with Debian's minisign tool.
//
//   node e2e/update-flows.mjs --corvane <path to corvane> --out <output folder>
//
// The core runs as a copy of the executable (the installation replaces the copy, never the build's
// own file) inside a private mount namespace in which the system's certificate bundle is the test
// authority alone, so the core trusts the feed the way it trusts a real one. That needs root (as
// CI runs) and the unshare, openssl and minisign tools; without them the run counts as skipped.
//
// Each flow prints "ok" or "FAILED" with its reason; the last line counts them. Exit status: 0
// when all passed, 1 when one failed, 77 when skipped.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { check, flowRunner, openBrowser, option, screenshots, SkipError, startCore } from "./harness.mjs";

const SHOT_SIZE = [{ width: 1200, height: 760 }];
const CURRENT = "1.26.5";
const NEWER = "1.27.0";
const BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

const corvane = option("--corvane");
const out = option("--out");
const shots = path.join(out, "screenshots");
fs.mkdirSync(out, { recursive: true });
for (const left of ["tls", "minisign", "app", "package", "package.minisig", "restarted-with"]) {
  fs.rmSync(path.join(out, left), { recursive: true, force: true });
}

const { flow, fail, finish } = flowRunner();

// A tool that is not installed skips the run; one that is there and fails, fails it.
function tool(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8", timeout: 60_000 });
  if (result.error?.code === "ENOENT") throw new SkipError(`${command} is not installed`);
  if (result.status !== 0) {
    throw new Error(`${command} ${args[0]} failed: ${result.error?.message ?? ""}${result.stderr ?? ""}`);
  }
  return result.stdout;
}

// The test authority and the feed server's certificate for 127.0.0.1.
function makeCertificates(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const file = (name) => path.join(folder, name);
  fs.writeFileSync(
    file("server.ext"),
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n",
  );
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  tool("openssl", ["req", "-x509", ...ec, "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
    "-subj", "/CN=Corvane update test authority", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  tool("openssl", ["req", "-new", ...ec, "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"]);
  tool("openssl", ["x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile", file("server.ext")]);
  return { ca: file("ca.pem"), cert: fs.readFileSync(file("server.pem")), key: fs.readFileSync(file("server.key")) };
}

// A minisign key pair; `sign` answers the text of a file's signature, its trusted comment naming the
// release it is signed as.
function makeSigner(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const pub = path.join(folder, "key.pub");
  const sec = path.join(folder, "key.sec");
  tool("minisign", ["-G", "-W", "-p", pub, "-s", sec]);
  return {
    publicKey: fs.readFileSync(pub, "utf8").split("\n")[1].trim(),
    sign(file, release) {
      tool("minisign", ["-S", "-s", sec, "-m", file, "-x", `${file}.minisig`, "-t", release]);
      return fs.readFileSync(`${file}.minisig`, "utf8");
    },
  };
}

// Serves `routes[path]` (a body, or { body, delayMs }); everything else answers 404.
async function startFeedServer(tls, routes) {
  const server = https.createServer({ cert: tls.cert, key: tls.key }, (request, response) => {
    const route = routes[request.url];
    if (route === undefined) {
      response.writeHead(404).end();
      return;
    }
    const { body, delayMs = 0 } = typeof route === "object" && !Buffer.isBuffer(route) ? route : { body: route };
    setTimeout(() => response.writeHead(200, { "Content-Length": Buffer.byteLength(body) }).end(body), delayMs);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: (p) => `https://127.0.0.1:${server.address().port}${p}`, close: () => server.close() };
}

if (process.getuid?.() !== 0) {
  console.log("skipped: the private mount namespace needs root");
  finish(shots, true);
}

let core;
let browser;
let feed;
try {
  tool("unshare", ["--version"]);
  const tls = makeCertificates(path.join(out, "tls"));
  const signer = makeSigner(path.join(out, "minisign"));
  const app = path.join(out, "app");
  fs.mkdirSync(app, { recursive: true });
  const executable = path.join(app, "corvane");
  fs.copyFileSync(corvane, executable);
  fs.chmodSync(executable, 0o755);

  // The new "release": a program that, started by the restart, leaves its arguments in a marker.
  const marker = path.join(out, "restarted-with");
  const packageFile = path.join(out, "package");
  const packageBytes = `#!/bin/sh\necho "$*" > '${marker}'\n`;
  fs.writeFileSync(packageFile, packageBytes);
  const signature = signer.sign(packageFile, `corvane ${NEWER} linux-x86_64`);
  const routes = {};
  feed = await startFeedServer(tls, routes);
  const release = (version, packagePath = "/corvane") =>
    JSON.stringify({
      version,
      notes: "Faster exports and a calmer title bar.",
      pub_date: "2026-03-01T09:30:00Z",
      platforms: { "linux-x86_64": { url: feed.url(packagePath), signature } },
    });
  routes["/feed.json"] = release(CURRENT);
  routes["/corvane"] = { body: packageBytes, delayMs: 1_500 };
  routes["/changed"] = packageBytes.replace("echo", "ecHo");

  // The copy, in a mount namespace whose certificate bundle is the test authority.
  const wrapper = path.join(app, "start-corvane");
  // The harness starts the core with an environment of its own; the wrapper adds the feed's.
  fs.writeFileSync(
    wrapper,
    [
      "#!/bin/sh",
      `export CORVANE_UPDATER_ENDPOINTS='${feed.url("/feed.json")}'`,
      `export CORVANE_UPDATER_PUBLIC_KEY='${signer.publicKey}'`,
      `exec unshare --mount --propagation private -- /bin/sh -c 'mount --bind "$0" ${BUNDLE} && exec "$1" "$2"' '${tls.ca}' '${executable}' "$@"`,
      "",
    ].join("\n"),
  );
  fs.chmodSync(wrapper, 0o755);
  core = await startCore(wrapper, out);
  browser = await openBrowser();
  const page = await browser.newPage({ viewport: SHOT_SIZE[0], locale: "en-US", timezoneId: "UTC" });
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`);
  const button = byTestId("about-update-button");
  const prompt = page.getByRole("dialog", { name: `Install Corvane ${NEWER}?` });

  await page.goto(core.startUrl);
  await page.waitForSelector(".window-shell");
  await page.locator(".titlebar-buttons").getByRole("button", { name: "Settings" }).click();
  await byTestId("settings-nav-about").click();
  await byTestId("settings-about").waitFor();

  await flow("a configured feed shows updates enabled and a check finds the application up to date", async () => {
    check((await byTestId("about-update-tag").innerText()) === "Enabled", "the tag does not read Enabled");
    await button.waitFor({ timeout: 5_000 });
    check((await button.innerText()) === "Check for updates", `the button reads "${await button.innerText()}"`);
    await button.click();
    await byTestId("about-update-message").getByText(`Corvane ${CURRENT} is up to date.`).waitFor({ timeout: 20_000 });
    await screenshots(page, shots, "about-up-to-date", SHOT_SIZE);
  });

  await flow("a newer release is offered with its version, date and notes", async () => {
    routes["/feed.json"] = release(NEWER);
    await button.click();
    await page.getByRole("button", { name: `Install update ${NEWER}` }).waitFor({ timeout: 20_000 });
    const card = await byTestId("update-release").first().innerText();
    for (const text of [`Version ${NEWER}`, "Published Mar 1, 2026", "Faster exports and a calmer title bar."]) {
      check(card.includes(text), `the release card lacks "${text}": ${card}`);
    }
    await screenshots(page, shots, "about-update-offered", SHOT_SIZE);
  });

  await flow("a package that does not verify keeps the prompt open with the error and installs nothing", async () => {
    routes["/feed.json"] = release(NEWER, "/changed");
    await button.click();
    await prompt.waitFor();
    await prompt.getByRole("button", { name: "Download and install" }).click();
    await prompt
      .getByText("The downloaded update could not be verified. Please try again later.")
      .waitFor({ timeout: 20_000 });
    check(fs.readFileSync(executable).equals(fs.readFileSync(corvane)), "the executable changed");
    await prompt.getByRole("button", { name: "Cancel" }).click();
    await prompt.waitFor({ state: "hidden" });
  });

  await flow("installing holds the prompt open, then the update is in place and the core restarts into it", async () => {
    routes["/feed.json"] = release(NEWER);
    await button.click();
    await prompt.waitFor();
    await prompt.getByRole("button", { name: "Download and install" }).click();
    // The package answers slowly: while it installs nothing closes the prompt.
    await prompt.getByRole("button", { name: "Installing..." }).waitFor({ timeout: 5_000 });
    check(await prompt.getByRole("button", { name: "Cancel" }).isDisabled(), "Cancel is enabled while installing");
    check(await prompt.getByRole("button", { name: "Close update prompt" }).isDisabled(), "the close button is enabled");
    await page.mouse.click(5, 5);
    check(await prompt.isVisible(), "a click on the backdrop closed the prompt while installing");
    await screenshots(page, shots, "update-installing", SHOT_SIZE);
    const deadline = Date.now() + 30_000;
    while (!fs.existsSync(marker) && Date.now() < deadline) await page.waitForTimeout(200);
    check(fs.existsSync(marker), "the core did not restart into the new executable");
    check(fs.readFileSync(marker, "utf8").trim() === "--headless", `restarted with "${fs.readFileSync(marker, "utf8").trim()}"`);
    check(fs.readFileSync(executable, "utf8") === packageBytes, "the executable is not the package");
  });
} catch (error) {
  if (error instanceof SkipError) {
    console.log(`skipped: ${error.message}`);
    await browser?.close().catch(() => {});
    await core?.stop();
    feed?.close();
    finish(shots, true);
  }
  fail("harness", error.message);
} finally {
  await browser?.close().catch(() => {});
  await core?.stop();
  feed?.close();
}

finish(shots, false);
