// What the export journeys share: adding files, catching downloads and convert
// requests, reading the ZIP archives and the Convert table.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { texts } from './harness.mjs';

export const CONVERT = ['POST /api/images', 'POST /api/convert', 'DELETE /api/images/{id}'];

// Adds files through the chooser and waits until the list holds `total` images.
export async function add(page, files, total) {
  await page.setInputFiles('#picker', files);
  await page.waitForFunction((n) => document.getElementById('pos').textContent.endsWith('/ ' + n), total);
}

export const png = (name, buffer) => ({ name, mimeType: 'image/png', buffer });
export const jpeg = (name, buffer) => ({ name, mimeType: 'image/jpeg', buffer });

// Clicks and returns the download that follows: its suggested name and its file.
export async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: d.suggestedFilename(), file: await d.path() };
}

export function zipNames(file) {
  return execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n').filter(Boolean);
}

export function zipText(file, entry) {
  return execFileSync('unzip', ['-p', file, entry], { encoding: 'utf8' });
}

// The JSON bodies and answers of the page's convert requests.
export function watchConverts(page) {
  const seen = [];
  page.on('response', (r) => {
    const q = r.request();
    if (q.method() === 'POST' && new URL(r.url()).pathname === '/api/convert') {
      seen.push({ body: q.postDataJSON(), headers: r.headers() });
    }
  });
  return seen;
}

export const toastIsError = (page) => page.$eval('#toast', (t) => t.classList.contains('err'));

export async function convertColumn(page, n) {
  return texts(page, `#convTable tbody td:nth-child(${n})`);
}

export async function tick(page, names) {
  await page.click('#convNone');
  for (const name of names) {
    await page.check(`#convTable tbody tr:has(td:text-is("${name}")) input[type=checkbox]`);
  }
}

// Deletes an upload behind the page's back, so its export fails on the server.
export async function forget(zarn, id) {
  const res = await fetch(`${zarn.direct}/api/images/${id}`, { method: 'DELETE' });
  assert.equal(res.status, 200);
}

