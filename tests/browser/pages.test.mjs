// The settings page, the pairing dialog and their string module in Chromium, served from
// localhost, with a stand-in bridge that answers like the agent and records every command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveWeb, launchChromium, FakeAgent, installBridge, settle, recordConsole, until, screenshot,
  pauseClock,
} from './support.mjs';

const PRINTERS = [{ name: 'Office', is_default: false }, { name: 'Zebra ZD420', is_default: true }];
const SELECTS = ['printer-label-cdek', 'printer-label-post', 'printer-receipt-a4'];
const AUTOSTART = 'plugin:autostart|is_enabled';
const NOT_SELECTED = { en: '-- Not Selected --', pl: '-- Nie wybrano --', uk: '-- Не вибрано --' };

let browser, web;

before(async () => {
  browser = await launchChromium();
  web = await serveWeb({
    extraFiles: {
      '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>',
      '/strings.html': '<!doctype html><meta charset="utf-8"><script src="strings.js"></script>',
    },
  });
});

after(async () => {
  await browser?.close();
  web?.close();
});

// A fresh browser profile with the given browser language and local storage, the bridge
// installed, and the settings page opened and settled (its load sequence is over).
async function openSettings(agent, { locale = 'en-US', storedLang = null, colorScheme = 'light', clock = false } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 800, height: 600 } });
  await installBridge(context, agent);
  const page = await context.newPage();
  const console = recordConsole(page);
  if (clock) await page.clock.install();
  await page.goto(`${web.origin}/blank.html`);
  if (storedLang !== null) await page.evaluate((lang) => localStorage.setItem('lang', lang), storedLang);
  await page.goto(`${web.origin}/index.html`);
  await loaded(page, agent, 1);
  return { context, page, console };
}

// Waits until the page has run its load sequence to the end n times in all (each ends with the
// start-at-login query; a load that reloads for the language stops before it).
async function loaded(page, agent, n) {
  await until(() => agent.commands().filter((c) => c === AUTOSTART).length >= n, `load ${n} of the settings page`);
  await settle(page);
}

const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
const className = (page, selector) => page.locator(selector).evaluate((e) => e.className);
const storage = (page) => page.evaluate(() => localStorage.getItem('lang'));
const optionLabels = (page, id) => page.locator(`#${id} option`).evaluateAll((os) => os.map((o) => [o.value, o.textContent]));

test('static markup: what each page shows when its script cannot run', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  // [selector, class, text] and, for fields, the attributes that carry the text.
  const pages = {
    'index.html': {
      title: 'Print Agent — Settings',
      elements: [
        ['#i18n-app-title', '', 'Налаштування Print Agent'],
        ['#i18n-subtitle', 'settings-subtitle', "Зв'язування веб-профілів OMS з локальними принтерами"],
        ['#lang-select', 'lang-select-dropdown', 'EnglishPolskiУкраїнська'],
        ['#i18n-status-title', '', 'Статус агента'],
        ['#i18n-status-running', 'status-badge active', ' Працює (127.0.0.1:12998)'],
        ['#i18n-status-running > span', 'status-indicator', ''],
        ['#auth-status', 'status-badge-auth', 'Очікування авторизації'],
        ['#token-section', 'token-container', null],
        ['#i18n-token-title', 'token-title', 'Токен спряження:'],
        ['#show-token-btn', 'btn-icon', ''],
        ['#show-token-btn > svg', 'eye-icon', ''],
        ['#reset-auth-btn', 'btn btn-danger', 'Скинути'],
        ['.checkbox-label > #autostart-checkbox', '', ''],
        ['#i18n-autostart-label', '', 'Запускати разом із системою'],
        ['#i18n-profiles-title', '', 'Співставлення профілів'],
        ['#i18n-profiles-desc', 'card-desc', 'Виберіть принтер для кожного профілю друку з OMS:'],
        ['#i18n-help-cdek', 'profile-desc', 'Термодрук (ZPL) — Наприклад: Zebra ZD410 / GK420d'],
        ['#i18n-help-post', 'profile-desc', 'Формат 100x150 мм (PDF) — Наприклад: Rollo / Xprinter'],
        ['#i18n-help-receipt', 'profile-desc', 'Документи A4 (PDF) — Звичайний офісный принтер'],
        ['#printer-label-cdek', 'printer-select', '-- Не вибрано --'],
        ['#printer-label-post', 'printer-select', '-- Не вибрано --'],
        ['#printer-receipt-a4', 'printer-select', '-- Не вибрано --'],
        ['#save-status-msg', 'status-msg', ''],
        ['#save-settings-btn', 'btn btn-primary', 'Зберегти налаштування'],
      ],
      attributes: [
        ['#token-value', 'class', 'token-input'], ['#token-value', 'type', 'password'],
        ['#token-value', 'placeholder', 'Введіть токен сопряження...'],
        ['#show-token-btn', 'title', 'Показати/приховати токен'],
        ['#printer-label-cdek option', 'value', ''],
      ],
    },
    'pair.html': {
      title: 'Запит доступу',
      elements: [
        ['body', 'pair-body', null],
        ['main.pair-window > .pair-header > h1.pair-title', 'pair-title', 'Підключення Print Agent'],
        ['#close-btn', 'close-btn', '×'],
        ['.pair-content .pair-icon-wrapper svg', 'pair-icon', ''],
        ['.pair-text', 'pair-text', 'Сайт Завантаження... запитує дозвіл на відправку документів на друк без підтвердження.'],
        ['.pair-text > b#app-name', '', 'Завантаження...'],
        ['.pair-actions > #deny-btn', 'btn btn-secondary', 'Відхилити'],
        ['.pair-actions > #allow-btn', 'btn btn-primary', 'Дозволити доступ'],
      ],
      attributes: [
        ['#close-btn', 'title', 'Закрити'],
        ['.pair-window', 'data-drag-region', ''], ['.pair-header', 'data-drag-region', ''],
        ['.pair-title', 'data-drag-region', ''],
        ['.pair-icon', 'viewBox', '0 0 24 24'], ['.pair-icon', 'stroke', 'currentColor'],
        ['.pair-icon', 'stroke-width', '2'], ['.pair-icon', 'stroke-linecap', 'round'], ['.pair-icon', 'stroke-linejoin', 'round'],
      ],
    },
    'test_oms.html': {
      title: 'OMS Simulator — Print Agent Test',
      elements: [
        ['h1', '', 'Емулятор OMS (Norva OMS)'],
        ['.settings-subtitle', 'settings-subtitle', 'Тестування інтеграції з Print Agent'],
        ['.card:first-of-type h2', '', 'Статус інтеграції'],
        ['#agent-available', 'status-badge', ' Агент недоступний'],
        ['#agent-authorized', 'status-badge', 'Не авторизований'],
        ['#check-status-btn', 'btn btn-secondary', 'Перевірити статус'],
        ['#connect-agent-btn', 'btn btn-primary', 'Підключити Print Agent'],
        ['#print-test-card h2', '', 'Тестовий друк'],
        ['#print-test-card .card-desc', 'card-desc', 'Відправка тестових документів на друк:'],
        ['label[for=test-profile]', '', 'Профіль друку:'],
        ['#test-profile', 'form-select', 'label_cdek (Zebra ZD410 / GK420d)label_post (Rollo / PDF)receipt_a4 (LaserJet / A4 PDF)'],
        ['label[for=test-data-type]', '', 'Тип даних:'],
        ['#test-data-type', 'form-select', 'ZPL Код (Тільки для профілів ZPL/RAW)Тестовий PDF (Порожній документ)'],
        ['label[for=test-payload]', '', 'Дані (ZPL текст або Base64 PDF):'],
        ['#send-print-btn', 'btn btn-primary btn-block', 'Відправити на друк'],
        ['#print-result-msg', 'status-msg', ''],
      ],
      attributes: [
        ['#agent-available .status-indicator', 'style', 'background-color: #9ca3af'],
        ['#connect-agent-btn', 'hidden', ''],
        ['#print-test-card', 'style', 'opacity: 0.6; pointer-events: none'],
        ['#test-profile option:nth-child(2)', 'value', 'label_post'],
        ['#test-data-type option:nth-child(2)', 'value', 'pdf'],
      ],
    },
  };
  for (const [file, expected] of Object.entries(pages)) {
    await page.goto(`${web.origin}/${file}`);
    assert.equal(await page.title(), expected.title);
    assert.equal(await page.getAttribute('html', 'lang'), 'uk');
    for (const [selector, cls, content] of expected.elements) {
      const element = page.locator(selector);
      assert.equal(await element.count(), 1, selector);
      assert.equal(await element.evaluate((e) => e.getAttribute('class') ?? ''), cls, selector);
      // Line breaks and indentation of the markup itself are not text.
      if (content !== null) assert.equal(await element.evaluate((e) => e.textContent.replace(/\n\s*/g, '')), content, selector);
    }
    for (const [selector, name, value] of expected.attributes) {
      assert.equal(await page.locator(selector).getAttribute(name), value, `${selector} ${name}`);
    }
    if (file === 'index.html') {
      assert.deepEqual(await optionLabels(page, 'lang-select'), [['en', 'English'], ['pl', 'Polski'], ['uk', 'Українська']]);
    }
  }
  await context.close();
});

