// The page's own rules without a page: number forms, edits, crop geometry, curve
// points, export names. The browser journeys drive the same functions through the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageLogic } from './pagelogic.mjs';

const L = pageLogic();
// Values made in the script's context carry its prototypes, and sums of fractions carry
// rounding noise: compare JSON forms with numbers to nine decimals.
const plain = (v) => (v === undefined ? v
  : JSON.parse(JSON.stringify(v), (_, x) => (typeof x === 'number' ? Math.round(x * 1e9) / 1e9 : x)));

const SQUARE = { x: 0.25, y: 0.25, w: 0.5, h: 0.5 };

// [function, arguments, result]
const CASES = [
  ['fmtBytes', [1023], '1023 B'],
  ['fmtBytes', [1536], '1.50 KiB'],
  ['fmtBytes', [15360], '15.0 KiB'],
  ['fmtBytes', [5 * 1024 ** 4], '5120.0 GiB'],
  ['pct', [200, 50], '75.0'],
  ['scoreText', [84.96], '85.0 · very high'],
  ['scoreText', [12], '12.0 · very low'],
  ['fmtAdj', ['exposure', 0.5], '+0.50 EV'],
  ['fmtAdj', ['exposure', -1.25], '-1.25 EV'],
  ['fmtAdj', ['shadows', 0], '0'],
  ['fmtAdj', ['tint', 12], '+12'],

  ['isZeroEdits', [null], true],
  ['isZeroEdits', [{ exposure: 0, curves: { r: [[0, 0], [128, 128], [255, 255]] }, crop: { x: 0, y: 0, w: 1, h: 1 } }], true],
  ['isZeroEdits', [{ curves: { g: [[0, 10], [255, 255]] } }], false],
  ['isZeroEdits', [{ crop: { x: 0, y: 0.1, w: 1, h: 0.9 } }], false],
  ['hasCrop', [{ crop: { x: 0, y: 0, w: 1, h: 1 } }], false],
  ['editKey', [{ name: 'a.png', size: 1234 }], 'a.png|1234'],
  ['targetActive', [{ mode: 'lossy', target: { enabled: true } }], true],
  ['targetActive', [{ mode: 'lossless', target: { enabled: true } }], false],

  // "16:9" on a 4000 × 3000 image: the button's ratio is 1.7778, not 16 / 9.
  ['pixelRatio', ['1.7778', false, 4000, 3000], 1.7778],
  ['tidyCrop', [L.fitCrop(1.7778, 4000, 3000)], { x: 0, y: 0.125, w: 1, h: 0.74999, r: 1.7778 }],
  ['cropPixels', [{ x: 0, y: 0.125, w: 1, h: 0.74999 }, 4000, 3000], [4000, 2250]],
  // "Rotate" with "4:5" on a square image gives 5:4.
  ['pixelRatio', ['0.8', true, 1000, 1000], 1.25],
  ['tidyCrop', [L.fitCrop(1.25, 1000, 1000)], { x: 0, y: 0.1, w: 1, h: 0.8, r: 1.25 }],
  ['pixelRatio', ['orig', false, 4000, 3000], 4000 / 3000],
  ['pixelRatio', ['free', true, 4000, 3000], null],
  ['tidyCrop', [{ x: 0, y: 0, w: 1, h: 1, r: 1 }], null],
  ['tidyCrop', [{ x: 0.333333, y: 0.5, w: 0.7, h: 0.5 }], { x: 0.33333, y: 0.5, w: 0.66667, h: 0.5 }],
  // A square copied from a landscape image onto a portrait one: the largest square there.
  ['refitCrop', [{ x: 0.6, y: 0, w: 0.4, h: 1, r: 1 }, 3000, 4000], { x: 0, y: 0.125, w: 1, h: 0.75, r: 1 }],
  ['cropPixels', [{ x: 0.9999, y: 0, w: 0.0001, h: 1 }, 100, 50], [1, 50]],

  // Drags over a 1000 × 1000 layer, of crops of a 1000 × 1000 image.
  ['dragCrop', [{ mode: 'move', c: { ...SQUARE, r: 1 }, ratio: 1, w: 1000, h: 1000 }, 1000, 0, 1000, 1000],
    { x: 0.5, y: 0.25, w: 0.5, h: 0.5, r: 1 }],
  ['dragCrop', [{ mode: 'w', c: { ...SQUARE, r: 1 }, ratio: null, w: 1000, h: 1000 }, -100, 0, 1000, 1000],
    { x: 0.15, y: 0.25, w: 0.6, h: 0.5 }],
  // No narrower than 24 CSS pixels of the layer.
  ['dragCrop', [{ mode: 'e', c: SQUARE, ratio: null, w: 1000, h: 1000 }, -900, 0, 400, 1000],
    { x: 0.25, y: 0.25, w: 0.06, h: 0.5 }],
  // A locked corner dragged past the bottom edge stops there with its ratio.
  ['dragCrop', [{ mode: 'se', c: { x: 0.1, y: 0.6, w: 0.4, h: 0.2, r: 2 }, ratio: 2, w: 1000, h: 1000 }, 0, 600, 1000, 1000],
    { x: 0.1, y: 0.6, w: 0.8, h: 0.4, r: 2 }],
  ['dragCrop', [{ mode: 'n', c: SQUARE, ratio: 2, w: 1000, h: 1000 }, 0, -100, 1000, 1000],
    { x: 0, y: 0.25, w: 1, h: 0.5, r: 2 }],

  ['graphPoint', [{ left: 10, top: 20, right: 284, bottom: 294, width: 274 }, 17 + 130, 27], { vin: 127.5, vout: 255, out: -7, g: 260 }],
  ['nearestPoint', [[[0, 0], [128, 128], [255, 255]], { vin: 130, vout: 125, g: 255 }], 1],
  ['nearestPoint', [[[0, 0], [128, 128], [255, 255]], { vin: 140, vout: 128, g: 255 }], -1],
  ['clamp255', [-3.2], 0],
  ['clamp255', [254.6], 255],

  ['acceptable', [{ name: 'PHOTO.JPEG', type: '' }], true],
  ['acceptable', [{ name: 'a.gif', type: 'image/png' }], true],
  ['acceptable', [{ name: 'a.pdf', type: 'application/pdf' }], false],
  ['numberedName', ['  Summer 2024!  ', 7, 2], 'summer-2024-9'],
  ['numberedName', ['東京の夏', 1, 0], null],
  ['numberedName', ['trip', 1, -1], null],
  ['outputExt', ['keep', 'jpeg'], '.jpg'],
  ['outputExt', ['jxl', 'png'], '.jxl'],
  ['stripExt', ['archive.tar.gz'], 'archive.tar'],
  ['exportName', ['IMG_0001.jpg', null, '.webp'], 'IMG_0001.webp'],
  ['exportName', ['IMG_0001.jpg', 'summer-2024-7', '.png'], 'summer-2024-7.png'],
  ['exportName', ['notes', null, '.png'], 'notes.png'],
  ['savedName', ['IMG_0001.webp', 'trip-3'], 'trip-3.webp'],
  ['savedName', ['IMG_0001.webp', null], 'IMG_0001.webp'],
  ['fateOf', ['exif', 'icc'], 'removed'],
  ['fateOf', ['xmp', 'all'], 'kept'],
  ['fateOf', ['icc', 'strip'], 'removed (converted to sRGB)'],
  ['fateOf', ['image', 'strip'], 'image property'],
];

