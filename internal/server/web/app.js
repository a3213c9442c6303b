'use strict';

// ==== Pure logic: no page, no state ====
// Everything up to the end marker is computed from its arguments alone: no page element,
// no `S`, no request and no storage, so a test can load this part by itself. The rules
// the page shares with the engine and the server live here, each once: the curve spline,
// the crop rectangle, the export names.

// -- Number forms --

function fmtBytes(n) {
  if (n < 1024) return n + ' B';
  const units = ['KiB', 'MiB', 'GiB'];
  let u = -1;
  do {
    n /= 1024;
    u++;
  } while (n >= 1024 && u < units.length - 1);
  return (n < 10 ? n.toFixed(2) : n.toFixed(1)) + ' ' + units[u];
}

function pct(input, output) { return (100 * (1 - output / input)).toFixed(1); }

const SCORE_BANDS = [
  [90, 'visually lossless'],
  [85, 'excellent'],
  [80, 'very high'],
  [70, 'high'],
  [50, 'medium'],
  [30, 'low'],
];

function scoreText(score) {
  const band = SCORE_BANDS.find(([min]) => score >= min);
  return score.toFixed(1) + ' · ' + (band ? band[1] : 'very low');
}

// The target search runs only in the lossy mode.
function targetActive(settings) { return settings.mode === 'lossy' && !!settings.target.enabled; }

// -- Adjustment parameters --

// The engine's eight parameters, as the Edit tab's sliders show them.
const ADJ = [
  { group: 'White balance', key: 'temperature', label: 'Temperature', min: -100, max: 100, step: 1,
    bar: ['#4a86ff', '#c8c8c8', '#ffc23d'] },
  { group: 'White balance', key: 'tint', label: 'Tint', min: -100, max: 100, step: 1,
    bar: ['#3fcf4a', '#c8c8c8', '#e04ae0'] },
  { group: 'Tone', key: 'exposure', label: 'Exposure', min: -3, max: 3, step: 0.05 },
  { group: 'Tone', key: 'contrast', label: 'Contrast', min: -100, max: 100, step: 1 },
  { group: 'Tone', key: 'highlights', label: 'Highlights', min: -100, max: 100, step: 1 },
  { group: 'Tone', key: 'shadows', label: 'Shadows', min: -100, max: 100, step: 1 },
  { group: 'Presence', key: 'vibrance', label: 'Vibrance', min: -100, max: 100, step: 1 },
  { group: 'Presence', key: 'saturation', label: 'Saturation', min: -100, max: 100, step: 1 },
];
const ADJ_KEYS = ADJ.map((a) => a.key);

function fmtAdj(key, v) {
  const sign = v > 0 ? '+' : '';
  return key === 'exposure' ? sign + v.toFixed(2) + ' EV' : sign + v;
}

function zeroEdits() {
  const p = {};
  for (const k of ADJ_KEYS) p[k] = 0;
  return p;
}

function isIdentityCurve(pts) {
  if (!Array.isArray(pts) || pts.length === 0) return true;
  const a = pts[0];
  const b = pts[pts.length - 1];
  if (a[0] !== 0 || a[1] !== 0 || b[0] !== 255 || b[1] !== 255) return false;
  return pts.every((p) => p[0] === p[1]);
}

function isWholeCrop(c) { return c.x === 0 && c.y === 0 && c.w === 1 && c.h === 1; }

function isZeroEdits(p) {
  if (!p) return true;
  if (ADJ_KEYS.some((k) => p[k] !== undefined && p[k] !== 0)) return false;
  if (p.curves && !['rgb', 'r', 'g', 'b'].every((ch) => isIdentityCurve(p.curves[ch]))) return false;
  return !p.crop || isWholeCrop(p.crop);
}

function hasCrop(p) { return !!(p && p.crop) && !isWholeCrop(p.crop); }

// Saved edits come back for a file of the same name and size.
function editKey(rec) { return rec.name + '|' + rec.size; }

// -- Crop geometry --

const WHOLE = { x: 0, y: 0, w: 1, h: 1 };

function round5(v) { return Math.round(v * 100000) / 100000; }

// Largest crop of pixel ratio r in a w × h image, centred on (cx, cy) and moved inside.
function fitCrop(r, w, h, cx = 0.5, cy = 0.5) {
  const k = r * h / w;
  let cw = Math.min(1, k);
  let ch = cw / k;
  if (ch > 1) {
    ch = 1;
    cw = k;
  }
  return {
    x: Math.min(1 - cw, Math.max(0, cx - cw / 2)),
    y: Math.min(1 - ch, Math.max(0, cy - ch / 2)),
    w: cw,
    h: ch,
    r,
  };
}

// A crop as stored: five decimals, inside the image, none for the whole image.
function tidyCrop(c) {
  if (!c) return null;
  const x = round5(c.x);
  const y = round5(c.y);
  const w = round5(c.w);
  const h = round5(c.h);
  if (x === 0 && y === 0 && w === 1 && h === 1) return null;
  const out = { x, y, w: Math.min(w, round5(1 - x)), h: Math.min(h, round5(1 - y)) };
  if (c.r) out.r = c.r;
  return out;
}

// A locked crop given to a w × h image: the largest of its ratio about the same centre.
function refitCrop(c, w, h) { return tidyCrop(fitCrop(c.r, w, h, c.x + c.w / 2, c.y + c.h / 2)); }

// The pixel ratio of a ratio button's value for a w × h image, or null for "free".
function pixelRatio(value, flip, w, h) {
  if (value === 'free') return null;
  const v = value === 'orig' ? w / h : Number(value);
  return flip ? 1 / v : v;
}

// The pixel rectangle the engine takes for a crop of a w × h image.
function cropPixels(c, w, h) {
  const left = Math.min(w - 1, Math.round(c.x * w));
  const top = Math.min(h - 1, Math.round(c.y * h));
  const pw = Math.min(w, Math.max(left + 1, Math.round((c.x + c.w) * w))) - left;
  const ph = Math.min(h, Math.max(top + 1, Math.round((c.y + c.h) * h))) - top;
  return [pw, ph];
}

// The crop a drag gives: movement in CSS pixels over a layer of lw × lh.
function dragCrop(d, mx, my, lw, lh) {
  const c = d.c;
  const dx = mx / lw;
  const dy = my / lh;
  if (d.mode === 'move') {
    const moved = {
      x: Math.min(1 - c.w, Math.max(0, c.x + dx)),
      y: Math.min(1 - c.h, Math.max(0, c.y + dy)),
      w: c.w,
      h: c.h,
    };
    if (c.r) moved.r = c.r;
    return moved;
  }
  const minW = Math.min(1, 24 / lw);
  const minH = Math.min(1, 24 / lh);
  const m = d.mode;
  let left = c.x;
  let top = c.y;
  let right = c.x + c.w;
  let bottom = c.y + c.h;
  if (m.includes('w')) left = Math.min(right - minW, Math.max(0, left + dx));
  if (m.includes('e')) right = Math.max(left + minW, Math.min(1, right + dx));
  if (m.includes('n')) top = Math.min(bottom - minH, Math.max(0, top + dy));
  if (m.includes('s')) bottom = Math.max(top + minH, Math.min(1, bottom + dy));
  if (!d.ratio) return { x: left, y: top, w: right - left, h: bottom - top };

  const k = d.ratio * d.h / d.w;
  let w = right - left;
  let h = bottom - top;
  let x;
  let y;
  if (m.length === 2) {
    // A corner: the opposite corner stays, the larger change wins, the edge stops it.
    const ax = m.includes('w') ? c.x + c.w : c.x;
    const ay = m.includes('n') ? c.y + c.h : c.y;
    if (w / k > h) h = w / k;
    else w = h * k;
    const roomX = m.includes('w') ? ax : 1 - ax;
    const roomY = m.includes('n') ? ay : 1 - ay;
    if (w > roomX) {
      w = roomX;
      h = w / k;
    }
    if (h > roomY) {
      h = roomY;
      w = h * k;
    }
    x = m.includes('w') ? ax - w : ax;
    y = m.includes('n') ? ay - h : ay;
  } else if (m === 'e' || m === 'w') {
    h = Math.min(1, w / k);
    w = h * k;
    x = m === 'w' ? right - w : left;
    y = Math.min(1 - h, Math.max(0, c.y + c.h / 2 - h / 2));
  } else {
    w = Math.min(1, h * k);
    h = w / k;
    y = m === 'n' ? bottom - h : top;
    x = Math.min(1 - w, Math.max(0, c.x + c.w / 2 - w / 2));
  }
  return { x, y, w, h, r: d.ratio };
}

// -- Curves --

const CURVE_ID = [[0, 0], [255, 255]];
const CURVE_MAX = 16;
const CURVE_INSET = 7;
const CURVE_HIT = 9;
const CURVE_OUT = 24;

// The natural cubic spline through the points, as the engine draws it: 0..255 in and out.
function splineFn(points) {
  if (isIdentityCurve(points)) return (v) => v;
  const n = points.length;
  const xs = points.map((p) => p[0] / 255);
  const ys = points.map((p) => p[1] / 255);
  const m = new Array(n).fill(0);
  if (n > 2) {
    const c = new Array(n).fill(0);
    const d = new Array(n).fill(0);
    for (let i = 1; i <= n - 2; i++) {
      const h0 = xs[i] - xs[i - 1];
      const h1 = xs[i + 1] - xs[i];
      const rhs = 6 * ((ys[i + 1] - ys[i]) / h1 - (ys[i] - ys[i - 1]) / h0);
      const den = 2 * (h0 + h1) - h0 * c[i - 1];
      c[i] = h1 / den;
      d[i] = (rhs - h0 * d[i - 1]) / den;
    }
    for (let i = n - 2; i >= 1; i--) m[i] = d[i] - c[i] * m[i + 1];
  }
  return (v) => {
    const x = v / 255;
    let y;
    if (x <= xs[0]) {
      y = ys[0];
    } else if (x >= xs[n - 1]) {
      y = ys[n - 1];
    } else {
      let i = 0;
      while (i + 1 < n - 1 && x > xs[i + 1]) i++;
      const h = xs[i + 1] - xs[i];
      const a = (xs[i + 1] - x) / h;
      const b = (x - xs[i]) / h;
      y = a * ys[i] + b * ys[i + 1] + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * (h * h) / 6;
    }
    return Math.min(255, Math.max(0, 255 * y));
  };
}

// The four 256-bin tables of RGBA pixels: each channel and the luma.
function histogram(px) {
  const bins = {};
  for (const ch of ['rgb', 'r', 'g', 'b']) bins[ch] = new Uint32Array(256);
  for (let i = 0; i < px.length; i += 4) {
    bins.r[px[i]]++;
    bins.g[px[i + 1]]++;
    bins.b[px[i + 2]]++;
    bins.rgb[Math.round(0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2])]++;
  }
  return bins;
}

// The height a histogram is scaled to: the third-largest bin, so one or two spikes
// of pure black or white do not flatten the rest.
function histTop(bins) {
  const sorted = [...bins].sort((a, b) => b - a);
  return Math.max(1, sorted[2] || sorted[0]);
}

