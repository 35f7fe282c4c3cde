// The OMS test page as the OMS serves it (HTTPS, the production origin https://oms.example, an
// address Chromium counts as public) behind Chromium's local-network permission, against the
// real headless agent with a fake lp: refused, the page says the browser blocks it and nothing
// reaches the agent; allowed, it pairs (answered from the terminal) and prints; with the agent
// stopped, it says the agent is not running.
// Ports 443 and 12998 are fixed, so the whole file runs in a network namespace of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:https';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { inPrivateNetwork, recordConsole, screenshot, until, webDir } from './support.mjs';

const run = promisify(execFile);
const ORIGIN = 'https://oms.example';  // OMS_DOMAIN's production origin, admitted by the agent's CORS rule
const PAGE = `${ORIGIN}/test_oms.html`;
const AGENT = 'http://127.0.0.1:12998';
const AGENT_PORT_HEX = '32C6';  // 12998 as /proc/net/tcp writes it
const ZPL_SAMPLE = '^XA\n^FO50,50^A0N,50,50^FDPrint Agent Test^FS\n^FO50,150^A0N,30,30^FDZebra GK420d Connected!^FS\n'
  + '^FO50,220^BY3\n^BCN,100,Y,N,N\n^FD12345678^FS\n^XZ';
const CHECK = 'Перевірити статус';
const TEXTS = {
  ask: `Натисніть «${CHECK}»: браузер запитає, чи може цей сайт звертатися до додатків і пристроїв на цьому комп'ютері. `
    + 'Дозвольте це.',
  blocked: {
    en: 'The browser does not let this page reach Print Agent on this computer. Open the site settings (the icon left '
      + 'of the address), allow this site to reach apps and devices on this computer (in Chrome: "Apps on device"), '
      + `then press "${CHECK}" again.`,
    pl: 'Przeglądarka nie pozwala tej stronie połączyć się z Print Agent na tym komputerze. Otwórz ustawienia witryny '
      + '(ikona po lewej stronie adresu), zezwól tej witrynie na dostęp do aplikacji i urządzeń na tym komputerze '
      + `(w Chrome: „Aplikacje na urządzeniu”), a potem ponownie naciśnij „${CHECK}”.`,
    uk: "Браузер не дозволяє цій сторінці звертатися до Print Agent на цьому комп'ютері. Відкрийте налаштування сайту "
      + "(значок ліворуч від адреси), дозвольте цьому сайту доступ до додатків і пристроїв на цьому комп'ютері "
      + `(у Chrome: «Установлені додатки»), потім знову натисніть «${CHECK}».`,
  },
  down: `Print Agent не запущено на цьому комп'ютері. Запустіть його, потім знову натисніть «${CHECK}».`,
};
const DENIED_LINE = 'Permission was denied for this request to access the `loopback` address space.';

inPrivateNetwork(import.meta.url, defineTests);