test('detectLang: stored choice, then the browser language; "ru" is dropped', async () => {
  const cases = [
    { locale: 'uk-UA', stored: 'ru', lang: 'uk', after: null },
    { locale: 'de-DE', stored: 'ru', lang: 'en', after: null },
    { locale: 'pl-PL', stored: null, lang: 'pl', after: null },
    { locale: 'de-DE', stored: null, lang: 'en', after: null },
    { locale: 'uk', stored: null, lang: 'uk', after: null },
    { locale: 'uk-UA', stored: 'pl', lang: 'pl', after: 'pl' },
    { locale: 'pl-PL', stored: 'en', lang: 'en', after: 'en' },
    // Codes without a table are ignored and left alone.
    { locale: 'uk-UA', stored: 'de', lang: 'uk', after: 'de' },
    { locale: 'en-US', stored: 'PL', lang: 'en', after: 'PL' },
    { locale: 'pl-PL', stored: 'toString', lang: 'pl', after: 'toString' },
  ];
  for (const c of cases) {
    const context = await browser.newContext({ locale: c.locale });
    const page = await context.newPage();
    await page.goto(`${web.origin}/strings.html`);
    const result = await page.evaluate((stored) => {
      if (stored !== null) localStorage.setItem('lang', stored);
      return { lang: detectLang(), after: localStorage.getItem('lang') };
    }, c.stored);
    assert.deepEqual(result, { lang: c.lang, after: c.after }, JSON.stringify(c));
    await context.close();
  }
});

