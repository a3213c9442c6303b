// The crop tool: ratios, Rotate, handles with their minimum size, leaving crop mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, session, shot } from './harness.mjs';
import { EDIT_ROUTES, editPage, previewSettled, editsAt, watchEdits } from './editing.mjs';

const setup = session();

const cropOf = async (page) => (await editsAt(page, await page.evaluate(() => S.cur)))?.crop;

async function dragBy(page, selector, dx, dy) {
  const box = await page.locator(selector).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

test('16:9 on 4000 × 3000, free handles down to their minimum, Escape keeps the crop', needs(...EDIT_ROUTES), async () => {
  const { context, page, errors } = await editPage(setup, [{ name: 'big.jpg', width: 4000, height: 3000, type: 'image/jpeg' }]);
  assert.equal(await page.textContent('#cropInfo'),
    'Pick a ratio or click Crop, drag the box, then Apply crop. Applies to Compress and export.');
  assert.ok(await page.isDisabled('#cropReset'));
  assert.ok(await page.isDisabled('#cropFlip'));
  const edits = watchEdits(page);

  // The button's 16:9 is 1.7778, so the height rounds to 0.74999.
  await page.click('#cropRatios button[data-r="1.7778"]');
  assert.deepEqual(await cropOf(page), { x: 0, y: 0.125, w: 1, h: 0.74999, r: 1.7778 });
  assert.equal(await page.textContent('#cropInfo'),
    '4000 × 2250 px from 4000 × 3000 · applies to Compress and export, before resizing.');
  assert.equal(await page.textContent('#edCrop'), 'Apply');
  assert.equal(await page.getAttribute('#edCrop', 'title'), 'Apply the crop (Enter)');
  assert.ok(await page.isVisible('#cropApply'));
  assert.deepEqual(await page.$$eval('#cropRatios button.active', (b) => b.map((e) => e.textContent)), ['16:9']);

  // In crop mode the whole photo is rendered and the box sits over it.
  await previewSettled(page);
  assert.equal(edits.at(-1).adjust.crop, undefined);
  await page.waitForSelector('#cropLayer.editing', { state: 'visible' });
  const layer = await page.$eval('#cropLayer', (l) => [l.clientWidth, l.clientHeight]);
  assert.ok(Math.abs(layer[0] / layer[1] - 4 / 3) < 0.01, `layer ${layer}`);
  assert.deepEqual(await page.$eval('#cropBox', (b) => [b.style.top, b.style.height]), ['12.5%', '74.999%']);
  await shot(page, 'edit-crop-mode');

  // Free keeps the box and drops the lock; edges stop 24 CSS pixels from each other.
  await page.click('#cropRatios button[data-r="free"]');
  assert.deepEqual(await cropOf(page), { x: 0, y: 0.125, w: 1, h: 0.74999 });
  const sent = edits.length;
  // Moving the box keeps its size and stays inside the image.
  await dragBy(page, '#cropBox', -50, layer[1] / 2);
  assert.deepEqual(await cropOf(page), { x: 0, y: 0.25001, w: 1, h: 0.74999 });
  await dragBy(page, '#cropBox .ch[data-h="s"]', 0, 10 - layer[1]);
  await dragBy(page, '#cropBox .ch[data-h="e"]', 10 - layer[0], 0);
  const round5 = (v) => Math.round(v * 100000) / 100000;
  const small = await cropOf(page);
  assert.deepEqual(small, { x: 0, y: 0.25001, w: round5(24 / layer[0]), h: round5(24 / layer[1]) });
  const boxPx = await page.$eval('#cropBox', (b) => [b.offsetWidth, b.offsetHeight]);
  assert.ok(Math.abs(boxPx[0] - 24) <= 1 && Math.abs(boxPx[1] - 24) <= 1, `box ${boxPx}`);
  assert.equal(edits.length, sent, 'a drag in crop mode renders nothing');

  // Escape leaves crop mode, keeps the crop and renders the cropped result.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => S.crop.on), false);
  assert.equal(await page.textContent('#edCrop'), 'Crop');
  await previewSettled(page);
  const kept = await cropOf(page);
  assert.deepEqual(edits.at(-1).adjust.crop, kept);
  assert.ok(await page.isHidden('#cropLayer'));
  const [pw, ph] = await page.$eval('#edImg', (i) => [i.naturalWidth, i.naturalHeight]);
  const want = [Math.round(kept.w * 4000), Math.round(kept.h * 3000)];
  assert.ok(Math.abs(pw / ph - want[0] / want[1]) < 0.05, `preview ${pw} × ${ph} for ${want}`);
  assert.ok(await page.isEnabled('#cropReset'));

  // "c" enters crop mode again, Enter leaves it.
  await page.keyboard.press('c');
  assert.equal(await page.evaluate(() => S.crop.on), true);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => S.crop.on), false);
  assert.deepEqual(await cropOf(page), kept);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Rotate swaps 4:5 for 5:4 on a square; Reset removes the crop', needs(...EDIT_ROUTES), async () => {
  const { context, page, errors } = await editPage(setup, [{ name: 'square.png', width: 500, height: 500 }]);
  await page.click('#cropRatios button[data-r="1"]');
  assert.ok(await page.isDisabled('#cropFlip'), 'no Rotate for 1:1');
  assert.equal(await cropOf(page), undefined, 'the whole square is no crop');

  await page.click('#cropRatios button[data-r="0.8"]');
  assert.deepEqual(await cropOf(page), { x: 0.1, y: 0, w: 0.8, h: 1, r: 0.8 });
  assert.ok(await page.isEnabled('#cropFlip'));
  await page.click('#cropFlip');
  assert.deepEqual(await cropOf(page), { x: 0, y: 0.1, w: 1, h: 0.8, r: 1.25 });
  assert.equal(await page.textContent('#cropInfo'),
    '500 × 400 px from 500 × 500 · applies to Compress and export, before resizing.');

  // A locked corner dragged past the bottom edge stops there with its ratio.
  await page.click('#cropFlip');
  assert.deepEqual(await cropOf(page), { x: 0.1, y: 0, w: 0.8, h: 1, r: 0.8 });
  await previewSettled(page);
  await page.waitForSelector('#cropLayer.editing', { state: 'visible' });
  const [lw, lh] = await page.$eval('#cropLayer', (l) => [l.clientWidth, l.clientHeight]);
  await dragBy(page, '#cropBox .ch[data-h="nw"]', 0.3 * lw, 0.3 * lh);
  const inner = await cropOf(page);
  assert.ok(Math.abs(inner.x + inner.w - 0.9) < 1e-4 && Math.abs(inner.y + inner.h - 1) < 1e-4, 'the opposite corner stays');
  assert.ok(Math.abs(inner.w / inner.h - 0.8) < 1e-3 && inner.h < 0.75, `inner ${JSON.stringify(inner)}`);
  await dragBy(page, '#cropBox .ch[data-h="se"]', 0.15 * lw, 60);
  const stopped = await cropOf(page);
  assert.equal(stopped.r, 0.8);
  assert.equal(stopped.x, inner.x);
  assert.equal(stopped.y, inner.y);
  assert.ok(Math.abs(stopped.y + stopped.h - 1) < 1e-4, `bottom ${stopped.y + stopped.h}`);
  assert.ok(Math.abs(stopped.w / stopped.h - 0.8) < 1e-3);

  // Reset: no crop, ratio Free, crop mode unchanged.
  await page.click('#cropReset');
  assert.equal(await cropOf(page), undefined);
  assert.equal(await page.evaluate(() => [S.crop.ratio, S.crop.flip, S.crop.on].join()), 'free,false,true');
  assert.ok(await page.isDisabled('#cropReset'));
  assert.ok(await page.isDisabled('#cropFlip'));
  await page.click('#cropApply');
  assert.equal(await page.evaluate(() => S.crop.on), false);
  assert.deepEqual(errors, []);
  await context.close();
});
