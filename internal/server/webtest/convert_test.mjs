// The Convert tab: renaming, the table, and ZIP exports with their report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, session, openPage, drawImage, shot, until } from './harness.mjs';
import { CONVERT, add, png, download, zipNames, zipText, watchConverts, toastIsError, convertColumn, tick, forget } from './exports.mjs';

const setup = session();

const HINT0 = 'Type a name to rename on export, e.g. “Vietnam Hoi An image” → vietnam-hoi-an-image-1, -2, -3 … in list order.';

test('clean base names and the export summary', needs(), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  const long = 'Vacation photos from the summer '.repeat(5).slice(0, 150);
  const got = await page.evaluate((long) => [
    slug('Vietnam Hội An image'), slug('  Summer 2024!  '), slug('Straße Ørsted'), slug('Łódź'), slug('東京の夏'),
    slug('Æsir œuvre đá'), slug('ＡＢＣ①'), slug('--a__b--'), slug(long),
  ], long);
  assert.deepEqual(got.slice(0, 8),
    ['vietnam-hoi-an-image', 'summer-2024', 'strasse-orsted', 'lodz', '', 'aesir-oeuvre-da', 'abc1', 'a-b']);
  assert.ok(got[8].length <= 100 && !got[8].endsWith('-') && long.toLowerCase().startsWith(got[8].replace(/-/g, ' ')), got[8]);

  // The Edit tab's line on what an export makes.
  const summaries = await page.evaluate(() => {
    const out = [exportSummary()];
    const s = S.settings;
    Object.assign(s, { format: 'webp', metadata: 'icc' });
    Object.assign(s.target, { enabled: true, score: 50 });
    Object.assign(s.resize, { fit: 'fit', width: 1920, height: 0 });
    out.push(exportSummary());
    s.target.enabled = false;
    s.webp.quality = 72;
    s.metadata = 'strip';
    out.push(exportSummary());
    Object.assign(s, { format: 'png', mode: 'lossy', metadata: 'all' });
    Object.assign(s.resize, { fit: 'exact', width: 0, height: 600 });
    out.push(exportSummary());
    s.mode = 'lossless';
    out.push(exportSummary());
    return out;
  });
  assert.deepEqual(summaries, [
    'Same format as the original · no resize · keep ICC',
    'WebP · target score 50 · fit 1920 × any · keep ICC',
    'WebP · quality 72 · fit 1920 × any · strip metadata',
    'PNG · exact any × 600 · keep all metadata',
    'PNG · lossless · exact any × 600 · keep all metadata',
  ]);
  await context.close();
});