// Where a pointer at (x, y) is on a graph drawn in rect: input and output (possibly
// outside 0..255), how far outside the rectangle it is (negative inside), and the
// graph's size in CSS pixels.
function graphPoint(rect, x, y) {
  const g = rect.width - 2 * CURVE_INSET;
  return {
    vin: (x - rect.left - CURVE_INSET) / g * 255,
    vout: (1 - (y - rect.top - CURVE_INSET) / g) * 255,
    out: Math.max(rect.left - x, x - rect.right, rect.top - y, y - rect.bottom),
    g,
  };
}

function nearestPoint(points, at, only = () => true) {
  let best = -1;
  let bestDist = CURVE_HIT;
  points.forEach((p, i) => {
    const dist = Math.hypot(p[0] - at.vin, p[1] - at.vout) * at.g / 255;
    if (dist < bestDist && only(i)) {
      best = i;
      bestDist = dist;
    }
  });
  return best;
}

function clamp255(v) { return Math.min(255, Math.max(0, Math.round(v))); }

// Adds a point in input order and gives its index, or -1 when the curve is full or
// already has a point at that input: the engine takes neither.
function insertPoint(pts, vin, vout) {
  const x = clamp255(vin);
  if (pts.length >= CURVE_MAX || pts.some((p) => p[0] === x)) return -1;
  let i = pts.findIndex((p) => p[0] > x);
  if (i < 0) i = pts.length;
  pts.splice(i, 0, [x, clamp255(vout)]);
  return i;
}

// Moves the dragged point of d to the pointer, between its neighbours' inputs; an inner
// point pulled far off the graph counts as removed, and `shown` leaves it out.
function dragPoint(d, at) {
  const { pts, i } = d;
  const last = pts.length - 1;
  d.removing = i > 0 && i < last && at.out > CURVE_OUT;
  const lo = i > 0 ? pts[i - 1][0] + 1 : 0;
  const hi = i < last ? pts[i + 1][0] - 1 : 255;
  pts[i] = [Math.min(hi, Math.max(lo, Math.round(at.vin))), clamp255(at.vout)];
  d.shown = d.removing ? pts.filter((_, j) => j !== i) : pts;
}

// -- Files and their names --

// The upload types the server takes, by name or by type.
function acceptable(f) {
  return /\.(png|jpe?g|webp)$/i.test(f.name) || ['image/png', 'image/jpeg', 'image/webp'].includes(f.type);
}

const FOLD = [[/[đĐ]/g, 'd'], [/[łŁ]/g, 'l'], [/[øØ]/g, 'o'], [/ß/g, 'ss'], [/[æÆ]/g, 'ae'], [/[œŒ]/g, 'oe']];

// The clean base name of a typed text: ASCII letters and digits joined by single hyphens.
function slug(text) {
  let s = String(text);
  // Letters that Unicode does not decompose into a base letter and a mark.
  for (const [re, to] of FOLD) s = s.replace(re, to);
  s = s.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  s = s.replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return s.slice(0, 100).replace(/-+$/, '');
}

// The export name without extension of the image at a list index, numbered from start,
// or null when the upload name stays (no usable base name, or not in the list).
function numberedName(base, start, index) {
  const b = slug(base);
  if (!b || index < 0) return null;
  return b + '-' + (start + index);
}

const EXT = { jpeg: '.jpg', png: '.png', webp: '.webp', avif: '.avif', jxl: '.jxl' };

function outputExt(format, inputFormat) { return EXT[format === 'keep' ? inputFormat : format] || ''; }

// Like the server, the name loses everything from its last dot.
function stripExt(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

function exportName(uploadName, numbered, ext) { return (numbered ?? stripExt(uploadName)) + ext; }

// The name a made file is saved under: the export name with the file's own extension.
function savedName(filename, numbered) {
  if (numbered === null) return filename;
  const dot = filename.lastIndexOf('.');
  return numbered + (dot < 0 ? '' : filename.slice(dot));
}

// The file name of a download from its Content-Disposition value, or null.
function downloadName(disposition) {
  const ext = /(?:^|;)\s*filename\*\s*=\s*UTF-8''([^;]*)/i.exec(disposition);
  if (ext) {
    try {
      return decodeURIComponent(ext[1].trim());
    } catch {
      // Not UTF-8 after all: try the plain parameter.
    }
  }
  const quoted = /(?:^|;)\s*filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(disposition);
  if (quoted) return quoted[1].replace(/\\(.)/g, '$1');
  const bare = /(?:^|;)\s*filename\s*=\s*([^;]*)/i.exec(disposition);
  return bare ? bare[1].trim() : null;
}

// What the engine does with a metadata group under a metadata mode.
function fateOf(group, mode) {
  if (['exif', 'xmp', 'iptc'].includes(group)) return mode === 'all' ? 'kept' : 'removed';
  if (group === 'icc') return mode === 'strip' ? 'removed (converted to sRGB)' : 'kept';
  return 'image property';
}

// ==== End of pure logic ====

// ---- Page state and shared functions -----------------------------------------
// The one state record and what every section uses: elements by id, toasts, requests,
// local storage and an image's edits.

// There is no donation page yet; the header pill stays hidden while this is empty.
const DONATE_URL = '';

// Every member of the state is declared here, with its start value.
const S = {
  status: null,
  images: [],
  cur: -1,
  settings: null,
  tab: 'compress',
  // Compress view: comparison, zoom and pan, the shown result and the running process request.
  view: 'split',
  zoom: 'fit',
  scale: 1,
  tx: 0,
  ty: 0,
  natW: 0,
  natH: 0,
  split: 0.5,
  result: null,
  shownFor: null, // id of the image whose pictures the viewer shows
  hasResult: false,
  abort: null,
  timer: null,
  diffSeq: 0,
  // Exports: the rename input, the Convert ticks, the last figures per image, the running flag.
  naming: { base: '', start: 1 },
  convSel: new Set(),
  exported: new Map(),
  exporting: false,
  // Edit tab: edits and edited thumbnails per image id, the preview, the crop tool, the curves.
  edits: new Map(),
  thumbs: new Map(),
  thumbSeq: new Map(),
  ed: {
    abort: null,
    timer: null,
    url: null,
    urlFor: null,
    urlCropped: false,
    shownCropped: false,
    showSeq: 0,
    before: false,
    clip: null,
  },
  crop: { on: false, ratio: 'free', flip: false, drag: null },
  crv: { ch: 'rgb', drag: null, hover: null, hist: new Map() },
};

function $(id) { return document.getElementById(id); }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

let toastTimer = null;

function toast(message, isError = false, ms = 3500) {
  const t = $('toast');
  t.textContent = message;
  t.classList.toggle('err', !!isError);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, ms);
}

// One request to our own API. Non-2xx answers throw with the server's "error" text,
// the status code and the parsed body, so callers can tell a superseded request apart.
async function api(path, options = {}) {
  const res = await fetch(path, options);
  let body = null;
  if ((res.headers.get('Content-Type') || '').includes('json')) body = await res.json();
  if (!res.ok) {
    const err = new Error((isObject(body) && body.error) || res.statusText);
    err.status = res.status;
    err.body = body;
    throw err;
  }
  return body;
}

function postJSON(path, value, signal) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(value),
    signal,
  });
}

// The error text of a failed fetch answer: its JSON "error", else the status text.
async function failureText(res) {
  try {
    const body = await res.json();
    if (isObject(body) && body.error) return body.error;
  } catch {
    // Not JSON: the status text says it.
  }
  return res.statusText;
}

const LS = {
  get(key) {
    try {
      const text = localStorage.getItem(key);
      return text === null ? null : JSON.parse(text);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // Full or disabled storage only loses the convenience.
    }
  },
};

function editsOf(img) { return S.edits.get(img.id) || zeroEdits(); }

function saveEdits(img) {
  let all = LS.get('zarn.edits');
  if (!isObject(all)) all = {};
  const p = editsOf(img);
  if (isZeroEdits(p)) delete all[editKey(img)];
  else all[editKey(img)] = p;
  LS.set('zarn.edits', all);
}

// ---- Start-up ----------------------------------------------------------------
// Entry point: init, run once below.

async function init() {
  const donate = $('donate');
  if (DONATE_URL) {
    donate.href = DONATE_URL;
    donate.hidden = false;
  }
  try {
    S.status = await api('/api/status');
  } catch {
    $('status').textContent = 'server not reachable';
    return;
  }
  const st = S.status;
  const problems = Object.keys(st.problems || {});
  $('status').textContent = 'libvips ' + st.vips + (problems.length ? ' · unavailable: ' + problems.join(', ') : '');
  $('presetDir').textContent = 'Saved to ' + st.presetDir;
  for (const o of $('format').options) {
    if (o.value !== 'keep' && !(st.available || {})[o.value]) {
      o.disabled = true;
      o.textContent += ' (unavailable)';
    }
  }
  S.settings = startSettings();

  bindSettings();
  bindViewer();
  bindTabs();
  bindFiles();
  bindConvert();
  bindNaming();
  bindEdit();

  syncPanel();
  renderList();
  loadPresets().catch(() => {});
}

// The base record with the page's own defaults, then whatever the last visit stored,
// as long as it was written for the same settings version.
function startSettings() {
  const s = structuredClone(S.status.base);
  s.format = 'keep';
  s.mode = 'lossy';
  s.metadata = 'icc';
  const stored = LS.get('zarn.settings');
  if (!isObject(stored) || stored.version !== s.version) return s;
  for (const k of Object.keys(s)) {
    if (!Object.hasOwn(stored, k)) continue;
    if (isObject(s[k])) {
      if (isObject(stored[k])) Object.assign(s[k], stored[k]);
    } else {
      s[k] = stored[k];
    }
  }
  return s;
}

// ---- Image list ------------------------------------------------------------
// Entry points: bindFiles, addFiles, adoptUploaded (the desktop app's zarnAdopt),
// renderList, select.

async function addFiles(files) {
  files = [...files];
  const keep = files.filter(acceptable);
  const ignored = files.length - keep.length;
  if (ignored) toast(`${ignored} file(s) ignored: only PNG, JPEG and WebP are supported`, true, 3500);
  let first = -1;
  for (const f of keep) {
    try {
      const rec = await api('/api/images?name=' + encodeURIComponent(f.name), { method: 'POST', body: f });
      const i = adoptUploaded([rec], false);
      if (first < 0) first = i;
    } catch (e) {
      toast(e.message, true, 6000);
    }
  }
  if (first >= 0) select(first);
}

function adoptUploaded(records, selectFirst = true) {
  const stored = LS.get('zarn.edits');
  let first = -1;
  for (const rec of records) {
    if (isObject(stored) && Object.hasOwn(stored, editKey(rec)) && isObject(stored[editKey(rec)])) {
      S.edits.set(rec.id, Object.assign(zeroEdits(), stored[editKey(rec)]));
    }
    S.images.push(rec);
    S.convSel.add(rec.id);
    if (first < 0) first = S.images.length - 1;
  }
  renderList();
  if (selectFirst && first >= 0) select(first);
  if (S.settings && S.settings.format === 'keep') renderEncoders();
  return first;
}

window.zarnAdopt = (records) => adoptUploaded(records, true);

