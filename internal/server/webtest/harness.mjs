// Shared set-up of the browser journeys: a real `zarn ui --app` engine in a throwaway
// home folder, headless Chromium, fixture images drawn by the browser itself.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

// What `zarn ui` does not serve yet. A journey that needs one of these is skipped and
// names it; delete an entry when its route lands.
const PENDING = new Set([
  'POST /api/process',
  'GET /api/results/{rid}/before.png',
  'GET /api/results/{rid}/after.png',
  'GET /api/results/{rid}/diff.png',
  'GET /api/results/{rid}/score',
  'GET /api/presets',
  'GET /api/presets/{name}',
  'POST /api/presets',
]);

// The routes behind a shown Compress result.
export const RESULT_ROUTES = [
  'POST /api/images',
  'POST /api/process',
  'GET /api/results/{rid}/before.png',
  'GET /api/results/{rid}/after.png',
];

// Test options for a journey that needs these routes (every journey needs the page and its status).
export function needs(...routes) {
  const missing = ['GET /api/status', ...routes].filter((r) => PENDING.has(r));
  return missing.length ? { skip: 'needs ' + missing.join(', ') } : {};
}

const ZARN = process.env.ZARN_BIN || 'zarn';
const SHOTS = process.env.ZARN_SHOTS || path.join(os.tmpdir(), 'zarn-web-shots');

// Starts the engine and resolves once its ready line has arrived.
export async function startZarn() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-web-'));
  const config = path.join(home, 'config');
  fs.mkdirSync(config);
  const child = spawn(ZARN, ['ui', '--app', '--port', '0'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: config },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = stdout.match(/^ZARN_READY (\S+)\n/);
      if (m) resolve(m[1]);
    });
    child.on('error', reject);
    exited.then((code) => reject(new Error(`zarn ui exited with ${code} before its ready line: ${stderr}`)));
  });
  const port = new URL(url).port;
  return {
    url,
    home,
    config,
    // The same server by its other allowed authority, for requests made from node.
    direct: `http://127.0.0.1:${port}`,
    async stop() {
      child.stdin.end();
      const code = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      assert.equal(code, 0, `zarn ui exit code; stderr: ${stderr}`);
      assert.match(stdout, /\nStopped\.\n$/);
    },
  };
}

// One engine and one browser per test file, started by the first journey that runs
// (a file whose journeys are all skipped starts nothing) and stopped after the last.
export function session() {
  let started = null;
  after(async () => {
    if (!started) return;
    const { zarn, browser } = await started;
    await browser.close();
    await zarn.stop();
  });
  return () => {
    started ??= (async () => ({ zarn: await startZarn(), browser: await launchBrowser() }))();
    return started;
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
}

// A fresh context (its own local storage) with the page loaded and started.
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url);
  await waitStarted(page);
  return { context, page, errors };
}

export async function waitStarted(page) {
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('libvips '));
}

// Image bytes drawn on a canvas: a smooth gradient, or noise (which lossy steps cannot keep).
export async function drawImage(page, { width, height, type = 'image/png', noise = false }) {
  const b64 = await page.evaluate(async ({ width, height, type, noise }) => {
    const c = new OffscreenCanvas(width, height);
    const g = c.getContext('2d');
    if (noise) {
      const data = g.createImageData(width, height);
      let seed = 12345;
      for (let i = 0; i < data.data.length; i++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        data.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
      }
      g.putImageData(data, 0, 0);
    } else {
      const grad = g.createLinearGradient(0, 0, width, height);
      grad.addColorStop(0, '#1d4e89');
      grad.addColorStop(0.5, '#f2a65a');
      grad.addColorStop(1, '#7ac74f');
      g.fillStyle = grad;
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#ffffff';
      g.fillRect(width / 4, height / 4, width / 8, height / 8);
    }
    const blob = await c.convertToBlob({ type, quality: 0.9 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }, { width, height, type, noise });
  return Buffer.from(b64, 'base64');
}

// Drops files on the page the way a file manager does: enter, over, drop.
export async function dropFiles(page, files) {
  const list = files.map((f) => ({ name: f.name, type: f.mimeType, b64: f.buffer.toString('base64') }));
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.b64), (ch) => ch.charCodeAt(0));
      dt.items.add(new File([bytes], f.name, { type: f.type }));
    }
    const fire = (type) => document.body.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    fire('dragenter');
    fire('dragover');
    window.__overlayDuringDrag = !document.getElementById('dragover').hidden;
    fire('drop');
  }, list);
}

// Counts the process requests the page sends, with the time each left.
export function watchRequests(page, pattern) {
  const seen = [];
  page.on('request', (r) => {
    if (pattern.test(new URL(r.url()).pathname + new URL(r.url()).search)) seen.push({ at: Date.now(), request: r });
  });
  return seen;
}

export async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

export async function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent));
}

// Natural size of the image a stage shows (the copy that is not on its way out).
export async function shownSize(page, selector) {
  return page.$eval(selector, (img) => [img.naturalWidth, img.naturalHeight]);
}

// ---- The Compress view ----

export const AFTER = '#vpSplit img.after:not([data-leaving])';
export const FIGURES = ['#stIn', '#stOut', '#stSaved', '#stDims', '#stQ', '#stScore', '#stTime'];

export async function figures(page) {
  return Promise.all(FIGURES.map((id) => page.textContent(id)));
}

// Waits until the split view shows a result of the given pixel size.
export async function shown(page, width, height) {
  await page.waitForFunction(([sel, w, h]) => {
    const img = document.querySelector(sel);
    return img && img.complete && img.naturalWidth === w && img.naturalHeight === h &&
      !document.getElementById('vpSplit').hidden;
  }, [AFTER, width, height]);
}

export async function afterSrc(page) {
  return page.$eval(AFTER, (img) => img.getAttribute('src'));
}