test('renaming: hints, the Convert table and a numbered ZIP', needs(...CONVERT), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const converts = watchConverts(page);
  const img = await drawImage(page, { width: 48, height: 32 });
  await page.selectOption('#format', 'png');
  assert.equal(await page.textContent('#fnHint'), HINT0);
  assert.ok(await page.isHidden('#exportAll'));

  await page.fill('#fnBase', '  Summer 2024!  ');
  await page.fill('#fnStart', '7');
  assert.equal(await page.textContent('#fnHint'), '→ summer-2024-7, summer-2024-8 …');
  await add(page, [png('a.png', img)], 1);
  assert.equal(await page.textContent('#fnHint'), '→ summer-2024-7.png');
  assert.ok(await page.isHidden('#exportAll'), 'one image: only "Export this image"');
  await add(page, [png('b.png', img)], 2);
  assert.equal(await page.textContent('#fnHint'), '→ summer-2024-7.png, summer-2024-8.png');
  assert.ok(await page.isVisible('#exportAll'));
  assert.equal(await page.textContent('#exportAll'), 'Export all 2 images');
  await add(page, [png('c.png', img)], 3);
  assert.equal(await page.textContent('#fnHint'), '→ summer-2024-7.png … summer-2024-9.png (3 images, list order)');
  assert.equal(await page.inputValue('#fnBase'), '  Summer 2024!  ', 'the typed text is kept as typed');

  // Edits set on the second image travel with its export, and only its.
  await page.evaluate(() => S.edits.set(S.images[1].id, { ...zeroEdits(), exposure: 0.5 }));
  const ids = await page.evaluate(() => S.images.map((i) => i.id));

  await page.click('.tabs .tab[data-tab="convert"]');
  assert.deepEqual(await convertColumn(page, 2), ['a.png', 'b.png', 'c.png']);
  assert.deepEqual(await convertColumn(page, 3), ['PNG', 'PNG', 'PNG']);
  assert.deepEqual(await convertColumn(page, 5), ['48 × 32', '48 × 32', '48 × 32']);
  assert.deepEqual(await convertColumn(page, 6), ['—', '✓ edited', '—']);
  assert.deepEqual(await page.$$eval('#convTable tbody td:nth-child(6)', (t) => t.map((e) => e.className)),
    ['dropped', 'kept', 'dropped']);
  assert.deepEqual(await convertColumn(page, 7), ['summer-2024-7.png', 'summer-2024-8.png', 'summer-2024-9.png']);
  assert.ok((await page.$$eval('#convTable tbody input', (b) => b.map((e) => e.checked))).every(Boolean),
    'new images are ticked');

  const zip = await download(page, '#convGo');
  assert.equal(zip.name, 'summer-2024.zip');
  assert.deepEqual(zipNames(zip.file), ['summer-2024-7.png', 'summer-2024-8.png', 'summer-2024-9.png']);
  const sent = converts.at(-1).body;
  assert.deepEqual(sent.ids, ids);
  assert.equal(sent.zip, 'summer-2024');
  assert.deepEqual(sent.names, { [ids[0]]: 'summer-2024-7', [ids[1]]: 'summer-2024-8', [ids[2]]: 'summer-2024-9' });
  assert.deepEqual(Object.keys(sent.adjust), [ids[1]]);
  assert.equal(sent.adjust[ids[1]].exposure, 0.5);
  assert.equal(sent.settings.format, 'png');
  await page.waitForFunction(() => document.getElementById('convMsg').textContent.startsWith('Saved '));
  const msg = await page.textContent('#convMsg');
  assert.match(msg, /^Saved summer-2024\.zip: \S+ \S+ → \S+ \S+ \(-?\d+\.\d% smaller\)$/);
  assert.equal(await page.textContent('#toast'), msg);
  assert.equal(await toastIsError(page), false);
  for (const cell of await convertColumn(page, 7)) assert.match(cell, /^summer-2024-\d\.png — \S+ \S+ \(-?\d+\.\d% smaller\)$/);
  assert.ok(await page.isEnabled('#convGo'));
  await shot(page, 'convert-renamed');

  // An emptied start field counts as 1.
  await page.fill('#fnStart', '');
  assert.equal(await page.textContent('#fnHint'), '→ summer-2024-1.png … summer-2024-3.png (3 images, list order)');

  // Text without Latin letters or digits renames nothing.
  await page.fill('#fnBase', '東京の夏');
  assert.equal(await page.textContent('#fnHint'), 'Use letters or numbers.');
  assert.deepEqual((await convertColumn(page, 7)).map((c) => c.split(' ')[0]), ['a.png', 'b.png', 'c.png']);
  await tick(page, ['a.png', 'c.png']);
  const plain = await download(page, '#convGo');
  assert.equal(plain.name, 'converted.zip');
  assert.deepEqual(zipNames(plain.file), ['a.png', 'c.png']);
  const sent2 = converts.at(-1).body;
  assert.deepEqual(sent2.ids, [ids[0], ids[2]]);
  assert.ok(!('names' in sent2) && !('zip' in sent2), JSON.stringify(sent2));
  assert.deepEqual(sent2.adjust, {});

  // Nothing ticked.
  await page.click('#convNone');
  await page.click('#convGo');
  assert.equal(await page.textContent('#toast'), 'Select at least one image');
  assert.equal(await toastIsError(page), true);
  await page.fill('#fnBase', '');
  assert.equal(await page.textContent('#fnHint'), HINT0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Export all: a ZIP of numbered names with ERRORS.txt for a failed image', needs(...CONVERT), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const converts = watchConverts(page);
  const img = await drawImage(page, { width: 40, height: 30, noise: true });
  await page.selectOption('#format', 'webp');
  await add(page, [1, 2, 3, 4].map(() => png('photo.png', img)), 4);
  const ids = await page.evaluate(() => S.images.map((i) => i.id));
  await forget(zarn, ids[2]);
  await page.click('.tabs .tab[data-tab="convert"]');

  // While the export runs, every export button waits.
  const held = [];
  await page.route('**/api/convert', (route) => { held.push(route); });
  const [d] = await Promise.all([page.waitForEvent('download'), (async () => {
    await page.click('#exportAll');
    await until(() => held.length === 1, 'the held convert request');
    assert.equal(await page.textContent('#convMsg'), 'Compressing 4 images…');
    assert.equal(await page.textContent('#toast'), 'Compressing 4 images…');
    for (const id of ['#convGo', '#exportAll', '#saveImg']) assert.ok(await page.isDisabled(id), id);
    await page.evaluate(() => exportImages(S.images.map((i) => i.id)));
    assert.equal(held.length, 1, 'no second export');
    await held[0].continue();
    await page.unroute('**/api/convert');
  })()]);
  const zip = { name: d.suggestedFilename(), file: await d.path() };
  assert.equal(zip.name, 'converted.zip');
  assert.deepEqual(zipNames(zip.file), ['photo.webp', 'photo_2.webp', 'photo_3.webp', 'ERRORS.txt']);
  assert.equal(zipText(zip.file, 'ERRORS.txt'), `${ids[2]}: image not found\n`);
  const { headers } = converts.at(-1);
  assert.equal(headers['x-zarn-errors'], '1');
  const report = JSON.parse(headers['x-zarn-report']);
  assert.deepEqual(report.map((e) => e === null), [false, false, true, false]);

  await page.waitForFunction(() => document.getElementById('convMsg').textContent.startsWith('Saved '));
  const msg = await page.textContent('#convMsg');
  assert.match(msg, /^Saved converted\.zip: \S+ \S+ → \S+ \S+ \(-?\d+\.\d% smaller\) — 1 image\(s\) failed, see ERRORS\.txt in the ZIP$/);
  assert.equal(await page.textContent('#toast'), msg);
  assert.equal(await toastIsError(page), true);
  const out = await convertColumn(page, 7);
  assert.equal(out[2], 'photo.webp', 'the failed row shows only its name');
  for (const i of [0, 1, 3]) assert.match(out[i], /^photo\.webp — \S+ \S+ \(-?\d+\.\d% smaller\)$/);
  const [inBytes, outBytes] = report[0];
  assert.ok(out[0].endsWith(`(${(100 * (1 - outBytes / inBytes)).toFixed(1)}% smaller)`), out[0]);
  await shot(page, 'convert-errors');
  assert.deepEqual(errors, []);
  await context.close();
});

