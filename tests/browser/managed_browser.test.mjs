// Debian's Chromium as a managed browser (docs/fleet.md): with the loopback policy for the OMS's
// origin in /etc/chromium/policies/managed/, the OMS test page and the JS client reach the real
// agent without the Local Network Access question; without it, both ask. The machine's own
// /etc/chromium is never touched: the file runs in a mount namespace of its own, where a temporary
// folder is bound over it (and in a network namespace, for the fixed ports 443 and 12998).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:https';
import { chmod, cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { repoRoot, screenshot, until, webDir } from './support.mjs';

const run = promisify(execFile);
const ORIGIN = 'https://oms.example';
const AGENT = 'http://127.0.0.1:12998';
const POLICY_DIR = '/etc/chromium';
const MANAGED = {
  // Chromium 146 and later: requests to this computer's loopback addresses.
  LoopbackNetworkAllowedForUrls: [ORIGIN],
  // Chromium 139 to 145 (and later ones too): loopback and local network together.
  LocalNetworkAccessAllowedForUrls: [ORIGIN],
};
const HARNESS = `<!doctype html><meta charset="utf-8"><title>client</title>
<script type="module">
  import * as client from '/client/index.js';
  window.agent = new client.PrintAgent();
  window.clientReady = true;
</script>`;
const unavailable = process.getuid?.() !== 0 ? 'binding over /etc/chromium in a mount namespace needs root'
  : !existsSync(POLICY_DIR) ? 'no /etc/chromium (Debian\'s chromium package)' : false;

// In a mount and network namespace of its own, with a temporary folder over /etc/chromium.
if (process.env.PA_MANAGED_NAMESPACE === '1') {
  defineTests();
} else {
  test('in a mount and network namespace of its own', { skip: unavailable }, async () => {
    const stand = await mkdtemp(join(tmpdir(), 'pa-chromium-etc-'));
    await cp(POLICY_DIR, stand, { recursive: true });
    await mkdir(join(stand, 'policies', 'managed'), { recursive: true });
    const env = { ...process.env, PA_MANAGED_NAMESPACE: '1', PA_POLICY_DIR: join(stand, 'policies', 'managed') };
    delete env.NODE_TEST_CONTEXT;
    const script = `ip link set lo up && mount --bind "$1" ${POLICY_DIR} && shift && exec "$@"`;
    const child = spawn('unshare', ['--mount', '--propagation', 'private', '--net', '--', 'sh', '-c', script, 'sh', stand,
      process.execPath, '--test-reporter=tap', fileURLToPath(import.meta.url)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    child.stdout.on('data', (chunk) => { report += chunk; process.stdout.write(chunk); });
    const [code, signal] = await new Promise((resolve) => child.on('exit', (...end) => resolve(end)));
    await rm(stand, { recursive: true, force: true });
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(report, /^# fail 0$/m);
    assert.match(report, /^# pass [1-9]/m, 'the tests ran');
    // The machine's own folder holds no policy of ours.
    assert.equal(existsSync(join(POLICY_DIR, 'policies', 'managed', 'oms.json')), false);
  });
}

// web/ and the JS client over HTTPS on 127.0.0.1:443, as the OMS serves them.
async function serveOms(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=oms.example', '-addext', 'subjectAltName=DNS:oms.example']);
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };
  const server = createServer({ key: await readFile(key), cert: await readFile(cert) }, async (request, response) => {
    const path = new URL(request.url, ORIGIN).pathname;
    try {
      let body;
      if (path === '/client.html') body = HARNESS;
      else if (path === '/client/index.js') body = await readFile(join(repoRoot, 'clients', 'js', 'index.js'));
      else if (/^\/[\w.-]+$/.test(path) && path !== '/favicon.ico') body = await readFile(join(webDir, path));
      else throw new Error('not a page file');
      response.writeHead(200, { 'content-type': types[extname(path)] ?? 'text/html; charset=utf-8' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(443, '127.0.0.1', resolve));
  return server;
}

// The real program, headless, in a home of its own; pairings are answered from a terminal.
async function startAgent(dir) {
  const program = process.env.PRINT_AGENT ?? join(dirname(process.env.TEST_AGENT ?? '.'), '..', 'print-agent');
  const home = join(dir, 'home');
  await mkdir(join(home, 'bin'), { recursive: true });
  await writeFile(join(home, 'bin', 'lpstat'), '#!/bin/sh\ncase "$1" in\n  -e) echo Zebra_ZD420 ;;\n  -d) echo "system default destination: Zebra_ZD420" ;;\nesac\n');
  await chmod(join(home, 'bin', 'lpstat'), 0o755);
  await mkdir(join(home, 'run'), { mode: 0o700 });
  const env = {
    PATH: `${join(home, 'bin')}:${process.env.PATH}`, HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_STATE_HOME: join(home, 'state'), XDG_RUNTIME_DIR: join(home, 'run'),
    CUPS_SERVER: join(home, 'no-cupsd.sock'), NO_COLOR: '1',
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await until(async () => (await fetch(`${AGENT}/status`).catch(() => null))?.ok, `the agent (${output})`, 30_000);
  return {
    async answerPairing(answer) {
      const terminal = spawn(program, ['--pairing'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      terminal.stdin.end(`${answer}\n`);
      return new Promise((resolve) => terminal.on('exit', resolve));
    },
    stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP oms.example 127.0.0.1', '--ignore-certificate-errors',
      '--ip-address-space-overrides=127.0.0.1:443=public'],
  });
}

const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
const permission = (page) => page.evaluate(async () => (await navigator.permissions.query({ name: 'loopback-network' })).state);

function defineTests() {
  let dir, oms, agent;
  const policyFile = join(process.env.PA_POLICY_DIR ?? '/nonexistent', 'oms.json');

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'pa-managed-'));
    oms = await serveOms(dir);
    agent = await startAgent(dir);
  });

  after(async () => {
    oms?.close();
    if (agent) await agent.stop();
    await rm(dir, { recursive: true, force: true });
  });

  // A browser started afresh (the policy is read at start), its test page and client page.
  async function open(colorScheme = 'light') {
    const browser = await launch();
    const context = await browser.newContext({ colorScheme, viewport: { width: 800, height: 600 } });
    const requests = [];
    context.on('request', (request) => request.url().startsWith(AGENT) && requests.push(request.url()));
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/test_oms.html`);
    const client = await context.newPage();
    await client.goto(`${ORIGIN}/client.html`);
    await client.waitForFunction(() => window.clientReady === true);
    return { browser, page, client, requests };
  }

  test('unmanaged: the test page asks for the click and the client answers "prompt"', async () => {
    await rm(policyFile, { force: true });
    const { browser, page, client, requests } = await open();
    console.log(`# Chromium ${browser.version()}, no policy`);
    await page.waitForFunction(() => !document.getElementById('agent-access-msg').hidden);
    assert.match(await text(page, '#agent-access-msg'), /^Натисніть «Перевірити статус»/);
    assert.equal(await text(page, '#agent-available'), ' Агент недоступний');
    assert.equal(await permission(page), 'prompt');
    assert.deepEqual(await client.evaluate(() => window.agent.connect({ mayAsk: false })), { state: 'prompt' });
    assert.deepEqual(requests, [], 'nothing reaches the agent before the question');
    await screenshot(page, 'managed-before-light');
    await browser.close();
  });

  test('managed: the test page reaches the agent at once and the client connects "ready"', async () => {
    await writeFile(policyFile, `${JSON.stringify(MANAGED, null, 2)}\n`);
    for (const colorScheme of ['light', 'dark']) {
      const { browser, page, client } = await open(colorScheme);
      console.log(`# Chromium ${browser.version()}, ${colorScheme}, policy ${JSON.stringify(MANAGED)}`);
      assert.equal(await permission(page), 'granted');
      await page.waitForSelector('#connect-agent-btn', { state: 'visible' });
      assert.equal(await text(page, '#agent-available'), ' Доступний');
      assert.equal(await page.locator('#agent-access-msg').evaluate((e) => e.hidden), true);
      await screenshot(page, `managed-after-${colorScheme}`);
      if (colorScheme === 'light') {
        assert.deepEqual(await client.evaluate(() => window.agent.connect({ mayAsk: false })),
          { state: 'not_paired', version: '0.1.3' });
        const pairing = client.evaluate(() => window.agent.pair({ appName: 'Managed OMS', lang: 'en' }).then(
          () => 'paired', (error) => `failed: ${error.code}`));
        await until(async () => (await agent.answerPairing('y')) === 0, 'the pairing answered from the terminal');
        assert.equal(await pairing, 'paired');
        assert.deepEqual(await client.evaluate(() => window.agent.connect({ mayAsk: false })),
          { state: 'ready', version: '0.1.3' });
      }
      await browser.close();
    }
  });
}