function renderList() {
  const list = $('list');
  list.textContent = '';
  S.images.forEach((img, i) => {
    const row = el('div', i === S.cur ? 'item active' : 'item');
    const name = el('div', 'name', img.name);
    name.title = img.name;
    const meta = el('div', 'meta muted', img.format.toUpperCase() + ' · ' + fmtBytes(img.size));
    const rm = el('button', 'rm', '×');
    rm.title = 'Remove';
    rm.addEventListener('click', (e) => {
      e.stopPropagation();
      removeImage(i);
    });
    row.addEventListener('click', () => select(i));
    row.append(name, meta, rm);
    list.append(row);
  });
  const n = S.images.length;
  $('pos').textContent = n ? `${S.cur + 1} / ${n}` : '0 / 0';
  $('prev').disabled = S.cur <= 0;
  $('next').disabled = S.cur < 0 || S.cur >= n - 1;
  $('empty').hidden = n > 0;
  syncExportButtons();
  renderNaming();
  if (S.tab === 'convert') renderConvert();
  refreshStrip();
  if (S.tab === 'edit') refreshEdit();
}

function select(i) {
  if (!Number.isInteger(i) || i < 0 || i >= S.images.length) return;
  const prev = S.cur;
  S.cur = i;
  renderList();
  if (i !== prev) S.natW = 0;
  if (S.tab === 'edit') scheduleEdit(0);
  else schedule(0);
  if (S.tab === 'exif') renderExif();
}

async function removeImage(i) {
  const img = S.images[i];
  if (!img) return;
  try {
    await api('/api/images/' + encodeURIComponent(img.id), { method: 'DELETE' });
  } catch {
    // The page forgets the image either way.
  }
  const j = S.images.indexOf(img);
  if (j < 0) return;
  S.images.splice(j, 1);
  S.convSel.delete(img.id);
  forgetEdits(img.id);
  if (!S.images.length) {
    resetViewer();
  } else if (j === S.cur) {
    S.cur = -1;
    select(Math.min(j, S.images.length - 1));
  } else if (j < S.cur) {
    S.cur--;
  }
  renderList();
  if (S.settings.format === 'keep') renderEncoders();
}

async function clearAll() {
  try {
    await api('/api/images', { method: 'DELETE' });
  } catch {
    // As with removing one image.
  }
  S.images = [];
  S.convSel.clear();
  forgetAllEdits();
  S.exported.clear();
  resetViewer();
  renderList();
  if (S.tab === 'exif') renderExif();
  if (S.settings.format === 'keep') renderEncoders();
}

let dragDepth = 0;

function hasFiles(e) { return !!e.dataTransfer && [...e.dataTransfer.types].includes('Files'); }

function endDrag() {
  dragDepth = 0;
  $('dragover').hidden = true;
  $('drop').classList.remove('hot');
}

function bindFiles() {
  const picker = $('picker');
  picker.addEventListener('change', () => {
    const files = [...picker.files];
    picker.value = '';
    if (files.length) addFiles(files);
  });
  $('drop').addEventListener('click', () => picker.click());
  $('clear').addEventListener('click', clearAll);
  $('prev').addEventListener('click', () => select(S.cur - 1));
  $('next').addEventListener('click', () => select(S.cur + 1));

  window.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    dragDepth++;
    $('dragover').hidden = false;
    $('drop').classList.add('hot');
  });
  window.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) endDrag();
  });
  window.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    endDrag();
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    if (files.length) addFiles(files);
  });

  document.addEventListener('keydown', (e) => {
    const t = e.target;
    if (t && ['INPUT', 'SELECT', 'TEXTAREA'].includes(t.tagName)) return;
    if (e.key === 'ArrowLeft') select(S.cur - 1);
    else if (e.key === 'ArrowRight') select(S.cur + 1);
  });
}

// ---- Tabs ------------------------------------------------------------------
// Entry points: bindTabs, switchTab.

function bindTabs() {
  for (const b of document.querySelectorAll('.tabs .tab')) {
    b.addEventListener('click', () => switchTab(b.dataset.tab));
  }
}

function switchTab(tab) {
  S.tab = tab;
  for (const b of document.querySelectorAll('.tabs .tab')) b.classList.toggle('active', b.dataset.tab === tab);
  for (const p of document.querySelectorAll('.tab-pane')) p.classList.toggle('active', p.dataset.pane === tab);
  const editing = tab === 'edit';
  $('layout').classList.toggle('editing', editing);
  $('settings').hidden = editing;
  $('adjustPanel').hidden = !editing;
  if (tab === 'compress') {
    schedule(0);
    // Hidden viewports measure 0, so the zoom is applied once the pane has a size.
    requestAnimationFrame(() => setZoom(S.zoom, S.zoom === 'fit'));
  } else if (tab === 'exif') {
    renderExif();
  } else if (tab === 'convert') {
    renderConvert();
  } else if (tab === 'edit') {
    refreshEdit();
    scheduleEdit(0);
  }
}
// ---- Settings panel ----------------------------------------------------------
// Entry points: bindSettings, syncPanel, changed, renderEncoders, loadPresets; ENC is
// read for the format labels.

const SUBSAMPLE = [['420', '4:2:0 — smaller'], ['444', '4:4:4 — no colour blur']];

function range(key, min, max, label, more = {}) { return { key, type: 'range', min, max, label, ...more }; }
function choice(key, options, label, more = {}) { return { key, type: 'select', options, label, ...more }; }
function check(key, label, more = {}) { return { key, type: 'check', label, ...more }; }

const PALETTE_ON = { when: (v) => v.palette };

// Per output format, the controls of each mode, in the order they are shown.
const ENC = {
  jpeg: {
    label: 'JPEG',
    lossy: [
      range('quality', 1, 100, 'Quality'),
      choice('subsample', SUBSAMPLE, 'Chroma subsampling',
        { hint: '4:4:4 keeps colour at full resolution: cleaner gradients and coloured edges, larger files.' }),
      check('progressive', 'Progressive'),
      check('optimize', 'Optimise Huffman tables'),
    ],
    lossless: null,
  },
  png: {
    label: 'PNG',
    lossy: [
      check('palette', 'Quantise to a palette (lossy)', { hint: 'Off = lossless PNG even in lossy mode.' }),
      range('quality', 1, 100, 'Palette quality', PALETTE_ON),
      range('colours', 2, 256, 'Max colours', PALETTE_ON),
      range('dither', 0, 1, 'Dither',
        { ...PALETTE_ON, step: 0.05, hint: 'Dithering breaks up the steps a palette creates in smooth gradients.' }),
      range('compression', 0, 9, 'Compression effort'),
    ],
    lossless: [range('compression', 0, 9, 'Compression effort')],
  },
  webp: {
    label: 'WebP',
    lossy: [
      range('quality', 1, 100, 'Quality'),
      range('effort', 0, 6, 'Effort'),
      check('smart_subsample', 'Sharp YUV conversion',
        { hint: 'Higher-quality RGB→YUV: fewer colour artefacts on gradients and edges.' }),
      range('alpha_quality', 1, 100, 'Alpha quality'),
    ],
    lossless: [
      range('effort', 0, 6, 'Effort'),
      check('near_lossless', 'Near-lossless', { warning: 'Near-lossless changes pixels, so verification will fail.' }),
    ],
  },
  avif: {
    label: 'AVIF',
    lossy: [
      range('quality', 1, 100, 'Quality', { hint: 'AVIF numbers run lower than JPEG for the same look.' }),
      range('effort', 0, 9, 'Effort'),
      choice('bit_depth', [['8', '8-bit'], ['10', '10-bit'], ['12', '12-bit']], 'Bit depth',
        { numeric: true, hint: '10-bit greatly reduces banding in skies and gradients at little size cost.' }),
      choice('subsample', SUBSAMPLE, 'Chroma subsampling'),
    ],
    lossless: [range('effort', 0, 9, 'Effort')],
  },
  jxl: {
    label: 'JPEG XL',
    lossy: [
      range('quality', 1, 100, 'Quality'),
      range('effort', 1, 9, 'Effort', { hint: 'Higher effort also improves smooth-gradient quality.' }),
    ],
    lossless: [range('effort', 1, 9, 'Effort')],
  },
};

// The reason the engine gives for a format whose lossless output is not exact, or ''.
function losslessProblem(format) {
  const why = ((S.status && S.status.lossless) || {})[format];
  return typeof why === 'string' ? why : '';
}

function syncPanel() {
  const s = S.settings;
  $('format').value = s.format;
  for (const b of $('mode').querySelectorAll('button')) {
    b.classList.toggle('active', b.dataset.m === s.mode);
    if (b.dataset.m === 'lossless') {
      const why = s.format === 'keep' ? '' : losslessProblem(s.format);
      b.disabled = s.format === 'jpeg' || why !== '';
      b.title = why;
    }
  }

  const r = s.resize;
  $('fit').value = r.fit;
  $('width').value = r.width;
  $('height').value = r.height;
  $('upscale').checked = !!r.upscale;
  $('dims').hidden = r.fit === 'none';
  $('upscaleRow').hidden = r.fit === 'none';
  for (const id of ['width', 'height']) {
    $(id).min = r.fit === 'fit' ? '0' : '1';
    $(id).title = r.fit === 'fit' ? '0 = no limit' : '';
  }

  $('metadata').value = s.metadata;

  const t = s.target;
  $('targetBox').hidden = s.mode !== 'lossy';
  $('targetOn').checked = !!t.enabled;
  $('targetCtl').hidden = !t.enabled;
  $('targetScore').value = String(Math.min(95, Math.max(30, t.score)));
  $('targetScoreV').textContent = t.score;
  $('minQ').value = t.min_quality;
  $('maxQ').value = t.max_quality;

  renderEncoders();
}

function readInt(input) { return parseInt(input.value, 10); }

function bindSettings() {
  const s = () => S.settings;
  $('format').addEventListener('change', (e) => {
    const f = e.target.value;
    s().format = f;
    if (f === 'jpeg' || losslessProblem(f) !== '') s().mode = 'lossy';
    syncPanel();
    changed();
  });
  for (const b of $('mode').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      s().mode = b.dataset.m;
      if (b.dataset.m === 'lossless') s().target.enabled = false;
      syncPanel();
      changed();
    });
  }
  $('fit').addEventListener('change', (e) => {
    const r = s().resize;
    const img = S.images[S.cur];
    r.fit = e.target.value;
    if (r.fit === 'fill' || r.fit === 'exact') {
      if (r.width === 0) r.width = img ? img.width : 1920;
      if (r.height === 0) r.height = img ? img.height : 1080;
    } else if (r.fit === 'fit' && r.width === 0 && r.height === 0) {
      r.width = 1920;
    }
    syncPanel();
    changed();
  });
  for (const id of ['width', 'height']) {
    $(id).addEventListener('input', (e) => {
      const v = readInt(e.target);
      s().resize[id] = Number.isNaN(v) || v < 0 ? 0 : v;
      changed();
    });
  }
  $('upscale').addEventListener('change', (e) => {
    s().resize.upscale = e.target.checked;
    changed();
  });
  $('targetOn').addEventListener('change', (e) => {
    s().target.enabled = e.target.checked;
    syncPanel();
    changed();
  });
  $('targetScore').addEventListener('input', (e) => {
    s().target.score = Number(e.target.value);
    $('targetScoreV').textContent = s().target.score;
    changed();
  });
  for (const [id, key] of [['minQ', 'min_quality'], ['maxQ', 'max_quality']]) {
    $(id).addEventListener('input', (e) => {
      const v = readInt(e.target);
      if (Number.isNaN(v)) return;
      s().target[key] = v;
      changed();
    });
  }
  $('metadata').addEventListener('change', (e) => {
    s().metadata = e.target.value;
    changed();
  });
  $('presetSel').addEventListener('change', choosePreset);
  $('presetSave').addEventListener('click', savePreset);
}