// The Edit tab's export section, or stand-ins with its ids where that panel is not built.
async function editExportSection(page) {
  await page.evaluate(() => {
    if (document.getElementById('adjFnBase')) return;
    const box = document.createElement('section');
    box.innerHTML = '<div id="adjSummary"></div><input id="adjFnBase" type="text"><input id="adjFnStart" type="number" value="1">' +
      '<div id="adjFnHint"></div><button id="adjExportOne" class="btn" disabled>Export this image</button>' +
      '<button id="adjExport" class="btn">Export all images</button>';
    document.getElementById('adjustPanel').append(box);
    renderNaming();
    syncExportButtons();
  });
}

test('the Edit tab\'s naming fields and export buttons', needs(...CONVERT), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const converts = watchConverts(page);
  await editExportSection(page);
  const img = await drawImage(page, { width: 24, height: 16 });
  await page.selectOption('#format', 'png');
  assert.equal(await page.textContent('#adjFnHint'), HINT0);
  assert.ok(await page.isHidden('#adjExport'));
  assert.ok(await page.isDisabled('#adjExportOne'), 'no selection');
  await add(page, [png('x.png', img), png('y.png', img)], 2);
  assert.ok(await page.isEnabled('#adjExportOne'));
  assert.equal(await page.textContent('#adjExport'), 'Export all 2 images');

  await page.click('.tabs .tab[data-tab="edit"]');
  assert.equal(await page.textContent('#adjSummary'), 'PNG · no resize · keep ICC');
  await page.fill('#adjFnBase', 'Straße Ørsted');
  await page.fill('#adjFnStart', '3');
  assert.equal(await page.inputValue('#fnBase'), 'Straße Ørsted', 'typing in one pair fills the other');
  assert.equal(await page.inputValue('#fnStart'), '3');
  const hint = '→ strasse-orsted-3.png, strasse-orsted-4.png';
  assert.equal(await page.textContent('#adjFnHint'), hint);
  assert.equal(await page.textContent('#fnHint'), hint);

  const one = await download(page, '#adjExportOne');
  assert.equal(one.name, 'strasse-orsted-3.png');
  const ids = await page.evaluate(() => S.images.map((i) => i.id));
  assert.deepEqual(converts.at(-1).body.ids, [ids[0]]);
  await page.waitForFunction(() => !document.getElementById('adjExport').disabled);
  const all = await download(page, '#adjExport');
  assert.equal(all.name, 'strasse-orsted.zip');
  assert.deepEqual(zipNames(all.file), ['strasse-orsted-3.png', 'strasse-orsted-4.png']);
  assert.deepEqual(errors, []);
  await context.close();
});
