// The curve editor draws the curve the engine applies: the page's spline, loaded from
// app.js's pure part, against the values the engine's own spline prints for the same points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { pageLogic } from './pagelogic.mjs';

const PRINT = process.env.ZARN_SPLINE_PRINT || 'adjust_spline_print';

const CASES = [
  [[0, 0], [128, 200], [255, 255]],
  [[0, 51], [255, 204]],
  [[0, 0], [64, 100], [128, 150], [255, 255]],
  // Overshoots clamp at both ends.
  [[0, 0], [40, 255], [80, 0], [255, 0]],
  // End points inside the range: flat outside them.
  [[30, 20], [90, 140], [200, 180], [230, 250]],
  // Sixteen points, the most a channel may hold.
  [[0, 5], [17, 30], [34, 20], [51, 70], [68, 60], [85, 110], [102, 95], [119, 150],
    [136, 140], [153, 190], [170, 170], [187, 220], [204, 200], [221, 240], [238, 235], [255, 250]],
  [[0, 255], [128, 64], [255, 0]],
];

// And forty more of 2 to 16 points, drawn from a fixed seed.
let seed = 7;
const rnd = (n) => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return Math.floor(seed / 2 ** 32 * n);
};
for (let k = 0; k < 40; k++) {
  const xs = new Set();
  const n = 2 + rnd(15);
  while (xs.size < n) xs.add(rnd(256));
  CASES.push([...xs].sort((a, b) => a - b).map((x) => [x, rnd(256)]));
}

test('the page spline gives the engine spline values', () => {
  const page = pageLogic();
  const args = CASES.map((pts) => pts.flat().join(','));
  const lines = execFileSync(PRINT, args, { encoding: 'utf8' }).trim().split('\n');
  assert.equal(lines.length, CASES.length);
  CASES.forEach((pts, k) => {
    const engine = lines[k].split(' ').map(Number);
    assert.equal(engine.length, 256);
    const f = page.splineFn(pts);
    // The same arithmetic in the same order: the very same numbers.
    for (let x = 0; x < 256; x++) assert.equal(f(x), engine[x], `points ${JSON.stringify(pts)} at ${x}`);
  });
});

test('the spline passes through its points and bows above the chord', () => {
  const f = pageLogic().splineFn([[0, 0], [128, 200], [255, 255]]);
  assert.equal(f(0), 0);
  assert.ok(Math.abs(f(128) - 200) < 1e-9);
  assert.equal(f(255), 255);
  for (const x of [32, 64, 100, 160, 200, 240]) {
    const chord = x <= 128 ? x * 200 / 128 : 200 + (x - 128) * 55 / 127;
    assert.ok(f(x) > chord, `above the straight line at ${x}`);
    assert.ok(f(x) > x, `above the diagonal at ${x}`);
  }
  // An identity list is the identity, however many points it has.
  const id = pageLogic().splineFn([[0, 0], [128, 128], [255, 255]]);
  for (const x of [0, 17, 128, 254.5]) assert.equal(id(x), x);
});
