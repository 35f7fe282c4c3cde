// The cloud link on the settings page, in Chromium with the stand-in bridge: the third badge and
// the line under it for each state and cause of no answer, in the three languages; "Check now"
// follows the poll it starts; an agent that can't tell shows no badge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveWeb, launchChromium, FakeAgent, installBridge, settle, recordConsole, until, screenshot,
} from './support.mjs';

let browser, web;

before(async () => {
  browser = await launchChromium();
  web = await serveWeb({ extraFiles: { '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>' } });
});

after(async () => {
  await browser?.close();
  web?.close();
});

// Today at this UTC time (the pages run in UTC here), as the agent writes times.
function today(hours, minutes) {
  const time = new Date();
  time.setUTCHours(hours, minutes, 0, 0);
  return time.toISOString();
}

function status(state, fields = {}) {
  return {
    state, since: today(9, 0), reason: null, cause: null, last_answer: null, jobs_today: 0, next_try: null, paused_until: null,
    checking: false, ...fields,
  };
}

const STATES = {
  connected: status('connected', { last_answer: today(9, 15), jobs_today: 3, next_try: today(9, 16) }),
  not_paired: status('not_paired', { next_try: today(9, 16) }),
  token_refused: status('token_refused', { reason: 'HTTP 401 Unauthorized', next_try: today(9, 1) }),
  unreachable: status('unreachable', { reason: "Couldn't connect to server", cause: 'refused', next_try: today(9, 1) }),
  outdated: status('outdated', { next_try: today(10, 0), paused_until: today(10, 0) }),
  unexpected_answer: status('unexpected_answer', { reason: 'HTTP 200 OK', next_try: today(9, 1) }),
  // Causes: a timeout in words; one without words of its own in the agent's (curl's short) words.
  unreachable_timed_out: status('unreachable', { reason: 'Timeout was reached', cause: 'timed_out', next_try: today(9, 1) }),
  unreachable_other: status('unreachable', { reason: 'SSL connect error', cause: 'other', next_try: today(9, 1) }),
};

// [badge, line under it] by language and state.
const SHOWN = {
  en: {
    connected: ['Cloud: connected', 'Last answer from the OMS at 9:15:00 AM. Cloud jobs today: 3.'],
    not_paired: ['Cloud: not paired', 'Cloud jobs are fetched once this agent is paired with the OMS.'],
    token_refused: ['Cloud: pairing refused',
      'Since 9:00:00 AM the OMS refuses this pairing (HTTP 401 Unauthorized). Pair the agent again from the OMS. Next try at 9:01:00 AM.'],
    unreachable: ['Cloud: unreachable',
      "Since 9:00:00 AM the OMS can't be reached: connection refused. The agent keeps trying by itself; if this lasts, check the network connection. Next try at 9:01:00 AM."],
    outdated: ['Cloud: outdated',
      "Cloud printing paused since 9:00:00 AM: this Print Agent is outdated. Update it with your system's software updates. Next check at 10:00:00 AM."],
    unexpected_answer: ['Cloud: no job list',
      'Since 9:00:00 AM the OMS answers, but not with a job list (HTTP 200 OK): perhaps a maintenance page, or a proxy on the way. No cloud job can arrive meanwhile; the agent keeps trying by itself. Next try at 9:01:00 AM.'],
    unreachable_other: ['Cloud: unreachable',
      "Since 9:00:00 AM the OMS can't be reached: SSL connect error. The agent keeps trying by itself; if this lasts, check the network connection. Next try at 9:01:00 AM."],
  },
  pl: {
    unexpected_answer: ['Chmura: brak listy zadań',
      'Od 09:00:00 OMS odpowiada, ale nie listą zadań (HTTP 200 OK): może to strona konserwacji albo serwer proxy po drodze. Do tego czasu nie dotrze żadne zadanie z chmury; agent sam ponawia próby. Następna próba o 09:01:00.'],
    unreachable_timed_out: ['Chmura: brak połączenia',
      'Od 09:00:00 brak połączenia z OMS: przekroczono limit czasu. Agent sam ponawia próby; jeśli to trwa dłużej, sprawdź połączenie sieciowe. Następna próba o 09:01:00.'],
    outdated: ['Chmura: wersja nieaktualna',
      'Drukowanie z chmury wstrzymane od 09:00:00: ten Print Agent jest nieaktualny. Zaktualizuj go przez aktualizacje oprogramowania systemu. Następne sprawdzenie o 10:00:00.'],
  },
  uk: {
    outdated: ['Хмара: застаріла версія',
      'Хмарний друк призупинено з 09:00:00: цей Print Agent застарів. Оновіть його через оновлення програм вашої системи. Наступна перевірка о 10:00:00.'],
    unreachable: ['Хмара: недоступна',
      "З 09:00:00 немає зв'язку з OMS: з'єднання відхилено. Агент сам повторює спроби; якщо це триває довго, перевірте підключення до мережі. Наступна спроба о 09:01:00."],
    unexpected_answer: ['Хмара: немає списку завдань',
      'З 09:00:00 OMS відповідає, але не списком завдань (HTTP 200 OK): можливо, це сторінка технічного обслуговування або проксі на шляху. Доти хмарні завдання не надходитимуть; агент сам повторює спроби. Наступна спроба о 09:01:00.'],
  },
};

