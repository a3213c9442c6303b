// The Compress viewer: difference view, zoom and pan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, RESULT_ROUTES, session, openPage, drawImage, watchRequests, shot, texts, shownSize, shown } from './harness.mjs';

const setup = session();

test('difference view with gain; zoom and pan at device pixel ratio 2', needs(...RESULT_ROUTES, 'GET /api/results/{rid}/diff.png'), async () => {
  const { zarn, browser } = await setup();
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
