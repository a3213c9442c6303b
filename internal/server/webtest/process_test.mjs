// Compress runs: debounce, abort, superseded answers, failed verification.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  needs, RESULT_ROUTES, session, openPage, drawImage, watchRequests, until, shot, FIGURES, figures, shown, afterSrc,
} from './harness.mjs';

const setup = session();

test('runs: debounced, overtaken ones aborted, 409 silent, failures shown', needs(...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const noise = await drawImage(page, { width: 96, height: 64, noise: true });
  await page.setInputFiles('#picker', [{ name: 'noise.png', mimeType: 'image/png', buffer: noise }]);
  await shown(page, 96, 64);
  const process = watchRequests(page, /^\/api\/process$/);

  // Two changes 100 ms apart: one request, 250 ms after the second. Timed inside the page,
  // where the 100 ms timer is bound to run before the first change's 250 ms one.
  const timing = await page.evaluate(() => new Promise((resolve) => {
    const meta = document.getElementById('metadata');
    const change = (v) => {
      meta.value = v;
      meta.dispatchEvent(new Event('change', { bubbles: true }));
      return performance.now();
    };
    const first = change('strip');
    setTimeout(() => {
      const second = change('all');
      setTimeout(() => resolve({ first, second }), 600);
    }, 100);
  }));
  await until(async () => (await page.isHidden('#busy')), 'the run to end');
  const sentAt = await page.evaluate((since) => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/api/process') && e.startTime >= since).map((e) => e.startTime), timing.first);
  assert.equal(sentAt.length, 1);
  assert.ok(sentAt[0] - timing.second >= 250, `sent ${sentAt[0] - timing.second} ms after the last change`);
  assert.equal(process.length, 1);
  assert.equal(process[0].request.postDataJSON().settings.metadata, 'all');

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
  await until(async () => (await figures(page))[5] !== 'computing…', 'the score');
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

test('a failed run leaves no room for the score of the result before it', needs(...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  let release;
  const held = new Promise((r) => { release = r; });
  let scores = 0;
  await page.route('**/api/results/*/score', async (route) => {
    scores++;
    await held;
    await route.continue().catch(() => {});
  });
  const img = await drawImage(page, { width: 64, height: 48 });
  await page.setInputFiles('#picker', [{ name: 'one.png', mimeType: 'image/png', buffer: img }]);
  await shown(page, 64, 48);
  await until(() => scores === 1, 'the score request');
  assert.equal(await page.textContent('#stScore'), 'computing…');

  await page.route('**/api/process', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'encoder exploded' }),
  }));
  await page.selectOption('#metadata', 'icc');
  await page.waitForSelector('#error', { state: 'visible' });
  release();
  await until(async () => (await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/score') && e.responseEnd > 0).length)) === 1, 'the score answer');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await figures(page), FIGURES.map(() => '–'));
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('figures: bands of the unrounded score, losses in red, the target badge', needs(...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  const png = await drawImage(page, { width: 64, height: 40 });
  await page.setInputFiles('#picker', [{ name: 'f.png', mimeType: 'image/png', buffer: png }]);
  await shown(page, 64, 40);
  const real = await page.$eval('#stIn', (e) => e.textContent);

  // A faked answer for a searched result, bigger than its input and short of the target.
  await page.route('**/api/process', async (route) => {
    const res = await route.fetch();
    const answer = await res.json();
    Object.assign(answer, { savedPercent: -12.5, quality: 98, score: 84.96, srcWidth: 128, srcHeight: 80 });
    await route.fulfill({ response: res, json: answer });
  });
  const scores = watchRequests(page, /\/score$/);
  await page.selectOption('#format', 'jpeg');
  await page.check('#targetOn');
  await page.fill('#targetScore', '90');
  // The faked figures also reach the page from the runs before the target
  // of 90 was set; only that run's answer names the target and misses it.
  await page.waitForFunction(
    () =>
      document.getElementById('stQ').textContent === '98 (chosen by target)' &&
      document.getElementById('stVerify').textContent === 'Target not reached even at max quality',
  );
  assert.equal(await page.textContent('#stScore'), '85.0 · very high');
  assert.equal(await page.textContent('#stIn'), real);
  assert.equal(await page.textContent('#stSaved'), '-12.5%');
  assert.equal(await page.$eval('#stSaved', (e) => getComputedStyle(e).color), 'rgb(255, 90, 90)');
  assert.equal(await page.textContent('#stDims'), '128 × 80 → 64 × 40');
  assert.equal(scores.length, 0, 'a result with a score needs no score request');
  // A run still in flight must not reach the faked route after the page is gone.
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await context.close();
});

test('selecting an image whose run fails shows none of the last image\'s pictures', needs(...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  const png = await drawImage(page, { width: 120, height: 80 });
  const jpeg = await drawImage(page, { width: 80, height: 120, type: 'image/jpeg' });
  await page.setInputFiles('#picker', [
    { name: 'cutout.png', mimeType: 'image/png', buffer: png },
    { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: jpeg },
  ]);
  await page.click('#mode button[data-m="lossless"]');
  await page.waitForFunction(() => document.getElementById('stVerify').textContent.startsWith('✓'));
  await shown(page, 120, 80);
  const pngResult = (await afterSrc(page)).replace(/after\.png$/, '');

  // JPEG has no lossless output, so the photo's run fails and it has no picture of its own.
  await page.click('#list .item:nth-child(2)');
  await page.waitForSelector('#error', { state: 'visible' });
  assert.match(await page.textContent('#error'), /^jpeg output has no lossless mode/);
  assert.equal(await page.textContent('#pos'), '2 / 2');
  const visible = await page.$$eval('.stage img', (imgs) => imgs
    .filter((i) => i.checkVisibility() && i.getAttribute('src')).map((i) => i.getAttribute('src')));
  assert.deepEqual(visible.filter((src) => src.startsWith(pngResult)), [], 'the cut-out stays under the photo\'s name');
  await shot(page, 'compress-other-image-failed');

  // Back on the cut-out, its own result is shown again.
  await page.click('#list .item:nth-child(1)');
  await page.waitForSelector('#error', { state: 'hidden' });
  await shown(page, 120, 80);
  assert.deepEqual(errors, []);
  await context.close();
});
