// axe-core over the three pages in Chromium: WCAG 2.1 A and AA and best practices, light and dark,
// in each language a page can show, and in the states that bring out its other colours (paired,
// readiness marks, every job state, result messages). Any violation fails, with its rule and nodes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import {
  serveWeb, launchChromium, FakeAgent, installBridge, settle, until, startTestAgent, artifactDir,
} from './support.mjs';

const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const THEMES = ['light', 'dark'];
const LANGS = ['en', 'pl', 'uk'];

const PRINTERS = [{ name: 'Office', is_default: true }, { name: 'Zebra ZD420', is_default: false }, { name: 'Laser', is_default: false }];
const STATUSES = [
  { name: 'Office', state: 'idle', accepting_jobs: true, state_reasons: [], state_message: '', readiness: 'ready' },
  { name: 'Zebra ZD420', state: 'idle', accepting_jobs: true, state_reasons: ['media-empty-error'], state_message: '', readiness: 'attention' },
  { name: 'Laser', state: 'stopped', accepting_jobs: true, state_reasons: ['paused'], state_message: '', readiness: 'stopped' },
];
const JOB_STATES = ['completed', 'pending', 'held', 'stopped', 'aborted', 'canceled', 'failed', 'unknown'];
const JOBS = JOB_STATES.map((state, i) => {
  const at = new Date(Date.UTC(2026, 0, 2, 9, 30, 59 - i)).toISOString();
  return {
    id: i + 1, source: 'local', cloud_job_id: null, profile: 'label_post', printer: 'Office', format: 'pdf', size: 120,
    client_ref: null, queued_at: at, sent_at: at, ended_at: at, cups_job_id: 10 + i, state,
    reason: state === 'completed' ? '' : 'printer-stopped', message: state === 'completed' ? '' : 'Out of labels',
  };
});

const TOKEN = 'axe-token';
let browser, web, agent, agentWeb;

before(async () => {
  browser = await launchChromium();
  // The test page finds no agent at a closed port here, and the test agent through agentWeb.
  web = await serveWeb({ agentUrl: 'http://127.0.0.1:1', extraFiles: { '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>' } });
  agent = await startTestAgent(TOKEN);
  agentWeb = await serveWeb({ agentUrl: agent.url });
});

after(async () => {
  await mkdir(artifactDir, { recursive: true });
  await writeFile(join(artifactDir, 'axe.txt'),
    table.map((row) => `${row.where}\t${row.found.map((v) => v.rule).join(', ') || 'none'}\n`).join(''));
  await browser?.close();
  web?.close();
  agentWeb?.close();
  await agent?.stop();
});

// "rule: n" for each violated rule, and the nodes for the failure message.
async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const { violations } = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), TAGS);
  return violations.map((v) => ({
    rule: `${v.id}: ${v.nodes.length}`,
    nodes: v.nodes.map((n) => `${n.target.join(' ')} ${n.failureSummary.replace(/\s+/g, ' ')}`),
  }));
}

// Every case of a test is audited before the test fails, and the whole table is written to the
// artifacts (axe.txt), so that one run shows all there is.
const table = [];

function record(found, where) {
  table.push({ where, found });
}

function expectClean(prefix) {
  const dirty = table.filter((row) => row.where.startsWith(prefix) && row.found.length > 0);
  assert.deepEqual(dirty.map((row) => `${row.where}: ${row.found.map((v) => v.rule).join(', ')}`), [],
    dirty.flatMap((row) => row.found.flatMap((v) => v.nodes.map((n) => `${row.where}: ${n}`))).join('\n'));
}

async function newPage({ colorScheme, locale = 'en-US', agent }) {
  const context = await browser.newContext({ colorScheme, locale, viewport: { width: 800, height: 600 } });
  if (agent) await installBridge(context, agent);
  return { context, page: await context.newPage() };
}

test('settings page: no violations, light and dark, in each language, waiting and paired', async () => {
  for (const colorScheme of THEMES) {
    for (const lang of LANGS) {
      for (const paired of [false, true]) {
        const agent = new FakeAgent({
          settings: { lang, pair_token: paired ? 'tok-1' : null, profiles: { label_cdek: 'Zebra ZD420', label_post: 'Office', receipt_a4: 'Laser' } },
          printers: PRINTERS, printerStatuses: STATUSES, recentJobs: paired ? JOBS : [],
          media: { Office: { default: 'iso_a4_210x297mm', media: [{ name: 'iso_a4_210x297mm', width_mm: 210, height_mm: 297 }] } },
        });
        const { context, page } = await newPage({ colorScheme, agent });
        await page.goto(`${web.origin}/blank.html`);
        await page.evaluate((l) => localStorage.setItem('lang', l), lang);
        await page.goto(`${web.origin}/index.html`);
        await until(() => agent.commands().includes('plugin:autostart|is_enabled'), 'the settings page loaded');
        await until(() => agent.statusCalls.length >= 2, 'readiness and recent jobs');
        await settle(page);
        if (paired) {
          // Result texts in their colours: one saved, one failed test print.
          await page.click('#save-settings-btn');
          await page.waitForSelector('#save-status-msg.success');
          agent.fail('print_test_page', 'lp failed');
          await page.click('#test-label-cdek');
          await page.waitForSelector('#option-msg-label-cdek.error');
        }
        record(await audit(page), `index.html ${colorScheme} ${lang}${paired ? ' paired' : ''}`);
        await context.close();
      }
    }
  }
  expectClean('index.html');
});

