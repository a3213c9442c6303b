// zarn mcp over streamable HTTP: the SDK client's tool checks, raw requests
// for the guard and the transport, the interrupt, and the inspector CLI.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { request } from 'node:http';
import { connect as connectTCP } from 'node:net';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freePort, png, tempDir, write, zarn } from './fixtures.mjs';
import { toolChecks } from './toolchecks.mjs';

const TOKEN = 'e2e-token';

// Starts zarn mcp --http on a free port of host and waits for its line.
// Tries another port when someone else took the one found.
async function startHTTP({ args = [], env = {}, host = '127.0.0.1' } = {}) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const addr = `${host}:${port}`;
    const child = spawn(zarn, ['mcp', '--http', addr, ...args], {
      env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    let stdout = '';
    child.stdout.on('data', (d) => (stdout += d));
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    const line = `Listening on http://${addr}/ (streamable HTTP)\n`;
    const up = await new Promise((resolve) => {
      child.stderr.on('data', (d) => {
        stderr += d;
        if (stderr.includes(line)) resolve(true);
      });
      exited.then(() => resolve(false));
    });
    if (up) {
      return {
        child, port, host, exited,
        url: new URL(`http://${addr}/mcp`),
        stderr: () => stderr,
        stdout: () => stdout,
        async stop() {
          child.kill('SIGINT');
          return exited;
        },
      };
    }
    if (!stderr.includes('address already in use') || attempt >= 4) {
      throw new Error(`zarn mcp --http did not start: ${stderr}`);
    }
  }
}