test('translate and the catalogue; invokeCommand hands its arguments to the bridge', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${web.origin}/strings.html`);
  const cases = [
    ['save_btn', 'ru', undefined, 'Save Settings'],
    ['save_btn', 'pl', undefined, 'Zapisz ustawienia'],
    ['no_such_key', 'uk', undefined, 'no_such_key'],
    ['constructor', 'en', undefined, 'constructor'],
    ['save_btn', '__proto__', undefined, 'Save Settings'],
    ['status_running', 'uk', undefined, 'Працює (127.0.0.1:12998)'],
    ['help_post', 'uk', undefined, 'Формат 100x150 mm (PDF) — Наприклад: Rollo / Xprinter'],
    ['pair_text', 'pl', { app: 'Shop A' }, 'Strona Shop A prosi o zezwolenie na drukowanie dokumentów bez potwierdzenia.'],
    // Plain text: neither markup nor replacement patterns mean anything in a value.
    ['pair_text', 'en', { app: '$& <b>x</b> $1' },
      'Site $& <b>x</b> $1 is requesting permission to print documents without confirmation.'],
    ['pair_text', 'uk', undefined, 'Сайт {app} запитує дозвіл на відправку документів на друк без підтвердження.'],
  ];
  for (const [key, lang, values, expected] of cases) {
    assert.equal(await page.evaluate(([k, l, v]) => translate(k, l, v), [key, lang, values]), expected, `${key}/${lang}`);
  }

  // Missing or empty texts fall back to English; only the first occurrence of a placeholder
  // is filled.
  const fallbacks = await page.evaluate(() => {
    translations.pl.save_btn = '';
    delete translations.uk.reset_btn;
    translations.en.twice = '{a} and {a}, {b}';
    return [translate('save_btn', 'pl'), translate('reset_btn', 'uk'), translate('twice', 'pl', { a: '1', b: '2' })];
  });
  assert.deepEqual(fallbacks, ['Save Settings', 'Reset', '1 and {a}, 2']);
  await page.reload();

  const keys = await page.evaluate(() => Object.fromEntries(
    Object.entries(translations).map(([lang, table]) => [lang, Object.keys(table)])));
  assert.deepEqual(Object.keys(keys), ['en', 'pl', 'uk']);
  assert.equal(keys.en.length, 27);
  assert.deepEqual(keys.pl, keys.en);
  assert.deepEqual(keys.uk, keys.en);
  assert.deepEqual(keys.en, ['app_title', 'subtitle', 'status_title', 'status_running', 'status_waiting',
    'status_paired', 'token_title', 'token_placeholder', 'show_token', 'reset_btn', 'reset_confirm',
    'profiles_title', 'profiles_desc', 'not_selected', 'save_btn', 'save_success', 'save_error', 'reset_success',
    'reset_error', 'pair_title', 'pair_text', 'btn_allow', 'btn_deny', 'help_cdek', 'help_post', 'help_receipt',
    'autostart_label']);

  const passed = await page.evaluate(async () => {
    const seen = [];
    const answer = Promise.resolve(42);
    window.agentBridge = { invoke: (...args) => (seen.push(args), answer) };
    const same = invokeCommand('get_settings') === answer;
    invokeCommand('save_settings', { newSettings: {} }, { headers: { a: 'b' } });
    const missing = await (delete window.agentBridge, invokeCommand('get_settings').catch((e) => String(e)));
    return { seen, same, missing };
  });
  assert.deepEqual(passed.seen, [['get_settings', {}, undefined], ['save_settings', { newSettings: {} }, { headers: { a: 'b' } }]]);
  assert.ok(passed.same, 'the bridge promise comes back as it is');
  assert.match(passed.missing, /bridge/);
  await context.close();
});

test('settings page, first run: loads, saves the detected language, then a save reloads in English', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, autostart: true });
  const { context, page, console } = await openSettings(agent, { locale: 'pl-PL' });

  assert.deepEqual(agent.calls, [
    { cmd: 'get_system_printers', args: {}, options: undefined },
    { cmd: 'get_settings', args: {}, options: undefined },
    { cmd: 'save_settings', args: { newSettings: { pair_token: null, profiles: {}, lang: 'pl' }, keepToken: true }, options: undefined },
    { cmd: AUTOSTART, args: {}, options: undefined },
  ]);
  assert.equal(await page.inputValue('#lang-select'), 'pl');
  assert.equal(await text(page, '#i18n-app-title'), 'Ustawienia Print Agent');
  assert.equal(await text(page, '#i18n-status-running'), ' Działa (127.0.0.1:12998)');
  assert.equal(await page.locator('#i18n-status-running > .status-indicator').count(), 1);
  assert.equal(await text(page, '#auth-status'), 'Oczekiwanie na autoryzację');
  assert.equal(await className(page, '#auth-status'), 'status-badge-auth');
  assert.equal(await page.getAttribute('#token-value', 'placeholder'), 'Wpisz token parowania...');
  assert.equal(await page.getAttribute('#show-token-btn', 'title'), 'Pokaż/ukryj token');
  // Drawn, not a character; its name for assistive technology is the tooltip's text.
  assert.equal(await text(page, '#show-token-btn'), '');
  assert.equal(await page.getByRole('button', { name: 'Pokaż/ukryj token', exact: true }).count(), 1);
  assert.equal(await text(page, '#i18n-autostart-label'), 'Uruchom przy starcie systemu');
  assert.equal(await text(page, '#i18n-help-post'), 'Format 100x150 mm (PDF) — np. Rollo / Xprinter');
  assert.equal(await page.title(), 'Print Agent — Settings');
  for (const id of SELECTS) {
    assert.deepEqual(await optionLabels(page, id),
      [['', '-- Nie wybrano --'], ['Office', 'Office'], ['Zebra ZD420', 'Zebra ZD420 (Domyślna)']]);
    assert.equal(await page.inputValue(`#${id}`), '');
  }
  assert.ok(await page.isChecked('#autostart-checkbox'));
  assert.equal(await storage(page), null, 'the detected language is not a choice');

  // No choice in local storage yet, so the save stores "en" and the page follows it.
  await page.selectOption('#printer-label-cdek', 'Zebra ZD420');
  await page.fill('#token-value', '  tok-1  ');
  await page.click('#save-settings-btn');
  await loaded(page, agent, 2);
  assert.deepEqual(agent.calls[4], {
    cmd: 'save_settings', args: { newSettings: { pair_token: 'tok-1', profiles: { label_cdek: 'Zebra ZD420' }, lang: 'en' } },
    options: undefined,
  });
  assert.deepEqual(agent.commands().slice(5), ['get_settings', 'get_system_printers', 'get_settings', AUTOSTART]);
  assert.equal(await storage(page), 'en');
  assert.equal(await text(page, '#i18n-app-title'), 'Print Agent Settings');
  assert.equal(await text(page, '#auth-status'), 'Paired');
  assert.equal(await className(page, '#auth-status'), 'status-badge-auth paired');
  assert.equal(await page.inputValue('#token-value'), 'tok-1');
  assert.equal(await page.getAttribute('#token-value', 'type'), 'password');
  assert.equal(await page.inputValue('#printer-label-cdek'), 'Zebra ZD420');
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await context.close();
});

