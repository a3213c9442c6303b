// zarn mcp over standard input and output, driven by the official SDK client.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { zarn } from './fixtures.mjs';
import { toolChecks } from './toolchecks.mjs';

toolChecks('zarn mcp over stdio', async ({ root, env }) => {
  let stderr = '';
  const transport = new StdioClientTransport({
    command: zarn,
    args: ['mcp', '--allow-dir', root],
    env,
    stderr: 'pipe',
  });
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr, close: () => client.close() };
});
