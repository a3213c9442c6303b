// The EXIF tab: an image's metadata and what each metadata setting keeps of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { needs, session, openPage, drawImage, shot, texts } from './harness.mjs';

const setup = session();

const VIPS = process.env.ZARN_VIPS_PREFIX || '/opt/zarn-deps/libvips-8.16.1';

// One big-endian TIFF directory at `at`, followed by the values that do not fit in
// an entry. Entries are [tag, type, count, bytes]; type 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 1 BYTE.
function directory(entries, at) {
  const head = 2 + entries.length * 12 + 4;
  const parts = [];
  let extra = at + head;
  const table = Buffer.alloc(head);
  table.writeUInt16BE(entries.length, 0);
  entries.forEach(([tag, type, count, bytes], i) => {
    const o = 2 + i * 12;
    table.writeUInt16BE(tag, o);
    table.writeUInt16BE(type, o + 2);
    table.writeUInt32BE(count, o + 4);
    if (bytes.length <= 4) {
      bytes.copy(table, o + 8);
    } else {
      table.writeUInt32BE(extra, o + 8);
      parts.push(bytes);
      extra += bytes.length;
    }
  });
  return Buffer.concat([table, ...parts]);
}

const ascii = (s) => Buffer.from(s + '\0', 'latin1');
const short = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const long = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
function rationals(...pairs) {
  const b = Buffer.alloc(pairs.length * 8);
  pairs.forEach(([n, d], i) => { b.writeUInt32BE(n, i * 8); b.writeUInt32BE(d, i * 8 + 4); });
  return b;
}