function changed() {
  LS.set('zarn.settings', S.settings);
  schedule();
  if (S.tab === 'exif') renderExif();
  renderNaming();
  if (S.tab === 'convert') renderConvert();
}

function renderEncoders() {
  const box = $('encoders');
  box.textContent = '';
  const s = S.settings;
  const keep = s.format === 'keep';
  let formats = [s.format];
  if (keep) {
    const loaded = new Set(S.images.map((im) => im.format));
    formats = ['jpeg', 'png', 'webp'].filter((f) => loaded.has(f));
    if (!S.images.length) formats = ['jpeg', 'png', 'webp'];
  }
  for (const f of formats) {
    const enc = ENC[f];
    if (!enc) continue;
    const card = el('div', 'enc');
    card.append(el('h4', '', keep ? `${enc.label} inputs → ${enc.label}` : enc.label));
    const controls = enc[s.mode];
    if (s.mode === 'lossless' && !controls) {
      card.append(el('div', 'warn', 'JPEG has no lossless mode — JPEG inputs will fail. Choose PNG, WebP, AVIF or JPEG XL.'));
    } else {
      const values = s[f];
      for (const c of controls || []) {
        if (c.when && !c.when(values)) continue;
        if (c.key === 'quality' && s.mode === 'lossy' && s.target.enabled && f !== 'png') {
          card.append(el('div', 'small muted', 'Quality: chosen per image by the target score.'));
          continue;
        }
        card.append(control(f, c));
      }
    }
    box.append(card);
  }
  $('modeNote').textContent = s.mode === 'lossless'
    ? 'Every output is decoded and checked pixel-for-pixel against the resized original.'
    : '';
}

function control(format, c) {
  const values = S.settings[format];
  const wrap = el('div', 'ctl');
  const id = `c_${format}_${c.key}`;
  if (c.type === 'range') {
    const line = el('div', 'lbl');
    const shown = el('b', '', String(values[c.key]));
    line.append(el('span', '', c.label), shown);
    const input = el('input');
    input.type = 'range';
    input.id = id;
    input.min = c.min;
    input.max = c.max;
    input.step = c.step || 1;
    input.value = values[c.key];
    input.addEventListener('input', () => {
      values[c.key] = c.step ? parseFloat(input.value) : parseInt(input.value, 10);
      shown.textContent = String(values[c.key]);
      changed();
    });
    wrap.append(line, input);
  } else if (c.type === 'select') {
    const label = el('label', 'field', c.label);
    const sel = el('select', 'full');
    sel.id = id;
    for (const [v, text] of c.options) sel.add(new Option(text, v));
    sel.value = String(values[c.key]);
    sel.addEventListener('change', () => {
      values[c.key] = c.numeric ? parseInt(sel.value, 10) : sel.value;
      changed();
    });
    label.append(sel);
    wrap.append(label);
  } else {
    const label = el('label', 'check');
    const box = el('input');
    box.type = 'checkbox';
    box.id = id;
    box.checked = !!values[c.key];
    box.addEventListener('change', () => {
      values[c.key] = box.checked;
      renderEncoders();
      changed();
    });
    label.append(box, document.createTextNode(' ' + c.label));
    wrap.append(label);
    if (c.warning && values[c.key]) wrap.append(el('div', 'warn', c.warning));
  }
  if (c.hint) wrap.append(el('div', 'small muted', c.hint));
  return wrap;
}

async function loadPresets() {
  const a = await api('/api/presets');
  const sel = $('presetSel');
  sel.length = 1;
  for (const name of a.presets || []) sel.add(new Option(name, name));
}

async function choosePreset() {
  const sel = $('presetSel');
  const name = sel.value;
  if (!name) return;
  try {
    const preset = await api('/api/presets/' + encodeURIComponent(name));
    const s = structuredClone(S.status.base);
    Object.assign(s, preset);
    S.settings = s;
    syncPanel();
    changed();
    toast(`Loaded preset “${name}”`, false, 3500);
  } catch (e) {
    toast(e.message, true, 3500);
  }
  sel.value = '';
}

async function savePreset() {
  const name = prompt('Preset name (letters, digits, space, _ - .):');
  if (!name) return;
  const send = (overwrite) => postJSON('/api/presets', { name, settings: S.settings, overwrite });
  try {
    let saved;
    try {
      saved = await send(false);
    } catch (e) {
      if (e.status !== 409) throw e;
      if (!confirm(`Preset “${name}” exists. Overwrite it?`)) return;
      saved = await send(true);
    }
    toast(`Saved preset to ${saved.path}. Use it with: zarn bulk --preset "${saved.name}"`, false, 7000);
    loadPresets().catch(() => {});
  } catch (e) {
    toast(e.message, true, 6000);
  }
}

// ---- Compress view -----------------------------------------------------------
// Entry points: bindViewer, schedule, resetViewer, resultURL, swapIn, setZoom.

function schedule(delay = 250) {
  clearTimeout(S.timer);
  S.timer = null;
  if (S.cur < 0) return;
  S.timer = setTimeout(() => {
    S.timer = null;
    runProcess();
  }, delay);
}

function resultURL(r, file) { return `/api/results/${encodeURIComponent(r.resultId)}/${file}`; }

function diffURL(r) { return resultURL(r, 'diff.png') + '?gain=' + $('gain').value; }

async function runProcess() {
  const img = S.images[S.cur];
  if (!img) return;
  if (S.abort) S.abort.abort();
  const ctl = new AbortController();
  S.abort = ctl;
  $('busy').hidden = false;
  const alive = () => !ctl.signal.aborted;
  try {
    const edits = editsOf(img);
    const r = await postJSON('/api/process', { id: img.id, settings: S.settings, adjust: edits }, ctl.signal);
    if (!alive()) return;
    // Until the next answer arrives the view still shows this image after another is selected.
    r.imageId = img.id;
    const previous = S.result;
    S.result = r;
    if (!(await showImages(resultURL(r, 'before.png'), resultURL(r, 'after.png'), r.width, r.height, alive))) {
      if (S.result === r) S.result = previous;
      return;
    }
    S.shownFor = img.id;
    const tag = isZeroEdits(edits) ? 'Original (resized)' : 'Edited (resized)';
    for (const t of document.querySelectorAll('.otag')) t.textContent = tag;
    setStats(r);
    showError('');
    if (r.score === null || r.score === undefined) loadScore(r, ctl.signal);
  } catch (e) {
    if (!alive() || e.name === 'AbortError' || (isObject(e.body) && e.body.superseded)) return;
    // The figures are gone, so no earlier result's score may fill them in later.
    S.result = null;
    // The last pictures may stay beside an error only when they are of this image.
    if (S.shownFor !== img.id) blankViewer();
    showError(e.message, isObject(e.body) && !!e.body.verifyFailed);
    setStats(null);
  } finally {
    if (S.abort === ctl) {
      $('busy').hidden = true;
      S.abort = null;
    }
  }
}

async function showImages(before, after, w, h, current = () => true) {
  const pairs = [];
  for (const img of document.querySelectorAll('.stage img.before')) pairs.push([img, before]);
  for (const img of document.querySelectorAll('.stage img.after')) pairs.push([img, after]);
  if (S.view === 'diff' && S.result) pairs.push([document.querySelector('.stage img.diff'), diffURL(S.result)]);
  if (!(await swapIn(pairs, current))) return false;
  showViewport();
  if (w !== S.natW || h !== S.natH) {
    S.natW = w;
    S.natH = h;
    S.tx = 0;
    S.ty = 0;
    setZoom(S.zoom, true);
  } else {
    apply();
  }
  return true;
}

// A clone of the image, without its id, that decodes the new address off screen.
// Ready when decoded (or failed), and after 2 s at the latest: background tabs may never decode.
function offscreenCopy(img, url) {
  const copy = img.cloneNode(false);
  copy.removeAttribute('id');
  copy.removeAttribute('data-leaving');
  copy.decoding = 'sync';
  copy.src = url;
  const ready = new Promise((resolve) => {
    const timer = setTimeout(resolve, 2000);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    if (typeof copy.decode === 'function') {
      copy.decode().then(done, done);
    } else {
      copy.addEventListener('load', done);
      copy.addEventListener('error', done);
    }
  });
  return { copy, ready };
}

// Replaces images without a blank frame: the decoded copy goes in underneath the old
// image, which is removed only once the copy has been painted.
async function swapIn(pairs, current = () => true) {
  pairs = pairs.filter(([img]) => img && !img.hasAttribute('data-leaving'));
  const copies = pairs.map(([img, url]) => offscreenCopy(img, url));
  await Promise.all(copies.map((c) => c.ready));
  if (!current()) return false;
  const leaving = [];
  pairs.forEach(([img], i) => {
    if (!img.isConnected || img.hasAttribute('data-leaving')) return;
    const copy = copies[i].copy;
    if (img.id) {
      const id = img.id;
      img.removeAttribute('id');
      copy.id = id;
    }
    img.before(copy);
    img.setAttribute('data-leaving', '');
    leaving.push(img);
  });
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    for (const img of leaving) img.remove();
  };
  requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(remove)));
  setTimeout(remove, 300);
  return true;
}

async function loadScore(r, signal) {
  $('stScore').textContent = 'computing…';
  try {
    const a = await api(resultURL(r, 'score'), { signal });
    if (S.result === r) $('stScore').textContent = scoreText(a.ssimulacra2);
  } catch {
    if (S.result === r) $('stScore').textContent = '–';
  }
}

const STAT_IDS = ['stIn', 'stOut', 'stSaved', 'stDims', 'stQ', 'stScore', 'stTime'];

function setStats(r) {
  S.hasResult = !!r;
  syncExportButtons(S.hasResult);
  $('stVerify').textContent = '';
  if (!r) {
    for (const id of STAT_IDS) $(id).textContent = '–';
    $('stSaved').className = '';
    return;
  }
  $('stIn').textContent = `${fmtBytes(r.inputSize)} (${String(r.inputFormat).toUpperCase()})`;
  $('stOut').textContent = `${fmtBytes(r.outputSize)} (${String(r.outputFormat).toUpperCase()})`;
  const saved = $('stSaved');
  saved.textContent = r.savedPercent.toFixed(1) + '%';
  saved.className = r.savedPercent >= 0 ? 'good' : 'bad';
  const out = `${r.width} × ${r.height}`;
  $('stDims').textContent = r.srcWidth === r.width && r.srcHeight === r.height
    ? out
    : `${r.srcWidth} × ${r.srcHeight} → ${out}`;
  const target = targetActive(S.settings);
  $('stQ').textContent = r.quality === 0 ? '–' : r.quality + (target ? ' (chosen by target)' : '');
  const hasScore = r.score !== null && r.score !== undefined;
  $('stScore').textContent = hasScore ? scoreText(r.score) : '–';
  $('stTime').textContent = r.encodeMs + ' ms';
  if (r.verified) {
    $('stVerify').append(el('span', 'badge ok', '✓ Lossless verified pixel-identical'));
  } else if (target && hasScore && r.score < S.settings.target.score) {
    $('stVerify').append(el('span', 'badge warnb', 'Target not reached even at max quality'));
  }
}

