// Presets and the settings stored between visits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, session, openPage, waitStarted, watchRequests, until, texts } from './harness.mjs';

const setup = session();

const encHeads = (page) => texts(page, '#encoders .enc h4');
const lossless = '#mode button[data-m="lossless"]';
const lossy = '#mode button[data-m="lossy"]';

test('presets save, ask before overwriting, and load', needs('GET /api/presets', 'GET /api/presets/{name}', 'POST /api/presets'), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  const answers = [];
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push([d.type(), d.message()]);
    const a = answers.shift();
    if (a === false) await d.dismiss();
    else await d.accept(a === true ? undefined : a);
  });
  const saves = watchRequests(page, /^\/api\/presets$/);

  await page.selectOption('#format', 'webp');
  answers.push('Web');
  await page.click('#presetSave');
  await page.waitForFunction(() => /^Saved preset to /.test(document.getElementById('toast').textContent));
  assert.deepEqual(dialogs.shift(), ['prompt', 'Preset name (letters, digits, space, _ - .):']);
  assert.match(await page.textContent('#toast'), /^Saved preset to .*Web\.json\. Use it with: zarn bulk --preset "Web"$/);
  await page.waitForFunction(() => [...document.getElementById('presetSel').options].some((o) => o.value === 'Web'));
  assert.deepEqual(await texts(page, '#presetSel option'), ['Load preset…', 'Web']);

  // The same name again: the question, and no second request when the answer is no.
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  const sent = saves.filter((s) => s.request.method() === 'POST').length;
  answers.push('Web', false);
  await page.click('#presetSave');
  await until(() => dialogs.length === 2, 'the prompt and the question');
  assert.deepEqual(dialogs.splice(0), [['prompt', 'Preset name (letters, digits, space, _ - .):'],
    ['confirm', 'Preset “Web” exists. Overwrite it?']]);
  await page.waitForTimeout(200);
  assert.equal(saves.filter((s) => s.request.method() === 'POST').length, sent + 1);
  assert.ok(await page.isHidden('#toast'));

  // Yes overwrites it with the current settings.
  await page.selectOption('#format', 'png');
  answers.push('Web', true);
  await page.click('#presetSave');
  await page.waitForFunction(() => /^Saved preset to /.test(document.getElementById('toast').textContent) &&
    !document.getElementById('toast').hidden);
  const posts = saves.filter((s) => s.request.method() === 'POST').map((s) => s.request.postDataJSON());
  assert.deepEqual(posts.slice(-2).map((p) => [p.name, p.overwrite, p.settings.format]), [['Web', false, 'png'], ['Web', true, 'png']]);

  // Loading replaces the settings and the list returns to its first entry.
  await page.selectOption('#format', 'jxl');
  await page.selectOption('#presetSel', 'Web');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Loaded preset “Web”');
  assert.equal(await page.inputValue('#format'), 'png');
  assert.equal(await page.inputValue('#presetSel'), '');
  await context.close();
});

test('settings survive a reload; a record of another version is ignored', needs(), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  await page.selectOption('#format', 'webp');
  await page.selectOption('#metadata', 'strip');
  await page.fill('#c_webp_quality', '55');
  await page.reload();
  await waitStarted(page);
  assert.equal(await page.inputValue('#format'), 'webp');
  assert.equal(await page.inputValue('#metadata'), 'strip');
  assert.equal(await page.inputValue('#c_webp_quality'), '55');

  // Only the width of a partial record changes; everything else keeps its start value.
  await page.evaluate(() => localStorage.setItem('zarn.settings', JSON.stringify({ version: 1, resize: { width: 800 } })));
  await page.reload();
  await waitStarted(page);
  assert.equal(await page.inputValue('#width'), '800');
  assert.equal(await page.inputValue('#fit'), 'none');
  assert.equal(await page.inputValue('#format'), 'keep');
  assert.equal(await page.inputValue('#metadata'), 'icc');

  for (const stored of [JSON.stringify({ version: 2, format: 'png', metadata: 'all' }), '{not json', JSON.stringify({ format: 'png' })]) {
    await page.evaluate((s) => localStorage.setItem('zarn.settings', s), stored);
    await page.reload();
    await waitStarted(page);
    assert.deepEqual([await page.inputValue('#format'), await page.inputValue('#metadata')], ['keep', 'icc'], stored);
    assert.deepEqual(await texts(page, '#mode button.active'), ['Lossy']);
  }
  await context.close();
});
