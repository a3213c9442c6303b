// Exit codes and standard output of zarn mcp, through a raw line driver.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { tempDir, zarn } from './fixtures.mjs';

function start(args) {
  const child = spawn(zarn, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  return { child, out, exited };
}

test('the end of input ends the session with 0, and only protocol lines are written', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const { child, out, exited } = start(['mcp', '--allow-dir', tmp.dir]);
  child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  child.stdin.write('not json\n');
  child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"nope"}\n');
  child.stdin.end('{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"check_encoders","arguments":{}}}\n');
  assert.equal(await exited, 0);
  const lines = out.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.id), [1, null, 2, 3]);
  assert.equal(lines[1].error.code, -32700);
  assert.equal(lines[2].error.code, -32601);
  assert.match(out.stderr, /^zarn MCP server \(libvips [0-9.]+\); allowed folders: /);
});

test('SIGINT ends the session with "context canceled" and 1', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const { child, out, exited } = start(['mcp', '--allow-dir', tmp.dir]);
  child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
  // Once the answer is there, the signal handling is in place.
  await new Promise((resolve) => child.stdout.once('data', resolve));
  child.kill('SIGINT');
  assert.equal(await exited, 1);
  assert.match(out.stderr, /\nError: context canceled\n$/);
});

test('flag errors and help end with 2; the token is never listed', () => {
  const env = { ...process.env, ZARN_MCP_TOKEN: 'secret-token' };
  for (const args of [['mcp', '-h'], ['mcp', '--bogus']]) {
    const r = spawnSync(zarn, args, { env, encoding: 'utf8' });
    assert.equal(r.status, 2, args.join(' '));
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /Usage of mcp:/);
    assert.doesNotMatch(r.stderr, /secret-token/);
  }
});

test('an unresolvable --allow-dir fails with 1', () => {
  const r = spawnSync(zarn, ['mcp', '--allow-dir', '~/x'], { env: { PATH: process.env.PATH }, encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /Error: allowed dir ~\/x: \$HOME is not defined\n$/);
});
