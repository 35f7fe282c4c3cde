// The OMS test page in Chromium against the test agent (the real local API and queue worker
// with a fake lp), its PDF sample checked with poppler, and the OMS simulator serving it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createServer as createHttpServer, request } from 'node:http';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  serveWeb, launchChromium, startTestAgent, recordConsole, until, screenshot, repoRoot, webDir, artifactDir,
} from './support.mjs';

const run = promisify(execFile);
const TOKEN = '0b7e6a52-3f4d-4c1e-8a9b-2d3c4e5f6a7b';
const FALLBACK = 'https://oms.example/test-print-fallback.pdf';
const ZPL_SAMPLE = '^XA\n^FO50,50^A0N,50,50^FDPrint Agent Test^FS\n^FO50,150^A0N,30,30^FDZebra GK420d Connected!^FS\n'
  + '^FO50,220^BY3\n^BCN,100,Y,N,N\n^FD12345678^FS\n^XZ';

let browser, agent, web;
const closers = [];

before(async () => {
  browser = await launchChromium();
  agent = await startTestAgent(TOKEN);
  web = await serveWeb({ agentUrl: agent.url });
});

after(async () => {
  for (const close of closers) await close();
  await browser?.close();
  web?.close();
  await agent?.stop();
});

// A page of its own browser session (session storage starts empty); the fallback document is
// answered locally so that nothing leaves the machine.
async function openTestPage(origin, { colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 800, height: 600 } });
  await context.route('https://oms.example/**', (route) => route.fulfill({ status: 200, body: 'fallback document' }));
  const page = await context.newPage();
  const console = recordConsole(page);
  await page.goto(`${origin}/test_oms.html`);
  return { context, page, console };
}

const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
const className = (page, selector) => page.locator(selector).evaluate((e) => e.className);
const token = (page) => page.evaluate(() => sessionStorage.getItem('print_agent_token'));
const cardState = (page) => page.locator('#print-test-card').evaluate((c) => {
  const style = getComputedStyle(c);
  return `${style.opacity}/${style.pointerEvents}`;
});
const dotColor = (page) => page.locator('#agent-available .status-indicator').evaluate((d) => getComputedStyle(d).backgroundColor);

async function expectUnavailable(page) {
  assert.equal(await text(page, '#agent-available'), ' Недоступний');
  assert.equal(await className(page, '#agent-available'), 'status-badge');
  assert.equal(await dotColor(page), 'rgb(239, 68, 68)');
  assert.equal(await text(page, '#agent-authorized'), 'Не авторизований');
  assert.equal(await page.isVisible('#connect-agent-btn'), false);
  assert.equal(await cardState(page), '0.6/none');
}

async function expectAuthorized(page) {
  assert.equal(await text(page, '#agent-available'), ' Доступний');
  assert.equal(await className(page, '#agent-available'), 'status-badge active');
  assert.equal(await dotColor(page), 'rgb(16, 185, 129)');
  assert.equal(await text(page, '#agent-authorized'), 'Авторизований (0.1.3)');
  assert.equal(await className(page, '#agent-authorized'), 'status-badge active');
  assert.equal(await page.isVisible('#connect-agent-btn'), false);
  assert.equal(await cardState(page), '1/auto');
}

// Stores a token the way a pairing would and refreshes with the check button.
async function storeTokenAndCheck(page, value) {
  await page.evaluate((t) => sessionStorage.setItem('print_agent_token', t), value);
  await page.click('#check-status-btn');
  await page.waitForFunction(() => document.getElementById('agent-available').textContent === ' Доступний');
  await page.waitForFunction(() => document.getElementById('agent-authorized').textContent !== 'Не авторизований');
}

async function waitForResult(page, prefix) {
  await page.waitForFunction((p) => document.getElementById('print-result-msg').textContent.startsWith(p), prefix,
    { timeout: 10_000 });
  return text(page, '#print-result-msg');
}