test('settings page: the default printer is marked in the page language', async () => {
  for (const [lang, word] of [['en', 'Default'], ['pl', 'Domyślna'], ['uk', 'За замовчуванням']]) {
    const agent = new FakeAgent({ printers: PRINTERS, settings: { lang } });
    const { context, page } = await openSettings(agent, { storedLang: lang });
    assert.deepEqual((await optionLabels(page, 'printer-receipt-a4')).map(([, label]) => label),
      [NOT_SELECTED[lang], 'Office', `Zebra ZD420 (${word})`]);
    await context.close();
  }
});

test('settings page: follows the saved language once, and never loops on one the catalogue lacks', async () => {
  // Saved "uk", "en" in local storage: one reload, then Ukrainian.
  let agent = new FakeAgent({ printers: PRINTERS, settings: { lang: 'uk' } });
  let { context, page } = await openSettings(agent, { storedLang: 'en' });
  await loaded(page, agent, 1);
  assert.deepEqual(agent.commands(), ['get_system_printers', 'get_settings', 'get_system_printers', 'get_settings', AUTOSTART]);
  assert.equal(await storage(page), 'uk');
  assert.equal(await text(page, '#i18n-app-title'), 'Налаштування Print Agent');
  await context.close();

  // A saved "ru" (dropped by detectLang) or an unknown code: one load, no reload, no save.
  for (const [saved, stored] of [['ru', 'ru'], ['ru', null], ['de', null]]) {
    agent = new FakeAgent({ printers: PRINTERS, settings: { lang: saved } });
    ({ context, page } = await openSettings(agent, { storedLang: stored, locale: 'pl-PL' }));
    await page.waitForTimeout(500);
    assert.deepEqual(agent.commands(), ['get_system_printers', 'get_settings', AUTOSTART], `${saved}/${stored}`);
    assert.equal(await storage(page), null);
    assert.equal(await text(page, '#i18n-app-title'), 'Ustawienia Print Agent');
    await context.close();
  }
});

test('settings page: picking a language saves it and reloads, even when the save fails', async () => {
  const settings = { pair_token: 't', profiles: { label_post: 'Office' }, lang: 'en' };
  const picked = { cmd: 'save_settings', args: { newSettings: { ...settings, lang: 'pl' }, keepToken: true }, options: undefined };
  let agent = new FakeAgent({ printers: PRINTERS, settings });
  let { context, page, console } = await openSettings(agent, { storedLang: 'en' });
  await page.selectOption('#lang-select', 'pl');
  await loaded(page, agent, 2);
  assert.deepEqual(agent.calls[3], picked);
  assert.deepEqual(agent.commands().slice(4), ['get_system_printers', 'get_settings', AUTOSTART]);
  assert.equal(await storage(page), 'pl');
  assert.equal(await text(page, '#i18n-app-title'), 'Ustawienia Print Agent');
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await context.close();

  // The save fails: the page reloads anyway, finds the agent still on "en" and follows it.
  agent = new FakeAgent({ printers: PRINTERS, settings });
  ({ context, page, console } = await openSettings(agent, { storedLang: 'en' }));
  agent.fail('save_settings', 'disk full');
  await page.selectOption('#lang-select', 'pl');
  await loaded(page, agent, 2);
  assert.deepEqual(agent.calls[3], picked);
  assert.deepEqual(agent.commands().slice(4),
    ['get_system_printers', 'get_settings', 'get_system_printers', 'get_settings', AUTOSTART]);
  assert.equal(await storage(page), 'en');
  assert.equal(await text(page, '#i18n-app-title'), 'Print Agent Settings');
  assert.deepEqual(console.filter((m) => m.type === 'error').map((m) => m.text),
    ['Ошибка при сохранении языка на бэкенде: disk full']);
  await context.close();
});

test('settings page: reset asks first, keeps the profiles as last loaded, reports failure in red', async () => {
  const settings = { pair_token: 'tok', profiles: { label_cdek: 'Office' }, lang: 'en' };
  let agent = new FakeAgent({ printers: PRINTERS, settings });
  let { context, page, console } = await openSettings(agent, { storedLang: 'en' });
  const dialogs = [];
  let accept = false;
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    return accept ? dialog.accept() : dialog.dismiss();
  });
  await page.selectOption('#printer-label-cdek', 'Zebra ZD420');  // not saved: reset ignores it
  await page.click('#reset-auth-btn');
  await settle(page);
  assert.deepEqual(dialogs, ['Are you sure you want to reset authorization? All connected OMS sessions will stop working.']);
  assert.equal(agent.calls.length, 3, 'declined: nothing sent');

  accept = true;
  await page.click('#reset-auth-btn');
  await until(() => agent.calls.length === 5, 'reset and refresh');
  await settle(page);
  assert.deepEqual(agent.calls[3].args, { newSettings: { pair_token: null, profiles: { label_cdek: 'Office' }, lang: 'en' } });
  assert.equal(agent.calls[4].cmd, 'get_settings');
  assert.equal(await text(page, '#save-status-msg'), 'Authorization reset successfully');
  assert.equal(await className(page, '#save-status-msg'), 'status-msg success');
  assert.equal(await text(page, '#auth-status'), 'Waiting for authorization');
  assert.equal(await className(page, '#auth-status'), 'status-badge-auth');
  assert.equal(await page.inputValue('#token-value'), '');
  assert.equal(await page.inputValue('#printer-label-cdek'), 'Office');
  await context.close();

  agent = new FakeAgent({ printers: PRINTERS, settings: { ...settings, lang: 'uk' } });
  ({ context, page, console } = await openSettings(agent, { storedLang: 'uk' }));
  page.on('dialog', (dialog) => dialog.accept());
  agent.fail('save_settings', 'no space left');
  await page.click('#reset-auth-btn');
  await until(() => agent.calls.length === 4, 'the reset save');
  await settle(page);
  assert.equal(agent.calls[3].args.newSettings.lang, 'uk');
  assert.equal(await text(page, '#save-status-msg'), 'Помилка при скиданні авторизації');
  assert.equal(await className(page, '#save-status-msg'), 'status-msg error');
  assert.equal(await text(page, '#auth-status'), 'Авторизовано', 'the badge is unchanged');
  assert.deepEqual(console.filter((m) => m.type === 'error'), [], 'a failed reset writes nothing to the console');
  await context.close();
});

