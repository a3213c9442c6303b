// The curves editor: adding, dragging and removing points, the 16-point limit, the
// histogram, and a screenshot of an edited, cropped image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, session, shot } from './harness.mjs';
import { EDIT_ROUTES, editPage, previewSettled, editsAt, watchEdits } from './editing.mjs';

const setup = session();

// Client coordinates of a curve value pair on the graph.
async function graph(page) {
  await page.locator('#crvCanvas').scrollIntoViewIfNeeded();
  const r = await page.$eval('#crvCanvas', (c) => {
    const b = c.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width };
  });
  const g = r.width - 14;
  return { at: (vin, vout) => [r.left + 7 + vin / 255 * g, r.top + 7 + (1 - vout / 255) * g], left: r.left, top: r.top };
}

const curves = async (page) => (await editsAt(page, 0))?.curves;
const readout = async (page) => [await page.textContent('#crvIn'), await page.textContent('#crvOut')];

test('curves: add, drag, drag out, 16 points at most, drawn in the RGB view', needs(...EDIT_ROUTES), async () => {
  const { context, page, errors } = await editPage(setup, [{ name: 'c.png', width: 120, height: 80 }]);
  const edits = watchEdits(page);
  const { at, left } = await graph(page);
  assert.deepEqual(await readout(page), ['–', '–']);
  await page.waitForFunction(() => typeof S.crv.hist.get(S.images[0].id) === 'object');
  const bins = await page.evaluate(() => [...S.crv.hist.get(S.images[0].id).rgb].reduce((a, b) => a + b));
  assert.equal(bins, 120 * 80, 'one count per pixel of the proxy image');

  // A point added at the middle of the red curve and dragged up to 200.
  await page.selectOption('#crvChannel', 'r');
  await page.mouse.move(...at(128, 128));
  await page.mouse.down();
  assert.deepEqual(await readout(page), ['128', '128']);
  await page.mouse.move(...at(128, 200), { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await curves(page), { r: [[0, 0], [128, 200], [255, 255]] });
  assert.deepEqual(await readout(page), ['128', '200']);
  await previewSettled(page);
  assert.deepEqual(edits.at(-1).adjust.curves, { r: [[0, 0], [128, 200], [255, 255]] });
  assert.ok(await page.isVisible('.strip .thumb[data-id] .dot'));
  const through = await page.evaluate(() => splineFn(S.edits.get(S.images[0].id).curves.r)(128));
  assert.ok(Math.abs(through - 200) < 1e-9);

  // The RGB view draws the red curve faintly under the master.
  await page.selectOption('#crvChannel', 'rgb');
  const red = await page.evaluate(() => {
    const c = document.getElementById('crvCanvas');
    const d = window.devicePixelRatio || 1;
    const pad = 7 * d;
    const G = c.width - 2 * pad;
    const x = Math.round(pad + 64 / 255 * G);
    const y = Math.round(pad + G - splineFn([[0, 0], [128, 200], [255, 255]])(64) / 255 * G);
    const px = c.getContext('2d').getImageData(x - 2, y - 2, 5, 5).data;
    let best = 0;
    for (let i = 0; i < px.length; i += 4) best = Math.max(best, px[i] - px[i + 1]);
    return best;
  });
  assert.ok(red > 60, `red over green on the faint curve: ${red}`);

  // A new inner point dragged more than 24 px off the graph is gone on release;
  // an end point dragged out stays.
  await page.selectOption('#crvChannel', 'r');
  await page.mouse.move(...at(64, 40));
  await page.mouse.down();
  assert.equal((await curves(page)).r.length, 4);
  await page.mouse.move(left - 60, at(64, 40)[1], { steps: 3 });
  assert.deepEqual(await readout(page), ['–', '–']);
  assert.equal((await curves(page)).r.length, 3);
  await page.mouse.up();
  assert.deepEqual(await curves(page), { r: [[0, 0], [128, 200], [255, 255]] });
  await page.mouse.move(...at(0, 0));
  await page.mouse.down();
  await page.mouse.move(left - 60, at(0, 0)[1], { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await curves(page), { r: [[0, 0], [128, 200], [255, 255]] });

  // Green: fourteen inner points make sixteen; a seventeenth is refused.
  await page.selectOption('#crvChannel', 'g');
  for (let k = 1; k <= 14; k++) {
    const x = 17 * k;
    await page.mouse.click(...at(x, Math.min(255, Math.max(0, x + (k % 2 ? 30 : -30)))));
  }
  assert.equal((await curves(page)).g.length, 16);
  await page.mouse.click(...at(8, 120));
  assert.equal((await curves(page)).g.length, 16);
  // A double-click removes an inner point, never an end point.
  await page.mouse.dblclick(...at(17 * 3, 17 * 3 + 30));
  assert.equal((await curves(page)).g.length, 15);
  await page.mouse.dblclick(...at(255, 255));
  assert.equal((await curves(page)).g.length, 15);

  // Blue: a click at an input that already has a point, too far from it, does nothing.
  await page.selectOption('#crvChannel', 'b');
  await page.mouse.click(...at(100, 160));
  assert.deepEqual((await curves(page)).b, [[0, 0], [100, 160], [255, 255]]);
  await page.mouse.click(...at(100, 20));
  assert.deepEqual((await curves(page)).b, [[0, 0], [100, 160], [255, 255]]);
  await page.click('#crvReset');
  assert.deepEqual(Object.keys(await curves(page)), ['r', 'g']);
  await page.selectOption('#crvChannel', 'g');
  await page.click('#crvReset');
  await page.selectOption('#crvChannel', 'r');

  // The Edit tab with a curve and an applied square crop, for a person to look at.
  await page.click('#cropRatios button[data-r="1"]');
  await page.click('#cropApply');
  await previewSettled(page);
  assert.deepEqual(edits.at(-1).adjust.curves, { r: [[0, 0], [128, 200], [255, 255]] });
  assert.deepEqual(edits.at(-1).adjust.crop, { x: 0.16667, y: 0, w: 0.66667, h: 1, r: 1 });
  await page.locator('#crvCanvas').scrollIntoViewIfNeeded();
  await shot(page, 'edit-crop-curve');
  assert.deepEqual(errors, []);
  await context.close();
});
