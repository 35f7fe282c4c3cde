// The integrators' client (clients/js) in Chromium, on a page served as the OMS serves it
// (HTTPS, https://oms.example, an address Chromium counts as public, so the local-network
// permission applies), against the real headless agent printing through a private cupsd: each
// connect state, pairing allowed / refused / busy and once for two tabs, a print whose answer
// is lost and which still prints once, settled() for printed, failed and not yet known jobs, and
// the example page. Ports 443 and 12998 are fixed, so the file runs in a network namespace of
// its own; cupsd runs its backends as lp, so it needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { inPrivateNetwork, recordConsole, repoRoot, screenshot, until } from './support.mjs';

const run = promisify(execFile);
const ORIGIN = 'https://oms.example';  // OMS_DOMAIN's production origin, admitted by the agent's CORS rule
const STRANGER = 'https://shop.example';  // a public site the agent does not answer
const AGENT = 'http://127.0.0.1:12998';
const PROXY_PORT = 12999;
const clientDir = join(repoRoot, 'clients', 'js');
const cupsScript = join(repoRoot, 'tests', 'cups', 'private_cupsd.sh');
const identifier = process.env.APP_IDENTIFIER ?? 'com.example.print-agent';
const unavailable = process.getuid?.() !== 0 ? 'a private cupsd needs root'
  : !existsSync('/usr/sbin/cupsd') ? 'a private cupsd needs the cups package' : false;

inPrivateNetwork(import.meta.url, defineTests, { skip: unavailable });

// The client, the example page and a bare page that hands the module to the tests, over HTTPS
// on 127.0.0.1:443 for both names.
const HARNESS = `<!doctype html><meta charset="utf-8"><title>client</title>
<script type="importmap">{ "imports": { "norva-print-agent-client": "/client/index.js" } }</script>
<script type="module">
  import * as client from 'norva-print-agent-client';
  window.client = client;
  window.agent = new client.PrintAgent({ minVersion: '0.1.3' });
</script>`;