async function connect(server, token = TOKEN) {
  const transport = new StreamableHTTPClientTransport(server.url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// One raw HTTP exchange; Host is the server's host:port unless headers say
// otherwise. "localhost" may have been bound on either loopback address.
async function raw(server, { method = 'POST', headers = {}, body } = {}) {
  const targets = server.host === 'localhost' ? ['127.0.0.1', '::1'] : [server.host];
  for (const [i, target] of targets.entries()) {
    try {
      return await exchange(target, server, { method, headers, body });
    } catch (err) {
      if (err.code !== 'ECONNREFUSED' || i === targets.length - 1) throw err;
    }
  }
}

function exchange(target, server, { method, headers, body }) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: target, port: server.port, path: '/mcp', method,
        headers: { host: `${server.host}:${server.port}`, ...headers },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Sends request text as it is (repeated or oversized fields, which the
// HTTP client refuses to send) and reads the answer to the close.
function rawText(server, text) {
  return new Promise((resolve, reject) => {
    const socket = connectTCP({ host: server.host, port: server.port });
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => (answer += d));
    socket.on('error', (err) => (err.code === 'EPIPE' || err.code === 'ECONNRESET' ? undefined : reject(err)));
    socket.on('close', () => {
      const status = Number(answer.slice(9, 12));
      resolve({ status, body: answer.slice(answer.indexOf('\r\n\r\n') + 4) });
    });
    socket.end(text);
  });
}

const jsonHeaders = (extra = {}) => ({
  'content-type': 'application/json',
  accept: 'application/json, text/event-stream',
  authorization: `Bearer ${TOKEN}`,
  ...extra,
});

const initialize = (version) => ({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

toolChecks(
  'zarn mcp over streamable HTTP',
  async ({ root, env }) => {
    const server = await startHTTP({ args: ['--allow-dir', root, '--token', TOKEN], env });
    const { client } = await connect(server);
    return {
      client,
      server,
      stderr: server.stderr,
      async close() {
        await client.close();
        const { code } = await server.stop();
        assert.equal(code, 0);
        assert.equal(server.stdout(), '');
      },
    };
  },
  (ctx) => {
    test('terminateSession ends the session', async () => {
      const { client, transport } = await connect(ctx.server);
      const sid = transport.sessionId;
      assert.match(sid, /^[0-9a-f]{32}$/);
      await client.ping();
      await transport.terminateSession();
      assert.equal(transport.sessionId, undefined);
      const after = await raw(ctx.server, {
        headers: jsonHeaders({ 'mcp-session-id': sid }), body: { jsonrpc: '2.0', id: 2, method: 'ping' },
      });
      assert.equal(after.status, 404);
      await client.close();
    });

    test('the token, Host, Origin and body type are checked', async () => {
      const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
      const cases = [
        ['no token', { authorization: undefined }, 401, 'unauthorized\n'],
        ['scheme in lower case', { authorization: `bearer ${TOKEN}` }, 401, 'unauthorized\n'],
        ['two spaces', { authorization: `Bearer  ${TOKEN}` }, 401, 'unauthorized\n'],
        ['wrong token', { authorization: 'Bearer nope' }, 401, 'unauthorized\n'],
        ['foreign Host', { host: `evil.example:${ctx.server.port}` }, 403, 'forbidden host\n'],
        ['foreign Origin', { origin: 'http://evil.example' }, 403, 'forbidden origin\n'],
        ['plain text', { 'content-type': 'text/plain' }, 415, 'unsupported media type: send application/json\n'],
        ['no session', {}, 400, null],
        ['own Origin, localhost', { host: `localhost:${ctx.server.port}`, origin: `http://localhost:${ctx.server.port}` }, 400, null],
      ];
      for (const [name, extra, status, body] of cases) {
        const headers = jsonHeaders(extra);
        for (const k of Object.keys(headers)) if (headers[k] === undefined) delete headers[k];
        const res = await raw(ctx.server, { headers, body: ping });
        assert.equal(res.status, status, `${name}: ${res.body}`);
        if (body !== null) assert.equal(res.body, body, name);
      }
      const get = await raw(ctx.server, { method: 'GET', headers: jsonHeaders() });
      assert.equal(get.status, 405);
      assert.equal(get.headers.allow, 'POST, DELETE');
      const anonymousGet = await raw(ctx.server, { method: 'GET' });
      assert.equal(anonymousGet.status, 401);
    });

    test('protocol versions: negotiated at initialize, checked in the header', async () => {
      for (const [asked, agreed] of [['2025-06-18', '2025-06-18'], ['1999-01-01', '2025-11-25']]) {
        const res = await raw(ctx.server, { headers: jsonHeaders(), body: initialize(asked) });
        assert.equal(res.status, 200, res.body);
        assert.match(res.headers['content-type'], /^application\/json/);
        assert.equal(JSON.parse(res.body).result.protocolVersion, agreed);
        const sid = res.headers['mcp-session-id'];
        const ping = { jsonrpc: '2.0', id: 2, method: 'ping' };
        const good = await raw(ctx.server, {
          headers: jsonHeaders({ 'mcp-session-id': sid, 'mcp-protocol-version': agreed }), body: ping,
        });
        assert.equal(good.status, 200, good.body);
        const bad = await raw(ctx.server, {
          headers: jsonHeaders({ 'mcp-session-id': sid, 'mcp-protocol-version': '1999-01-01' }), body: ping,
        });
        assert.equal(bad.status, 400);
        const note = await raw(ctx.server, {
          headers: jsonHeaders({ 'mcp-session-id': sid }),
          body: { jsonrpc: '2.0', method: 'notifications/initialized' },
        });
        assert.equal(note.status, 202);
        const del = await raw(ctx.server, { method: 'DELETE', headers: jsonHeaders({ 'mcp-session-id': sid }) });
        assert.equal(del.status, 200);
      }
    });

    test('the inspector CLI lists the tools', () => {
      const cli = fileURLToPath(import.meta.resolve('@modelcontextprotocol/inspector-cli/build/cli.js'));
      const r = spawnSync(
        process.execPath,
        [cli, '--cli', ctx.server.url.href, '--transport', 'http', '--header', `Authorization: Bearer ${TOKEN}`,
          '--method', 'tools/list'],
        // It finds its own package.json through the working folder.
        { encoding: 'utf8', timeout: 60000, cwd: dirname(cli) },
      );
      assert.equal(r.status, 0, r.stderr);
      const { tools } = JSON.parse(r.stdout);
      assert.deepEqual(tools.map((t) => t.name),
        ['compress_directory', 'compress_image', 'list_presets', 'get_preset', 'check_encoders']);
    });
  },
);

test('SIGINT during a call lets it run briefly, then exits 0', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const server = await startHTTP({ args: ['--allow-dir', tmp.dir, '--token', TOKEN] });
  const { client } = await connect(server);
  const n = 48;
  for (let i = 0; i < n; i++) write(join(tmp.dir, 'slow', `img${i}.png`), png(256, 256, i));
  let interrupted;
  const pending = client.callTool(
    {
      name: 'compress_directory',
      arguments: {
        source_dir: join(tmp.dir, 'slow'), target_dir: join(tmp.dir, 'slow-out'),
        format: 'webp', mode: 'lossy', metadata: 'strip', target_score: 90, effort: 6,
      },
    },
    undefined,
    {
      onprogress: () => {
        if (interrupted === undefined) {
          interrupted = performance.now();
          server.child.kill('SIGINT');
        }
      },
    },
  );
  pending.catch(() => {}); // the stream ends without an answer
  const { code } = await server.exited;
  t.diagnostic(`exited ${Math.round(performance.now() - interrupted)} ms after SIGINT`);
  assert.equal(code, 0, server.stderr());
  await client.close();
});

test('oversized and repeated header fields end only their own connection', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const server = await startHTTP({ args: ['--allow-dir', tmp.dir, '--token', TOKEN] });
  const host = `Host: 127.0.0.1:${server.port}\r\n`;
  const origin = `Origin: http://127.0.0.1:${server.port}\r\n`;
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const post = (fields) =>
    `POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
    `Authorization: Bearer ${TOKEN}\r\nConnection: close\r\nContent-Length: ${ping.length}\r\n${fields}\r\n${ping}`;
  const cases = [
    // Checked before the token: none is sent.
    ['64 KiB value', `GET /mcp HTTP/1.1\r\n${host}X-Big: ${'v'.repeat(65535)}\r\n\r\n`, 431, null],
    ['70000-byte name', `GET /mcp HTTP/1.1\r\n${host}${'n'.repeat(70000)}: 1\r\n\r\n`, 431, null],
    ['70 KB cookie', `GET /mcp HTTP/1.1\r\n${host}Cookie: a=${'c'.repeat(70000)}\r\n\r\n`, 431, null],
    ['16 KiB value', `GET /mcp HTTP/1.1\r\n${host}X-Big: ${'v'.repeat(16384)}\r\nConnection: close\r\n\r\n`,
      401, 'unauthorized\n'],
    ['a foreign host too', post(`${host}Host: evil.com\r\n`), 400, null],
    ['own host twice', post(`${host}${host}`), 400, null],
    ['a foreign origin too', post(`${host}${origin}Origin: http://evil.com\r\n`), 403, 'forbidden origin\n'],
    ['one host and origin', post(`${host}${origin}`), 400, null], // no session: the protocol's answer
  ];
  for (const [name, text, status, body] of cases) {
    const res = await rawText(server, text);
    assert.equal(res.status, status, `${name}: ${res.body.slice(0, 80)}`);
    if (body !== null) assert.equal(res.body, body, name);
    const after = await raw(server, { method: 'GET', headers: { authorization: `Bearer ${TOKEN}` } });
    assert.equal(after.status, 405, `after ${name}`);
  }
  const { code } = await server.stop();
  assert.equal(code, 0, server.stderr());
});

test('addresses: loopback needs no token, others do; the environment gives the token', async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const env = { PATH: process.env.PATH, HOME: tmp.dir };
  const refusal = 'Error: refusing to serve on a non-loopback address without --token (the tools write files)\n';
  for (const [addr, tail] of [
    [':8770', refusal],
    ['0.0.0.0:8770', refusal],
    ['8770', 'Error: --http: address 8770: missing port in address\n'],
  ]) {
    const r = spawnSync(zarn, ['mcp', '--http', addr], { env, encoding: 'utf8' });
    assert.equal(r.status, 1, addr);
    assert.ok(r.stderr.endsWith(tail), `${addr}: ${r.stderr}`);
    assert.match(r.stderr, /^zarn MCP server \(libvips /);
  }

  const open = await startHTTP({ host: 'localhost', args: ['--allow-dir', tmp.dir], env });
  const local = { 'content-type': 'application/json' };
  assert.equal((await raw(open, { headers: local, body: initialize('2025-11-25') })).status, 200);
  assert.equal((await open.stop()).code, 0);

  const fromEnv = await startHTTP({ args: ['--allow-dir', tmp.dir], env: { ...env, ZARN_MCP_TOKEN: 'E' } });
  assert.equal((await raw(fromEnv, { method: 'GET', headers: { authorization: 'Bearer E' } })).status, 405);
  assert.equal((await raw(fromEnv, { method: 'GET' })).status, 401);
  assert.equal((await fromEnv.stop()).code, 0);

  const flagWins = await startHTTP({ args: ['--allow-dir', tmp.dir, '--token', 'F'], env: { ...env, ZARN_MCP_TOKEN: 'E' } });
  assert.equal((await raw(flagWins, { method: 'GET', headers: { authorization: 'Bearer E' } })).status, 401);
  assert.equal((await raw(flagWins, { method: 'GET', headers: { authorization: 'Bearer F' } })).status, 405);
  assert.equal((await flagWins.stop()).code, 0);
});
