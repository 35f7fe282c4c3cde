// The settings page's printer readiness marks and recent jobs, in Chromium with the stand-in
// bridge: texts in the three languages, refreshes only while the page is visible, failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveWeb, launchChromium, FakeAgent, installBridge, settle, recordConsole, until, screenshot,
  pauseClock,
} from './support.mjs';

const PRINTERS = [
  { name: 'Zebra ZD420', is_default: false }, { name: 'Office', is_default: true },
  { name: 'Laser', is_default: false }, { name: 'Gone', is_default: false },
];
const STATUSES = [
  { name: 'Laser', state: 'stopped', accepting_jobs: true, state_reasons: ['paused'], state_message: 'Out of labels', readiness: 'stopped' },
  { name: 'Office', state: 'idle', accepting_jobs: true, state_reasons: [], state_message: '', readiness: 'ready' },
  { name: 'Zebra ZD420', state: 'idle', accepting_jobs: true, state_reasons: ['media-empty-error'], state_message: 'Ribbon low', readiness: 'attention' },
];
const MAPPED = { label_cdek: 'Zebra ZD420', label_post: 'Office', receipt_a4: 'Laser' };

// Newest first, as the agent gives them; one more than the page shows.
function jobs(count = 21) {
  const states = [
    ['aborted', 'job-aborted-by-system', 'the printer reports a paper jam'],
    ['pending', 'printer-stopped', 'Out of labels'],
    ['completed', '', ''],
    ['failed', '', 'lp (raw) failed: lp: The printer or class does not exist.'],
  ];
  return Array.from({ length: count }, (_, i) => {
    const [state, reason, message] = states[i % states.length];
    const at = new Date(Date.UTC(2026, 0, 2, 9, 30, 59 - i)).toISOString();
    return {
      id: count - i, source: i === 0 ? 'cloud' : 'local', cloud_job_id: i === 0 ? 'c-1' : null,
      profile: 'label_cdek', printer: 'Zebra ZD420', format: 'zpl', size: 120, client_ref: `ref-${i}`,
      queued_at: at, sent_at: at, ended_at: state === 'pending' ? null : at, cups_job_id: 100 - i,
      state, reason, message,
    };
  });
}

const WORDS = {
  en: {
    marks: ['Needs attention: out of paper or labels', 'Ready', 'Stopped'],
    states: ['Aborted', 'Waiting', 'Printed', 'Failed'], title: 'Recent jobs', empty: 'No jobs yet',
    unknown: 'Not found in CUPS',
  },
  pl: {
    marks: ['Wymaga uwagi: brak papieru lub etykiet', 'Gotowa', 'Zatrzymana'],
    states: ['Przerwane', 'Oczekuje', 'Wydrukowane', 'Nieudane'], title: 'Ostatnie zadania', empty: 'Brak zadań',
    unknown: 'Brak w CUPS',
  },
  uk: {
    marks: ['Потребує уваги: закінчився папір або етикетки', 'Готовий', 'Зупинено'],
    states: ['Перервано', 'Очікує', 'Надруковано', 'Не вдалося'], title: 'Останні завдання', empty: 'Завдань ще не було',
    unknown: 'Немає в CUPS',
  },
};
const MARK_IDS = ['readiness-label-cdek', 'readiness-label-post', 'readiness-receipt-a4'];

let browser, web;

before(async () => {
  browser = await launchChromium();
  web = await serveWeb({ extraFiles: { '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>' } });
});

after(async () => {
  await browser?.close();
  web?.close();
});

async function open(agent, { lang = 'en', colorScheme = 'light', clock = false } = {}) {
  const context = await browser.newContext({ locale: 'en-US', colorScheme, viewport: { width: 800, height: 600 } });
  await installBridge(context, agent);
  const page = await context.newPage();
  const console = recordConsole(page);
  if (clock) await page.clock.install();
  await page.goto(`${web.origin}/blank.html`);
  await page.evaluate((l) => localStorage.setItem('lang', l), lang);
  await page.goto(`${web.origin}/index.html`);
  await until(() => agent.statusCalls.length >= 2, 'the first readiness and jobs refresh');
  await settle(page);
  return { context, page, console };
}

const marks = (page) => page.evaluate((ids) => ids.map((id) => {
  const mark = document.getElementById(id);
  return mark.hidden ? null : [mark.className, mark.textContent.trim()];
}), MARK_IDS);
const jobRows = (page) => page.locator('#recent-jobs > li').evaluateAll((items) => items.map((item) => [
  item.className, item.querySelector('.job-state').textContent, item.querySelector('.job-what').textContent,
  item.querySelector('.job-reason')?.textContent ?? null]));