test('pairing dialog: no violations, light and dark, in each language', async () => {
  for (const colorScheme of THEMES) {
    for (const lang of LANGS) {
      const { context, page } = await newPage({ colorScheme, agent: new FakeAgent() });
      await page.setViewportSize({ width: 380, height: 260 });
      await page.goto(`${web.origin}/pair.html?app_name=${encodeURIComponent('Shop A')}&lang=${lang}`);
      await page.waitForFunction(() => document.getElementById('app-name').textContent === 'Shop A');
      record(await audit(page), `pair.html ${colorScheme} ${lang}`);
      await context.close();
    }
  }
  expectClean('pair.html');
});

// Served from this computer with no agent behind the address the page says the agent is down;
// with the test agent and its token it is paired and its print card enabled.
test('test page: no violations, light and dark, agent down or paired, with a result message', async () => {
  for (const colorScheme of THEMES) {
    for (const locale of ['en-US', 'pl-PL', 'uk-UA']) {
      const { context, page } = await newPage({ colorScheme, locale });
      await page.goto(`${web.origin}/test_oms.html`);
      await page.waitForFunction(() => !document.getElementById('agent-access-msg').hidden);
      record(await audit(page), `test_oms.html ${colorScheme} ${locale}`);
      await page.evaluate(() => {
        const message = document.getElementById('print-result-msg');
        message.textContent = 'Помилка друку';
        message.className = 'status-msg error';
      });
      record(await audit(page), `test_oms.html ${colorScheme} ${locale} error message`);
      await context.close();
    }
    const { context, page } = await newPage({ colorScheme });
    await page.goto(`${agentWeb.origin}/test_oms.html`);
    await page.evaluate((t) => sessionStorage.setItem('print_agent_token', t), TOKEN);
    await page.click('#check-status-btn');
    await page.waitForFunction(() => document.getElementById('agent-authorized').className === 'status-badge active');
    record(await audit(page), `test_oms.html ${colorScheme} paired`);
    await page.evaluate(() => {
      const message = document.getElementById('print-result-msg');
      message.textContent = 'Документ успішно відправлено Агенту на друк!';
      message.className = 'status-msg success';
    });
    record(await audit(page), `test_oms.html ${colorScheme} paired, success message`);
    await context.close();
  }
  expectClean('test_oms.html');
});