function showError(message, verifyFailed = false) {
  const bar = $('error');
  bar.textContent = message;
  bar.hidden = !message;
  bar.classList.toggle('strong', !!verifyFailed);
}

function resetViewer() {
  S.cur = -1;
  S.result = null;
  blankViewer();
  showError('');
  setStats(null);
}

// Hides every picture; the next result is fitted anew.
function blankViewer() {
  S.shownFor = null;
  S.natW = 0;
  S.natH = 0;
  for (const id of ['vpSplit', 'vpDiff', 'vpSide']) $(id).hidden = true;
  for (const img of document.querySelectorAll('.stage img')) img.removeAttribute('src');
}

function setDiff() {
  if (!S.result) return;
  const seq = ++S.diffSeq;
  swapIn([[document.querySelector('.stage img.diff'), diffURL(S.result)]], () => seq === S.diffSeq);
}

function setView(v) {
  S.view = v;
  for (const b of $('viewMode').querySelectorAll('button')) b.classList.toggle('active', b.dataset.v === v);
  $('gain').hidden = v !== 'diff';
  if (!S.natW) return;
  if (v === 'diff' && S.result) setDiff();
  showViewport();
  setZoom(S.zoom, S.zoom === 'fit');
}

function showViewport() {
  $('vpSplit').hidden = S.view !== 'split';
  $('vpDiff').hidden = S.view !== 'diff';
  $('vpSide').hidden = S.view !== 'side';
}

function viewports() {
  if (S.view === 'split') return [$('vpSplit')];
  if (S.view === 'diff') return [$('vpDiff')];
  return [...$('vpSide').children];
}

function viewportSize() {
  const vp = viewports()[0];
  return [vp.clientWidth, vp.clientHeight];
}

function dpr() { return window.devicePixelRatio || 1; }

function scaleFor(zoom) {
  if (zoom === 'fit') {
    const [vw, vh] = viewportSize();
    return Math.min(vw / S.natW, vh / S.natH, 1);
  }
  return zoom / dpr();
}

function markZoom() {
  for (const b of $('zoom').querySelectorAll('button')) b.classList.toggle('active', b.dataset.z === String(S.zoom));
}

function setZoom(zoom, recentre = false) {
  S.zoom = zoom;
  if (!S.natW) return;
  const [vw, vh] = viewportSize();
  const scale = scaleFor(zoom);
  if (zoom === 'fit' || recentre) {
    S.tx = (vw - S.natW * scale) / 2;
    S.ty = (vh - S.natH * scale) / 2;
  } else {
    // Keep the image point at the viewport's centre where it is.
    const cx = (vw / 2 - S.tx) / S.scale;
    const cy = (vh / 2 - S.ty) / S.scale;
    S.tx = vw / 2 - cx * scale;
    S.ty = vh / 2 - cy * scale;
  }
  S.scale = scale;
  markZoom();
  apply();
}

function clampAxis(offset, size, view) {
  if (size <= view) return (view - size) / 2;
  return Math.min(0, Math.max(view - size, offset));
}

function apply() {
  if (!S.natW) return;
  const [vw, vh] = viewportSize();
  const w = S.natW * S.scale;
  const h = S.natH * S.scale;
  S.tx = clampAxis(S.tx, w, vw);
  S.ty = clampAxis(S.ty, h, vh);
  const x = Math.round(S.tx);
  const y = Math.round(S.ty);
  const pixelated = S.scale * dpr() >= 1;
  for (const stage of document.querySelectorAll('.stage')) {
    stage.style.width = w + 'px';
    stage.style.height = h + 'px';
    stage.style.transform = `translate(${x}px, ${y}px)`;
    stage.classList.toggle('pixelated', pixelated);
  }
  const divider = S.split * $('vpSplit').clientWidth;
  $('handle').style.transform = `translateX(${divider}px)`;
  const inset = Math.max(0, divider - x);
  $('clipper').style.transform = `translateX(${inset}px)`;
  for (const img of $('clipper').querySelectorAll('img')) img.style.transform = `translateX(${-inset}px)`;
}

function bindViewer() {
  for (const b of $('viewMode').querySelectorAll('button')) b.addEventListener('click', () => setView(b.dataset.v));
  for (const b of $('zoom').querySelectorAll('button')) {
    b.addEventListener('click', () => setZoom(b.dataset.z === 'fit' ? 'fit' : Number(b.dataset.z)));
  }
  $('gain').addEventListener('change', () => {
    $('diffTag').textContent = `Difference ×${$('gain').value} (black = unchanged)`;
    if (S.result && S.view === 'diff') setDiff();
  });

  for (const vp of document.querySelectorAll('.vp')) {
    let drag = null;
    vp.addEventListener('pointerdown', (e) => {
      vp.setPointerCapture(e.pointerId);
      vp.classList.add('dragging');
      drag = { x: e.clientX, y: e.clientY, tx: S.tx, ty: S.ty };
    });
    vp.addEventListener('pointermove', (e) => {
      if (!drag) return;
      S.tx = drag.tx + e.clientX - drag.x;
      S.ty = drag.ty + e.clientY - drag.y;
      apply();
    });
    const end = () => {
      drag = null;
      vp.classList.remove('dragging');
    };
    vp.addEventListener('pointerup', end);
    vp.addEventListener('pointercancel', end);
    vp.addEventListener('wheel', (e) => {
      e.preventDefault();
      S.tx -= e.deltaX;
      S.ty -= e.deltaY;
      apply();
    }, { passive: false });
    vp.addEventListener('dblclick', (e) => {
      if (!S.natW) return;
      if (S.zoom !== 'fit') {
        setZoom('fit');
        return;
      }
      const rect = vp.getBoundingClientRect();
      const px = e.clientX - rect.left;
      const py = e.clientY - rect.top;
      const ix = (px - S.tx) / S.scale;
      const iy = (py - S.ty) / S.scale;
      S.zoom = 1;
      S.scale = scaleFor(1);
      S.tx = px - ix * S.scale;
      S.ty = py - iy * S.scale;
      markZoom();
      apply();
    });
  }

  const handle = $('handle');
  let moving = false;
  handle.addEventListener('pointerdown', (e) => {
    e.stopPropagation();
    handle.setPointerCapture(e.pointerId);
    moving = true;
  });
  handle.addEventListener('pointermove', (e) => {
    if (!moving) return;
    const rect = $('vpSplit').getBoundingClientRect();
    S.split = Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
    apply();
  });
  handle.addEventListener('dblclick', (e) => e.stopPropagation());
  handle.addEventListener('pointerup', () => { moving = false; });
  handle.addEventListener('pointercancel', () => { moving = false; });

  window.addEventListener('resize', () => {
    if (S.zoom === 'fit') setZoom('fit');
    else apply();
  });
}

// ---- Edit tab ----------------------------------------------------------------
// Entry points: bindEdit, selected, proxyURL, scheduleEdit, showEdit, syncAdjust,
// refreshEdit, renderStrip, markStrip, refreshStrip, applyEdits, forgetEdits,
// forgetAllEdits. The crop tool and the curves editor below belong to this tab.

function selected() { return S.images[S.cur] || null; }

function thumbURL(id) { return `/api/images/${encodeURIComponent(id)}/thumb.jpg`; }

function proxyURL(img, crop) {
  let url = `/api/images/${encodeURIComponent(img.id)}/proxy.jpg?metadata=${encodeURIComponent(S.settings.metadata)}`;
  if (crop) url += `&crop=${crop.x},${crop.y},${crop.w},${crop.h}`;
  return url;
}

function bindEdit() {
  buildSliders();
  $('edBefore').addEventListener('click', () => setBefore(!S.ed.before));
  $('adjReset').addEventListener('click', () => {
    const img = selected();
    if (img) applyEdits([img], zeroEdits());
  });
  $('adjCopy').addEventListener('click', () => {
    const img = selected();
    if (!img) return;
    S.ed.clip = { ...editsOf(img) };
    syncAdjust();
    toast('Settings copied', false, 3500);
  });
  $('adjPaste').addEventListener('click', () => {
    const img = selected();
    if (img && S.ed.clip) applyEdits([img], S.ed.clip);
  });
  $('adjPasteAll').addEventListener('click', () => {
    if (!S.ed.clip) return;
    if (confirm(`Apply the copied settings to all ${S.images.length} images?`)) applyEdits(S.images, S.ed.clip);
  });
  $('adjChange').addEventListener('click', (e) => {
    e.preventDefault();
    switchTab('compress');
  });

  // The backslash works wherever the focus is; the crop keys only outside fields.
  document.addEventListener('keydown', (e) => {
    if (S.tab !== 'edit') return;
    if (e.key === '\\') {
      if (!e.repeat) setBefore(true);
      return;
    }
    const t = e.target;
    if (t && ['INPUT', 'SELECT', 'TEXTAREA'].includes(t.tagName)) return;
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    if (e.key === 'c' || e.key === 'C') {
      e.preventDefault();
      setCropMode(!S.crop.on);
    } else if ((e.key === 'Enter' || e.key === 'Escape') && S.crop.on) {
      // Enter would also press the focused button, which may be a ratio that enters crop mode again.
      e.preventDefault();
      setCropMode(false);
    }
  });
  document.addEventListener('keyup', (e) => {
    if (S.tab === 'edit' && e.key === '\\') setBefore(false);
  });

  bindCrop();
  bindCurves();
  window.addEventListener('resize', () => {
    drawCurves();
    renderCrop();
  });
}

function buildSliders() {
  const box = $('adjSliders');
  let section = null;
  for (const a of ADJ) {
    if (!section || section.dataset.group !== a.group) {
      section = el('section');
      section.dataset.group = a.group;
      section.append(el('h3', '', a.group));
      box.append(section);
    }
    const block = el('div', 'adj');
    const line = el('div', 'lbl');
    const value = el('b', '', fmtAdj(a.key, 0));
    value.id = 'adjv_' + a.key;
    line.append(el('span', '', a.label), value);
    const input = el('input');
    input.type = 'range';
    input.id = 'adj_' + a.key;
    input.min = a.min;
    input.max = a.max;
    input.step = a.step;
    input.value = 0;
    input.disabled = true;
    input.addEventListener('input', () => setAdj(a.key, parseFloat(input.value)));
    block.addEventListener('dblclick', () => {
      input.value = 0;
      setAdj(a.key, 0);
    });
    block.append(line, input);
    if (a.bar) {
      const bar = el('div', 'cbar');
      bar.style.background = `linear-gradient(to right, ${a.bar.join(', ')})`;
      block.append(bar);
    }
    section.append(block);
  }
}

