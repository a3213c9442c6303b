// Adding images by chooser and drop, the list and its keys, the first result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, RESULT_ROUTES, session, openPage, drawImage, dropFiles, shot, texts, FIGURES, figures, shown } from './harness.mjs';

const setup = session();

const UPLOAD_ROUTES = [
  ...RESULT_ROUTES,
  'GET /api/images/{id}/thumb.jpg',
  'GET /api/results/{rid}/score',
  'DELETE /api/images/{id}',
  'DELETE /api/images',
];

test('chooser and drop add images; keys move; results show with figures', needs(...UPLOAD_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const png = await drawImage(page, { width: 320, height: 200 });
  const jpg = await drawImage(page, { width: 300, height: 180, type: 'image/jpeg' });
  const uploads = [];
  page.on('response', async (r) => {
    if (r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/images') uploads.push(await r.json());
  });

  await page.setInputFiles('#picker', [
    { name: 'a.png', mimeType: 'image/png', buffer: png },
    { name: 'c.jpg', mimeType: 'image/jpeg', buffer: jpg },
  ]);
  await page.waitForFunction(() => document.getElementById('pos').textContent === '1 / 2');
  assert.deepEqual(await texts(page, '#list .item .name'), ['a.png', 'c.jpg']);
  assert.equal(await page.$eval('#list .item.active .name', (e) => e.textContent), 'a.png');
  assert.equal(await page.inputValue('#picker'), '', 'the chooser can take the same files again');
  await shown(page, 320, 200);

  // A PDF is refused by the page; a type-less capitalised name is accepted by its extension.
  await dropFiles(page, [
    { name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') },
    { name: 'b.PNG', mimeType: '', buffer: png },
  ]);
  assert.ok(await page.evaluate(() => window.__overlayDuringDrag), 'overlay while dragging files');
  assert.ok(await page.isHidden('#dragover'));
  assert.equal(await page.textContent('#toast'), '1 file(s) ignored: only PNG, JPEG and WebP are supported');
  await page.waitForFunction(() => document.getElementById('pos').textContent === '3 / 3');
  assert.deepEqual(await texts(page, '#list .item .name'), ['a.png', 'c.jpg', 'b.PNG']);
  assert.deepEqual(await texts(page, '#list .item .meta'),
    [`PNG · ${fmt(png.length)}`, `JPEG · ${fmt(jpg.length)}`, `PNG · ${fmt(png.length)}`]);
  assert.equal(uploads.length, 3);

  // Each upload has its thumbnail, at most 320 pixels on its longer side.
  for (const rec of uploads) {
    const size = await page.evaluate(async (id) => {
      const img = new Image();
      img.src = `/api/images/${id}/thumb.jpg`;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    }, rec.id);
    assert.ok(size[0] > 0 && size[0] <= 320 && size[1] <= 320, `thumbnail size ${size}`);
  }

  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.textContent('#pos'), '2 / 3');
  await shown(page, 300, 180);
  assert.match(await page.textContent('#stIn'), /^\d+(\.\d+)? (B|KiB) \(JPEG\)$/);
  assert.match(await page.textContent('#stOut'), /\(JPEG\)$/);
  assert.match(await page.textContent('#stSaved'), /^-?\d+\.\d%$/);
  assert.equal(await page.textContent('#stDims'), '300 × 180');
  assert.match(await page.textContent('#stQ'), /^\d+$/);
  assert.match(await page.textContent('#stTime'), /^\d+ ms$/);
  await page.waitForFunction(() => /^\d+\.\d · /.test(document.getElementById('stScore').textContent));
  assert.ok(await page.isHidden('#busy'));
  assert.ok(await page.isHidden('#error'));
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#pos'), '3 / 3');
  assert.ok(await page.isDisabled('#next'));
  await shown(page, 320, 200);
  await shot(page, 'compress-split');

  // Removing the selected last image selects the new last one.
  await page.click('#list .item.active .rm');
  await page.waitForFunction(() => document.getElementById('pos').textContent === '2 / 2');
  assert.equal(await page.textContent('#list .item.active .name'), 'c.jpg');
  // Removing an image before the selection keeps the same image selected.
  await page.click('#list .item:first-child .rm');
  await page.waitForFunction(() => document.getElementById('pos').textContent === '1 / 1');
  assert.equal(await page.textContent('#list .item.active .name'), 'c.jpg');
  await page.click('#clear');
  await page.waitForFunction(() => document.getElementById('pos').textContent === '0 / 0');
  assert.ok(await page.isVisible('#empty'));
  assert.ok(await page.isHidden('#vpSplit'));
  assert.deepEqual(await figures(page), FIGURES.map(() => '–'));
  assert.deepEqual(errors, []);
  await context.close();
});

function fmt(n) {
  return n < 1024 ? `${n} B` : `${(n / 1024).toFixed(n < 10240 ? 2 : 1)} KiB`;
}