test('no agent: the page shows it unavailable within about a second', async () => {
  // Nothing listening (refused at once), and a listener that never answers (the 1 s limit).
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const held = [];
  const silent = createServer((socket) => held.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  closers.push(() => new Promise((resolve) => {
    for (const socket of held) socket.destroy();
    silent.close(resolve);
  }));

  for (const [what, port, atLeast] of [['refused', closedPort, 0], ['silent', silent.address().port, 1000]]) {
    const server = await serveWeb({ agentUrl: `http://127.0.0.1:${port}` });
    const { context, page } = await openTestPage(server.origin);
    // Milliseconds since the page began its check (its DOMContentLoaded), taken in the page when
    // the text changed: loading the page, which a busy machine slows, is not the check's time.
    const elapsed = await (await page.waitForFunction(
      () => document.getElementById('agent-available').textContent === ' Недоступний' &&
        performance.now() - performance.getEntriesByType('navigation')[0].domContentLoadedEventStart,
      null, { timeout: 3000, polling: 10 })).jsonValue();
    assert.ok(elapsed >= atLeast && elapsed < 2000, `${what}: unavailable after ${elapsed} ms`);
    await expectUnavailable(page);
    if (what === 'refused') await screenshot(page, 'test_oms-unavailable-light');
    await context.close();
    server.close();
  }
});

test('with a token stored, Cyrillic ZPL reaches the printer as its UTF-8 bytes', async () => {
  const { context, page, console } = await openTestPage(web.origin);
  await page.waitForFunction(() => document.getElementById('agent-available').textContent === ' Доступний');
  // Paired agent, but no token in this page: the connect button, and printing stays off.
  assert.equal(await text(page, '#agent-authorized'), 'Не авторизований');
  assert.equal(await page.isVisible('#connect-agent-btn'), true);
  assert.equal(await cardState(page), '0.6/none');

  await storeTokenAndCheck(page, TOKEN);
  await expectAuthorized(page);
  assert.equal(await page.inputValue('#test-payload'), ZPL_SAMPLE);

  const label = '^XA^FO20,20^A0N,30,30^FDПривіт, Zebra — ✓ «ґ»^FS^XZ';
  const bodies = [];
  page.on('request', (r) => r.url().endsWith('/print') && r.method() === 'POST'
    && bodies.push({ auth: r.headers().authorization, body: JSON.parse(r.postData()) }));
  await page.fill('#test-payload', `  \n${label}\n `);
  await page.click('#send-print-btn');
  assert.equal(await waitForResult(page, 'Документ'), 'Документ успішно відправлено Агенту на друк!');
  assert.equal(await className(page, '#print-result-msg'), 'status-msg success');
  assert.deepEqual(bodies, [{
    auth: `Bearer ${TOKEN}`,
    body: { profile_id: 'label_cdek', format: 'zpl', data: Buffer.from(label, 'utf8').toString('base64') },
  }]);
  const printed = await agent.waitForLine((line) => line.includes('Привіт'));
  assert.equal(printed, `LP lp -d Zebra ZD420 -o raw DATA ${label}`);

  // Switching the data type puts the matching sample back, dropping the edits.
  await page.selectOption('#test-data-type', 'pdf');
  assert.match(await page.inputValue('#test-payload'), /^JVBERi0xLjE[A-Za-z0-9+/]{921}$/);
  await page.selectOption('#test-data-type', 'zpl');
  assert.equal(await page.inputValue('#test-payload'), ZPL_SAMPLE);
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await screenshot(page, 'test_oms-light');
  await context.close();
});

test('a 401 removes the token and brings the connect button back', async () => {
  const { context, page } = await openTestPage(web.origin);
  await storeTokenAndCheck(page, 'a-token-the-agent-never-issued');
  await expectAuthorized(page);  // "/status" says only that the agent is paired at all
  await page.click('#send-print-btn');
  assert.equal(await waitForResult(page, 'Помилка'),
    'Помилка друку: Авторизация Print Agent устарела. Требуется повторное сопряжение.. Token: Є, StatusAuth: true');
  assert.equal(await className(page, '#print-result-msg'), 'status-msg error');
  assert.equal(await token(page), null);
  await page.waitForSelector('#connect-agent-btn', { state: 'visible' });
  assert.equal(await text(page, '#agent-authorized'), 'Не авторизований');
  assert.equal(await cardState(page), '0.6/none');
  assert.equal(agent.lpLines.filter((l) => !l.includes('Привіт')).length, 0, 'nothing else was printed');
  await context.close();
});

test('an agent that stops after the card was enabled: the fallback document opens', async () => {
  const second = await startTestAgent(TOKEN);
  const server = await serveWeb({ agentUrl: second.url });
  const { context, page } = await openTestPage(server.origin);
  await storeTokenAndCheck(page, TOKEN);
  await expectAuthorized(page);
  await second.stop();

  const popup = context.waitForEvent('page');
  await page.click('#send-print-btn');
  assert.equal((await popup).url(), FALLBACK);
  assert.equal(await waitForResult(page, 'Друк'), 'Друк перенаправлено в браузер (Fallback). Token: Є, StatusAuth: false');
  assert.equal(await className(page, '#print-result-msg'), 'status-msg success');
  await context.close();
  server.close();
});

// An agent whose answers the test scripts: for the page's own handling of pairing and print
// answers that the real agent gives only with a person at the dialog, or never on cue.
async function scriptedAgent(answers) {
  const requests = [];
  const server = createHttpServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      res.setHeader('access-control-allow-origin', req.headers.origin ?? '*');
      res.setHeader('access-control-allow-headers', 'content-type, authorization');
      if (req.method === 'OPTIONS') return res.writeHead(204).end();
      requests.push({ method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      const answer = answers[req.url]?.shift();
      if (answer === 'hang') return undefined;
      res.writeHead(answer.status, { 'content-type': 'application/json' })
        .end(answer.raw ?? JSON.stringify(answer.body));
      return undefined;
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.closeAllConnections() };
}

test('pairing: a refusal stores nothing, a token is kept and unlocks printing', async () => {
  const status = (authorized) => ({ status: 200, body: { ok: true, version: '0.1.3', authorized } });
  const fake = await scriptedAgent({
    '/status': [status(false), status(false), status(false), status(true)],
    '/pair': [{ status: 200, raw: 'Bad Gateway' }, { status: 403, body: { ok: false, error: 'User denied pairing' } },
      { status: 200, body: { ok: true, token: 'tok-9' } }],
  });
  const server = await serveWeb({ agentUrl: fake.url });
  const { context, page, console } = await openTestPage(server.origin);
  await page.waitForSelector('#connect-agent-btn', { state: 'visible' });
  const prefixed = () => console.filter((m) => m.text.startsWith('Ошибка')).map((m) => m.text);

  // An answer that is not JSON (logged), then the user refuses (not logged).
  for (const logged of [[/^Ошибка сопряжения: SyntaxError: .*not valid JSON/], []]) {
    await page.click('#connect-agent-btn');
    assert.equal(await waitForResult(page, 'Відхилено'), 'Відхилено користувачем або виникла помилка');
    assert.equal(await className(page, '#print-result-msg'), 'status-msg error');
    assert.equal(await token(page), null);
    await until(() => prefixed().length >= logged.length, `the console line in ${JSON.stringify(console)}`);
    assert.equal(prefixed().length, logged.length);
    logged.forEach((pattern, i) => assert.match(prefixed()[i], pattern));
    console.length = 0;
    await page.evaluate(() => { document.getElementById('print-result-msg').textContent = ''; });
  }
  const pair = fake.requests.find((r) => r.path === '/pair');
  assert.equal(pair.method, 'POST');
  assert.equal(pair.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(pair.body), { app_name: 'Norva OMS Simulator', lang: 'uk' });

  await page.waitForSelector('#connect-agent-btn', { state: 'visible' });
  await page.click('#connect-agent-btn');
  assert.equal(await waitForResult(page, 'Успішне'), 'Успішне спряження!');
  assert.equal(await token(page), 'tok-9');
  await page.waitForFunction(() => document.getElementById('agent-authorized').textContent === 'Авторизований (0.1.3)');
  assert.equal(await cardState(page), '1/auto');
  assert.deepEqual(prefixed(), []);
  await context.close();
  server.close();
  fake.close();
});

test('print failures: the agent\'s error, a bare refusal, 30 s without an answer', async () => {
  const ready = { status: 200, body: { ok: true, authorized: true } };  // no version
  const fake = await scriptedAgent({
    '/status': Array(8).fill(ready),
    '/print': [{ status: 500, body: { ok: false, error: 'lp failed: no such printer' } }, { status: 200, body: { ok: false } }, 'hang'],
  });
  const server = await serveWeb({ agentUrl: fake.url });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(`${server.origin}/test_oms.html`);
  await storeTokenAndCheck(page, 'tok');
  assert.equal(await text(page, '#agent-authorized'), 'Авторизований (невідомо)');

  const cases = [
    'Помилка друку: lp failed: no such printer. Token: Є, StatusAuth: true',
    'Помилка друку: Ошибка печати. Token: Є, StatusAuth: true',
  ];
  for (const expected of cases) {
    await page.click('#send-print-btn');
    assert.equal(await waitForResult(page, 'Помилка'), expected);
    await page.evaluate(() => { document.getElementById('print-result-msg').textContent = ''; });
  }
  await page.click('#send-print-btn');
  await until(() => fake.requests.filter((r) => r.path === '/print').length === 3, 'the third print');
  await page.clock.runFor(29_000);
  assert.equal(await text(page, '#print-result-msg'), 'Відправка... (Token: Є, Auth: true)');
  await page.clock.runFor(1_100);
  assert.equal(await waitForResult(page, 'Помилка'),
    'Помилка друку: Локальный агент печати не ответил за 30 секунд.. Token: Є, StatusAuth: true');
  assert.equal(await token(page), 'tok', 'only a 401 removes the token');
  await context.close();
  server.close();
  fake.close();
});

test('the PDF sample is a one-page PDF 1.1 of 300 x 300 pt showing "Hello Zebra!" in Helvetica', async () => {
  const script = await readFile(join(webDir, 'test_oms.js'), 'utf8');
  const base64 = script.match(/const PDF_SAMPLE =\s*'([^']*)';/)[1];
  assert.equal(base64.length, 932);
  const generated = await run('python3', [join(repoRoot, 'tools/sample_pdf/make_sample_pdf.py')]);
  assert.equal(base64, generated.stdout.trim(), 'the page holds what the script makes');

  const dir = await mkdtemp(join(tmpdir(), 'pa-pdf-'));
  try {
    const pdf = join(dir, 'sample.pdf');
    const bytes = Buffer.from(base64, 'base64');
    await writeFile(pdf, bytes);
    const info = await run('pdfinfo', [pdf]);
    assert.equal(info.stderr, '', 'poppler finds nothing to repair');
    assert.match(info.stdout, /^Pages:\s+1$/m);
    assert.match(info.stdout, /^Page size:\s+300 x 300 pts$/m);
    assert.match(info.stdout, /^PDF version:\s+1\.1$/m);
    assert.match((await run('pdffonts', [pdf])).stdout, /^Helvetica\s+Type 1\s/m);
    assert.equal((await run('pdftotext', [pdf, '-'])).stdout.trim(), 'Hello Zebra!');
    assert.ok(bytes.includes('/F1 24 Tf'), 'set in 24 pt');

    // Rendered at 72 dpi (one pixel a point): the ink sits in a band across the middle.
    await run('pdftoppm', ['-r', '72', '-png', '-singlefile', pdf, join(artifactDir, 'pdf-sample')]);
    await run('pdftoppm', ['-r', '72', '-gray', '-singlefile', pdf, join(dir, 'page')]);
    const pgm = await readFile(join(dir, 'page.pgm'));
    const header = pgm.subarray(0, 15).toString('latin1').match(/^P5\s+(\d+)\s+(\d+)\s+255\s/);
    const [width, height] = [Number(header[1]), Number(header[2])];
    assert.deepEqual([width, height], [300, 300]);
    const pixels = pgm.subarray(header[0].length);
    const ink = { left: width, right: 0, top: height, bottom: 0 };
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        if (pixels[y * width + x] < 128) {
          ink.left = Math.min(ink.left, x); ink.right = Math.max(ink.right, x);
          ink.top = Math.min(ink.top, y); ink.bottom = Math.max(ink.bottom, y);
        }
      }
    }
    // About 131 pt of text, 17 pt cap height (23 with the descender-free "!"), centred.
    assert.ok(ink.right - ink.left > 120 && ink.right - ink.left < 140, JSON.stringify(ink));
    assert.ok(ink.bottom - ink.top > 14 && ink.bottom - ink.top < 24, JSON.stringify(ink));
    assert.ok(Math.abs((ink.left + ink.right) / 2 - 150) < 4 && Math.abs((ink.top + ink.bottom) / 2 - 150) < 4,
      JSON.stringify(ink));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test('the OMS simulator serves the test page from http://localhost:<port>', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'pa-sim-'));
  const portFile = join(dir, 'port');
  const simulator = spawn('python3', [join(repoRoot, 'tools/oms_simulator/oms_simulator.py'), '--port', '0',
    '--port-file', portFile, '--quiet', '--token', 'oms-secret'], { stdio: 'ignore' });
  closers.push(async () => {
    simulator.kill();
    await rm(dir, { recursive: true, force: true });
  });
  let port;
  await until(async () => (port = Number(await readFile(portFile, 'utf8').catch(() => ''))), 'the simulator', 30_000);

  const get = (path) => new Promise((resolve, reject) => {
    request({ host: '127.0.0.1', port, path }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject).end();
  });
  const page = await get('/test_oms.js');
  assert.equal(page.status, 200, 'served without the OMS token');
  assert.equal(page.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.deepEqual(page.body, await readFile(join(webDir, 'test_oms.js')), 'the file as it is');
  assert.equal((await get('/')).headers.location, '/test_oms.html');
  // Anything else is the OMS's business (here: refused without its token), never a file.
  for (const path of ['/../README.md', '/%2e%2e/README.md', '/.gitignore', '/web/style.css', '/nope.html']) {
    assert.ok([401, 404].includes((await get(path)).status), path);
  }
  assert.equal((await get('/api/print-agent/poll')).status, 401, 'the OMS API keeps its token check');

  const { context, page: shown } = await openTestPage(`http://localhost:${port}`);
  assert.equal(await shown.title(), 'OMS Simulator — Print Agent Test');
  assert.equal(await shown.inputValue('#test-payload'), ZPL_SAMPLE, 'its script ran');
  assert.equal(await shown.locator('.card').first().evaluate((c) => getComputedStyle(c).borderRadius), '12px');
  await context.close();
});

test('screenshots of the test page, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const { context, page } = await openTestPage(web.origin, { colorScheme });
    await storeTokenAndCheck(page, TOKEN);
    await page.selectOption('#test-profile', 'receipt_a4');
    await page.selectOption('#test-data-type', 'pdf');
    await page.click('#send-print-btn');
    await waitForResult(page, 'Документ');
    await screenshot(page, `test_oms-${colorScheme}`);
    await context.close();
  }
});
