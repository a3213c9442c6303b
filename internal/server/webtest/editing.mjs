// What the Edit-tab journeys share: adding images, opening the tab, waiting for a
// preview, reading the page's edits.
import { drawImage, openPage } from './harness.mjs';

// The routes behind the Edit tab.
export const EDIT_ROUTES = [
  'POST /api/images',
  'POST /api/edit',
  'GET /api/images/{id}/proxy.jpg',
  'GET /api/images/{id}/thumb.jpg',
];

// Adds drawn images by the file chooser and waits until all are listed.
export async function addImages(page, specs) {
  const files = [];
  for (const s of specs) {
    const type = s.type || 'image/png';
    files.push({ name: s.name, mimeType: type, buffer: await drawImage(page, { ...s, type }) });
  }
  const want = (await page.evaluate(() => S.images.length)) + files.length;
  await page.setInputFiles('#picker', files);
  await page.waitForFunction((n) => S.images.length === n && S.cur >= 0, want);
  return files;
}

export async function openEdit(page) {
  await page.click('.tabs .tab[data-tab="edit"]');
}

// Waits until the selected image's own render is on screen and nothing is pending.
export async function previewSettled(page) {
  await page.waitForFunction(() => {
    const img = S.images[S.cur];
    const view = document.getElementById('edImg');
    return img && !S.ed.timer && !S.ed.abort && S.ed.urlFor === img.id && !view.hidden &&
      view.getAttribute('src') === S.ed.url && view.complete && !document.querySelector('.edimg[data-leaving]');
  });
}

// The edits the page holds for the image at index i (null for none).
export function editsAt(page, i) {
  return page.evaluate((k) => S.edits.get(S.images[k].id) || null, i);
}

export function storedEdits(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('zarn.edits') || '{}'));
}

// The JSON bodies of the edit requests the page sends from now on.
export function watchEdits(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/edit') bodies.push(r.postDataJSON());
  });
  return bodies;
}

// A fresh page in the Edit tab with these images added and the first one's preview shown.
export async function editPage(setup, images) {
  const { zarn, browser } = await setup();
  const opened = await openPage(browser, zarn.url);
  await openEdit(opened.page);
  const files = await addImages(opened.page, images);
  await previewSettled(opened.page);
  return { ...opened, files };
}