// web/ over HTTPS on 127.0.0.1:443 with a certificate made for this run.
async function serveOms(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=oms.example', '-addext', 'subjectAltName=DNS:oms.example']);
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };
  const server = createServer({ key: await readFile(key), cert: await readFile(cert) }, async (request, response) => {
    const path = new URL(request.url, ORIGIN).pathname;
    try {
      if (!/^\/[\w.-]+$/.test(path) || path === '/favicon.ico') throw new Error('not a page file');
      const body = await readFile(join(webDir, path));
      response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(443, '127.0.0.1', resolve));
  return server;
}

// The real program, headless, in a home of its own, with a fake lp that keeps each call's
// arguments and document under <home>/lp/<n>/ and a fake lpstat whose default printer is
// Zebra_ZD420 (the agent's settings map no profile, so every job goes there).
async function startAgent(dir) {
  const program = process.env.PRINT_AGENT ?? join(dirname(process.env.TEST_AGENT ?? '.'), '..', 'print-agent');
  const home = join(dir, 'home');
  const bin = join(home, 'bin');
  const lpDir = join(home, 'lp');
  await mkdir(bin, { recursive: true });
  await mkdir(lpDir);
  await writeFile(join(bin, 'lp'), `#!/bin/sh
call=$(mktemp -d '${lpDir}/.call.XXXXXX')
printf '%s\\n' "$@" > "$call/argv"
for last; do :; done
cat "$last" > "$call/document"
mv "$call" '${lpDir}'/$(date +%s%N)
echo 'request id is Zebra_ZD420-7 (1 file(s))'
`);
  await writeFile(join(bin, 'lpstat'),
    '#!/bin/sh\ncase "$1" in\n  -e) echo Office; echo Zebra_ZD420 ;;\n  -d) echo "system default destination: Zebra_ZD420" ;;\nesac\n');
  await chmod(join(bin, 'lp'), 0o755);
  await chmod(join(bin, 'lpstat'), 0o755);
  await mkdir(join(home, 'run'), { mode: 0o700 });
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    CUPS_SERVER: join(home, 'no-cupsd.sock'),
    NO_COLOR: '1',
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await until(async () => (await fetch(`${AGENT}/status`).catch(() => null))?.ok, `the agent (${output})`, 30_000);
  return {
    env,
    output: () => output,
    // Answers the waiting pairing request from a terminal, as a user without a display would.
    async answerPairing(answer) {
      const terminal = spawn(program, ['--pairing'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      let said = '';
      terminal.stdout.on('data', (chunk) => { said += chunk; });
      terminal.stderr.on('data', (chunk) => { said += chunk; });
      terminal.stdin.end(`${answer}\n`);
      const code = await new Promise((resolve) => terminal.on('exit', resolve));
      return { code, said };
    },
    async printed() {
      const calls = (await readdir(lpDir)).filter((name) => !name.startsWith('.')).sort();
      return Promise.all(calls.map(async (name) => ({
        argv: (await readFile(join(lpDir, name, 'argv'), 'utf8')).trimEnd().split('\n'),
        document: await readFile(join(lpDir, name, 'document'), 'utf8'),
      })));
    },
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// Both ends of every connection to the agent's port in this namespace (listener aside), keyed
// "local>peer", with what that end has received (ss leaves bytes_received out while it is 0).
// A closed one stays listed for a minute (TIME-WAIT), so none slips by unseen.
async function agentConnections() {
  const { stdout } = await run('ss', ['-Htina', '( sport = :12998 or dport = :12998 )']);
  const connections = new Map();
  let current = null;
  for (const line of stdout.split('\n')) {
    if (/^\S/.test(line)) {
      const [state, , , local, peer] = line.trim().split(/\s+/);
      current = state === 'LISTEN' ? null : `${local}>${peer}`;
      if (current) connections.set(current, { state, received: 0 });
    } else if (current) {
      const received = line.match(/bytes_received:(\d+)/);
      if (received) connections.get(current).received = Number(received[1]);
    }
  }
  return connections;
}

const newSince = (before, now) => [...now].filter(([key]) => !before.has(key));

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // The OMS's name, its own certificate, and an address Chromium counts as the internet's.
      '--host-resolver-rules=MAP oms.example 127.0.0.1', '--ignore-certificate-errors',
      '--ip-address-space-overrides=127.0.0.1:443=public'],
  });
}

const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
const dotColor = (page) => page.locator('#agent-available .status-indicator').evaluate((d) => getComputedStyle(d).backgroundColor);
const cardState = (page) => page.locator('#print-test-card').evaluate((c) => `${getComputedStyle(c).opacity}/${getComputedStyle(c).pointerEvents}`);
const accessLine = (page) => page.locator('#agent-access-msg').evaluate((e) => (e.hidden ? null : { text: e.textContent, lang: e.lang }));

async function expectBlocked(page, lang = 'uk') {
  // The line asked the user to press the button before, in the same language: wait for its text.
  await page.waitForFunction((expected) => {
    const line = document.getElementById('agent-access-msg');
    return !line.hidden && line.textContent === expected;
  }, TEXTS.blocked[lang]).catch(() => {});
  assert.deepEqual(await accessLine(page), { text: TEXTS.blocked[lang], lang });
  assert.equal(await text(page, '#agent-available'), ' Недоступний');
  assert.equal(await dotColor(page), 'rgb(245, 158, 11)');
  assert.equal(await text(page, '#agent-authorized'), 'Не авторизований');
  assert.equal(await page.isVisible('#connect-agent-btn'), false);
  assert.equal(await cardState(page), '0.6/none');
}

async function waitForResult(page, prefix) {
  await page.waitForFunction((p) => document.getElementById('print-result-msg').textContent.startsWith(p), prefix,
    { timeout: 70_000 });
  return text(page, '#print-result-msg');
}

function defineTests() {
  let dir, oms, agent, browser;

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'pa-lna-'));
    oms = await serveOms(dir);
    agent = await startAgent(dir);
    browser = await launch();
    console.log(`# Chromium ${browser.version()}`);  // docs/integration.md says which version it was checked with
  });

  after(async () => {
    await browser?.close();
    oms?.close();
    if (agent) await agent.stop();
    await rm(dir, { recursive: true, force: true });
  });

  async function openPage({ colorScheme = 'light', locale = 'en-US', grant = false, loopback } = {}) {
    const context = await browser.newContext({ colorScheme, locale, viewport: { width: 800, height: 600 } });
    if (grant) await context.grantPermissions(['local-network-access'], { origin: ORIGIN });
    const page = await context.newPage();
    if (loopback) {
      // As the site settings would hold it: the permission set before the page is opened.
      const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
      await (await browser.newBrowserCDPSession()).send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: loopback, origin: ORIGIN,
        browserContextId: targetInfo.browserContextId,
      });
    }
    const console = recordConsole(page);
    const agentRequests = [];
    page.on('request', (request) => request.url().startsWith(AGENT) && agentRequests.push(request.url()));
    await page.goto(PAGE);
    return { context, page, console, agentRequests };
  }

  test('refused: the page says the browser blocks it, never that the agent is down, and nothing reaches the agent', async () => {
    const seen = await agentConnections();
    const { context, page, console, agentRequests } = await openPage();
    // Not asked yet: at load there is no click, so the page asks the user to press the button.
    await page.waitForFunction(() => !document.getElementById('agent-access-msg').hidden);
    assert.deepEqual(await accessLine(page), { text: TEXTS.ask, lang: 'uk' });
    assert.deepEqual(agentRequests, [], 'no request before a click');
    assert.equal(await text(page, '#agent-available'), ' Агент недоступний');
    await screenshot(page, 'lna-ask-light');

    // The click raises the browser's question; headless Chromium answers it "deny".
    await page.click('#check-status-btn');
    await expectBlocked(page);
    assert.equal(await page.evaluate(async () => (await navigator.permissions.query({ name: 'loopback-network' })).state), 'denied');
    assert.deepEqual(agentRequests, [`${AGENT}/status`], 'the one status check, refused by the browser');
    // Chromium connects before it checks the address it reached, then sends nothing.
    const afterClick = await agentConnections();
    for (const [key, end] of newSince(seen, afterClick)) {
      if (!key.startsWith('127.0.0.1:12998>')) continue;  // Chromium's end
      assert.notEqual(end.state, 'TIME-WAIT', `${key} closed before it could be read`);
      assert.equal(end.received, 0, `${key}: ${JSON.stringify([...afterClick])}`);
    }
    assert.ok(console.some((m) => m.type === 'error' && m.text.endsWith(DENIED_LINE)), JSON.stringify(console));

    // Loaded again: blocked at once, without a request; the button gives the same answer.
    agentRequests.length = 0;
    await page.reload();
    await expectBlocked(page);
    await page.click('#check-status-btn');
    await expectBlocked(page);
    assert.deepEqual(agentRequests, []);
    assert.deepEqual(newSince(afterClick, await agentConnections()), [], 'no further connection to the agent');
    await context.close();

    // The message in the page's language, whatever the browser's is; in another page language
    // (an OMS page that sets its own), in that one, or English. The agent's port untouched again.
    for (const [locale, pageLang, lang] of [['pl-PL', null, 'uk'], ['de-DE', null, 'uk'], ['uk-UA', 'pl', 'pl'], ['uk-UA', 'de', 'en']]) {
      for (const colorScheme of locale === 'de-DE' ? ['light', 'dark'] : ['light']) {
        const opened = await openPage({ locale, colorScheme, loopback: 'denied' });
        await expectBlocked(opened.page, 'uk');
        if (pageLang) {
          await opened.page.evaluate((l) => { document.documentElement.lang = l; }, pageLang);
          await opened.page.click('#check-status-btn');
          await expectBlocked(opened.page, lang);
        }
        assert.deepEqual(opened.agentRequests, []);
        if (locale === 'de-DE') await screenshot(opened.page, `lna-blocked-${colorScheme}`);
        if (pageLang === 'pl') await screenshot(opened.page, 'lna-blocked-pl-light');
        await opened.context.close();
      }
    }
    assert.deepEqual(newSince(afterClick, await agentConnections()), []);
  });

  test('allowed: status, a pairing answered from the terminal, a print that reaches lp; revoked, the print goes to the browser', async () => {
    const { context, page, console } = await openPage({ grant: true });
    await page.waitForSelector('#connect-agent-btn', { state: 'visible' });
    assert.equal(await text(page, '#agent-available'), ' Доступний');
    assert.equal(await accessLine(page), null);

    await page.click('#connect-agent-btn');
    const terminal = await agent.answerPairing('y');
    assert.equal(terminal.code, 0, terminal.said);
    assert.match(terminal.said, /"Norva OMS Simulator" asks to print on this computer/);
    assert.equal(await waitForResult(page, 'Успішне'), 'Успішне спряження!');
    await page.waitForFunction(() => document.getElementById('agent-authorized').textContent === 'Авторизований (0.1.3)');
    assert.equal(await cardState(page), '1/auto');
    const token = await page.evaluate(() => sessionStorage.getItem('print_agent_token'));
    assert.match(token, /^[0-9a-f-]{36}$/);

    await page.click('#send-print-btn');
    assert.equal(await waitForResult(page, 'Документ'), 'Документ успішно відправлено Агенту на друк!');
    await until(async () => (await agent.printed()).length === 1, 'the lp call');
    const [printed] = await agent.printed();
    assert.deepEqual(printed.argv.slice(0, 4), ['-d', 'Zebra_ZD420', '-o', 'raw']);
    assert.equal(printed.document, ZPL_SAMPLE);
    assert.deepEqual(console.filter((m) => m.type === 'error'), []);
    await screenshot(page, 'lna-reachable-light');

    // The merchant takes the permission back in the site settings (here: it asks again, and
    // headless Chromium says no). The card is still enabled; the print falls back to the browser.
    await context.clearPermissions();
    await context.route(`${ORIGIN}/test-print-fallback.pdf`, (route) => route.fulfill({ status: 200, body: 'fallback document' }));
    const popup = context.waitForEvent('page');
    await page.click('#send-print-btn');
    assert.equal((await popup).url(), `${ORIGIN}/test-print-fallback.pdf`);
    assert.equal(await waitForResult(page, 'Друк'), 'Друк перенаправлено в браузер (Fallback). Token: Є, StatusAuth: false');
    assert.deepEqual(await accessLine(page), { text: TEXTS.blocked.uk, lang: 'uk' });
    assert.equal((await agent.printed()).length, 1, 'nothing more printed');
    await context.close();

    const dark = await openPage({ grant: true, colorScheme: 'dark' });
    await dark.page.evaluate((t) => sessionStorage.setItem('print_agent_token', t), token);
    await dark.page.click('#check-status-btn');
    await dark.page.waitForFunction(() => document.getElementById('agent-authorized').textContent === 'Авторизований (0.1.3)');
    await screenshot(dark.page, 'lna-reachable-dark');
    await dark.context.close();
  });

  test('allowed, agent stopped: the page says the agent is not running', async () => {
    assert.deepEqual(await agent.stop(), { code: 0, signal: null }, agent.output());
    agent = null;
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await openPage({ grant: true, colorScheme });
      await page.waitForFunction(() => document.getElementById('agent-available').textContent === ' Недоступний');
      assert.deepEqual(await accessLine(page), { text: TEXTS.down, lang: 'uk' });
      assert.equal(await dotColor(page), 'rgb(239, 68, 68)');
      assert.equal(await cardState(page), '0.6/none');
      await screenshot(page, `lna-not-running-${colorScheme}`);
      await context.close();
    }
  });
}