// An APP1 EXIF segment: camera make, an artist, orientation 6 and a GPS position.
function exifSegment() {
  const ifd0 = (gpsAt) => [
    [0x010f, 2, 17, ascii('Zarn Test Camera')],
    [0x0112, 3, 1, short(6)],
    [0x013b, 2, 12, ascii('Ann Example')],
    [0x8825, 4, 1, long(gpsAt)],
  ];
  const gpsAt = 8 + directory(ifd0(0), 8).length;
  const gps = directory([
    [0x0000, 1, 4, Buffer.from([2, 3, 0, 0])],
    [0x0001, 2, 2, ascii('N')],
    [0x0002, 5, 3, rationals([48, 1], [51, 1], [2400, 100])],
    [0x0003, 2, 2, ascii('E')],
    [0x0004, 5, 3, rationals([2, 1], [21, 1], [300, 100])],
  ], gpsAt);
  const tiff = Buffer.concat([Buffer.from('MM\0\x2a', 'latin1'), long(8), directory(ifd0(gpsAt), 8), gps]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  return Buffer.concat([Buffer.from([0xff, 0xe1]), short(body.length + 2), body]);
}

// The JPEG with our EXIF segment in place of any other right after its start marker.
function withExif(jpeg) {
  const out = [jpeg.subarray(0, 2), exifSegment()];
  let i = 2;
  while (jpeg[i] === 0xff && jpeg[i + 1] !== 0xda) {
    const len = jpeg.readUInt16BE(i + 2);
    const isExif = jpeg[i + 1] === 0xe1 && jpeg.subarray(i + 4, i + 10).toString('latin1') === 'Exif\0\0';
    if (!isExif) out.push(jpeg.subarray(i, i + 2 + len));
    i += 2 + len;
  }
  out.push(jpeg.subarray(i));
  return Buffer.concat(out);
}

// A drawn 96 × 64 JPEG given libvips' built-in sRGB profile, then our EXIF segment.
async function fixture(page) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-exif-'));
  try {
    fs.writeFileSync(path.join(dir, 'in.jpg'), await drawImage(page, { width: 96, height: 64, type: 'image/jpeg' }));
    execFileSync(path.join(VIPS, 'bin', 'vips'), ['icc_transform', 'in.jpg', 'icc.jpg', 'srgb', '--input-profile', 'srgb'],
      { cwd: dir, env: { ...process.env, LD_LIBRARY_PATH: path.join(VIPS, 'lib') } });
    return withExif(fs.readFileSync(path.join(dir, 'icc.jpg')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every table row as {group, name, value, fate, fateClass, sensitive}.
function rows(page) {
  return page.$$eval('#exifTable tbody tr', (trs) => trs.map((tr) => {
    const c = [...tr.cells];
    if (c.length !== 4) return { only: c[0].textContent, cls: c[0].className, span: c[0].colSpan };
    return {
      group: c[0].textContent, name: c[1].textContent, value: c[2].textContent,
      fate: c[3].textContent, fateClass: c[3].className, sensitive: tr.classList.contains('sens'),
    };
  }));
}

const NOTE_TAIL = ' Highlighted rows may identify a person, place or device. Orientation is applied to the pixels and then removed.';

test('the EXIF tab shows each field and its fate under strip, icc and all',
  needs('POST /api/images', 'GET /api/images/{id}/metadata', 'DELETE /api/images', 'DELETE /api/images/{id}'), async () => {
    const { zarn, browser } = await setup();
    const { context, page, errors } = await openPage(browser, zarn.url);
    const jpeg = await fixture(page);

    await page.click('.tabs .tab[data-tab="exif"]');
    assert.equal(await page.textContent('#exifTitle'), 'Metadata');
    assert.equal(await page.textContent('#exifNote'), 'Load an image to see its metadata.');
    assert.equal(await page.getAttribute('#exifFilter', 'placeholder'), 'Filter fields…');
    assert.deepEqual(await texts(page, '#exifTable th'), ['Group', 'Field', 'Value', 'With current setting']);

    await page.setInputFiles('#picker', [{ name: 'trip.jpg', mimeType: 'image/jpeg', buffer: jpeg }]);
    await page.waitForFunction(() => document.getElementById('exifTitle').textContent === 'trip.jpg');
    const size = await page.evaluate(() => fmtBytes(S.images[0].size));
    assert.equal(await page.textContent('#exifNote'), `JPEG · 64 × 96 · ${size}. Current setting: ` +
      'Keep ICC only — the colour profile is kept, everything else is removed.' + NOTE_TAIL);

    const byName = async () => Object.fromEntries((await rows(page)).map((r) => [r.name, r]));
    let r = await byName();
    const orientation = r['exif-ifd0-Orientation'];
    assert.ok(orientation, Object.keys(r).join(', '));
    assert.deepEqual([orientation.group, orientation.fate, orientation.fateClass], ['exif', 'applied, then removed', 'dropped']);
    assert.deepEqual([r['icc-profile-data'].group, r['icc-profile-data'].fate, r['icc-profile-data'].fateClass],
      ['icc', 'kept', 'kept']);
    assert.deepEqual([r['exif-ifd0-Make'].fate, r['exif-ifd0-Make'].sensitive], ['removed', false]);
    const image = Object.values(r).filter((x) => x.group === 'image');
    assert.ok(image.length > 0 && image.every((x) => x.fate === 'image property' && x.fateClass === 'dropped'));
    const gps = Object.values(r).filter((x) => x.name.includes('GPS'));
    assert.ok(gps.length >= 4, `GPS rows: ${gps.map((x) => x.name)}`);
    assert.ok(gps.every((x) => x.sensitive && x.group === 'exif'));
    assert.ok(r['exif-ifd0-Artist'].sensitive);
    assert.match(r['exif-ifd0-Artist'].value, /Ann Example/);
    assert.equal(await page.$eval('#exifTable tr.sens', (tr) => getComputedStyle(tr).backgroundColor), 'rgba(255, 179, 71, 0.07)');
    await shot(page, 'exif-icc');

    await page.selectOption('#metadata', 'strip');
    await page.waitForFunction(() => document.getElementById('exifNote').textContent.includes('Strip all'));
    assert.ok((await page.textContent('#exifNote')).endsWith(
      'Current setting: Strip all — nothing below is kept; colours are converted to sRGB first.' + NOTE_TAIL));
    r = await byName();
    assert.deepEqual([r['icc-profile-data'].fate, r['icc-profile-data'].fateClass], ['removed (converted to sRGB)', 'dropped']);
    assert.equal(r['exif-ifd0-Make'].fate, 'removed');
    assert.equal(r['exif-ifd0-Orientation'].fate, 'applied, then removed');

    await page.selectOption('#metadata', 'all');
    await page.waitForFunction(() => document.getElementById('exifNote').textContent.includes('Keep everything'));
    assert.ok((await page.textContent('#exifNote')).includes(
      'Current setting: Keep everything — EXIF, XMP, IPTC and ICC are copied where the output format supports them.'));
    r = await byName();
    assert.deepEqual([r['exif-ifd0-Make'].fate, r['exif-ifd0-Make'].fateClass], ['kept', 'kept']);
    assert.deepEqual([r['exif-ifd0-Orientation'].fate, r['exif-ifd0-Orientation'].fateClass], ['applied, then removed', 'kept']);
    assert.equal(r['icc-profile-data'].fate, 'kept');
    await shot(page, 'exif-all');

    // The filter matches names and values in any letter case.
    await page.fill('#exifFilter', 'gps');
    await page.waitForFunction((n) => document.querySelectorAll('#exifTable tbody tr').length === n, gps.length);
    assert.deepEqual((await rows(page)).map((x) => x.name).sort(), gps.map((x) => x.name).sort());
    await page.fill('#exifFilter', 'ANN EXAMPLE');
    await page.waitForFunction(() => document.querySelectorAll('#exifTable tbody tr').length === 1);
    assert.equal((await rows(page))[0].name, 'exif-ifd0-Artist');
    await page.fill('#exifFilter', 'no such field');
    await page.waitForFunction(() => document.querySelector('#exifTable tbody td').textContent === 'No matching fields.');
    assert.deepEqual(await rows(page), [{ only: 'No matching fields.', cls: 'muted', span: 4 }]);

    // A failed request leaves the table and tells why.
    const id = await page.evaluate(() => S.images[0].id);
    await fetch(`${zarn.direct}/api/images/${id}`, { method: 'DELETE' });
    await page.fill('#exifFilter', '');
    await page.waitForFunction(() => document.getElementById('exifNote').textContent === 'image not found');
    assert.equal(await page.textContent('#exifTitle'), 'trip.jpg');

    await page.click('#clear');
    await page.waitForFunction(() => document.getElementById('exifTitle').textContent === 'Metadata');
    assert.equal(await page.textContent('#exifNote'), 'Load an image to see its metadata.');
    assert.equal(await page.$$eval('#exifTable tbody tr', (t) => t.length), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