test('settings page: save takes the drop-downs and the trimmed token; stale mappings are dropped', async () => {
  const agent = new FakeAgent({
    printers: PRINTERS,
    settings: { pair_token: 'old', profiles: { label_post: 'Gone printer', other_profile: 'Office' }, lang: 'pl' },
  });
  const { context, page, console } = await openSettings(agent, { storedLang: 'pl' });
  // The saved printer is not listed: no option is selected.
  assert.equal(await page.locator('#printer-label-post').evaluate((s) => s.selectedIndex), -1);

  await page.fill('#token-value', '   ');
  await page.click('#save-settings-btn');
  await until(() => agent.calls.length === 5, 'save and refresh');
  await settle(page);
  assert.deepEqual(agent.calls[3], {
    cmd: 'save_settings', args: { newSettings: { pair_token: null, profiles: {}, lang: 'pl' } }, options: undefined,
  });
  assert.equal(await text(page, '#auth-status'), 'Oczekiwanie na autoryzację');
  assert.equal(await text(page, '#save-status-msg'), 'Ustawienia zapisane pomyślnie');
  assert.equal(await className(page, '#save-status-msg'), 'status-msg success');

  await page.selectOption('#printer-label-post', 'Office');
  await page.selectOption('#printer-receipt-a4', 'Zebra ZD420');
  await page.fill('#token-value', ' new-token\n');
  await page.click('#save-settings-btn');
  await until(() => agent.calls.length === 7, 'second save and refresh');
  await settle(page);
  assert.deepEqual(agent.calls[5].args, {
    newSettings: { pair_token: 'new-token', profiles: { label_post: 'Office', receipt_a4: 'Zebra ZD420' }, lang: 'pl' },
  });
  assert.equal(await text(page, '#auth-status'), 'Autoryzowano');

  // Show/hide switches the field's type back and forth; the button says whether it is shown.
  const types = [];
  for (let i = 0; i < 3; i += 1) {
    await page.click('#show-token-btn');
    types.push([await page.getAttribute('#token-value', 'type'), await page.getAttribute('#show-token-btn', 'aria-pressed')]);
  }
  assert.deepEqual(types, [['text', 'true'], ['password', 'false'], ['text', 'true']]);
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await context.close();
});

const MEDIA = {
  'Zebra ZD420': {
    default: 'na_index-4x6_4x6in',
    media: [
      { name: 'na_index-4x6_4x6in', label: '4 × 6 in', width_mm: 101.6, length_mm: 152.4 },
      { name: 'om_100x150mm_100x150mm', label: '100 × 150 mm', width_mm: 100, length_mm: 150 },
      { name: 'om_58x40mm_58x40mm', label: '58 × 40 mm', width_mm: 58, length_mm: 40 },
    ],
  },
  Office: {
    default: 'iso_a4_210x297mm',
    media: [
      { name: 'iso_a4_210x297mm', label: 'A4', width_mm: 210, length_mm: 297 },
      { name: 'na_letter_8.5x11in', label: 'Letter', width_mm: 215.9, length_mm: 279.4 },
    ],
  },
};
const OPTIONS_SETTINGS = {
  pair_token: 't',
  profiles: { label_post: 'Zebra ZD420', receipt_a4: 'Office' },
  lang: 'en',
  profile_options: { label_post: { media: 'Custom.100x150mm', scaling: 'fit' }, receipt_a4: { media: 'iso_a4_210x297mm' } },
};
const value = (page, selector) => page.locator(selector).inputValue();

test('settings page: media, scaling and orientation of PDF profiles round-trip through the save', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, settings: OPTIONS_SETTINGS, media: MEDIA });
  const { context, page, console } = await openSettings(agent, { storedLang: 'en' });

  // The ZPL profile says why it has no options; the PDF ones show the saved choices.
  assert.equal(await page.locator('#media-label-cdek').count(), 0);
  assert.equal(await text(page, '#options-label-cdek .option-note'),
    "ZPL labels carry their own size: media, scaling and orientation don't apply to them.");
  assert.equal(await value(page, '#media-label-post'), 'custom');
  assert.deepEqual([await value(page, '#media-width-label-post'), await value(page, '#media-length-label-post')], ['100', '150']);
  assert.equal(await value(page, '#scaling-label-post'), 'fit');
  assert.equal(await value(page, '#orientation-label-post'), '');
  assert.deepEqual(await optionLabels(page, 'media-receipt-a4'), [
    ['', 'Printer default'], ['iso_a4_210x297mm', 'A4'], ['na_letter_8.5x11in', 'Letter'], ['custom', 'Custom size…'],
  ]);
  assert.equal(await value(page, '#media-receipt-a4'), 'iso_a4_210x297mm');
  // Each printer's sizes are asked for once.
  assert.deepEqual(agent.optionCalls.map((c) => c.args.printer).sort(), ['Office', 'Zebra ZD420']);

  await page.selectOption('#media-label-post', 'om_58x40mm_58x40mm');
  await page.selectOption('#orientation-label-post', 'landscape');
  await page.selectOption('#scaling-receipt-a4', 'none');
  await page.click('#save-settings-btn');
  await until(() => agent.commands().filter((c) => c === 'save_settings').length === 1, 'the save');
  await settle(page);
  assert.deepEqual(agent.settings.profile_options, {
    label_post: { media: 'om_58x40mm_58x40mm', scaling: 'fit', orientation: 'landscape' },
    receipt_a4: { media: 'iso_a4_210x297mm', scaling: 'none' },
  });
  assert.equal(await value(page, '#orientation-label-post'), 'landscape');

  // Everything back to the defaults: the key is left out, as in a file that never had it.
  for (const id of ['media-label-post', 'scaling-label-post', 'orientation-label-post', 'media-receipt-a4', 'scaling-receipt-a4'])
    await page.selectOption(`#${id}`, '');
  await page.click('#save-settings-btn');
  await until(() => agent.commands().filter((c) => c === 'save_settings').length === 2, 'the second save');
  await settle(page);
  assert.equal('profile_options' in agent.calls.filter((c) => c.cmd === 'save_settings')[1].args.newSettings, false);

  // A custom size out of range is not saved, and the form says why.
  await page.selectOption('#media-receipt-a4', 'custom');
  await page.fill('#media-width-receipt-a4', '5');
  await page.fill('#media-length-receipt-a4', '150');
  await page.click('#save-settings-btn');
  await settle(page);
  assert.equal(agent.commands().filter((c) => c === 'save_settings').length, 2);
  assert.equal(await text(page, '#save-status-msg'), 'Failed to save settings');
  assert.equal(await text(page, '#option-msg-receipt-a4'), 'Custom size: width and length from 10 to 1000 mm');
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await context.close();
});