async function serveOms(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=oms.example', '-addext', 'subjectAltName=DNS:oms.example,DNS:shop.example']);
  const files = {
    '/harness.html': () => HARNESS,
    '/client/index.js': () => readFile(join(clientDir, 'index.js')),
    '/example/index.html': () => readFile(join(clientDir, 'example', 'index.html')),
    '/example/app.js': () => readFile(join(clientDir, 'example', 'app.js')),
    '/example/client/index.js': () => readFile(join(clientDir, 'index.js')),
  };
  const server = createHttpsServer({ key: await readFile(key), cert: await readFile(cert) }, async (request, response) => {
    const path = new URL(request.url, ORIGIN).pathname;
    if (!Object.hasOwn(files, path)) {
      response.writeHead(404);
      response.end();
      return;
    }
    const type = path.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8';
    response.writeHead(200, { 'content-type': type });
    response.end(await files[path]());
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(443, '127.0.0.1', resolve));
  return server;
}

async function cupsd(...args) {
  return (await run(cupsScript, args)).stdout.trim();
}

// The real program, headless, in a home of its own, printing through the private cupsd with the
// real lp: label_cdek on Labels (prints), label_jam on Jammed (CUPS aborts every job), label_gone
// on a printer CUPS does not have (lp fails), label_wait on Stopped (a paused queue); any other
// profile goes to the default printer, Labels, after a printer listing. The lpstat it finds
// first is the real one, slowed down once (4 s) after the test creates <dir>/slow-lpstat. A
// second start in the same home is a restart: settings and state as the first run left them.
async function startAgent(dir, cupsServer) {
  const program = process.env.PRINT_AGENT ?? join(dirname(process.env.TEST_AGENT ?? '.'), '..', 'print-agent');
  const home = join(dir, 'home');
  const bin = join(dir, 'bin');
  await mkdir(join(home, 'run'), { recursive: true, mode: 0o700 });
  await mkdir(join(home, 'config', identifier), { recursive: true });
  await mkdir(bin, { recursive: true });
  const lpstat = (await run('sh', ['-c', 'command -v lpstat'])).stdout.trim();
  await writeFile(join(bin, 'lpstat'), `#!/bin/sh\nif rm '${join(dir, 'slow-lpstat')}' 2>/dev/null; then sleep 4; fi\nexec '${lpstat}' "$@"\n`,
    { mode: 0o755 });
  const settings = join(home, 'config', identifier, 'settings.json');
  if (!existsSync(settings)) {
    await writeFile(settings, JSON.stringify({
      pair_token: null, lang: 'en',
      profiles: { label_cdek: 'Labels', label_jam: 'Jammed', label_gone: 'Gone', label_wait: 'Stopped' },
    }));
  }
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    CUPS_SERVER: cupsServer,
    NO_COLOR: '1',
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await until(async () => (await fetch(`${AGENT}/status`).catch(() => null))?.ok, `the agent (${output})`, 30_000);
  return {
    output: () => output,
    // A terminal's `print-agent --pairing`, as a user without a display would answer.
    // saying(pattern) settles once the terminal has said it (or has ended); a request it shows
    // is one the agent holds, which a browser's request event does not prove. answer() replies.
    pairingTerminal() {
      const terminal = spawn(program, ['--pairing'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      let said = '';
      let ended = false;
      const waiting = [];
      const heard = (chunk) => {
        said += chunk;
        for (const w of waiting) if (ended || w.pattern.test(said)) w.resolve(said);
      };
      terminal.stdout.on('data', heard);
      terminal.stderr.on('data', heard);
      const exited = new Promise((resolve) => terminal.on('exit', resolve));
      exited.then(() => { ended = true; heard(''); });
      return {
        saying: (pattern) => new Promise((resolve) => { waiting.push({ pattern, resolve }); heard(''); }),
        async answer(reply) {
          terminal.stdin.end(`${reply}\n`);
          return { code: await exited, said };
        },
      };
    },
    answerPairing(reply) {
      return this.pairingTerminal().answer(reply);
    },
    async jobs(token, clientRef) {
      const answer = await fetch(`${AGENT}/jobs?client_ref=${encodeURIComponent(clientRef)}`,
        { headers: { authorization: `Bearer ${token}` } });
      return (await answer.json()).jobs;
    },
    stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// Passes the page's calls to the agent (Host as the agent wants it) and can lose the answer of
// the next POST /print: its status line and headers arrive, then the connection breaks, as when
// the agent's answer is cut off. forward false: the request is lost before it reaches the agent.
async function startProxy() {
  const proxy = { prints: 0, refused: 0, unavailable: 0, loseNext: null };
  const server = createHttpServer((request, response) => {
    const lose = request.method === 'POST' && request.url === '/print' ? proxy.loseNext : null;
    if (lose) proxy.loseNext = null;
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const cut = (status, headers) => {
        response.writeHead(status, { ...headers, 'content-length': '11' });
        response.flushHeaders();
        setTimeout(() => response.socket.destroy(), 50);
      };
      if (lose && !lose.forward) {
        cut(200, { 'content-type': 'application/json', 'access-control-allow-origin': request.headers.origin });
        return;
      }
      if (request.method === 'POST' && request.url === '/print' && proxy.unavailable > 0) {
        proxy.unavailable -= 1;
        proxy.refused += 1;
        response.writeHead(503, {
          'content-type': 'application/json', 'retry-after': '1',
          'access-control-allow-origin': request.headers.origin, 'access-control-expose-headers': 'retry-after',
        });
        response.end('{"ok":false,"error":"The agent is restarting"}');
        return;
      }
      if (request.method === 'POST' && request.url === '/print') proxy.prints += 1;
      const upstream = httpRequest(`${AGENT}${request.url}`, {
        method: request.method, headers: { ...request.headers, host: '127.0.0.1:12998' },
      }, (answer) => {
        if (lose) {
          answer.resume();
          answer.on('end', () => cut(answer.statusCode, answer.headers));
          return;
        }
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
      upstream.end(Buffer.concat(chunks));
    });
  });
  await new Promise((resolve) => server.listen(PROXY_PORT, '127.0.0.1', resolve));
  proxy.close = () => server.close();
  return proxy;
}

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP oms.example 127.0.0.1, MAP shop.example 127.0.0.1', '--ignore-certificate-errors',
      '--ip-address-space-overrides=127.0.0.1:443=public'],
  });
}

function defineTests() {
  let dir, cupsServer, oms, agent, browser, proxy;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'pa-client-'));
    await chmod(dir, 0o755);  // the capture backend runs as lp
    cupsServer = await cupsd('start', join(dir), 'keep-history');
    await cupsd('add-queue', dir, 'Labels');
    await cupsd('add-queue', dir, 'Stopped');
    await cupsd('add-failing-queue', dir, 'Jammed');
    await cupsd('default', dir, 'Labels');
    await run('cupsdisable', ['Stopped'], { env: { ...process.env, CUPS_SERVER: cupsServer } });
    oms = await serveOms(dir);
    agent = await startAgent(dir, cupsServer);
    proxy = await startProxy();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    oms?.close();
    proxy?.close();
    if (agent) await agent.stop();
    await cupsd('stop', dir).catch(() => {});
    await rm(dir, { recursive: true, force: true });
  });

  // A context is one browser profile: its own storage, locks and permissions.
  async function newContext({ grant = false, loopback, locale = 'en-US', colorScheme = 'light', origin = ORIGIN } = {}) {
    const context = await browser.newContext({ locale, colorScheme, viewport: { width: 800, height: 600 } });
    if (grant) await context.grantPermissions(['local-network-access'], { origin });
    const agentCalls = [];
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (url.port === '12998' || url.port === String(PROXY_PORT)) agentCalls.push(`${request.method()} ${url.pathname}`);
    });
    if (loopback) {
      // As the site settings would hold it: the permission set before the page is opened.
      const page = await context.newPage();
      const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
      await (await browser.newBrowserCDPSession()).send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: loopback, origin, browserContextId: targetInfo.browserContextId,
      });
      await page.close();
    }
    return { context, agentCalls };
  }

  async function harness(context, origin = ORIGIN) {
    const page = await context.newPage();
    const console = recordConsole(page);
    await page.goto(`${origin}/harness.html`);
    await page.waitForFunction(() => window.agent);
    return { page, console };
  }

  const call = (page, fn, arg) => page.evaluate(fn, arg);
  // Runs an agent method in the page; a rejection comes back as {error: code, ...} to compare.
  const attempt = (page, script, arg) => page.evaluate(async ([body, a]) => {
    try {
      return { value: await new Function('agent', 'client', 'arg', `return (async () => { ${body} })()`)(window.agent, window.client, a) };
    } catch (error) {
      const known = error instanceof window.client.PrintAgentError;
      return { error: known ? error.code : error.name, message: error.message, retryAfterMs: error.retryAfterMs, queued: error.queued };
    }
  }, [script, arg]);

  let token;

  test('connect: prompt at load, blocked after the browser\'s question, and without a request once denied', async () => {
    const fresh = await newContext();
    const { page } = await harness(fresh.context);
    assert.deepEqual(await call(page, () => agent.connect({ mayAsk: false })), { state: 'prompt' });
    assert.deepEqual(fresh.agentCalls, [], 'nothing reaches for the agent before a click');
    // The question comes with this call; headless Chromium answers it "deny".
    const blocked = await call(page, () => agent.connect());
    assert.equal(blocked.state, 'blocked');
    assert.equal(blocked.lang, 'en');
    assert.match(blocked.hint, /^The browser does not let this page reach Print Agent on this computer\..*"Apps on device"/);
    assert.deepEqual(fresh.agentCalls, ['GET /status'], 'the one status call, refused by the browser');
    await fresh.context.close();

    // The example page in both states: a button to press, then what the user can do.
    const shown = await newContext();
    const example = await shown.context.newPage();
    await example.goto(`${ORIGIN}/example/index.html`);
    await example.waitForFunction(() => document.getElementById('status').dataset.kind === 'prompt');
    await screenshot(example, 'js-client-example-prompt-light');
    await example.click('#connect');
    await example.waitForFunction(() => document.getElementById('status').dataset.kind === 'blocked');
    assert.equal(await example.textContent('#status'), blocked.hint);
    assert.equal(await example.isDisabled('#print'), true);
    await screenshot(example, 'js-client-example-blocked-light');
    await shown.context.close();

    for (const [locale, lang] of [['pl-PL', 'pl'], ['uk-UA', 'uk'], ['de-DE', 'en']]) {
      const denied = await newContext({ locale, loopback: 'denied' });
      const { page: again } = await harness(denied.context);
      for (const mayAsk of [false, true]) {
        const state = await call(again, (m) => agent.connect({ mayAsk: m }), mayAsk);
        assert.deepEqual([state.state, state.lang], ['blocked', lang]);
      }
      const print = await attempt(again, "return agent.print({ profile: 'label_cdek', type: 'zpl', data: '^XA^XZ' })");
      assert.equal(print.error, 'not_paired', 'no token: refused before any call');
      assert.deepEqual(denied.agentCalls, [], `${locale}: nothing reaches for the agent`);
      await denied.context.close();
    }
  });

  test('connect: not paired, outdated, a stale token dropped, and a site the agent does not answer', async () => {
    const { context, agentCalls } = await newContext({ grant: true });
    const { page, console } = await harness(context);
    assert.deepEqual(await call(page, () => agent.connect({ mayAsk: false })), { state: 'not_paired', version: '0.1.3' });
    for (const [minVersion, expected] of [
      ['0.2.0', { state: 'outdated', version: '0.1.3', minVersion: '0.2.0' }],
      ['0.1.10', { state: 'outdated', version: '0.1.3', minVersion: '0.1.10' }],
      ['0.1.3', { state: 'not_paired', version: '0.1.3' }],
      ['0.1', { state: 'not_paired', version: '0.1.3' }],
    ]) {
      assert.deepEqual(await call(page, (v) => new client.PrintAgent({ minVersion: v }).connect(), minVersion), expected, minVersion);
    }
    // A token the agent never issued (the agent has none): dropped at once.
    await call(page, () => localStorage.setItem('print_agent_token', 'f00dfeed-0000-4000-8000-000000000000'));
    assert.deepEqual(await call(page, () => agent.connect()), { state: 'not_paired', version: '0.1.3' });
    assert.equal(await call(page, () => localStorage.getItem('print_agent_token')), null);
    assert.ok(agentCalls.every((c) => c === 'GET /status'), agentCalls.join());
    assert.deepEqual(console.filter((m) => m.type === 'error'), []);
    await context.close();

    const stranger = await newContext({ grant: true, origin: STRANGER });
    const { page: shop } = await harness(stranger.context, STRANGER);
    assert.deepEqual(await call(shop, () => agent.connect()), { state: 'origin_refused' });
    await stranger.context.close();
  });

  test('pairing: refused, busy for another profile meanwhile, then two tabs allowed with one dialog', async () => {
    const first = await newContext({ grant: true });
    const { page } = await harness(first.context);
    // Another browser profile (no shared lock or storage) and a terminal, both ready before the
    // first asks: the second request must come within the agent's 10 s between requests, which a
    // page opened or a program started meanwhile could take on a loaded machine.
    const other = await newContext({ grant: true });
    const { page: otherPage } = await harness(other.context);
    const prompt = agent.pairingTerminal();
    assert.match(await prompt.saying(/No pairing request is waiting/), /No pairing request is waiting/);
    const asking = attempt(page, "return agent.pair({ appName: 'Client OMS', lang: 'en' })");
    assert.match(await prompt.saying(/ asks to print on this computer/), /"Client OMS" asks to print on this computer/);
    const busy = await attempt(otherPage, "return agent.pair({ appName: 'Other OMS' })");
    assert.deepEqual([busy.error, busy.message, busy.retryAfterMs], ['busy', 'Rate limit exceeded. Please wait 10 seconds.', 10000]);
    const terminal = await prompt.answer('n');
    assert.equal(terminal.code, 0, terminal.said);
    assert.match(terminal.said, /"Client OMS" asks to print on this computer/);
    const refused = await asking;
    assert.deepEqual([refused.error, refused.message], ['refused', 'Access denied']);
    assert.equal(await call(page, () => localStorage.getItem('print_agent_token')), null);
    const refusedAt = Date.now();
    await other.context.close();
    await first.context.close();

    // Two tabs of one site press "Pair" together: one request, one dialog, both paired.
    const site = await newContext({ grant: true });
    const tabs = [await harness(site.context), await harness(site.context)];
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, refusedAt + 10_500 - Date.now())));
    const pairing = tabs.map(({ page: tab }) => attempt(tab, "return agent.pair({ appName: 'Client OMS' })"));
    await until(() => site.agentCalls.includes('POST /pair'), 'the pairing request');
    assert.equal((await agent.answerPairing('y')).code, 0);
    assert.deepEqual((await Promise.all(pairing)).map((p) => p.error ?? 'paired'), ['paired', 'paired']);
    assert.deepEqual(site.agentCalls.filter((c) => c === 'POST /pair'), ['POST /pair'], 'one pairing request');
    token = await call(tabs[1].page, () => localStorage.getItem('print_agent_token'));
    assert.match(token, /^[0-9a-f-]{36}$/);
    for (const { page: tab } of tabs) {
      assert.deepEqual(await call(tab, () => agent.connect()), { state: 'ready', version: '0.1.3' });
    }
    await site.context.close();
  });

  // A page of the paired site with the token as its storage holds it.
  async function pairedPage({ colorScheme } = {}) {
    const opened = await newContext({ grant: true, colorScheme });
    await opened.context.addInitScript((t) => localStorage.setItem('print_agent_token', t), token);
    return { ...opened, ...(await harness(opened.context)) };
  }

  test('printers and their readiness, as the agent lists them', async () => {
    const { context, page } = await pairedPage();
    const printers = await call(page, () => agent.printers());
    assert.deepEqual(printers.map((p) => [p.name, p.is_default]).sort(), [['Jammed', false], ['Labels', true], ['Stopped', false]]);
    const statuses = await call(page, () => agent.printersStatus());
    assert.deepEqual(statuses.map((p) => [p.name, p.readiness]).sort(), [['Jammed', 'ready'], ['Labels', 'ready'], ['Stopped', 'stopped']]);
    assert.deepEqual(Object.keys(statuses[0]), ['name', 'state', 'accepting_jobs', 'state_reasons', 'state_message', 'readiness']);
    await context.close();
  });

  test('a print whose answer is lost is sent again only when the agent has no such job: printed once', async () => {
    const { context, page, agentCalls } = await pairedPage();
    for (const forward of [true, false]) {
      const clientRef = `lost-answer-${forward}`;
      const before = proxy.prints;
      proxy.loseNext = { forward };
      const document = `^XA^FD${clientRef}^FS^XZ`;
      const outcome = await call(page, async ([ref, data]) => {
        const via = new client.PrintAgent({ url: 'http://127.0.0.1:12999' });
        const job = await via.print({ profile: 'label_cdek', type: 'zpl', data, clientRef: ref });
        return { clientRef: job.clientRef, end: await job.settled({ timeoutMs: 30_000 }) };
      }, [clientRef, document]);
      assert.equal(proxy.prints - before, 1, `${clientRef}: the agent got one print request`);
      const records = await agent.jobs(token, clientRef);
      assert.equal(records.length, 1, JSON.stringify(records));
      assert.equal(outcome.end.outcome, 'printed');
      assert.equal(outcome.end.job.id, records[0].id);
      const captured = await readdir(join(dir, 'capture', 'Labels'));
      const copies = await Promise.all(captured.map((f) => readFile(join(dir, 'capture', 'Labels', f), 'utf8')));
      assert.equal(copies.filter((c) => c === document).length, 1, `${clientRef}: one copy at the printer`);
    }
    // What the page sent: the lost print, a look-up by client_ref, and (only where the agent had
    // nothing) the print again.
    const sent = agentCalls.filter((c) => /^(POST \/print|GET \/jobs)$/.test(c));
    assert.equal(sent.filter((c) => c === 'POST /print').length, 3, sent.join());
    await context.close();
  });

  test('settled(): printed, failed with the agent\'s words, not known by the time limit; found again after a reload', async () => {
    const { context, page, agentCalls } = await pairedPage();
    const cases = [
      { profile: 'label_cdek', limit: 30_000, outcome: 'printed', state: 'completed' },
      { profile: 'label_jam', limit: 30_000, outcome: 'failed', state: 'aborted' },
      { profile: 'label_gone', limit: 30_000, outcome: 'failed', state: 'failed' },
      // CUPS holds it (the follower may not have asked CUPS yet): never "printed".
      { profile: 'label_wait', limit: 3_000, outcome: 'unknown', state: ['sent', 'pending'] },
    ];
    for (const c of cases) {
      const end = await call(page, async ([profile, limit]) => {
        const job = await agent.print({ profile, type: 'zpl', data: '^XA^FDsettled^FS^XZ' });
        return job.settled({ timeoutMs: limit, intervalMs: 250 });
      }, [c.profile, c.limit]);
      assert.equal(end.outcome, c.outcome, `${c.profile}: ${JSON.stringify(end)}`);
      assert.ok([c.state].flat().includes(end.job.state), `${c.profile}: ${JSON.stringify(end)}`);
      if (c.outcome === 'failed') {
        assert.ok(end.message, `${c.profile}: the agent's words`);
        assert.equal(end.message, end.job.message || end.job.reason);
      }
      if (c.profile === 'label_gone') assert.match(end.message, /lp .*failed/);
    }
    // A reload loses the page's state, not the job: it is found by its reference.
    await call(page, () => agent.print({ profile: 'label_cdek', type: 'zpl', data: '^XA^FDafter reload^FS^XZ', clientRef: 'order-reload' }));
    await page.reload();
    await page.waitForFunction(() => window.agent);
    const found = await call(page, async () => {
      const job = await agent.findJob('order-reload');
      return { ref: job.clientRef, end: await job.settled({ timeoutMs: 30_000 }), none: await agent.findJob('never-sent') };
    });
    assert.deepEqual([found.ref, found.end.outcome, found.none], ['order-reload', 'printed', null]);
    // Every call can be abandoned.
    const aborted = await attempt(page, `const c = new AbortController();
      const following = (await agent.findJob('order-reload')).settled({ signal: c.signal });
      c.abort(); return following;`);
    assert.equal(aborted.error, 'AbortError');
    const prints = agentCalls.filter((c) => c === 'POST /print').length;
    const before = await attempt(page, `const c = new AbortController(); c.abort();
      return agent.print({ profile: 'label_cdek', type: 'zpl', data: '^XA^XZ', signal: c.signal });`);
    assert.equal(before.error, 'AbortError');
    assert.equal(agentCalls.filter((c) => c === 'POST /print').length, prints, 'an aborted print is not sent');
    const rejected = await attempt(page, "return agent.print({ profile: 'label_cdek', type: 'zpl', data: 'x', clientRef: 'r'.repeat(257) })");
    assert.equal(rejected.error, 'rejected');
    assert.match(rejected.message, /client_ref/);
    await context.close();
  });

  // The copies of a document that reached a printer.
  async function copies(printer, document) {
    const folder = join(dir, 'capture', printer);
    const files = existsSync(folder) ? await readdir(folder) : [];
    const texts = await Promise.all(files.map((f) => readFile(join(folder, f), 'utf8')));
    return texts.filter((t) => t === document).length;
  }

  test('a printer listing slower than the client\'s limit: the retry finds the job the agent took at once, printed once', async () => {
    const { context, page, agentCalls } = await pairedPage();
    const clientRef = 'slow-listing-1';
    const document = `^XA^FD${clientRef}^FS^XZ`;
    await writeFile(join(dir, 'slow-lpstat'), '');
    const outcome = await call(page, async ([ref, data]) => {
      const started = Date.now();
      // An unmapped profile: the agent lists the printers (4 s) before it queues; the client
      // gives each attempt 2 s.
      const job = await agent.print({ profile: 'label_other', type: 'zpl', data, clientRef: ref, timeoutMs: 2000 });
      const found = Date.now() - started;
      return { found, end: await job.settled({ timeoutMs: 30_000, intervalMs: 250 }) };
    }, [clientRef, document]);
    assert.equal(existsSync(join(dir, 'slow-lpstat')), false, 'the listing was the slow one');
    assert.ok(outcome.found < 4000, `the retry found the job before the listing ended (${outcome.found} ms)`);
    assert.equal(outcome.end.outcome, 'printed', JSON.stringify(outcome.end));
    assert.equal(outcome.end.job.printer, 'Labels');
    assert.deepEqual(agentCalls.filter((c) => /^(POST \/print|GET \/jobs)$/.test(c)).slice(0, 2), ['POST /print', 'GET /jobs']);
    assert.equal(agentCalls.filter((c) => c === 'POST /print').length, 1, 'sent once: the look-up found the job');
    assert.equal(await copies('Labels', document), 1);
    await context.close();
  });

  test('an agent that takes no work for the moment (503, Retry-After): waited out, sent again, printed once', async () => {
    const { context, page } = await pairedPage();
    const clientRef = 'unavailable-1';
    const document = `^XA^FD${clientRef}^FS^XZ`;
    const [refused, forwarded] = [proxy.refused, proxy.prints];
    proxy.unavailable = 2;
    const outcome = await call(page, async ([ref, data]) => {
      const started = Date.now();
      const via = new client.PrintAgent({ url: 'http://127.0.0.1:12999' });
      const job = await via.print({ profile: 'label_cdek', type: 'zpl', data, clientRef: ref, retries: 0 });
      return { took: Date.now() - started, end: await job.settled({ timeoutMs: 30_000, intervalMs: 250 }) };
    }, [clientRef, document]);
    assert.equal(proxy.refused - refused, 2, 'two 503s');
    assert.equal(proxy.prints - forwarded, 1, 'then one request reached the agent');
    assert.ok(outcome.took >= 2000, `Retry-After waited out (${outcome.took} ms)`);
    assert.equal(outcome.end.outcome, 'printed');
    assert.equal(await copies('Labels', document), 1);
    await context.close();
  });

  test('after a restart the agent still knows a job by its client_ref, follows it to completed, and a retry prints nothing', async () => {
    const { context, page } = await pairedPage();
    const clientRef = 'across-restart-1';
    const document = `^XA^FD${clientRef}^FS^XZ`;
    const send = () => call(page, ([ref, data]) => agent.print({ profile: 'label_wait', type: 'zpl', data, clientRef: ref })
      .then((job) => job.clientRef), [clientRef, document]);
    assert.equal(await send(), clientRef);
    // CUPS holds it: its queue is paused.
    await until(async () => (await agent.jobs(token, clientRef))[0]?.state === 'pending', 'the job held by CUPS', 20_000);
    const [held] = await agent.jobs(token, clientRef);
    assert.deepEqual(await agent.stop(), { code: 0, signal: null }, agent.output());
    agent = await startAgent(dir, cupsServer);
    const cupsEnv = { env: { ...process.env, CUPS_SERVER: cupsServer } };
    await run('cupsenable', ['Stopped'], cupsEnv);
    try {
      const end = await call(page, async (ref) => {
        const job = await agent.findJob(ref);
        return job && job.settled({ timeoutMs: 30_000, intervalMs: 250 });
      }, clientRef);
      assert.equal(end?.outcome, 'printed', JSON.stringify(end));
      assert.equal(end.job.id, held.id);
      assert.equal(end.job.cups_job_id, held.cups_job_id);
      // The same print again, as a page retrying after the restart would: nothing more.
      assert.equal(await send(), clientRef);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal(await copies('Stopped', document), 1);
      assert.equal((await agent.jobs(token, clientRef)).length, 1);
    } finally {
      await run('cupsdisable', ['Stopped'], cupsEnv);
    }
    await context.close();
  });

  test('the example page: paired, printers, a printed label; light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await pairedPage({ colorScheme });
      const example = await context.newPage();
      const console = recordConsole(example);
      await example.goto(`${ORIGIN}/example/index.html`);
      await example.waitForFunction(() => document.getElementById('status').dataset.kind === 'ready');
      assert.equal(await example.textContent('#status'), 'Connected to Print Agent 0.1.3.');
      await example.click('#print');
      await example.waitForFunction(() => document.querySelector('#jobs li')?.dataset.outcome, null, { timeout: 30_000 });
      assert.match(await example.textContent('#jobs li'), /^order-1042-print-\d+: printed on Labels$/);
      const printers = await example.locator('#printers li').allTextContents();
      assert.ok(printers.includes('Labels: ready') && printers.includes('Stopped: stopped (Paused)'), printers.join());
      assert.deepEqual(console.filter((m) => m.type === 'error'), []);
      await screenshot(example, `js-client-example-${colorScheme}`);
      await page.close();
      await context.close();
    }
  });

  test('connect: not running once the agent has stopped', async () => {
    assert.deepEqual(await agent.stop(), { code: 0, signal: null }, agent.output());
    agent = null;
    const { context, page } = await pairedPage();
    assert.deepEqual(await call(page, () => agent.connect()), { state: 'not_running' });
    const print = await attempt(page, "return agent.print({ profile: 'label_cdek', type: 'zpl', data: '^XA^XZ', retries: 1 })");
    assert.equal(print.error, 'not_running');
    assert.equal(print.queued, undefined, 'not known whether it was queued');
    await context.close();
  });
}