// The token field's eye is drawn: without an emoji font (the test packages install one) the
// button looks exactly as with it, where a typed 👁️ would become an empty box.
test('the eye button is the same with and without an emoji font', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'pa-fonts-'));
  const config = join(dir, 'fonts.conf');
  await writeFile(config, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont>
    <rejectfont>
      <glob>*Emoji*</glob>
      <pattern><patelt name="family"><string>Noto Color Emoji</string></patelt></pattern>
      <pattern><patelt name="color"><bool>true</bool></patelt></pattern>
    </rejectfont>
  </selectfont>
  <cachedir>${join(dir, 'cache')}</cachedir>
</fontconfig>
`);
  const fonts = (env) => promisify(execFile)('fc-list', [':', 'family'], { env }).then(({ stdout }) => stdout);
  assert.match(await fonts(process.env), /Noto Color Emoji/, 'the emoji font is installed');
  assert.doesNotMatch(await fonts({ ...process.env, FONTCONFIG_FILE: config }), /Emoji/, 'and left out here');
  const plain = await launchChromium({ env: { ...process.env, FONTCONFIG_FILE: config } });
  try {
    const shots = {};
    for (const [name, target] of [['with', browser], ['without', plain]]) {
      for (const colorScheme of THEMES) {
        const agent = new FakeAgent({ settings: { lang: 'en', pair_token: 'tok-1' } });
        const context = await target.newContext({ colorScheme, viewport: { width: 800, height: 600 } });
        await installBridge(context, agent);
        const page = await context.newPage();
        await page.goto(`${web.origin}/index.html`);
        await until(() => agent.commands().includes('plugin:autostart|is_enabled'), 'the settings page loaded');
        shots[`${name}-${colorScheme}`] = await page.locator('#show-token-btn').screenshot();
        // The emoji as a character, under the field: a box there shows that the font is gone.
        await page.evaluate(() => {
          const probe = document.createElement('p');
          probe.textContent = 'Typed: 👁️';
          document.getElementById('token-section').append(probe);
        });
        await page.locator('#token-section').screenshot({ path: join(artifactDir, `eye-button-${name}-emoji-font-${colorScheme}.png`) });
        await context.close();
      }
    }
    for (const colorScheme of THEMES) {
      assert.ok(shots[`with-${colorScheme}`].equals(shots[`without-${colorScheme}`]), `the button alike, ${colorScheme}`);
    }
    assert.ok(!shots['with-light'].equals(shots['with-dark']), 'the icon follows the scheme');
  } finally {
    await plain.close();
    await rm(dir, { recursive: true, force: true });
  }
});

// Keyboard alone: Tab reaches every control in order, Space and Enter work them; the pairing
// dialog's answer goes with Enter.
test('keyboard only: the settings page and the pairing dialog', async () => {
  const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
  const tabOrder = async (page, count) => {
    const order = [];
    for (let i = 0; i < count; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    return order;
  };

  const agent = new FakeAgent({
    settings: { lang: 'en', pair_token: 'tok-1', profiles: { label_post: 'Office' } }, printers: PRINTERS,
    media: { Office: { default: 'iso_a4_210x297mm', media: [{ name: 'iso_a4_210x297mm', width_mm: 210, height_mm: 297 }] } },
  });
  const { context, page } = await newPage({ colorScheme: 'light', agent });
  await page.goto(`${web.origin}/index.html`);
  await until(() => agent.commands().includes('plugin:autostart|is_enabled'), 'the settings page loaded');
  await settle(page);
  const order = await tabOrder(page, 30);
  const first = ['lang-select', 'token-value', 'show-token-btn', 'reset-auth-btn', 'autostart-checkbox', 'printer-label-cdek'];
  assert.deepEqual(order.slice(0, first.length), first);
  for (const id of ['printer-label-post', 'media-label-post', 'test-label-post', 'printer-receipt-a4', 'save-settings-btn']) {
    assert.ok(order.includes(id), `${id} in the tab order ${order}`);
  }
  await page.focus('#show-token-btn');
  await page.keyboard.press('Space');
  assert.equal(await page.getAttribute('#token-value', 'type'), 'text');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#token-value', 'type'), 'password');
  await page.focus('#autostart-checkbox');
  await page.keyboard.press('Space');
  await until(() => agent.autostart === true, 'start at login switched on by Space');
  page.once('dialog', (dialog) => dialog.dismiss());  // the reset's confirmation, declined
  await page.focus('#reset-auth-btn');
  await page.keyboard.press('Enter');
  await page.focus('#save-settings-btn');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#save-status-msg.success');
  assert.equal(agent.settings.pair_token, 'tok-1', 'the declined reset kept the token');
  await context.close();

  const dialogAgent = new FakeAgent();
  const dialog = await newPage({ colorScheme: 'light', agent: dialogAgent });
  await dialog.page.goto(`${web.origin}/pair.html?app_name=Shop&lang=en`);
  await dialog.page.waitForFunction(() => document.getElementById('app-name').textContent === 'Shop');
  assert.deepEqual(await tabOrder(dialog.page, 3), ['close-btn', 'deny-btn', 'allow-btn']);
  await dialog.page.keyboard.press('Enter');
  await until(() => dialogAgent.calls.length === 1, 'the answer');
  assert.deepEqual(dialogAgent.calls[0].args, { confirmed: true });
  await dialog.context.close();

  // The test page's print card is out of the keyboard's reach while it is disabled, as it is out
  // of the pointer's; once paired, every control in it is reached.
  const oms = await newPage({ colorScheme: 'light' });
  await oms.page.goto(`${agentWeb.origin}/test_oms.html`);
  await oms.page.waitForFunction(() => document.getElementById('agent-available').textContent === ' Доступний');
  const disabled = await tabOrder(oms.page, 6);
  assert.deepEqual(disabled.slice(0, 2), ['check-status-btn', 'connect-agent-btn']);
  for (const id of ['test-profile', 'test-data-type', 'test-payload', 'send-print-btn']) assert.ok(!disabled.includes(id), `${id} in ${disabled}`);
  await oms.page.evaluate((t) => sessionStorage.setItem('print_agent_token', t), TOKEN);
  await oms.page.focus('#check-status-btn');
  await oms.page.keyboard.press('Enter');
  await oms.page.waitForFunction(() => document.getElementById('agent-authorized').className === 'status-badge active');
  await oms.page.focus('#check-status-btn');
  assert.deepEqual(await tabOrder(oms.page, 4), ['test-profile', 'test-data-type', 'test-payload', 'send-print-btn']);
  await oms.context.close();
});
