'use strict';

async function loadStatus() {
  const el = document.getElementById('status');
  try {
    const res = await fetch('api/status');
    const st = await res.json();
    el.textContent = 'libvips ' + st.vips + ': ' + Object.keys(st.available).join(', ');
  } catch (e) {
    el.textContent = 'The engine did not answer.';
  }
}

loadStatus();