test('settings page: the test print sends what the form shows and says what became of it', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, settings: { ...OPTIONS_SETTINGS, lang: 'pl' }, media: MEDIA });
  const { context, page } = await openSettings(agent, { storedLang: 'pl' });
  await page.fill('#media-width-label-post', '101.6');
  await page.fill('#media-length-label-post', '152.4');
  await page.click('#test-label-post');
  await until(() => agent.optionCalls.some((c) => c.cmd === 'print_test_page'), 'the test print');
  await settle(page);
  assert.deepEqual(agent.optionCalls.find((c) => c.cmd === 'print_test_page').args, {
    profile: 'label_post', format: 'pdf', printer: 'Zebra ZD420',
    options: { media: 'Custom.101.6x152.4mm', scaling: 'fit' },
  });
  assert.equal(await text(page, '#option-msg-label-post'), 'Strona testowa w kolejce — zobacz Ostatnie zadania');
  // Sent at once to Recent jobs.
  assert.ok(agent.statusCalls.filter((c) => c.cmd === 'get_recent_jobs').length >= 2);

  agent.fail('print_test_page', "Profile 'label_cdek' is not configured and no default printer found.");
  await page.click('#test-label-cdek');
  await settle(page);
  assert.deepEqual(agent.optionCalls.at(-1).args, { profile: 'label_cdek', format: 'zpl', printer: '' });
  assert.equal(await text(page, '#option-msg-label-cdek'),
    "Wydruk testowy nieudany: Profile 'label_cdek' is not configured and no default printer found.");
  assert.equal(await className(page, '#option-msg-label-cdek'), 'option-msg error');
  await context.close();
});

test('settings page: start at login follows the check box', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, settings: { lang: 'en' } });
  const { context, page } = await openSettings(agent, { storedLang: 'en' });
  assert.equal(await page.isChecked('#autostart-checkbox'), false);
  await page.check('#autostart-checkbox');
  await settle(page);
  await page.uncheck('#autostart-checkbox');
  await settle(page);
  assert.deepEqual(agent.calls.slice(3), [
    { cmd: 'plugin:autostart|enable', args: {}, options: undefined },
    { cmd: 'plugin:autostart|disable', args: {}, options: undefined },
  ]);
  assert.equal(agent.autostart, false);
  await context.close();
});

test('settings page: every failing command is logged with its prefix and shows its effect', async () => {
  const prefixes = {
    printers: 'Ошибка при получении списка принтеров:',
    settings: 'Ошибка при загрузке настроек:',
    initLang: 'Ошибка при инициализации языка на бэкенде:',
    save: 'Ошибка сохранения настроек:',
    autostartQuery: 'Ошибка при получении статуса автозапуска:',
    autostartChange: 'Ошибка при изменении настроек автозапуска:',
  };
  const errorsOf = (console) => console.filter((m) => m.type === 'error').map((m) => m.text);
  const saved = { pair_token: 'tok', profiles: { label_cdek: 'Office' }, lang: 'en' };

  // Listing printers fails: the drop-downs keep their one static option.
  let agent = new FakeAgent({ printers: PRINTERS, settings: saved });
  agent.fail('get_system_printers', 'lpstat -e failed');
  let { context, page, console } = await openSettings(agent, { storedLang: 'en' });
  assert.deepEqual(errorsOf(console), [`${prefixes.printers} lpstat -e failed`]);
  for (const id of SELECTS) assert.deepEqual(await optionLabels(page, id), [['', '-- Не вибрано --']]);
  assert.equal(await text(page, '#auth-status'), 'Paired');
  await context.close();

  // Loading the settings fails: the badge and the fields keep their content.
  agent = new FakeAgent({ printers: PRINTERS, settings: saved });
  agent.fail('get_settings', 'boom');
  ({ context, page, console } = await openSettings(agent, { storedLang: 'en' }));
  assert.deepEqual(errorsOf(console), [`${prefixes.settings} boom`]);
  assert.equal(await text(page, '#auth-status'), 'Очікування авторизації');
  assert.equal(await page.inputValue('#token-value'), '');
  assert.equal(await page.inputValue('#printer-label-cdek'), '');
  assert.deepEqual(agent.commands(), ['get_system_printers', 'get_settings', AUTOSTART], 'the page is still wired');
  await context.close();

  // The first-load language save fails: only the console says so.
  agent = new FakeAgent({ printers: PRINTERS, settings: { pair_token: 'tok' } });
  agent.fail('save_settings', 'read-only file system');
  ({ context, page, console } = await openSettings(agent, { locale: 'uk-UA' }));
  assert.deepEqual(errorsOf(console), [`${prefixes.initLang} read-only file system`]);
  assert.equal(await text(page, '#auth-status'), 'Авторизовано');
  assert.equal(await text(page, '#save-status-msg'), '');

  // Saving fails: console and the error text in red; the start-at-login query fails: box clear.
  await page.click('#save-settings-btn');
  await until(() => agent.calls.length === 5, 'the save');
  await settle(page);
  assert.deepEqual(errorsOf(console).slice(1), [`${prefixes.save} read-only file system`]);
  assert.equal(await text(page, '#save-status-msg'), 'Не вдалося зберегти налаштування');
  assert.equal(await className(page, '#save-status-msg'), 'status-msg error');
  await context.close();

  agent = new FakeAgent({ printers: PRINTERS, settings: saved, autostart: true });
  agent.fail(AUTOSTART, 'no launch agent');
  agent.fail('plugin:autostart|enable', 'cannot write');
  ({ context, page, console } = await openSettings(agent, { storedLang: 'en' }));
  assert.equal(await page.isChecked('#autostart-checkbox'), false);
  await page.locator('#autostart-checkbox').click();
  await settle(page);
  assert.equal(await page.isChecked('#autostart-checkbox'), false, 'the box goes back');
  assert.deepEqual(errorsOf(console), [`${prefixes.autostartQuery} no launch agent`, `${prefixes.autostartChange} cannot write`]);
  await context.close();

  // Disabling fails: the box goes back to checked.
  agent = new FakeAgent({ printers: PRINTERS, settings: saved, autostart: true });
  agent.fail('plugin:autostart|disable', 'busy');
  ({ context, page, console } = await openSettings(agent, { storedLang: 'en' }));
  assert.equal(await page.isChecked('#autostart-checkbox'), true);
  await page.locator('#autostart-checkbox').click();
  await settle(page);
  assert.equal(await page.isChecked('#autostart-checkbox'), true);
  assert.deepEqual(errorsOf(console), [`${prefixes.autostartChange} busy`]);
  await context.close();
});

