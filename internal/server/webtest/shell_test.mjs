// The page shell: start-up, the desktop app's globals, toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, RESULT_ROUTES, session, openPage, drawImage, watchRequests, until, shot, texts } from './harness.mjs';

const setup = session();

test('start-up shows the engine and an empty list', needs(), async () => {
  const { zarn, browser } = await setup();
  const { context, page, errors } = await openPage(browser, zarn.url);
  assert.equal(await page.title(), 'Renna’s Vonta');
  assert.match(await page.textContent('#status'), /^libvips \d+\.\d+/);
  assert.equal(await page.textContent('#pos'), '0 / 0');
  assert.ok(await page.isVisible('#empty'));
  assert.ok(await page.isHidden('#vpSplit'));
  assert.ok(await page.isHidden('#donate'), 'no donation address, no pill');
  assert.deepEqual(await texts(page, '.tabs .tab'), ['Compress', 'Edit', 'Convert', 'EXIF']);
  assert.match(await page.textContent('#presetDir'), /^Saved to .*zarn/);
  // Dragging text is not a file drop: no overlay.
  assert.equal(await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'words');
    document.body.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true }));
    return document.getElementById('dragover').hidden;
  }), true);
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#pos'), '0 / 0');

  // The Edit tab takes the left column's room and swaps the right-hand panel.
  await page.click('.tabs .tab[data-tab="edit"]');
  assert.ok(await page.isHidden('aside.files'));
  assert.ok(await page.isHidden('#settings'));
  assert.ok(await page.isVisible('#adjustPanel'));
  assert.deepEqual(await texts(page, '.tabs .tab.active'), ['Edit']);
  await page.click('.tabs .tab[data-tab="exif"]');
  assert.ok(await page.isVisible('aside.files'));
  assert.ok(await page.isVisible('#settings'));
  assert.ok(await page.isHidden('.tab-pane[data-pane="compress"]'));
  await page.click('.tabs .tab[data-tab="compress"]');
  await shot(page, 'shell-empty');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page whose status request fails stays inert', needs(), async () => {
  const { zarn, browser } = await setup();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/api/status', (route) => route.abort());
  await page.goto(zarn.url);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'server not reachable');
  assert.equal(await page.$$eval('#encoders .enc', (e) => e.length), 0, 'settings panel never filled');
  await context.close();
});

test('zarnAdopt lists direct uploads with their saved edits', needs(...RESULT_ROUTES), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  const png = await drawImage(page, { width: 64, height: 48 });
  const upload = async (name) => {
    const res = await fetch(`${zarn.direct}/api/images?name=${encodeURIComponent(name)}`, { method: 'POST', body: png });
    assert.equal(res.status, 200);
    return res.json();
  };
  const first = await upload('one.png');
  const second = await upload('two.png');
  // Edits saved on an earlier visit for an image of this name and size.
  const edits = { temperature: 0, tint: 0, exposure: 0.5, contrast: 0, highlights: 0, shadows: 0, vibrance: 10, saturation: 0 };
  await page.evaluate(([key, edits]) => localStorage.setItem('zarn.edits', JSON.stringify({ [key]: edits })),
    [`two.png|${second.size}`, edits]);

  const process = watchRequests(page, /^\/api\/process$/);
  assert.equal(await page.evaluate(() => window.zarnAdopt([])), -1);
  assert.equal(await page.textContent('#pos'), '0 / 0');
  assert.equal(process.length, 0);

  assert.equal(await page.evaluate((r) => window.zarnAdopt(r), [first]), 0);
  await until(() => process.length === 1, 'the first process request');
  assert.equal(process[0].request.postDataJSON().id, first.id);

  assert.equal(await page.evaluate((r) => window.zarnAdopt(r), [second]), 1);
  assert.deepEqual(await texts(page, '#list .item .name'), ['one.png', 'two.png']);
  assert.equal(await page.textContent('#pos'), '2 / 2');
  await until(() => process.some((p) => p.request.postDataJSON().id === second.id), 'the second image\'s run');
  const sent = process.find((p) => p.request.postDataJSON().id === second.id).request.postDataJSON();
  assert.deepEqual(sent.adjust, edits);
  await page.waitForFunction(() => [...document.querySelectorAll('#vpSplit .otag')].some((t) => t.textContent === 'Edited (resized)'));
  await context.close();
});

test('toast shows one message and hides it after its time', needs(), async () => {
  const { zarn, browser } = await setup();
  const { context, page } = await openPage(browser, zarn.url);
  const shownNow = await page.evaluate(() => {
    toast('First', false, 60000);
    toast('Upload failed: disk full', true, 300);
    const t = document.getElementById('toast');
    return { text: t.textContent, hidden: t.hidden, border: getComputedStyle(t).borderTopColor };
  });
  assert.deepEqual(shownNow, { text: 'Upload failed: disk full', hidden: false, border: 'rgb(255, 90, 90)' });
  await page.waitForSelector('#toast', { state: 'hidden' });
  await context.close();
});