test('readiness marks and recent jobs in each language, light and dark', async () => {
  const shots = [];
  for (const lang of ['en', 'pl', 'uk']) {
    for (const colorScheme of ['light', 'dark']) {
      const agent = new FakeAgent({
        printers: PRINTERS, settings: { pair_token: 't', profiles: MAPPED, lang }, printerStatuses: STATUSES,
        recentJobs: jobs(),
      });
      const { context, page, console } = await open(agent, { lang, colorScheme });
      const words = WORDS[lang];
      assert.deepEqual(await marks(page), [
        ['readiness-mark attention', words.marks[0]],
        ['readiness-mark ready', words.marks[1]],
        ['readiness-mark stopped', words.marks[2]],
      ]);
      // The printer's own words are kept for a pointer that rests on the mark.
      assert.equal(await page.locator('#readiness-receipt-a4').getAttribute('title'), 'Out of labels');
      assert.equal(await page.locator('#i18n-jobs-title').textContent(), words.title);
      assert.equal(await page.locator('#jobs-empty').isHidden(), true);
      const rows = await jobRows(page);
      assert.equal(rows.length, 20, 'the last 20 only');
      assert.deepEqual(rows.slice(0, 4), [
        ['job-item aborted', words.states[0], 'label_cdek → Zebra ZD420', 'the printer reports a paper jam'],
        ['job-item pending', words.states[1], 'label_cdek → Zebra ZD420', 'Out of labels'],
        ['job-item completed', words.states[2], 'label_cdek → Zebra ZD420', null],
        ['job-item failed', words.states[3], 'label_cdek → Zebra ZD420', 'lp (raw) failed: lp: The printer or class does not exist.'],
      ]);
      // The settings conversation is the one the page always had.
      assert.deepEqual(agent.commands(), ['get_system_printers', 'get_settings', 'plugin:autostart|is_enabled']);
      assert.deepEqual(console.filter((m) => m.type === 'error'), []);
      shots.push(await screenshot(page, `settings-readiness-${lang}-${colorScheme}`));

      // Another printer picked: its mark follows at once, before any save.
      await page.selectOption('#printer-label-cdek', 'Office');
      await page.selectOption('#printer-label-post', 'Gone');
      await page.selectOption('#printer-receipt-a4', '');
      assert.deepEqual(await marks(page), [
        ['readiness-mark ready', words.marks[1]], ['readiness-mark unknown', words.unknown], null]);
      await context.close();
    }
  }
  // An agent without jobs: the empty line.
  const agent = new FakeAgent({ printers: PRINTERS, settings: { profiles: {}, lang: 'en' } });
  const { context, page } = await open(agent);
  assert.equal(await page.locator('#jobs-empty').textContent(), 'No jobs yet');
  assert.equal(await page.locator('#jobs-empty').isVisible(), true);
  assert.deepEqual(await marks(page), [null, null, null]);
  await context.close();
  process.stdout.write(`screenshots:\n${shots.join('\n')}\n`);
});

async function setVisibility(page, state) {
  await page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

test('refreshed every 5 s while visible, never while hidden, at once when shown again', async () => {
  const agent = new FakeAgent({
    printers: PRINTERS, settings: { profiles: MAPPED, lang: 'en' }, printerStatuses: STATUSES, recentJobs: [],
  });
  const { context, page } = await open(agent, { clock: true });
  await pauseClock(page);  // time stands still between the steps
  const count = () => agent.statusCalls.length;
  assert.equal(count(), 2);
  await page.clock.runFor(5000);
  await settle(page);
  assert.equal(count(), 4);
  assert.deepEqual(agent.statusCalls.slice(2).map((c) => c.cmd), ['get_printers_status', 'get_recent_jobs']);

  // A change in CUPS shows with the next refresh.
  agent.printerStatuses = STATUSES.map((s) => (s.name === 'Laser' ? { ...s, state: 'idle', state_reasons: [], readiness: 'ready' } : s));
  agent.recentJobs = jobs(1);
  await page.clock.runFor(5000);
  await settle(page);
  assert.deepEqual((await marks(page))[2], ['readiness-mark ready', 'Ready']);
  assert.equal((await jobRows(page)).length, 1);

  await setVisibility(page, 'hidden');
  const hiddenAt = count();
  await page.clock.runFor(60_000);
  await settle(page);
  assert.equal(count(), hiddenAt, 'nothing asked while hidden');

  await setVisibility(page, 'visible');
  await settle(page);
  assert.equal(count(), hiddenAt + 2, 'asked again once shown');
  await page.clock.runFor(5000);
  await settle(page);
  assert.equal(count(), hiddenAt + 4);
  await context.close();
});

test('a failing readiness command hides the marks and is logged; the jobs still show', async () => {
  const agent = new FakeAgent({
    printers: PRINTERS, settings: { profiles: MAPPED, lang: 'en' }, printerStatuses: STATUSES, recentJobs: jobs(2),
  });
  agent.fail('get_printers_status', "Can't reach the CUPS scheduler at /run/cups/cups.sock: Connection refused");
  const { context, page, console } = await open(agent);
  assert.deepEqual(await marks(page), [null, null, null]);
  assert.equal((await jobRows(page)).length, 2);
  assert.deepEqual(console.filter((m) => m.type === 'error').map((m) => m.text),
    ["Printer readiness unavailable: Can't reach the CUPS scheduler at /run/cups/cups.sock: Connection refused"]);
  await context.close();
});