async function open(agent, { lang = 'en', colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', colorScheme, viewport: { width: 800, height: 600 } });
  await installBridge(context, agent);
  const page = await context.newPage();
  const console = recordConsole(page);
  await page.goto(`${web.origin}/blank.html`);
  await page.evaluate((l) => localStorage.setItem('lang', l), lang);
  await page.goto(`${web.origin}/index.html`);
  await until(() => agent.cloudCalls.length >= 1, 'the first cloud status');
  await settle(page);
  return { context, page, console };
}

const cloud = (page) => page.evaluate(() => {
  const badge = document.getElementById('cloud-status');
  const button = document.getElementById('cloud-check-btn');
  return {
    badge: badge.hidden ? null : [badge.className, badge.textContent],
    detail: document.getElementById('cloud-section').hidden ? null : document.getElementById('cloud-detail').textContent,
    button: button.hidden || document.getElementById('cloud-section').hidden ? null : [button.textContent, button.disabled],
  };
});

test('the cloud badge and its line for each state, in each language, light and dark', async () => {
  const shots = [];
  for (const [lang, states] of Object.entries(SHOWN)) {
    for (const [name, [badge, detail]] of Object.entries(states)) {
      const { state } = STATES[name];
      const bothSchemes = lang === 'en' || state === 'outdated' || state === 'unexpected_answer';
      for (const colorScheme of bothSchemes ? ['light', 'dark'] : ['light']) {
        const agent = new FakeAgent({ settings: { pair_token: 't', lang }, cloud: STATES[name] });
        const { context, page, console } = await open(agent, { lang, colorScheme });
        const check = { en: 'Check now', pl: 'Sprawdź teraz', uk: 'Перевірити зараз' }[lang];
        assert.deepEqual(await cloud(page), {
          badge: [`status-badge-cloud ${state}`, badge], detail,
          button: state === 'not_paired' ? null : [check, false],
        }, `${lang} ${name}`);
        // Beside the other two badges, in the status card.
        assert.equal(await page.locator('.status-row > span').count(), 3);
        assert.deepEqual(console.filter((m) => m.type === 'error'), []);
        shots.push(await screenshot(page, `settings-cloud-${name}-${lang}-${colorScheme}`));
        await context.close();
      }
    }
  }
  process.stdout.write(`screenshots:\n${shots.join('\n')}\n`);
});

test('"Check now" asks the agent, shows the check and follows it to its answer', async () => {
  const agent = new FakeAgent({ settings: { pair_token: 't', lang: 'en' }, cloud: STATES.unreachable });
  const { context, page } = await open(agent);
  const before = agent.cloudCalls.length;
  await page.click('#cloud-check-btn');
  await until(async () => (await cloud(page)).button?.[1] === true, 'the check to show');
  assert.deepEqual((await cloud(page)).button, ['Checking…', true]);
  assert.equal(agent.cloudCalls[before].cmd, 'check_cloud_now');
  assert.deepEqual(agent.cloudCalls[before].args, {});
  // The poll answers: the page, still following, shows it and lets the button go.
  agent.cloud = STATES.connected;
  await until(async () => (await cloud(page)).badge?.[1] === 'Cloud: connected', 'the answer');
  assert.deepEqual(await cloud(page), {
    badge: ['status-badge-cloud connected', 'Cloud: connected'],
    detail: 'Last answer from the OMS at 9:15:00 AM. Cloud jobs today: 3.',
    button: ['Check now', false],
  });
  assert.ok(agent.cloudCalls.slice(before + 1).every((c) => c.cmd === 'get_cloud_status'));
  await context.close();
});

test('an agent that cannot tell its cloud link shows no cloud badge', async () => {
  const agent = new FakeAgent({ settings: { pair_token: 't', lang: 'en' } });
  agent.fail('get_cloud_status', 'command get_cloud_status not found');
  const { context, page, console } = await open(agent);
  assert.deepEqual(await cloud(page), { badge: null, detail: null, button: null });
  assert.deepEqual(console.filter((m) => m.type === 'error').map((m) => m.text),
    ['Cloud status unavailable: command get_cloud_status not found']);
  await context.close();
});
