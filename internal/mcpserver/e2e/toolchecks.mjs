// The tool checks both transports must pass, driven by the official SDK
// client. connect({ root, env }) starts zarn mcp with root as its allowed
// folder and returns { client, stderr(), close() } for a connected client
// (and whatever else its own tests need); more(ctx) adds a transport's own
// tests, which find that record, ctx.root and ctx.tmp in ctx once the suite
// has started.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { png, tempDir, write } from './fixtures.mjs';

const golden = new URL('./tools.golden.json', import.meta.url);

export function toolChecks(title, connect, more = () => {}) {
  describe(title, () => {
    const ctx = {};
    let client;
    let tmp;
    let root;
    const stderr = () => ctx.stderr();
    const received = [];

    before(async () => {
      tmp = ctx.tmp = tempDir();
      symlinkSync(tmp.dir, join(tmp.dir, 'link'));
      root = ctx.root = join(tmp.dir, 'link', 'allowed'); // resolved in the instructions
      write(join(tmp.dir, 'allowed', 'keep'), '');
      const env = { PATH: process.env.PATH, HOME: tmp.dir, XDG_CONFIG_HOME: join(tmp.dir, 'config') };
      Object.assign(ctx, await connect({ root, env }));
      client = ctx.client;
      // Every message as the transport delivers it. The client runs progress
      // handlers a step later than answers and drops the progress that
      // arrives in one read with its call's answer, so counts come from here.
      const deliver = client.transport.onmessage;
      client.transport.onmessage = (msg, extra) => {
        received.push(msg);
        deliver(msg, extra);
      };
    });

    after(async () => {
      await ctx.close?.();
      tmp?.cleanup();
    });

    // Calls a tool and checks that its one text item is its structured
    // content (the SDK has checked that against the output schema).
    async function call(name, args, options = {}) {
      const res = await client.callTool({ name, arguments: args }, undefined, options);
      if (!res.isError) {
        assert.equal(res.content.length, 1);
        assert.deepEqual(JSON.parse(res.content[0].text), res.structuredContent);
      } else {
        assert.equal(res.structuredContent, undefined);
      }
      return res;
    }

    test('identity, instructions and the status line', () => {
      assert.deepEqual(client.getServerVersion(), {
        name: 'zarn',
        title: 'zarn image compressor',
        version: '1.1.0',
      });
      const real = realpathSync(join(tmp.dir, 'allowed'));
      assert.ok(client.getInstructions().endsWith(`Allowed folders: ${real}`), client.getInstructions());
      assert.match(stderr(), new RegExp(`allowed folders: ${root}\\n`));
    });

    test('tools/list matches the golden file', async () => {
      const { tools } = await client.listTools();
      if (process.env.ZARN_UPDATE_GOLDEN) writeFileSync(golden, JSON.stringify(tools, null, 2) + '\n');
      assert.deepEqual(tools, JSON.parse(readFileSync(golden, 'utf8')));
    });

    test('read-only tools', async () => {
      await client.listTools(); // the client checks results against the schemas it lists
      const enc = await call('check_encoders', {});
      assert.ok(enc.structuredContent.available_formats.includes('webp'));
      const presets = await call('list_presets', {});
      assert.deepEqual(presets.structuredContent, {
        dir: join(tmp.dir, 'config', 'zarn', 'presets'),
        presets: [],
      });
      const bad = await call('get_preset', { name: '../x' });
      assert.equal(bad.isError, true);
    });

    test('argument refusals are error results', async () => {
      const outside = await call('compress_image', { source_path: '/etc/hosts', target_dir: root });
      assert.equal(outside.isError, true);
      const real = realpathSync(join(tmp.dir, 'allowed'));
      assert.equal(
        outside.content[0].text,
        `/etc/hosts is outside the allowed folders (${real}); start \`zarn mcp\` with --allow-dir to permit it`,
      );
      const unknown = await call('compress_directory', { source_dir: root, target_dir: root, colour: 'red' });
      assert.equal(unknown.isError, true);
      assert.ok(unknown.content[0].text.startsWith('validating "arguments": '), unknown.content[0].text);
      const missing = await call('get_preset', {});
      assert.ok(missing.content[0].text.startsWith('validating "arguments": '), missing.content[0].text);
      const settings = await call('compress_image', { source_path: join(root, 'a.png'), target_dir: root });
      assert.equal(settings.isError, true);
    });

    test('compress_image and get_preset', async () => {
      await client.listTools();
      write(join(root, 'one', 'pic.PNG'), png(40, 30));
      const args = {
        source_path: join(root, 'one', 'pic.PNG'),
        target_dir: join(root, 'one-out'),
        format: 'webp',
        mode: 'lossy',
        metadata: 'strip',
        quality: 70,
      };
      const res = await call('compress_image', args);
      assert.equal(res.isError, undefined, res.content[0].text);
      const real = realpathSync(join(tmp.dir, 'allowed'));
      assert.equal(res.structuredContent.output, join(real, 'one-out', 'pic.webp'));
      assert.equal(res.structuredContent.width, 40);
      const again = await call('compress_image', args);
      assert.equal(again.content[0].text, `${join(real, 'one-out', 'pic.webp')} already exists; pass overwrite=true to replace it`);

      write(join(tmp.dir, 'config', 'zarn', 'presets', 'web.json'), JSON.stringify({ version: 1, format: 'webp', mode: 'lossy', metadata: 'strip' }));
      const preset = await call('get_preset', { name: 'web' });
      assert.equal(preset.structuredContent.format, 'webp');
      assert.equal(typeof preset.structuredContent.jpeg.quality, 'number');
    });

    test('compress_directory sends one increasing progress notification per file', async () => {
      await client.listTools();
      const n = 6;
      for (let i = 0; i < n; i++) write(join(root, 'dir', `sub${i % 2}`, `img${i}.png`), png(48, 32, i));
      received.length = 0;
      const res = await call(
        'compress_directory',
        { source_dir: join(root, 'dir'), target_dir: join(root, 'dir-out'), format: 'png', mode: 'lossless', metadata: 'strip' },
        { onprogress: () => {} },
      );
      const progress = received.filter((m) => m.method === 'notifications/progress').map((m) => m.params);
      // All of it before the answer.
      assert.equal(received.at(-1).result?.structuredContent?.files_found, n);
      assert.equal(res.isError, undefined, res.content[0].text);
      assert.equal(res.structuredContent.files_found, n);
      assert.equal(res.structuredContent.totals.written, n);
      const sources = res.structuredContent.files.map((f) => f.source);
      assert.deepEqual(sources, [...sources].sort());
      assert.equal(progress.length, n);
      progress.forEach((p, i) => {
        assert.equal(p.progress, i + 1);
        assert.equal(p.total, n);
        assert.match(p.message, /^sub[01]\/img\d\.png$/);
      });
    });

    test('an aborted call stops and the next call works', async () => {
      await client.listTools();
      const n = 48;
      for (let i = 0; i < n; i++) write(join(root, 'slow', `img${i}.png`), png(256, 256, i));
      const controller = new AbortController();
      const pending = client.callTool(
        {
          name: 'compress_directory',
          arguments: {
            source_dir: join(root, 'slow'), target_dir: join(root, 'slow-out'),
            format: 'webp', mode: 'lossy', metadata: 'strip', target_score: 90, effort: 6,
          },
        },
        undefined,
        { signal: controller.signal, onprogress: () => controller.abort('enough') },
      );
      await assert.rejects(pending);
      // The compress lock is free again once the batch has stopped.
      write(join(root, 'after', 'x.png'), png(16, 16));
      const next = await call('compress_image', {
        source_path: join(root, 'after', 'x.png'), target_dir: join(root, 'after-out'),
        format: 'png', mode: 'lossless', metadata: 'strip',
      });
      assert.equal(next.isError, undefined, next.content[0].text);
      const written = readdirSync(join(root, 'slow-out')).length;
      assert.ok(written < n, `all ${n} files were written after the abort`);
    });

    more(ctx);
  });
}
