// Single exports: "Export this image", the names of downloads and how long their addresses live.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, RESULT_ROUTES, session, openPage, drawImage, shown, until } from './harness.mjs';
import { CONVERT, add, png, jpeg, download, watchConverts, toastIsError, tick, forget } from './exports.mjs';

const setup = session();

test('single exports are named from Content-Disposition; an expired result is compressed again',
  needs(...CONVERT, ...RESULT_ROUTES, 'GET /api/results/{rid}/download'), async () => {
    const { zarn, browser } = await setup();
    const { context, page, errors } = await openPage(browser, zarn.url);
    const converts = watchConverts(page);
    const downloads = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.endsWith('/download')) downloads.push(r.url());
    });
    const jpg = await drawImage(page, { width: 60, height: 40, type: 'image/jpeg' });
    await page.selectOption('#format', 'webp');
    assert.ok(await page.isDisabled('#saveImg'), 'nothing to save yet');
    await add(page, [jpeg('IMG_0001.jpg', jpg), jpeg('my photo.jpg', jpg), jpeg('Hội An.jpg', jpg)], 3);
    assert.equal(await page.textContent('#exportAll'), 'Export all 3 images');
    await shown(page, 60, 40);
    await page.waitForFunction(() => !document.getElementById('saveImg').disabled);

    // The shown result itself, by its own route.
    const shownOne = await download(page, '#saveImg');
    assert.equal(shownOne.name, 'IMG_0001.webp');
    assert.equal(downloads.length, 1);
    assert.equal(converts.length, 0);
    const saved = await page.textContent('#convMsg');
    assert.match(saved, /^Saved IMG_0001\.webp: \S+ \S+ → \S+ \S+ \(-?\d+\.\d% smaller\)$/);
    assert.equal(await page.textContent('#toast'), saved);

    await page.fill('#fnBase', 'Trip');
    assert.equal((await download(page, '#saveImg')).name, 'trip-1.webp');
    await page.fill('#fnBase', '');

    // An expired result: the image is compressed again and named by the server.
    await page.route('**/api/results/*/download', (route) => route.fulfill({ status: 404, body: 'expired' }));
    const again = await download(page, '#saveImg');
    await page.unroute('**/api/results/*/download');
    assert.equal(again.name, 'IMG_0001.webp');
    assert.equal(converts.length, 1);
    assert.equal(converts[0].headers['content-disposition'], 'attachment; filename=IMG_0001.webp');
    assert.equal(converts[0].body.ids.length, 1);
    assert.ok(!('names' in converts[0].body));

    // Another image selected while the view still shows the first one's result: no mix-up.
    const held = [];
    await page.route('**/api/process', (route) => { held.push(route); });
    await page.keyboard.press('ArrowRight');
    await until(() => held.length === 1, 'the held process request');
    assert.equal(await page.textContent('#pos'), '2 / 3');
    const other = await download(page, '#saveImg');
    assert.equal(other.name, 'my photo.webp');
    assert.equal(converts.length, 2);
    assert.deepEqual(converts[1].body.ids, [await page.evaluate(() => S.images[1].id)]);
    for (const route of held) await route.continue();
    await page.unroute('**/api/process');
    assert.equal(downloads.length, 3, 'no download of the first image\'s result');

    // Quoted and extended names, through the Convert tab.
    await page.click('.tabs .tab[data-tab="convert"]');
    await tick(page, ['my photo.jpg']);
    assert.equal((await download(page, '#convGo')).name, 'my photo.webp');
    assert.equal(converts.at(-1).headers['content-disposition'], 'attachment; filename="my photo.webp"');
    await tick(page, ['Hội An.jpg']);
    assert.equal((await download(page, '#convGo')).name, 'Hội An.webp');
    assert.match(converts.at(-1).headers['content-disposition'], /^attachment; filename\*=utf-8''H%E1%BB%99i%20An\.webp$/);
    assert.match(await page.textContent('#convTable tbody tr:nth-child(3) td:nth-child(7)'),
      /^Hội An\.webp — \S+ \S+ \(-?\d+\.\d% smaller\)$/);

    const names = await page.evaluate(() => [
      downloadName('attachment; filename=a.webp'),
      downloadName('attachment; filename="my \\"best\\" photo.webp"; size=3'),
      downloadName("attachment; FILENAME*=utf-8''%C3%A9t%C3%A9.png; filename=ete.png"),
      downloadName("attachment; filename*=UTF-8''%FF%FE.png; filename=\"fallback.png\""),
      downloadName("attachment; filename*=iso-8859-1''x.png"),
      downloadName('inline'),
    ]);
    assert.deepEqual(names, ['a.webp', 'my "best" photo.webp', 'été.png', 'fallback.png', null, null]);

    // A single image that fails: the server's message, nothing saved.
    const id = await page.evaluate(() => S.images[1].id);
    await forget(zarn, id);
    let saves = 0;
    page.on('download', () => saves++);
    await tick(page, ['my photo.jpg']);
    await page.click('#convGo');
    await page.waitForFunction(() => document.getElementById('toast').textContent.endsWith('image not found'));
    assert.equal(await page.textContent('#toast'), `${id}: image not found`);
    assert.equal(await toastIsError(page), true);
    assert.equal(await page.textContent('#convMsg'), '');
    assert.ok(await page.isEnabled('#convGo'));
    assert.equal(saves, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

test('a download address stays valid for five minutes', needs(...CONVERT), async () => {
  const { zarn, browser } = await setup();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  await page.addInitScript(() => {
    const make = URL.createObjectURL.bind(URL);
    window.__urls = [];
    URL.createObjectURL = (blob) => {
      const u = make(blob);
      window.__urls.push(u);
      return u;
    };
  });
  await page.goto(zarn.url);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('libvips '));
  const img = await drawImage(page, { width: 16, height: 16 });
  await add(page, [png('a.png', img)], 1);
  await page.click('.tabs .tab[data-tab="convert"]');
  await download(page, '#convGo');
  const alive = () => page.evaluate(async () => {
    try {
      await (await fetch(window.__urls.at(-1))).blob();
      return true;
    } catch {
      return false;
    }
  });
  await until(() => page.evaluate(() => window.__urls.length === 1), 'the object URL');
  await page.clock.runFor(299000);
  assert.equal(await alive(), true);
  await page.clock.runFor(2000);
  assert.equal(await alive(), false);
  await context.close();
});