function setAdj(key, v) {
  const img = selected();
  if (!img) return;
  S.edits.set(img.id, { ...editsOf(img), [key]: v });
  $('adjv_' + key).textContent = fmtAdj(key, v);
  saveEdits(img);
  markStrip();
  scheduleEdit(40);
}

function setBefore(on) {
  if (S.ed.before === on) return;
  S.ed.before = on;
  showEdit();
}

function scheduleEdit(delay = 40) {
  clearTimeout(S.ed.timer);
  S.ed.timer = null;
  if (S.tab !== 'edit' || S.cur < 0) return;
  S.ed.timer = setTimeout(() => {
    S.ed.timer = null;
    runEdit();
  }, delay);
}

function preload(url) {
  return new Promise((resolve, reject) => {
    const probe = new Image();
    probe.onload = () => resolve();
    probe.onerror = () => reject(new Error('could not load preview image'));
    probe.src = url;
  });
}

async function runEdit() {
  const img = selected();
  if (!img) return;
  if (S.ed.abort) S.ed.abort.abort();
  const ctl = new AbortController();
  S.ed.abort = ctl;
  $('edBusy').hidden = false;
  let url = null;
  try {
    const edits = { ...editsOf(img) };
    // In crop mode the whole photo is shown, so the box can go anywhere.
    const uncropped = S.crop.on && !!edits.crop;
    if (uncropped) delete edits.crop;
    const res = await fetch('/api/edit', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: img.id, adjust: edits, metadata: S.settings.metadata }),
      signal: ctl.signal,
    });
    if (res.status === 409) return;
    if (!res.ok) throw new Error(await failureText(res));
    const blob = await res.blob();
    url = URL.createObjectURL(blob);
    await preload(url);
    if (ctl.signal.aborted || selected() !== img) return;
    if (S.ed.url) URL.revokeObjectURL(S.ed.url);
    S.ed.url = url;
    S.ed.urlFor = img.id;
    S.ed.urlCropped = hasCrop(edits);
    showEdit();
    const ms = res.headers.get('X-Zarn-Render-Ms');
    $('edMs').textContent = (ms === null ? '?' : ms) + ' ms';
    if (!uncropped) updateThumb(img.id, blob, edits);
  } catch (e) {
    if (e.name !== 'AbortError' && !ctl.signal.aborted) toast(e.message, true, 6000);
  } finally {
    if (url && S.ed.url !== url) URL.revokeObjectURL(url);
    if (S.ed.abort === ctl) {
      $('edBusy').hidden = true;
      S.ed.abort = null;
    }
  }
}

function showEdit() {
  const img = selected();
  $('edEmpty').hidden = S.images.length > 0;
  $('edBefore').classList.toggle('active', S.ed.before);
  $('edTag').hidden = !(S.ed.before && img);
  const view = $('edImg');
  if (!img) {
    view.hidden = true;
    $('edName').textContent = '';
    renderCrop();
    return;
  }
  $('edName').textContent = `${S.cur + 1} / ${S.images.length} · ${img.name} · ${img.width} × ${img.height}`;
  let src = null;
  let cropped = false;
  if (S.ed.before) {
    const edits = editsOf(img);
    cropped = hasCrop(edits) && !S.crop.on;
    src = proxyURL(img, cropped ? edits.crop : null);
  } else if (S.ed.url && S.ed.urlFor === img.id) {
    src = S.ed.url;
    cropped = S.ed.urlCropped;
  }
  // Without an image of its own the last one stays until its render arrives.
  if (!src) {
    renderCrop();
    return;
  }
  const seq = ++S.ed.showSeq;
  if (view.hidden) {
    view.src = src;
    view.hidden = false;
    S.ed.shownCropped = cropped;
  } else if (view.getAttribute('src') === src) {
    S.ed.shownCropped = cropped;
  } else {
    swapIn([[view, src]], () => seq === S.ed.showSeq).then((swapped) => {
      if (swapped) S.ed.shownCropped = cropped;
      renderCrop();
    });
  }
  renderCrop();
}

// The film-strip tile of an image redrawn from the preview it just got.
async function updateThumb(id, blob, edits) {
  // Counted per image: another image's thumbnail must not drop this one's.
  const seq = (S.thumbSeq.get(id) || 0) + 1;
  S.thumbSeq.set(id, seq);
  if (isZeroEdits(edits)) {
    S.thumbs.delete(id);
    setTileThumb(id, thumbURL(id));
    return;
  }
  let bmp;
  try {
    // Decoded from the bytes: WebKit may draw an image that is not decoded yet as nothing.
    bmp = await createImageBitmap(blob);
  } catch {
    return;
  }
  try {
    if (seq !== S.thumbSeq.get(id) || !S.images.some((im) => im.id === id)) return;
    const k = 260 / Math.max(bmp.width, bmp.height);
    const w = Math.max(1, Math.round(bmp.width * k));
    const h = Math.max(1, Math.round(bmp.height * k));
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0, w, h);
    // A draw that failed silently leaves the canvas transparent.
    if (g.getImageData(w >> 1, h >> 1, 1, 1).data[3] === 0) return;
    const url = c.toDataURL('image/jpeg', 0.85);
    S.thumbs.set(id, url);
    setTileThumb(id, url);
  } finally {
    bmp.close();
  }
}

function stripTiles() { return [...$('strip').querySelectorAll('.thumb[data-id]')]; }

function setTileThumb(id, url) {
  for (const t of stripTiles()) {
    if (t.dataset.id === id) t.querySelector('img').src = url;
  }
}

function renderStrip() {
  const strip = $('strip');
  strip.textContent = '';
  const add = el('button', 'thumb add', '+');
  add.title = 'Add images';
  add.addEventListener('click', () => $('picker').click());
  strip.append(add);
  for (const img of S.images) {
    const tile = el('div', 'thumb');
    tile.dataset.id = img.id;
    tile.title = img.name;
    const pic = el('img');
    pic.alt = '';
    pic.draggable = false;
    pic.src = S.thumbs.get(img.id) || thumbURL(img.id);
    tile.append(pic, el('span', 'dot'), el('span', 'tname', img.name));
    tile.addEventListener('click', () => select(S.images.indexOf(img)));
    strip.append(tile);
  }
  markStrip();
}

function markStrip() {
  stripTiles().forEach((tile, i) => {
    const img = S.images[i];
    const on = i === S.cur;
    tile.classList.toggle('active', on);
    tile.querySelector('.dot').hidden = !img || isZeroEdits(editsOf(img));
    if (on && S.tab === 'edit') tile.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
}

function refreshStrip() {
  if (stripTiles().length !== S.images.length) renderStrip();
  else markStrip();
}

function refreshEdit() {
  syncAdjust();
  showEdit();
  markStrip();
}

function syncAdjust() {
  const img = selected();
  if (!img) S.crop.on = false;
  const p = img ? editsOf(img) : zeroEdits();
  for (const a of ADJ) {
    const v = typeof p[a.key] === 'number' ? p[a.key] : 0;
    const input = $('adj_' + a.key);
    input.value = v;
    input.disabled = !img;
    $('adjv_' + a.key).textContent = fmtAdj(a.key, v);
  }
  $('adjReset').disabled = !img;
  $('adjCopy').disabled = !img;
  $('adjPaste').disabled = !img || !S.ed.clip;
  $('adjPasteAll').disabled = !S.images.length || !S.ed.clip;
  syncExportButtons();
  drawCurves();
  renderCrop();
}

function applyEdits(images, p) {
  for (const img of images) {
    const e = { ...p };
    if (p.crop && p.crop.r) e.crop = refitCrop(p.crop, img.width, img.height);
    if (!e.crop) delete e.crop;
    S.edits.set(img.id, e);
    if (isZeroEdits(e)) S.thumbs.delete(img.id);
    saveEdits(img);
  }
  syncAdjust();
  renderStrip();
  scheduleEdit(0);
}

// Drops what the page keeps of an image's edits: the edits, the edited thumbnail and
// its histogram.
function forgetEdits(id) {
  S.edits.delete(id);
  S.thumbs.delete(id);
  S.thumbSeq.delete(id);
  S.crv.hist.delete(id);
}

function forgetAllEdits() {
  S.edits.clear();
  S.thumbs.clear();
  S.thumbSeq.clear();
  S.crv.hist.clear();
}

// ---- Crop tool -------------------------------------------------------------
// Entry points: bindCrop, setCrop, renderCrop, setCropMode.

function setCrop(img, crop) {
  if (!img) return;
  const e = { ...editsOf(img) };
  const c = tidyCrop(crop);
  if (c) e.crop = c;
  else delete e.crop;
  S.edits.set(img.id, e);
  saveEdits(img);
  markStrip();
  renderCrop();
  // In crop mode only the box moves; the whole photo stays on screen.
  if (!S.crop.on) scheduleEdit(0);
}

function cropRatio() {
  const img = selected();
  return img ? pixelRatio(S.crop.ratio, S.crop.flip, img.width, img.height) : null;
}

function applyRatio() {
  const img = selected();
  if (!img) return;
  const c = editsOf(img).crop;
  const r = cropRatio();
  if (r) {
    const at = c || WHOLE;
    setCrop(img, fitCrop(r, img.width, img.height, at.x + at.w / 2, at.y + at.h / 2));
  } else if (c && c.r) {
    const { r: _, ...free } = c;
    setCrop(img, free);
  }
}

function setCropMode(on) {
  on = !!on && S.cur >= 0;
  if (on === S.crop.on) return;
  S.crop.on = on;
  if (on) S.ed.before = false;
  showEdit();
  scheduleEdit(0);
}

function renderCrop() {
  const img = selected();
  const crop = img && editsOf(img).crop;
  const c = crop || WHOLE;
  const on = S.crop.on;
  const btn = $('edCrop');
  btn.textContent = on ? 'Apply' : 'Crop';
  btn.title = on ? 'Apply the crop (Enter)' : 'Crop (C)';
  btn.classList.toggle('active', on);
  btn.disabled = !img;
  $('cropApply').hidden = !on;
  for (const b of $('cropRatios').querySelectorAll('button')) {
    b.classList.toggle('active', on && b.dataset.r === S.crop.ratio);
    b.disabled = !img;
  }
  $('cropReset').disabled = !img || !crop;
  $('cropFlip').disabled = !img || S.crop.ratio === 'free' || S.crop.ratio === '1';
  const info = $('cropInfo');
  if (!img) {
    info.textContent = '';
  } else if (!crop) {
    info.textContent = 'Pick a ratio or click Crop, drag the box, then Apply crop. Applies to Compress and export.';
  } else {
    const [pw, ph] = cropPixels(c, img.width, img.height);
    info.textContent =
      `${pw} × ${ph} px from ${img.width} × ${img.height} · applies to Compress and export, before resizing.`;
  }

  const layer = $('cropLayer');
  const view = $('edImg');
  const show = !!img && !view.hidden && view.complete && view.naturalWidth > 0 && S.tab === 'edit' &&
    !S.ed.before && on && !S.ed.shownCropped;
  layer.hidden = !show;
  if (!show) return;
  const s = Math.min(view.clientWidth / view.naturalWidth, view.clientHeight / view.naturalHeight);
  const dw = view.naturalWidth * s;
  const dh = view.naturalHeight * s;
  layer.style.left = view.offsetLeft + (view.clientWidth - dw) / 2 + 'px';
  layer.style.top = view.offsetTop + (view.clientHeight - dh) / 2 + 'px';
  layer.style.width = dw + 'px';
  layer.style.height = dh + 'px';
  layer.classList.toggle('editing', on);
  const box = $('cropBox').style;
  box.left = c.x * 100 + '%';
  box.top = c.y * 100 + '%';
  box.width = c.w * 100 + '%';
  box.height = c.h * 100 + '%';
}

function bindCrop() {
  $('edCrop').addEventListener('click', () => setCropMode(!S.crop.on));
  $('cropApply').addEventListener('click', () => setCropMode(false));
  for (const b of $('cropRatios').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      S.crop.ratio = b.dataset.r;
      setCropMode(true);
      applyRatio();
      renderCrop();
    });
  }
  $('cropFlip').addEventListener('click', () => {
    S.crop.flip = !S.crop.flip;
    applyRatio();
  });
  $('cropReset').addEventListener('click', () => {
    S.crop.ratio = 'free';
    S.crop.flip = false;
    setCrop(selected(), null);
  });
  // Images do not bubble their load events, so they are caught on the way down.
  $('edView').addEventListener('load', () => renderCrop(), true);

  const layer = $('cropLayer');
  layer.addEventListener('dblclick', () => setCropMode(false));
  layer.addEventListener('pointerdown', (e) => {
    const img = selected();
    if (e.button !== 0 || !S.crop.on || !img) return;
    const box = e.target.closest('#cropBox');
    if (!box) return;
    const handle = e.target.closest('[data-h]');
    e.preventDefault();
    e.stopPropagation();
    box.setPointerCapture(e.pointerId);
    S.crop.drag = {
      mode: handle ? handle.dataset.h : 'move',
      x0: e.clientX,
      y0: e.clientY,
      c: { ...(editsOf(img).crop || WHOLE) },
      ratio: cropRatio(),
      w: img.width,
      h: img.height,
      img,
    };
  });
  layer.addEventListener('pointermove', (e) => {
    const d = S.crop.drag;
    if (!d) return;
    setCrop(d.img, dragCrop(d, e.clientX - d.x0, e.clientY - d.y0, layer.clientWidth, layer.clientHeight));
  });
  const end = () => { S.crop.drag = null; };
  layer.addEventListener('pointerup', end);
  layer.addEventListener('pointercancel', end);
}

