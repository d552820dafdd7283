// Page tests in a real browser: serves web/dist on a loopback port, starts Debian's
// Chromium through playwright-core (a fresh temporary profile per run) and runs every
// e2e/*.e2e.mjs file. Each file exports `tests`: a list of { name, run(ctx) }.
// ctx.open(label, options) opens the page in a fresh browser context; options.init (a
// function or script text, called with { label, ...options.initArg }) runs at document
// start, before any page script: the place for a fake of the shell's page interface.
// Requests to anything but the loopback server are aborted and listed in `blocked`, so
// a missing web font service behaves the same on every machine.
// options.context adds browser-context options (deviceScaleFactor, reducedMotion, ...);
// options.beforeLoad(context) runs before the page is opened (to hold or fail a request).
// With VOXKITE_SCREENSHOTS=DIR, ctx.shot(page, name) saves DIR/name.png; otherwise it does nothing.
// The last line printed is "N passed, N failed"; any failure exits non-zero.
import { createServer } from "node:http";
import { mkdir, readFile, readdir } from "node:fs/promises";
import { join, extname, dirname, normalize } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "dist");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
  const file = join(dist, path === "" ? "index.html" : path);
  if (!file.startsWith(dist)) { res.writeHead(403).end(); return; }
  try {
    const body = await readFile(file);
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
}).catch((e) => {
  console.log(`FAIL starting Chromium\n     ${e?.message ?? e}\n0 passed, 1 failed`);
  process.exit(1);
});

const contexts = [];
async function open(label = "main", options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 880, height: 640 }, ...options.context });
  contexts.push(context);
  const requests = [];
  const blocked = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`)) { requests.push(new URL(url).pathname); return route.continue(); }
    blocked.push(url);
    return route.abort("internetdisconnected");
  });
  if (options.init) await context.addInitScript(options.init, { label, ...(options.initArg ?? {}) });
  if (options.beforeLoad) await options.beforeLoad(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/index.html`, { waitUntil: "load" });
  return { page, requests, blocked, errors, context };
}

const shots = process.env.VOXKITE_SCREENSHOTS;
async function shot(page, name) {
  if (!shots) return;
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`), omitBackground: true });
}

const only = process.argv[2];
const files = (await readdir(here)).filter((f) => f.endsWith(".e2e.mjs")).sort();
let passed = 0, failed = 0;
for (const f of files) {
  const { tests } = await import(pathToFileURL(join(here, f)).href);
  for (const t of tests) {
    if (only && !`${f} ${t.name}`.includes(only)) continue;
    const started = Date.now();
    try {
      let timer;
      await Promise.race([
        t.run({ open, origin, dist, shot }),
        new Promise((_, fail) => { timer = setTimeout(() => fail(new Error("timed out after 90 s")), 90000); }),
      ]).finally(() => clearTimeout(timer));
      passed++;
      console.log(`ok   ${f}: ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${f}: ${t.name}\n     ${e?.stack ?? e}`);
    }
    for (const c of contexts.splice(0)) await c.close().catch(() => {});
  }
}
await browser.close();
server.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