// A pairing made while the window was open stores a token the page has not seen: a save whose
// token field the user left alone keeps the agent's, one the user typed into saves what was
// typed; the field shows the agent's token again when the window is shown or focused.
test('settings page: a save never writes back a token the user did not change', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, settings: { pair_token: 'old', profiles: {}, lang: 'en' } });
  const { context, page } = await openSettings(agent, { storedLang: 'en' });
  agent.settings.pair_token = 'paired-meanwhile';

  await page.selectOption('#printer-label-cdek', 'Office');
  await page.click('#save-settings-btn');
  await until(() => agent.calls.length === 5, 'save and refresh');
  await settle(page);
  assert.deepEqual(agent.calls[3].args, {
    newSettings: { pair_token: 'old', profiles: { label_cdek: 'Office' }, lang: 'en' }, keepToken: true,
  });
  assert.deepEqual(agent.settings, { pair_token: 'paired-meanwhile', profiles: { label_cdek: 'Office' }, lang: 'en' });
  assert.equal(await page.inputValue('#token-value'), 'paired-meanwhile');

  // Paired again while the window was in the background: focus shows the new token.
  agent.settings.pair_token = 'paired-again';
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(async () => (await page.inputValue('#token-value')) === 'paired-again', 'the token refreshed');
  assert.equal(await text(page, '#auth-status'), 'Paired');

  // Typed by the user: that is what is saved, and a refresh does not overwrite the typing.
  await page.fill('#token-value', 'typed');
  agent.settings.pair_token = 'paired-once-more';
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await settle(page);
  assert.equal(await page.inputValue('#token-value'), 'typed');
  const calls = agent.calls.length;
  await page.click('#save-settings-btn');
  await until(() => agent.calls.length === calls + 2, 'save and refresh');
  await settle(page);
  assert.deepEqual(agent.calls[calls].args, { newSettings: { pair_token: 'typed', profiles: { label_cdek: 'Office' }, lang: 'en' } });
  assert.equal(agent.settings.pair_token, 'typed');
  await context.close();
});

test('settings page: each message clears itself 3 s after it was shown, by its own timer', async () => {
  const agent = new FakeAgent({ printers: PRINTERS, settings: { lang: 'en' } });
  const { context, page } = await openSettings(agent, { storedLang: 'en', clock: true });
  await pauseClock(page);  // time stands still between the steps
  const message = async () => [await text(page, '#save-status-msg'), await className(page, '#save-status-msg')];

  await page.click('#save-settings-btn');
  await settle(page);
  assert.deepEqual(await message(), ['Settings saved successfully', 'status-msg success']);
  await page.clock.runFor(2000);
  agent.fail('save_settings', 'oops');
  await page.click('#save-settings-btn');
  await settle(page);
  assert.deepEqual(await message(), ['Failed to save settings', 'status-msg error']);
  await page.clock.runFor(1100);  // the first message's timer clears the second one early
  assert.deepEqual(await message(), ['', 'status-msg']);
  await context.close();
});

// ---- The pairing dialog --------------------------------------------------------------------

async function openPair(agent, query, { colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 380, height: 260 } });
  await installBridge(context, agent);
  const page = await context.newPage();
  const console = recordConsole(page);
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(`${web.origin}/pair.html${query}`);
  return { context, page, console, requests };
}

test('pairing dialog: language from the query only, texts and fixed markup', async () => {
  const expected = {
    en: ['Print Agent Connection', 'Site Shop A is requesting permission to print documents without confirmation.', 'Allow Access', 'Deny'],
    pl: ['Połączenie Print Agent', 'Strona Shop A prosi o zezwolenie na drukowanie dokumentów bez potwierdzenia.', 'Zezwól na dostęp', 'Odrzuć'],
    uk: ['Підключення Print Agent', 'Сайт Shop A запитує дозвіл на відправку документів на друк без підтвердження.', 'Дозволити доступ', 'Відхилити'],
  };
  const cases = [['&lang=pl', 'pl'], ['&lang=uk', 'uk'], ['&lang=en', 'en'], ['&lang=ru', 'en'], ['&lang=PL', 'en'],
    ['&lang=', 'en'], ['', 'en']];
  for (const [langQuery, lang] of cases) {
    const agent = new FakeAgent();
    const { context, page } = await openPair(agent, `?app_name=Shop%20A${langQuery}`);
    // Neither the stored language nor the browser's has a say.
    await page.evaluate(() => localStorage.setItem('lang', 'uk'));
    const shown = [await text(page, '.pair-title'), await text(page, '.pair-text'), await text(page, '#allow-btn'),
      await text(page, '#deny-btn')];
    assert.deepEqual(shown, expected[lang], langQuery);
    assert.equal(await text(page, '#app-name'), 'Shop A');
    assert.equal(await page.title(), 'Запит доступу');
    assert.equal(await page.getAttribute('#close-btn', 'title'), 'Закрити');
    assert.equal(await text(page, '#close-btn'), '×');
    await context.close();
  }
});

