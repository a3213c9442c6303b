// The settings panel: what the engine can do, its change rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, session, openPage, drawImage, waitStarted, shot, texts } from './harness.mjs';

const setup = session();

const encHeads = (page) => texts(page, '#encoders .enc h4');
const lossless = '#mode button[data-m="lossless"]';
const lossy = '#mode button[data-m="lossy"]';

test('formats and lossless modes the engine cannot write are disabled', needs(), async () => {
  const { zarn, browser } = await setup();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const status = await res.json();
    status.available.avif = false;
    status.problems = { avif: 'libheif has no AV1 encoder' };
    status.lossless = { webp: 'lossless WebP is not exact in this build' };
    await route.fulfill({ response: res, json: status });
  });
  await page.goto(zarn.url);
  await waitStarted(page);
  assert.match(await page.textContent('#status'), / · unavailable: avif$/);
  assert.deepEqual(await page.$$eval('#format option', (os) => os.map((o) => [o.value, o.textContent, o.disabled])), [
    ['keep', 'Keep original', false],
    ['jpeg', 'JPEG', false],
    ['png', 'PNG', false],
    ['webp', 'WebP', false],
    ['avif', 'AVIF (unavailable)', true],
    ['jxl', 'JPEG XL', false],
  ]);

  // Lossless on, then JPEG: back to lossy with lossless disabled.
  await page.selectOption('#format', 'png');
  await page.click(lossless);
  assert.deepEqual(await texts(page, '#mode button.active'), ['Lossless']);
  assert.ok(await page.isHidden('#targetBox'));
  await page.selectOption('#format', 'jpeg');
  assert.deepEqual(await texts(page, '#mode button.active'), ['Lossy']);
  assert.ok(await page.isDisabled(lossless));

  // A format whose lossless output is not exact: lossy, with the reason as the tooltip.
  await page.selectOption('#format', 'png');
  await page.click(lossless);
  await page.selectOption('#format', 'webp');
  assert.deepEqual(await texts(page, '#mode button.active'), ['Lossy']);
  assert.ok(await page.isDisabled(lossless));
  assert.equal(await page.getAttribute(lossless, 'title'), 'lossless WebP is not exact in this build');
  await page.selectOption('#format', 'keep');
  assert.ok(await page.isEnabled(lossless));
  await context.close();
});

test('encoder boxes follow the format, mode, target and loaded images', needs('POST /api/images', 'DELETE /api/images'), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  assert.deepEqual(await encHeads(page), ['JPEG inputs → JPEG', 'PNG inputs → PNG', 'WebP inputs → WebP']);

  const png = await drawImage(page, { width: 40, height: 30 });
  await page.setInputFiles('#picker', [{ name: 'only.png', mimeType: 'image/png', buffer: png }]);
  await page.waitForFunction(() => document.getElementById('pos').textContent === '1 / 1');
  assert.deepEqual(await encHeads(page), ['PNG inputs → PNG']);

  // The palette controls come and go with their check box.
  assert.equal(await page.$('#c_png_quality'), null);
  await page.check('#c_png_palette');
  assert.ok(await page.$('#c_png_quality'));
  assert.ok(await page.$('#c_png_colours'));
  assert.equal(await page.getAttribute('#c_png_dither', 'step'), '0.05');

  // Target on: quality sliders give way to the hint, except the PNG palette quality.
  await page.selectOption('#format', 'webp');
  await page.check('#targetOn');
  assert.ok(await page.isVisible('#targetCtl'));
  assert.equal(await page.$('#c_webp_quality'), null);
  assert.match(await page.textContent('#encoders'), /Quality: chosen per image by the target score\./);
  await page.selectOption('#format', 'png');
  assert.ok(await page.$('#c_png_quality'));

  // Lossless turns the target off, and lossy leaves it off.
  await page.click(lossless);
  await page.click(lossy);
  assert.equal(await page.isChecked('#targetOn'), false);

  // Fill and exact take the selected image's size; fit takes 1920 wide.
  await page.selectOption('#fit', 'fill');
  assert.deepEqual([await page.inputValue('#width'), await page.inputValue('#height')], ['40', '30']);
  await page.fill('#width', '-5');
  await page.fill('#height', '0');
  await page.selectOption('#fit', 'none');
  assert.ok(await page.isHidden('#dims'));
  await page.selectOption('#fit', 'fit');
  assert.deepEqual([await page.inputValue('#width'), await page.inputValue('#height')], ['1920', '0']);
  assert.equal(await page.getAttribute('#width', 'title'), '0 = no limit');

  // Keep, lossless, after Clear: the three input formats, JPEG's box only warning.
  await page.selectOption('#format', 'keep');
  await page.click(lossless);
  await page.click('#clear');
  await page.waitForFunction(() => document.querySelectorAll('#encoders .enc').length === 3);
  assert.equal(await page.textContent('#encoders .enc:first-child .warn'),
    'JPEG has no lossless mode — JPEG inputs will fail. Choose PNG, WebP, AVIF or JPEG XL.');
  await shot(page, 'settings-lossless');
  await context.close();
});
