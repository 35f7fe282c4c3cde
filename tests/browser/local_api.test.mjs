// A real browser against the agent's local API: a page from an admitted origin reads /status,
// /printers and /print (the last two preflighted); the same page from a refused origin is
// blocked by the browser itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const token = '0b7e6a52-3f4d-4c1e-8a9b-2d3c4e5f6a7b';
const agentBinary = process.env.TEST_AGENT;

let agent, agentPort, lpLines = [], lineWaiters = [];
let servers = [], context, userDataDir;

function listen(host) {
  return new Promise((resolve, reject) => {
    const server = createServer(async (request, response) => {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(await readFile(join(here, 'page.html')));
    });
    server.on('error', reject);
    server.listen(0, host, () => {
      servers.push(server);
      resolve(server.address().port);
    });
  });
}

function waitForLine(predicate) {
  const found = lpLines.find(predicate);
  if (found) return Promise.resolve(found);
  return new Promise((resolve) => lineWaiters.push({ predicate, resolve }));
}

before(async () => {
  assert.ok(agentBinary, 'TEST_AGENT names the test agent executable');
  agent = spawn(agentBinary, ['0', token], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: agent.stdout });
  agentPort = await new Promise((resolve, reject) => {
    agent.on('exit', (code) => reject(new Error(`test agent exited with ${code}`)));
    lines.on('line', (line) => {
      const listening = line.match(/^LISTENING (\d+)$/);
      if (listening) resolve(Number(listening[1]));
      if (line.startsWith('LP ')) {
        lpLines.push(line);
        lineWaiters = lineWaiters.filter((w) => !(w.predicate(line) && (w.resolve(line), true)));
      }
    });
  });

  userDataDir = await mkdtemp(join(tmpdir(), 'pa-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  for (const server of servers) server.close();
  agent?.stdin.end();
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
});

async function callsFrom(origin) {
  const page = await context.newPage();
  const console = [];
  page.on('console', (message) => console.push(message.text()));
  await page.goto(`${origin}/page.html`);
  const results = await page.evaluate(
    ([agentUrl, good]) => window.runAgentCalls(agentUrl, good, 'not-the-token'),
    [`http://127.0.0.1:${agentPort}`, token]);
  await page.close();
  return { results: Object.fromEntries(results.map((r) => [r.name, r])), console };
}

test('a page from a refused origin cannot read any answer', { timeout: 120_000 }, async () => {
  const origin = `http://127.0.0.2:${await listen('127.0.0.2')}`;
  const { results, console } = await callsFrom(origin);
  for (const name of ['status', 'printers', 'print', 'wrong token']) {
    assert.equal(results[name].status, undefined, `${name} must not be readable`);
    assert.match(results[name].error, /Failed to fetch/);
  }
  assert.ok(console.some((text) => text.includes('CORS policy')), console.join('\n'));
});

test('a page from http://localhost reads status, printers and prints', { timeout: 120_000 }, async () => {
  const origin = `http://localhost:${await listen('127.0.0.1')}`;
  const { results } = await callsFrom(origin);
  assert.deepEqual(results.status, { name: 'status', status: 200, body: '{"ok":true,"version":"0.1.3","authorized":true}' });
  assert.deepEqual(results.printers, {
    name: 'printers', status: 200,
    body: '{"printers":[{"name":"Office","is_default":true},{"name":"Zebra ZD420","is_default":false}]}',
  });
  assert.deepEqual(results.print, { name: 'print', status: 200, body: '{"ok":true}' });
  assert.deepEqual(results['wrong token'], { name: 'wrong token', status: 401, body: '' });

  // The job reaches lp through the queue worker. Jobs print in order, so had the refused page's
  // print gone through, its line would come first.
  const printed = await waitForLine((line) => line.includes(origin));
  assert.equal(printed, `LP lp -d Zebra ZD420 -o raw DATA ^XA^FD${origin}^FS^XZ`);
  assert.deepEqual(lpLines, [printed]);
});