test('pairing dialog: the site name is shown exactly as sent and never becomes markup', async () => {
  const names = [
    ['<img src=x onerror="window.__ran=1">', '<img src=x onerror="window.__ran=1">'],
    ['<script>window.__ran=2</script>', '<script>window.__ran=2</script>'],
    ['A & B "shop" <i>', 'A & B "shop" <i>'],
    ['Магазин «Тест» №1 — Łódź', 'Магазин «Тест» №1 — Łódź'],
    ['', 'Norva OMS'],
    [null, 'Norva OMS'],
  ];
  for (const [name, shown] of names) {
    const query = name === null ? '?lang=en' : `?app_name=${encodeURIComponent(name)}&lang=en`;
    const { context, page, requests } = await openPair(new FakeAgent(), query);
    await page.waitForTimeout(100);
    assert.equal(await text(page, '#app-name'), shown);
    assert.equal(await text(page, '.pair-text'), `Site ${shown} is requesting permission to print documents without confirmation.`);
    assert.equal(await page.locator('#app-name').evaluate((b) => `${b.tagName}/${b.children.length}`), 'B/0');
    assert.equal(await page.locator('.pair-text').evaluate((p) => p.children.length), 1);
    assert.equal(await page.locator('img, script:not([src]), i').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.ok(requests.every((url) => !url.endsWith('/x')), requests.join('\n'));
    await context.close();
  }
});

test('pairing dialog: allow, deny and close answer pair_confirm; failures only reach the console', async () => {
  const agent = new FakeAgent();
  const { context, page, console } = await openPair(agent, '?app_name=Shop&lang=uk');
  await page.click('#allow-btn');
  await page.click('#deny-btn');
  await page.click('#close-btn');
  await page.click('#allow-btn');  // a second answer is sent again; the agent ignores it
  await settle(page);
  assert.deepEqual(agent.calls.map((c) => [c.cmd, c.args]), [
    ['pair_confirm', { confirmed: true }], ['pair_confirm', { confirmed: false }],
    ['pair_confirm', { confirmed: false }], ['pair_confirm', { confirmed: true }],
  ]);
  assert.equal(await page.isEnabled('#allow-btn'), true);

  agent.fail('pair_confirm', 'no pending pairing');
  await page.click('#allow-btn');
  await page.click('#close-btn');
  await settle(page);
  assert.deepEqual(console.filter((m) => m.type === 'error').map((m) => m.text), [
    'Ошибка при отправке подтверждения: no pending pairing',
    'Ошибка при отправке отклонения: no pending pairing',
  ]);
  assert.equal(await text(page, '.pair-text'), 'Сайт Shop запитує дозвіл на відправку документів на друк без підтвердження.');
  await context.close();
});

// ---- What a person sees --------------------------------------------------------------------

test('screenshots of the settings page and the pairing dialog, light and dark', async () => {
  const shots = [];
  for (const colorScheme of ['light', 'dark']) {
    const agent = new FakeAgent({
      printers: PRINTERS,
      settings: { pair_token: '5d1c7a2e-8f3b-4c6d-9e0a-b1c2d3e4f5a6', profiles: { label_cdek: 'Zebra ZD420', receipt_a4: 'Office' }, lang: 'en' },
      autostart: true,
    });
    const { context, page } = await openSettings(agent, { storedLang: 'en', colorScheme });
    await page.click('#save-settings-btn');
    await settle(page);
    shots.push(await screenshot(page, `settings-${colorScheme}`));
    await context.close();

    // Ukrainian, not paired, a failed save: the amber badge and the red message.
    const unpaired = new FakeAgent({ printers: PRINTERS, settings: { lang: 'uk' } });
    const second = await openSettings(unpaired, { storedLang: 'uk', colorScheme });
    unpaired.fail('save_settings', 'disk full');
    await second.page.click('#save-settings-btn');
    await settle(second.page);
    shots.push(await screenshot(second.page, `settings-uk-unpaired-${colorScheme}`));
    await second.context.close();

    // The options under each profile: a custom size open, a test print sent, Ukrainian too.
    for (const storedLang of ['en', 'uk']) {
      const withOptions = new FakeAgent({
        printers: PRINTERS, settings: { ...OPTIONS_SETTINGS, lang: storedLang }, media: MEDIA,
        recentJobs: [{ id: 3, source: 'test', profile: 'label_post', printer: 'Zebra ZD420', format: 'pdf', state: 'completed', queued_at: '2025-03-01T09:30:00.250Z', ended_at: '2025-03-01T09:30:02.000Z', reason: '', message: '' }],
      });
      const shown = await openSettings(withOptions, { storedLang, colorScheme });
      await shown.page.click('#test-label-post');
      await until(() => withOptions.optionCalls.some((c) => c.cmd === 'print_test_page'), 'the test print');
      await settle(shown.page);
      shots.push(await screenshot(shown.page, `settings-options-${storedLang}-${colorScheme}`));
      await shown.context.close();
    }

    const pair = await openPair(new FakeAgent(), `?app_name=${encodeURIComponent('shop.example.com')}&lang=uk`, { colorScheme });
    shots.push(await screenshot(pair.page, `pair-${colorScheme}`));
    await pair.page.hover('#close-btn');
    shots.push(await screenshot(pair.page, `pair-${colorScheme}-close-hover`));
    await pair.context.close();
  }
  process.stdout.write(`screenshots:\n${shots.join('\n')}\n`);
});