// ---- Curves editor -----------------------------------------------------------
// Entry points: bindCurves, setCurve, drawCurves.

const CH_COLOUR = { rgb: '#e6e7ea', r: '#ff6161', g: '#4fd767', b: '#5b97ff' };

function curvePoints(img, ch) {
  const list = img && editsOf(img).curves && editsOf(img).curves[ch];
  return Array.isArray(list) && list.length ? list : CURVE_ID;
}

function setCurve(ch, points) {
  const img = selected();
  if (!img) return;
  const e = { ...editsOf(img) };
  const curves = { ...(e.curves || {}) };
  if (isIdentityCurve(points)) delete curves[ch];
  else curves[ch] = points.map((p) => [p[0], p[1]]);
  if (Object.keys(curves).length) e.curves = curves;
  else delete e.curves;
  S.edits.set(img.id, e);
  saveEdits(img);
  markStrip();
  scheduleEdit(40);
  drawCurves();
}

function loadHistogram(img) {
  const hist = S.crv.hist;
  if (hist.has(img.id)) return;
  hist.set(img.id, 'loading');
  const pic = new Image();
  pic.onerror = () => hist.delete(img.id);
  pic.onload = () => {
    const k = Math.min(1, 320 / Math.max(pic.naturalWidth, pic.naturalHeight));
    const w = Math.max(1, Math.round(pic.naturalWidth * k));
    const h = Math.max(1, Math.round(pic.naturalHeight * k));
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(pic, 0, 0, w, h);
    hist.set(img.id, histogram(g.getImageData(0, 0, w, h).data));
    if (selected() && selected().id === img.id) drawCurves();
  };
  pic.src = proxyURL(img, null);
}

function raisedColour() {
  return getComputedStyle(document.documentElement).getPropertyValue('--raised').trim() || '#23262b';
}

function drawCurves() {
  const canvas = $('crvCanvas');
  const css = canvas.clientWidth;
  if (!css) return;
  const d = window.devicePixelRatio || 1;
  const W = Math.round(css * d);
  if (canvas.width !== W) {
    canvas.width = W;
    canvas.height = W;
  }
  const img = selected();
  canvas.classList.toggle('off', !img);
  $('crvChannel').disabled = !img;
  $('crvReset').disabled = !img;
  const g = canvas.getContext('2d');
  const raised = raisedColour();
  g.fillStyle = raised;
  g.fillRect(0, 0, W, W);
  const pad = CURVE_INSET * d;
  const G = W - 2 * pad;
  const X = (v) => pad + v / 255 * G;
  const Y = (v) => pad + G - v / 255 * G;
  const ch = S.crv.ch;

  if (img) {
    const hist = S.crv.hist.get(img.id);
    if (!hist) loadHistogram(img);
    if (isObject(hist)) {
      const bins = hist[ch];
      const top = histTop(bins);
      g.beginPath();
      g.moveTo(X(0), Y(0));
      for (let i = 0; i < 256; i++) g.lineTo(X(i), Y(0) - Math.min(1, bins[i] / top) * G * 0.92);
      g.lineTo(X(255), Y(0));
      g.closePath();
      g.fillStyle = ch === 'rgb' ? 'rgba(200,204,212,.22)' : CH_COLOUR[ch] + '40';
      g.fill();
    }
  }

  g.lineWidth = d;
  g.strokeStyle = 'rgba(255,255,255,.09)';
  g.beginPath();
  for (let i = 0; i <= 4; i++) {
    const p = Math.round(pad + i / 4 * G) + 0.5;
    g.moveTo(p, pad);
    g.lineTo(p, pad + G);
    g.moveTo(pad, p);
    g.lineTo(pad + G, p);
  }
  g.stroke();
  g.strokeStyle = 'rgba(255,255,255,.18)';
  g.beginPath();
  g.moveTo(X(0), Y(0));
  g.lineTo(X(255), Y(255));
  g.stroke();
  if (!img) return;

  const line = (points, colour, width) => {
    const f = splineFn(points);
    g.strokeStyle = colour;
    g.lineWidth = width;
    g.beginPath();
    for (let i = 0; i < 256; i++) {
      if (i === 0) g.moveTo(X(i), Y(f(i)));
      else g.lineTo(X(i), Y(f(i)));
    }
    g.stroke();
  };
  if (ch === 'rgb') {
    for (const c of ['r', 'g', 'b']) {
      const pts = curvePoints(img, c);
      if (!isIdentityCurve(pts)) line(pts, CH_COLOUR[c] + 'ab', d);
    }
  }
  const drag = S.crv.drag;
  const pts = drag ? drag.shown : curvePoints(img, ch);
  line(pts, CH_COLOUR[ch], 1.6 * d);
  const active = drag ? (drag.removing ? -1 : drag.i) : S.crv.hover;
  const side = 8 * d;
  g.lineWidth = 1.2 * d;
  g.strokeStyle = CH_COLOUR[ch];
  pts.forEach((p, i) => {
    g.fillStyle = i === active ? CH_COLOUR[ch] : raised;
    g.fillRect(X(p[0]) - side / 2, Y(p[1]) - side / 2, side, side);
    g.strokeRect(X(p[0]) - side / 2, Y(p[1]) - side / 2, side, side);
  });
}

function curvePointer(e) {
  return graphPoint($('crvCanvas').getBoundingClientRect(), e.clientX, e.clientY);
}

function readout(p) {
  $('crvIn').textContent = p ? String(p[0]) : '–';
  $('crvOut').textContent = p ? String(p[1]) : '–';
}

function bindCurves() {
  const canvas = $('crvCanvas');
  canvas.addEventListener('pointerdown', (e) => {
    const img = selected();
    if (e.button !== 0 || !img) return;
    const ch = S.crv.ch;
    const at = curvePointer(e);
    const pts = curvePoints(img, ch).map((p) => [p[0], p[1]]);
    let i = nearestPoint(pts, at);
    if (i < 0) i = insertPoint(pts, at.vin, at.vout);
    if (i < 0) return;
    canvas.setPointerCapture(e.pointerId);
    S.crv.drag = { i, pts, shown: pts, removing: false };
    readout(pts[i]);
    setCurve(ch, pts);
  });
  canvas.addEventListener('pointermove', (e) => {
    const img = selected();
    if (!img) return;
    const at = curvePointer(e);
    const d = S.crv.drag;
    if (d) {
      dragPoint(d, at);
      readout(d.removing ? null : d.pts[d.i]);
      setCurve(S.crv.ch, d.shown);
      return;
    }
    const pts = curvePoints(img, S.crv.ch);
    const hover = nearestPoint(pts, at);
    const was = S.crv.hover;
    S.crv.hover = hover < 0 ? null : hover;
    if (S.crv.hover !== was) drawCurves();
    if (hover >= 0) {
      readout(pts[hover]);
    } else {
      const x = Math.min(255, Math.max(0, at.vin));
      readout([Math.round(x), Math.round(splineFn(pts)(x))]);
    }
  });
  const end = () => {
    const d = S.crv.drag;
    if (!d) return;
    S.crv.drag = null;
    setCurve(S.crv.ch, d.shown);
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
  canvas.addEventListener('pointerleave', () => {
    if (S.crv.drag) return;
    S.crv.hover = null;
    drawCurves();
    readout(null);
  });
  canvas.addEventListener('dblclick', (e) => {
    const img = selected();
    if (!img) return;
    const pts = curvePoints(img, S.crv.ch);
    const i = nearestPoint(pts, curvePointer(e), (j) => j > 0 && j < pts.length - 1);
    if (i > 0) setCurve(S.crv.ch, pts.filter((_, j) => j !== i));
  });
  $('crvChannel').addEventListener('change', () => {
    S.crv.ch = $('crvChannel').value;
    S.crv.hover = null;
    drawCurves();
  });
  $('crvReset').addEventListener('click', () => setCurve(S.crv.ch, CURVE_ID));
}

// ---- Export naming -----------------------------------------------------------
// Entry points: bindNaming, nameFor, outName, renderNaming.

// The export name of an image without extension, or null when its upload name stays.
function nameFor(img) { return numberedName(S.naming.base, S.naming.start, S.images.indexOf(img)); }

function outName(img) { return exportName(img.name, nameFor(img), outputExt(S.settings.format, img.format)); }

// The rename fields exist twice: in the settings panel and in the Edit tab.
const NAMING = [['fnBase', 'fnStart', 'fnHint'], ['adjFnBase', 'adjFnStart', 'adjFnHint']];

function namingHint() {
  const { base, start } = S.naming;
  const b = slug(base);
  const imgs = S.images;
  if (!b) {
    return base.trim()
      ? 'Use letters or numbers.'
      : 'Type a name to rename on export, e.g. “Vietnam Hoi An image” → vietnam-hoi-an-image-1, -2, -3 … in list order.';
  }
  if (!imgs.length) return `→ ${b}-${start}, ${b}-${start + 1} …`;
  const first = outName(imgs[0]);
  if (imgs.length === 1) return '→ ' + first;
  const last = outName(imgs[imgs.length - 1]);
  if (imgs.length === 2) return `→ ${first}, ${last}`;
  return `→ ${first} … ${last} (${imgs.length} images, list order)`;
}

function renderNaming() {
  const hint = namingHint();
  for (const [baseId, startId, hintId] of NAMING) {
    // The Edit tab's copies are absent until its panel is built.
    const base = $(baseId);
    if (!base) continue;
    const start = $(startId);
    if (document.activeElement !== base) base.value = S.naming.base;
    if (document.activeElement !== start) start.value = String(S.naming.start);
    $(hintId).textContent = hint;
  }
}

// Listens on the document, so both field pairs are served whenever they are built.
function bindNaming() {
  const bases = new Set(NAMING.map((n) => n[0]));
  const starts = new Set(NAMING.map((n) => n[1]));
  document.addEventListener('input', (e) => {
    const t = e.target;
    if (bases.has(t.id)) {
      S.naming.base = t.value;
    } else if (starts.has(t.id)) {
      const v = parseInt(t.value, 10);
      S.naming.start = Number.isNaN(v) || v < 0 ? 1 : Math.min(v, 999999);
    } else {
      return;
    }
    renderNaming();
    if (S.tab === 'convert') renderConvert();
  });
}

// ---- Convert tab and exports -------------------------------------------------
// Entry points: bindConvert, renderConvert, exportSummary, syncExportButtons,
// exportCurrent, exportImages, saveBlob.

function bindConvert() {
  $('convAll').addEventListener('click', () => {
    for (const img of S.images) S.convSel.add(img.id);
    renderConvert();
  });
  $('convNone').addEventListener('click', () => {
    S.convSel.clear();
    renderConvert();
  });
  $('convGo').addEventListener('click', () => {
    const ids = S.images.filter((img) => S.convSel.has(img.id)).map((img) => img.id);
    if (!ids.length) {
      toast('Select at least one image', true, 3500);
      return;
    }
    exportImages(ids);
  });
  $('saveImg').addEventListener('click', exportCurrent);
  // The Edit tab's buttons may be built after this runs, so their clicks are caught on the document.
  document.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('button');
    if (!b || b.disabled) return;
    if (b.id === 'exportAll' || b.id === 'adjExport') {
      exportImages(S.images.map((img) => img.id));
    } else if (b.id === 'adjExportOne' && S.images[S.cur]) {
      exportImages([S.images[S.cur].id]);
    }
  });
  $('exifFilter').addEventListener('input', renderExif);
}

