// Adding images and judging them in the Compress view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startZarn, launchBrowser, openPage, drawImage, dropFiles, watchRequests, until, shot, texts, shownSize,
} from './harness.mjs';

let zarn;
let browser;

before(async () => {
  zarn = await startZarn();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await zarn?.stop();
});

const AFTER = '#vpSplit img.after:not([data-leaving])';
const FIGURES = ['#stIn', '#stOut', '#stSaved', '#stDims', '#stQ', '#stScore', '#stTime'];

async function figures(page) {
  return Promise.all(FIGURES.map((id) => page.textContent(id)));
}

// Waits until the split view shows a result of the given pixel size.
async function shown(page, width, height) {
  await page.waitForFunction(([sel, w, h]) => {
    const img = document.querySelector(sel);
    return img && img.complete && img.naturalWidth === w && img.naturalHeight === h &&
      !document.getElementById('vpSplit').hidden;
  }, [AFTER, width, height]);
}

async function afterSrc(page) {
  return page.$eval(AFTER, (img) => img.getAttribute('src'));
}

test('chooser and drop add images; keys move; the result is shown with its figures', async () => {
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

test('settings changes are debounced, overtaken runs aborted, 409 silent, failures shown', async () => {
  const { context, page, errors } = await openPage(browser, zarn.url);
  const noise = await drawImage(page, { width: 96, height: 64, noise: true });
  await page.setInputFiles('#picker', [{ name: 'noise.png', mimeType: 'image/png', buffer: noise }]);
  await shown(page, 96, 64);
  const process = watchRequests(page, /^\/api\/process$/);

  // Two changes 100 ms apart: one request, 250 ms after the second.
  await page.selectOption('#metadata', 'strip');
  await page.waitForTimeout(100);
  const second = Date.now();
  await page.selectOption('#metadata', 'all');
  await until(() => process.length === 1, 'the debounced request');
  assert.ok(process[0].at - second >= 245, `sent ${process[0].at - second} ms after the last change`);
  assert.equal(process[0].request.postDataJSON().settings.metadata, 'all');
  await until(async () => (await page.isHidden('#busy')), 'the run to end');
  await page.waitForTimeout(300);
  assert.equal(process.length, 1);

  // A change while a request runs aborts it.
  let release;
  const held = new Promise((r) => { release = r; });
  const failed = [];
  page.on('requestfailed', (r) => failed.push(r));
  await page.route('**/api/process', async (route) => {
    if (process.length === 2) await held;
    await route.continue().catch(() => {});
  });
  await page.selectOption('#metadata', 'icc');
  await until(() => process.length === 2, 'the request to hold');
  assert.ok(await page.isVisible('#busy'));
  await page.selectOption('#metadata', 'strip');
  await until(() => failed.includes(process[1].request), 'the aborted request');
  release();
  await until(() => process.length === 3, 'the newer request');
  await until(async () => (await page.isHidden('#busy')), 'the newer run to end');
  await page.unroute('**/api/process');

  // A 409 for an overtaken request changes nothing on screen.
  const before = [await figures(page), await afterSrc(page)];
  await page.route('**/api/process', (route) => route.fulfill({
    status: 409,
    contentType: 'application/json',
    body: JSON.stringify({ error: 'superseded by a newer request', superseded: true }),
  }));
  await page.selectOption('#metadata', 'icc');
  await until(() => process.length === 4, 'the superseded request');
  await until(async () => (await page.isHidden('#busy')), 'the superseded run to end');
  assert.deepEqual([await figures(page), await afterSrc(page)], before);
  assert.ok(await page.isHidden('#error'));
  await page.unroute('**/api/process');

  // Near-lossless WebP changes pixels, so the lossless verification fails.
  await page.selectOption('#format', 'webp');
  await page.click('#mode button[data-m="lossless"]');
  assert.equal(await page.textContent('#modeNote'),
    'Every output is decoded and checked pixel-for-pixel against the resized original.');
  await page.check('#c_webp_near_lossless');
  assert.equal(await page.textContent('#encoders .warn'), 'Near-lossless changes pixels, so verification will fail.');
  await page.waitForSelector('#error', { state: 'visible' });
  assert.equal(await page.$eval('#error', (e) => getComputedStyle(e).fontWeight), '700');
  assert.deepEqual(await figures(page), FIGURES.map(() => '–'));
  assert.ok(await afterSrc(page), 'the previous images stay');
  assert.ok(await page.isVisible('#vpSplit'));
  await shot(page, 'compress-verify-failed');

  // Back to an exact lossless run: the bar goes and the badge says so.
  await page.uncheck('#c_webp_near_lossless');
  await page.waitForSelector('#error', { state: 'hidden' });
  assert.equal(await page.textContent('#stVerify'), '✓ Lossless verified pixel-identical');
  assert.equal(await page.textContent('#stQ'), '–');
  assert.deepEqual(errors, []);
  await context.close();
});

test('difference view with gain; zoom and pan at device pixel ratio 2', async () => {
  const { context, page, errors } = await openPage(browser, zarn.url, { deviceScaleFactor: 2 });
  const png = await drawImage(page, { width: 1600, height: 1000 });
  await page.setInputFiles('#picker', [{ name: 'wide.png', mimeType: 'image/png', buffer: png }]);
  await shown(page, 1600, 1000);
  const vp = await page.$eval('#vpSplit', (e) => [e.clientWidth, e.clientHeight]);
  const stageBox = () => page.$eval('#vpSplit .stage', (s) => {
    const r = s.getBoundingClientRect();
    const v = document.getElementById('vpSplit').getBoundingClientRect();
    return { x: r.left - v.left, y: r.top - v.top, w: r.width, h: r.height, pixelated: s.classList.contains('pixelated') };
  });

  // Fit: the whole image inside the viewport, centred, never beyond its pixel width.
  let box = await stageBox();
  assert.ok(Math.abs(box.w - Math.min(vp[0], vp[1] * 1.6)) < 1, `fit width ${box.w}`);
  assert.ok(box.w <= 1600);
  assert.ok(Math.abs(box.x - (vp[0] - box.w) / 2) <= 1 && Math.abs(box.y - (vp[1] - box.h) / 2) <= 1);

  // 100%: one image pixel per device pixel, nearest-neighbour.
  await page.click('#zoom button[data-z="1"]');
  box = await stageBox();
  assert.equal(box.w, 800);
  assert.equal(box.h, 500);
  assert.ok(box.pixelated);
  assert.deepEqual(await texts(page, '#zoom button.active'), ['100%']);

  // Pan by dragging; the image edges never come inside the viewport.
  const vpBox = await page.$eval('#vpSplit', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top]; });
  const start = await stageBox();
  await page.mouse.move(vpBox[0] + 100, vpBox[1] + 100);
  await page.mouse.down();
  await page.mouse.move(vpBox[0] + 130, vpBox[1] + 110, { steps: 3 });
  await page.mouse.up();
  box = await stageBox();
  const expectX = Math.min(0, Math.max(vp[0] - 800, start.x + 30));
  assert.ok(Math.abs(box.x - expectX) <= 1, `pan x ${box.x}, expected ${expectX}`);
  await page.mouse.move(vpBox[0] + 100, vpBox[1] + 100);
  await page.mouse.wheel(5000, 0);
  await page.waitForFunction(([w]) => {
    const s = document.querySelector('#vpSplit .stage').getBoundingClientRect();
    const v = document.getElementById('vpSplit').getBoundingClientRect();
    return Math.abs(s.left - v.left - (w - 800)) <= 1;
  }, [vp[0]]);

  // Double-click returns to Fit; a second one zooms to 100% around the pointer.
  await page.dblclick('#vpSplit', { position: { x: 50, y: 50 } });
  assert.deepEqual(await texts(page, '#zoom button.active'), ['Fit']);
  const fit = await stageBox();
  const at = { x: vp[0] / 2 + 120, y: vp[1] / 2 + 40 };
  const point = [(at.x - fit.x) / fit.w, (at.y - fit.y) / fit.h];
  await page.dblclick('#vpSplit', { position: at });
  assert.deepEqual(await texts(page, '#zoom button.active'), ['100%']);
  box = await stageBox();
  assert.equal(box.w, 800);
  // Horizontally the image is wider than the viewport, so the point stays; vertically it is centred.
  assert.ok(Math.abs(box.x + point[0] * box.w - at.x) <= 1, 'the clicked image point stays under the pointer');
  assert.ok(Math.abs(box.y - (vp[1] - 500) / 2) <= 1);

  // Difference: only now is a difference image fetched, and the gain reloads only it.
  const diffs = watchRequests(page, /^\/api\/results\/[^/]+\/diff\.png/);
  const process = watchRequests(page, /^\/api\/process$/);
  assert.ok(await page.isHidden('#gain'));
  await page.click('#viewMode button[data-v="diff"]');
  assert.ok(await page.isVisible('#gain'));
  assert.ok(await page.isVisible('#vpDiff'));
  await page.waitForFunction(() => {
    const img = document.querySelector('#vpDiff img.diff:not([data-leaving])');
    return img && img.complete && img.naturalWidth === 1600 && /gain=10$/.test(img.getAttribute('src'));
  });
  await page.selectOption('#gain', '25');
  assert.equal(await page.textContent('#diffTag'), 'Difference ×25 (black = unchanged)');
  await page.waitForFunction(() => /gain=25$/.test(document.querySelector('#vpDiff img.diff:not([data-leaving])').getAttribute('src')));
  assert.deepEqual(diffs.map((d) => new URL(d.request.url()).searchParams.get('gain')), ['10', '25']);
  assert.equal(process.length, 0, 'view, zoom and gain never start a run');
  assert.equal((await page.$eval('#vpDiff .stage', (s) => s.getBoundingClientRect().width)), 800, 'one transform for every view');
  await page.click('#zoom button[data-z="fit"]');
  await shot(page, 'compress-diff');

  await page.click('#viewMode button[data-v="side"]');
  assert.ok(await page.isVisible('#vpSide'));
  const sides = await page.$$eval('#vpSide .stage', (s) => s.map((e) => e.getBoundingClientRect().width));
  assert.equal(sides.length, 2);
  assert.equal(sides[0], sides[1]);
  assert.deepEqual(await shownSize(page, '#vpSide img.after:not([data-leaving])'), [1600, 1000]);
  assert.deepEqual(errors, []);
  await context.close();
});
