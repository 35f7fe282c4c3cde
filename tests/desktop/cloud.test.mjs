// The cloud link in the real program, its poller pointed at the OMS simulator: each answer of the
// OMS shows in the settings window's cloud badge and in the tray's tooltip and mark, "Check now"
// asks again at once, and the way back to connected. Light in English, dark in Ukrainian; the
// screenshots are kept to look at, and the table of what was shown is written beside them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  makeHome, startAgent, cleanUp, page, waitFor, clickTrayItem, visibleWindows, windowGeometry,
  frameGeometry, takeScreenshot, trayEvents, artifacts, x,
} from './desktop.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TOKEN = '5b1e0c7a-2f4d-4e8b-9a6c-3d2f1e0b9a8c';
const darkDesktop = { QT_QPA_PLATFORMTHEME: 'gtk3', GTK_THEME: 'Adwaita:dark' };

// The OMS simulator on a free loopback port; script() replaces its poll answers.
async function startSimulator() {
  const dir = await mkdtemp(join(tmpdir(), 'pa-oms-'));
  const portFile = join(dir, 'port');
  const child = spawn('python3', [join(here, '..', '..', 'tools', 'oms_simulator', 'oms_simulator.py'),
    '--port', '0', '--port-file', portFile, '--quiet', '--web-dir', ''], { stdio: 'ignore' });
  const port = await waitFor('the OMS simulator', async () => Number((await readFile(portFile, 'utf8')).trim()));
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async script(polls) {
      const response = await fetch(`${url}/__script`, { method: 'POST', body: JSON.stringify({ polls }) });
      assert.equal(response.status, 200);
    },
    async polls() {
      const requests = await (await fetch(`${url}/__requests`)).json();
      return requests.filter((r) => r.path === '/api/print-agent/poll');
    },
    async stop() {
      child.kill();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

async function onlyWindow(title) {
  const [id] = await waitFor(`the window "${title}"`, async () => {
    const found = await visibleWindows(title);
    return found.length === 1 && found;
  });
  return id;
}

const shown = (settings) => settings.evaluate(() => ({
  badge: document.getElementById('cloud-status').textContent,
  state: document.getElementById('cloud-status').className.replace('status-badge-cloud ', ''),
  detail: document.getElementById('cloud-detail').textContent,
  busy: document.getElementById('cloud-check-btn').disabled,
}));

async function tray(agent) {
  const events = await trayEvents(agent);
  return {
    tooltip: events.filter((e) => e.event === 'tooltip').at(-1)?.text,
    attention: events.filter((e) => e.event === 'attention').at(-1)?.on ?? false,
  };
}

// The OMS's answer for a while, one state the agent is to show, and what it says in the tray.
const STEPS = [
  { state: 'token_refused', answer: 401, line: { en: 'Cloud printing stopped: the OMS refused this pairing. Pair again.',
    uk: 'Хмарний друк зупинено: OMS не приймає це спряження. Виконайте спряження ще раз.' } },
  { state: 'unreachable', answer: 503, line: {
    en: "Cloud printing interrupted: can't reach the OMS (HTTP 503 Service Unavailable). Retrying automatically.",
    uk: "Хмарний друк перервано: немає зв'язку з OMS (HTTP 503 Service Unavailable). Агент повторює спроби автоматично." } },
  { state: 'unexpected_answer', answer: '200, a page', poll: { status: 200, body: '<html>Down for maintenance</html>', content_type: 'text/html' },
    line: {
      en: 'Cloud printing interrupted: the OMS answered, but not with a job list (perhaps a maintenance page or a proxy). Retrying automatically.',
      uk: 'Хмарний друк перервано: OMS відповідає, але не списком завдань (можливо, це сторінка технічного обслуговування або проксі). Агент повторює спроби автоматично.' } },
  { state: 'outdated', answer: 426, line: {
    en: "Cloud printing paused: this Print Agent is outdated. Update it with your system's software updates.",
    uk: 'Хмарний друк призупинено: цей Print Agent застарів. Оновіть його через оновлення програм вашої системи.' } },
  { state: 'connected', answer: 200, line: null },  // asked during the outdated pause
];

// Opens the settings window, shows each state in turn and returns the rows of the table.
async function walkThroughStates(agent, oms, { lang, scheme }) {
  await clickTrayItem(agent, 'settings');
  const main = await onlyWindow('Print Agent');
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await settings.waitForLoadState('load');
  const rows = [];
  const record = async (state, answer, expectedLine, name = state) => {
    const now = await waitFor(`the badge for ${state}`, async () => {
      const s = await shown(settings);
      return s.state === state && !s.busy && s;
    }, { timeout: 20000 });
    const told = await waitFor(`the tray for ${state}`, async () => {
      const t = await tray(agent);
      const expected = expectedLine ? `Print Agent\n${expectedLine}` : 'Print Agent';
      return t.tooltip === expected && t.attention === (expectedLine !== null) && t;
    });
    // Drawn as the DOM now says (two frames), with no pointer left over the button.
    await settings.mouse.move(1, 1);
    await settings.evaluate(() => new Promise((done) => { requestAnimationFrame(() => requestAnimationFrame(done)); }));
    const geometry = await windowGeometry(main);
    const file = await takeScreenshot(`settings-cloud-${name}-${lang}-${scheme}`, await frameGeometry(main), { painted: geometry });
    // The tray icon itself, plain and marked (trayer's panel holds only ours).
    const panel = (await x('xdotool', 'search', '--classname', 'panel')).trim().split('\n')[0];
    await takeScreenshot(`tray-cloud-${name}-${lang}-${scheme}`, await windowGeometry(panel));
    rows.push({ lang, scheme, answer, state, tooltip: told.tooltip, attention: told.attention, badge: now.badge, detail: now.detail, file });
  };

  await record('connected', 200, null);
  for (const step of STEPS) {
    await oms.script(Array(4).fill(step.poll ?? (step.answer === 200 ? { jobs: [] } : { status: step.answer })));
    const before = (await oms.polls()).length;
    const asked = Date.now();
    await settings.click('#cloud-check-btn');
    // The check ends the back-off (or the hour's pause) at once.
    await waitFor('the poll asked for', async () => (await oms.polls()).length > before, { timeout: 5000 });
    assert.ok(Date.now() - asked < 2000, `the poll started ${Date.now() - asked} ms after the click`);
    await record(step.state, step.answer, step.line?.[lang] ?? null, step.state === 'connected' ? 'connected-again' : step.state);
  }
  return rows;
}

test('each OMS answer in the settings window and the tray, light and dark', async () => {
  const oms = await startSimulator();
  after(() => oms.stop());
  const rows = [];
  for (const { lang, scheme, env } of [
    { lang: 'en', scheme: 'light', env: {} },
    { lang: 'uk', scheme: 'dark', env: darkDesktop },
  ]) {
    await oms.script([]);
    const home = await makeHome({ lang: lang === 'uk' ? 'uk_UA.UTF-8' : 'en_US.UTF-8', settings: { pair_token: TOKEN, profiles: {}, lang } });
    const agent = await startAgent(home, { PRINT_AGENT_TEST_OMS_URL: oms.url, ...env });
    try {
      rows.push(...await walkThroughStates(agent, oms, { lang, scheme }));
      // The OMS heard the same poll as ever: the token and the version, nothing more.
      const last = (await oms.polls()).at(-1);
      assert.equal(last.headers.authorization, `Bearer ${TOKEN}`);
      assert.equal(last.headers['x-print-agent-version'], '0.1.3');
    } finally {
      await cleanUp(agent);
    }
  }
  const table = ['| language, scheme | simulator answer | state | tooltip | badge | line under it | screenshot |',
    '|---|---|---|---|---|---|---|',
    ...rows.map((r) => `| ${r.lang}, ${r.scheme} | ${r.answer} | ${r.state} | ${r.tooltip.replace(/\n/g, ' / ')}${r.attention ? ' (marked)' : ''} | ${r.badge} | ${r.detail} | ${r.file} |`)];
  await mkdir(artifacts, { recursive: true });
  await writeFile(join(artifacts, 'cloud-states.md'), `${table.join('\n')}\n`);
  process.stdout.write(`${table.join('\n')}\n`);
});