test('the pure part gives the page its rules', () => {
  for (const [fn, args, want] of CASES) {
    assert.equal(typeof L[fn], 'function', fn);
    assert.deepEqual(plain(L[fn](...args)), plain(want), `${fn}(${JSON.stringify(args)})`);
  }
});

test('curve points: added in input order, at most sixteen, one per input', () => {
  const pts = [[0, 0], [255, 255]];
  assert.equal(L.insertPoint(pts, 99.6, 300), 1);
  assert.deepEqual(plain(pts), [[0, 0], [100, 255], [255, 255]]);
  assert.equal(L.insertPoint(pts, 100.2, 10), -1, 'a point already sits at that input');
  const full = Array.from({ length: 16 }, (_, i) => [i * 17, i * 17]);
  assert.equal(L.insertPoint(full, 3, 3), -1, 'no seventeenth point');
  assert.equal(full.length, 16);
});

test('a dragged point stays between its neighbours and goes when pulled off the graph', () => {
  const drag = (i, at) => {
    const pts = [[0, 0], [100, 90], [200, 210], [255, 255]];
    const d = { i, pts, shown: pts, removing: false };
    L.dragPoint(d, { vout: 120, out: -5, ...at });
    return plain(d);
  };
  assert.deepEqual(drag(1, { vin: 250.4 }).pts[1], [199, 120]);
  assert.deepEqual(drag(2, { vin: -8, vout: 300 }).pts[2], [101, 255]);
  const off = drag(1, { vin: 50, out: 25 });
  assert.equal(off.removing, true);
  assert.deepEqual(off.shown, [[0, 0], [200, 210], [255, 255]]);
  // An end point never goes.
  const end = drag(0, { vin: 130, out: 40 });
  assert.equal(end.removing, false);
  assert.deepEqual(end.shown[0], [99, 120]);
});

test('a histogram counts each channel and the luma of every pixel', () => {
  const bins = L.histogram([255, 0, 0, 255, 10, 20, 30, 0]);
  assert.equal(bins.r[255] + bins.r[10], 2);
  assert.equal(bins.g[0] + bins.g[20], 2);
  assert.equal(bins.b[0] + bins.b[30], 2);
  assert.equal(bins.rgb[76], 1);
  assert.equal(bins.rgb[Math.round(0.299 * 10 + 0.587 * 20 + 0.114 * 30)], 1);
  assert.equal(L.histTop(Object.assign(new Array(256).fill(0), { 0: 900, 255: 800, 7: 5 })), 5);
  assert.equal(L.histTop(Object.assign(new Array(256).fill(0), { 3: 4 })), 4);
});
