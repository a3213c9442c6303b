// The Edit tab: sliders, live preview, film strip, Before, Copy/Paste/Reset.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, RESULT_ROUTES, session, openPage, watchRequests, until, shot, texts, shown } from './harness.mjs';
import { EDIT_ROUTES, editPage, addImages, openEdit, previewSettled, editsAt, storedEdits, watchEdits } from './editing.mjs';

const setup = session();

// Mean brightness of an image address, read back through a canvas.
function brightness(page, src) {
  return page.evaluate(async (url) => {
    const bmp = await createImageBitmap(await (await fetch(url)).blob());
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const px = g.getImageData(0, 0, bmp.width, bmp.height).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / (px.length / 4) / 3;
  }, src);
}

test('sliders: value text, stored edits, preview 40 ms later, reach Compress', needs(...EDIT_ROUTES, ...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);

  // Nothing to edit yet.
  await openEdit(page);
  assert.ok(await page.isVisible('#edEmpty'));
  assert.equal((await texts(page, '#edEmpty div'))[0], 'Add images to start editing.');
  assert.ok(await page.$eval('#adj_exposure', (e) => e.disabled));
  assert.ok(await page.isDisabled('#adjReset'));
  assert.ok(await page.isDisabled('#adjCopy'));
  assert.ok(await page.isDisabled('#edCrop'));
  await page.click('.tabs .tab[data-tab="compress"]');

  const [file] = await addImages(page, [{ name: 'sky.png', width: 120, height: 80 }]);
  await shown(page, 120, 80);
  const plainAfter = await page.$eval('#vpSplit img.after:not([data-leaving])', (i) => i.src);
  await openEdit(page);
  await previewSettled(page);
  assert.ok(await page.isHidden('#edEmpty'));
  assert.equal(await page.textContent('#edName'), '1 / 1 · sky.png · 120 × 80');
  assert.match(await page.textContent('#edMs'), /^\d+ ms$/);
  assert.ok(await page.isHidden('.strip .thumb[data-id] .dot'), 'no edits, no dot');

  // Exposure 1.2: the value text, the stored edits, one request 40 ms after the change.
  const edits = watchEdits(page);
  const changedAt = await page.evaluate(() => {
    const s = document.getElementById('adj_exposure');
    s.value = '1.2';
    s.dispatchEvent(new Event('input', { bubbles: true }));
    return performance.now();
  });
  assert.equal(await page.textContent('#adjv_exposure'), '+1.20 EV');
  const key = `sky.png|${file.buffer.length}`;
  assert.equal((await storedEdits(page))[key].exposure, 1.2);
  await previewSettled(page);
  assert.equal(edits.length, 1);
  assert.equal(edits[0].adjust.exposure, 1.2);
  assert.equal(edits[0].metadata, 'icc');
  const sentAt = await page.evaluate((since) => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/api/edit') && e.startTime >= since).map((e) => e.startTime), changedAt);
  assert.equal(sentAt.length, 1);
  assert.ok(sentAt[0] - changedAt >= 40, `sent ${sentAt[0] - changedAt} ms after the change`);
  assert.ok(await page.isVisible('.strip .thumb[data-id] .dot'), 'edited: the amber dot');
  await page.waitForFunction(() => document.querySelector('.strip .thumb[data-id] img').src.startsWith('data:image/jpeg'));
  const thumbSize = await page.$eval('.strip .thumb[data-id] img', (i) => [i.naturalWidth, i.naturalHeight]);
  assert.deepEqual(thumbSize, [260, 173]);

  // Other values print with their sign; a double-click puts a slider back to 0.
  await page.fill('#adj_shadows', '-5');
  assert.equal(await page.textContent('#adjv_shadows'), '-5');
  await page.fill('#adj_contrast', '12');
  assert.equal(await page.textContent('#adjv_contrast'), '+12');
  await page.dblclick('.adj:has(#adj_shadows) .lbl');
  assert.equal(await page.textContent('#adjv_shadows'), '0');
  assert.equal((await editsAt(page, 0)).shadows, 0);
  await previewSettled(page);

  // A render without its time header shows "?".
  await page.route('**/api/edit', async (route) => {
    const res = await route.fetch();
    const headers = { ...res.headers() };
    delete headers['x-zarn-render-ms'];
    await route.fulfill({ response: res, headers });
  });
  await page.fill('#adj_vibrance', '20');
  await page.waitForFunction(() => document.getElementById('edMs').textContent === '? ms');
  await page.unroute('**/api/edit');
  await previewSettled(page);

  // A superseded render is silent; a failed one toasts the server's message and keeps the preview.
  const kept = await page.getAttribute('#edImg', 'src');
  const fail = (status, body) => page.route('**/api/edit', (route) => route.fulfill({ status, json: body }));
  await fail(409, { error: 'superseded by a newer request', superseded: true });
  await page.fill('#adj_vibrance', '25');
  await page.waitForFunction(() => !S.ed.timer && !S.ed.abort);
  assert.ok(await page.isHidden('#toast'));
  await page.unroute('**/api/edit');
  await fail(422, { error: 'render failed', verifyFailed: false });
  await page.fill('#adj_vibrance', '30');
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.equal(await page.textContent('#toast'), 'render failed');
  assert.ok(await page.$eval('#toast', (t) => t.classList.contains('err')));
  assert.equal(await page.getAttribute('#edImg', 'src'), kept);
  assert.ok(await page.isHidden('#edBusy'));
  await page.unroute('**/api/edit');

  // The held backslash shows the unedited proxy image; letting go brings the render back
  // without another edit request.
  const sent = edits.length;
  const rendered = await page.getAttribute('#edImg', 'src');
  await page.keyboard.down('\\');
  await page.waitForFunction(() => /\/proxy\.jpg\?metadata=icc$/.test(document.getElementById('edImg').getAttribute('src')));
  assert.ok(await page.isVisible('#edTag'));
  assert.equal(await page.textContent('#edTag'), 'Before');
  assert.ok(await page.$eval('#edBefore', (b) => b.classList.contains('active')));
  await shot(page, 'edit-before');
  await page.keyboard.up('\\');
  await page.waitForFunction((src) => document.getElementById('edImg').getAttribute('src') === src, rendered);
  assert.ok(await page.isHidden('#edTag'));
  assert.equal(edits.length, sent);

  // The edits reach Compress: the request carries them and the result is brighter.
  const process = watchRequests(page, /^\/api\/process$/);
  await page.click('.tabs .tab[data-tab="compress"]');
  await until(() => process.length === 1, 'the Compress run');
  const adjust = process[0].request.postDataJSON().adjust;
  assert.equal(adjust.exposure, 1.2);
  assert.equal(adjust.contrast, 12);
  await page.waitForFunction((old) => {
    const img = document.querySelector('#vpSplit img.after:not([data-leaving])');
    return img.src !== old && img.complete;
  }, plainAfter);
  assert.deepEqual(await texts(page, '.otag'), ['Edited (resized)', 'Edited (resized)']);
  const editedAfter = await page.$eval('#vpSplit img.after:not([data-leaving])', (i) => i.src);
  const [plain, edited] = [await brightness(page, plainAfter), await brightness(page, editedAfter)];
  assert.ok(edited > plain + 20, `brightness ${plain} → ${edited}`);

  // ... and they reach the export: the convert request carries them.
  await openEdit(page);
  const converts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/convert') converts.push(r.postDataJSON());
  });
  const download = page.waitForEvent('download');
  await page.click('#adjExportOne');
  await download;
  const id = await page.evaluate(() => S.images[0].id);
  assert.equal(converts.length, 1);
  assert.equal(converts[0].adjust[id].exposure, 1.2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a late answer for another image is dropped and its address revoked', needs(...EDIT_ROUTES), async () => {
  const { context, page, errors } = await editPage(setup, [
    { name: 'a.png', width: 90, height: 60 },
    { name: 'b.png', width: 60, height: 90 },
  ]);
  assert.equal(await page.textContent('#edName'), '1 / 2 · a.png · 90 × 60');

  // The answer for a.png comes only when released, whatever aborting it asked for.
  await page.evaluate(() => {
    window.__made = [];
    window.__revoked = [];
    const make = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = (b) => { const u = make(b); window.__made.push(u); return u; };
    URL.revokeObjectURL = (u) => { window.__revoked.push(u); revoke(u); };
    const realFetch = window.fetch;
    const held = S.images[0].id;
    window.__release = null;
    window.fetch = (url, opts) => {
      if (url === '/api/edit' && JSON.parse(opts.body).id === held) {
        return new Promise((resolve) => { window.__release = resolve; })
          .then(() => realFetch(url, { ...opts, signal: undefined }));
      }
      return realFetch(url, opts);
    };
  });
  await page.fill('#adj_temperature', '40');
  await page.waitForFunction(() => window.__release);
  await page.click('.strip .thumb[data-id]:nth-child(3)');
  await previewSettled(page);
  assert.equal(await page.textContent('#edName'), '2 / 2 · b.png · 60 × 90');
  const shownB = await page.getAttribute('#edImg', 'src');

  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => window.__made.length === 2 && window.__revoked.includes(window.__made[1]));
  assert.equal(await page.getAttribute('#edImg', 'src'), shownB, 'b.png stays on screen');
  assert.equal(await page.evaluate(() => S.ed.url), shownB);
  assert.ok(await page.isHidden('#edBusy'));
  assert.ok(await page.isHidden('#toast'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('Copy, Paste to all with its question, Reset', needs(...EDIT_ROUTES), async () => {
  const { context, page, errors, files } = await editPage(setup, [
    { name: 'wide.png', width: 160, height: 90 },
    { name: 'tall.png', width: 90, height: 160 },
    { name: 'square.png', width: 100, height: 100 },
  ]);
  assert.ok(await page.isDisabled('#adjPaste'));
  assert.ok(await page.isDisabled('#adjPasteAll'));

  // A warm, square-cropped first image, copied.
  await page.fill('#adj_temperature', '30');
  await page.click('#cropRatios button[data-r="1"]');
  await page.click('#cropApply');
  await previewSettled(page);
  const source = await editsAt(page, 0);
  assert.deepEqual(source.crop, { x: 0.21875, y: 0, w: 0.5625, h: 1, r: 1 });
  await page.click('#adjCopy');
  assert.equal(await page.textContent('#toast'), 'Settings copied');
  assert.ok(await page.isEnabled('#adjPaste'));
  assert.ok(await page.isEnabled('#adjPasteAll'));

  // Declining the question changes nothing.
  const asked = [];
  page.once('dialog', (d) => { asked.push([d.type(), d.message()]); d.dismiss(); });
  await page.click('#adjPasteAll');
  assert.deepEqual(asked, [['confirm', 'Apply the copied settings to all 3 images?']]);
  assert.equal(await editsAt(page, 1), null);

  // Accepting it gives every image the edits; the locked crop fits each image's own shape.
  page.once('dialog', (d) => d.accept());
  await page.click('#adjPasteAll');
  await page.waitForFunction(() => S.images.every((im) => S.edits.get(im.id)?.temperature === 30));
  assert.deepEqual((await editsAt(page, 1)).crop, { x: 0, y: 0.21875, w: 1, h: 0.5625, r: 1 });
  assert.equal((await editsAt(page, 2)).crop, undefined, 'a square needs no square crop');
  assert.deepEqual(await page.$$eval('.strip .thumb[data-id] .dot', (d) => d.map((e) => !e.hidden)), [true, true, true]);
  const stored = await storedEdits(page);
  for (const f of files) assert.equal(stored[`${f.name}|${f.buffer.length}`].temperature, 30);

  // Reset the second image: zero edits, no dot, the server's thumbnail, nothing stored.
  await page.click('.strip .thumb[data-id]:nth-child(3)');
  await previewSettled(page);
  await page.click('#adjReset');
  await previewSettled(page);
  assert.deepEqual(await editsAt(page, 1), {
    temperature: 0, tint: 0, exposure: 0, contrast: 0, highlights: 0, shadows: 0, vibrance: 0, saturation: 0,
  });
  assert.equal(await page.textContent('#adjv_temperature'), '0');
  assert.deepEqual(await page.$$eval('.strip .thumb[data-id] .dot', (d) => d.map((e) => !e.hidden)), [true, false, true]);
  assert.match(await page.getAttribute('.strip .thumb[data-id]:nth-child(3) img', 'src'), /\/thumb\.jpg$/);
  assert.equal((await storedEdits(page))[`tall.png|${files[1].buffer.length}`], undefined);

  // Paste gives the selected image the copied edits again.
  await page.click('#adjPaste');
  assert.equal((await editsAt(page, 1)).temperature, 30);
  assert.deepEqual(errors, []);
  await context.close();
});