function renderConvert() {
  const body = $('convTable').tBodies[0];
  body.textContent = '';
  for (const img of S.images) {
    const tr = el('tr');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = S.convSel.has(img.id);
    box.addEventListener('change', () => {
      if (box.checked) S.convSel.add(img.id);
      else S.convSel.delete(img.id);
    });
    const tick = el('td');
    tick.append(box);
    const edited = !isZeroEdits(S.edits.get(img.id));
    let out = outName(img);
    const rec = S.exported.get(img.id);
    if (rec) out += ` — ${fmtBytes(rec[1])} (${pct(rec[0], rec[1])}% smaller)`;
    tr.append(tick, el('td', '', img.name), el('td', '', img.format.toUpperCase()), el('td', '', fmtBytes(img.size)),
      el('td', '', `${img.width} × ${img.height}`), el('td', edited ? 'kept' : 'dropped', edited ? '✓ edited' : '—'),
      el('td', '', out));
    body.append(tr);
  }
  $('convGo').disabled = !S.images.length || !!S.exporting;
}

const METADATA_SUMMARY = { strip: 'strip metadata', icc: 'keep ICC', all: 'keep all metadata' };

// One line on what an export makes, for the Edit tab.
function exportSummary() {
  const s = S.settings;
  const f = s.format;
  const parts = [f === 'keep' ? 'Same format as the original' : ENC[f].label];
  if (s.mode === 'lossless') parts.push('lossless');
  else if (s.target.enabled && f !== 'png') parts.push('target score ' + s.target.score);
  else if (f !== 'keep' && f !== 'png' && s[f] && s[f].quality !== undefined) parts.push('quality ' + s[f].quality);
  const r = s.resize;
  parts.push(r.fit === 'none' ? 'no resize' : `${r.fit} ${r.width || 'any'} × ${r.height || 'any'}`);
  parts.push(METADATA_SUMMARY[s.metadata]);
  return parts.join(' · ');
}

// With a value, first records whether the Compress view shows a result.
// The Edit tab's export summary goes with its buttons.
function syncExportButtons(hasResult) {
  if (hasResult !== undefined) S.hasResult = hasResult;
  const busy = !!S.exporting;
  const n = S.images.length;
  $('saveImg').disabled = busy || !S.hasResult;
  const one = $('adjExportOne');
  if (one) one.disabled = busy || S.cur < 0;
  for (const id of ['exportAll', 'adjExport']) {
    const b = $(id);
    if (!b) continue;
    // With one image both buttons would do the same.
    b.hidden = n <= 1;
    b.disabled = busy || n === 0;
    b.textContent = `Export all ${n} images`;
  }
  const summary = $('adjSummary');
  if (summary) summary.textContent = exportSummary();
}

// Saves exactly what the Compress view shows; compresses again when that is gone.
async function exportCurrent() {
  const img = S.images[S.cur];
  if (!img || S.exporting) return;
  const r = S.result;
  // The shown result may still be the previously selected image's.
  if (r && S.hasResult && r.imageId === img.id) {
    try {
      const res = await fetch(resultURL(r, 'download'));
      if (res.ok) {
        const blob = await res.blob();
        const name = savedName(r.filename, nameFor(img));
        saveBlob(blob, name);
        const text = `Saved ${name}: ${fmtBytes(r.inputSize)} → ${fmtBytes(r.outputSize)} (${r.savedPercent.toFixed(1)}% smaller)`;
        $('convMsg').textContent = text;
        toast(text, false, 6000);
        return;
      }
    } catch {
      // A network failure falls back to a new compression, like an expired result.
    }
  }
  await exportImages([img.id]);
}

function convertRequest(ids) {
  const req = { ids, settings: S.settings, adjust: {} };
  for (const id of ids) {
    const p = S.edits.get(id);
    if (!isZeroEdits(p)) req.adjust[id] = p;
  }
  const b = slug(S.naming.base);
  if (b) {
    req.names = {};
    for (const id of ids) {
      const img = S.images.find((im) => im.id === id);
      if (img) req.names[id] = nameFor(img);
    }
    req.zip = b;
  }
  return req;
}

async function exportImages(ids) {
  if (!ids.length) {
    toast('Add some images first', true, 3500);
    return;
  }
  if (S.exporting) return;
  S.exporting = true;
  $('convGo').disabled = true;
  syncExportButtons();
  try {
    const start = `Compressing ${ids.length} image${ids.length > 1 ? 's' : ''}…`;
    $('convMsg').textContent = start;
    toast(start, false, 60000);
    const res = await fetch('/api/convert', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(convertRequest(ids)),
    });
    if (!res.ok) throw new Error(await failureText(res));
    const blob = await res.blob();
    const name = downloadName(res.headers.get('Content-Disposition') || '') || 'converted';
    saveBlob(blob, name);
    let report = [];
    try {
      report = JSON.parse(res.headers.get('X-Zarn-Report') || '[]');
    } catch {
      // Unreadable counts as empty.
    }
    if (!Array.isArray(report)) report = [];
    let input = 0;
    let output = 0;
    let failed = 0;
    ids.forEach((id, i) => {
      const e = report[i];
      if (Array.isArray(e) && e.length === 2) {
        input += e[0];
        output += e[1];
        S.exported.set(id, [e[0], e[1]]);
      } else {
        failed++;
        S.exported.set(id, null);
      }
    });
    let text = `Saved ${name}: ${fmtBytes(input)} → ${fmtBytes(output)} (${input ? pct(input, output) : '0'}% smaller)`;
    if (failed) text += ` — ${failed} image(s) failed, see ERRORS.txt in the ZIP`;
    $('convMsg').textContent = text;
    toast(text, failed > 0, 8000);
    if (S.tab === 'convert') renderConvert();
  } catch (e) {
    $('convMsg').textContent = '';
    toast(e.message, true, 6000);
  } finally {
    S.exporting = false;
    $('convGo').disabled = !S.images.length;
    syncExportButtons();
  }
}

// The desktop app reads the object URL after its own save dialog, so it stays valid for five minutes.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = el('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 300000);
}

// ---- EXIF tab ----------------------------------------------------------------
// Entry point: renderExif.

const MODE_TEXT = {
  strip: 'Strip all — nothing below is kept; colours are converted to sRGB first.',
  icc: 'Keep ICC only — the colour profile is kept, everything else is removed.',
  all: 'Keep everything — EXIF, XMP, IPTC and ICC are copied where the output format supports them.',
};

// Fast typing sends one request per key; only the latest answer is drawn.
let exifSeq = 0;

async function renderExif() {
  const seq = ++exifSeq;
  const img = S.images[S.cur];
  const body = $('exifTable').tBodies[0];
  if (!img) {
    $('exifTitle').textContent = 'Metadata';
    $('exifNote').textContent = 'Load an image to see its metadata.';
    body.textContent = '';
    return;
  }
  let m;
  try {
    m = await api('/api/images/' + encodeURIComponent(img.id) + '/metadata');
  } catch (e) {
    if (seq === exifSeq) $('exifNote').textContent = e.message;
    return;
  }
  if (seq !== exifSeq) return;
  const mode = S.settings.metadata;
  $('exifTitle').textContent = m.name;
  $('exifNote').textContent = `${String(m.format).toUpperCase()} · ${m.width} × ${m.height} · ${fmtBytes(m.size)}. ` +
    `Current setting: ${MODE_TEXT[mode]} Highlighted rows may identify a person, place or device. ` +
    'Orientation is applied to the pixels and then removed.';
  const filter = $('exifFilter').value.toLowerCase();
  body.textContent = '';
  for (const f of m.fields || []) {
    const name = String(f.Name);
    const value = String(f.Value);
    if (filter && !name.toLowerCase().includes(filter) && !value.toLowerCase().includes(filter)) continue;
    const fate = fateOf(f.Group, mode);
    const tr = el('tr', f.Sensitive ? 'sens' : '');
    tr.append(el('td', '', f.Group), el('td', '', name), el('td', '', value),
      el('td', fate === 'kept' ? 'kept' : 'dropped', name.includes('Orientation') ? 'applied, then removed' : fate));
    body.append(tr);
  }
  if (!body.rows.length) {
    const td = el('td', 'muted', 'No matching fields.');
    td.colSpan = 4;
    const tr = el('tr');
    tr.append(td);
    body.append(tr);
  }
}

init();
