// The real settings window under an administrator's policy: what is locked is shown, disabled and
// labelled "Set by your administrator"; Save keeps it, the page commands refuse to change it, the
// tray speaks the locked language, and the user's own settings.json keeps the user's values.
// Screenshots: Polish in the light, English in the dark.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  makeHome, startAgent, cleanUp, page, waitFor, clickTrayItem, trayLabels, visibleWindows, windowGeometry,
  frameGeometry, takeScreenshot,
} from './desktop.mjs';

const darkDesktop = { QT_QPA_PLATFORMTHEME: 'gtk3', GTK_THEME: 'Adwaita:dark' };
const USER = { pair_token: null, profiles: { label_cdek: 'Office' }, lang: 'en' };

// The policy in a folder of its own beside the home; the test build reads it from
// PRINT_AGENT_TEST_POLICY and wants it owned by the agent's user (here root), mode 0644.
async function withPolicy(home, policy) {
  const dir = join(home.root, 'policy');
  await mkdir(dir, { recursive: true });
  await chmod(dir, 0o755);
  const file = join(dir, 'policy.json');
  await writeFile(file, JSON.stringify(policy, null, 2));
  await chmod(file, 0o644);
  return { PRINT_AGENT_TEST_POLICY: file };
}

async function openSettings(agent) {
  await clickTrayItem(agent, 'settings');
  const [main] = await waitFor('the settings window', async () => {
    const found = await visibleWindows('Print Agent');
    return found.length === 1 && found;
  });
  const settings = await page(agent, /^qrc:\/index\.html$/);
  return { main, settings };
}

const state = (p, selector) => p.locator(selector).evaluate((e) => ({ value: e.value, disabled: e.disabled, checked: e.checked }));
const attempt = (p, command, args) => p.evaluate(([c, a]) => invokeCommand(c, a).then(() => 'ok', (e) => String(e)), [command, args]);

test('locked choices: shown, disabled, labelled, kept by Save; Polish, light', async () => {
  const home = await makeHome({ lang: 'uk_UA.UTF-8', settings: USER });
  const env = await withPolicy(home, {
    lang: { value: 'pl', locked: true },
    start_at_login: { value: true, locked: true },
    profiles: {
      label_cdek: { printer: 'Zebra ZD420', locked: true },
      label_post: { printer: 'Office', options: { media: 'Custom.100x150mm', scaling: 'fit' }, locked: true },
      receipt_a4: { printer: 'Office' },
    },
  });
  const agent = await startAgent(home, env);
  after(() => cleanUp(agent));
  assert.deepEqual(await trayLabels(agent), ['Ustawienia', 'Otwórz logi', 'Zakończ'], 'the tray in the locked language');

  const { main, settings } = await openSettings(agent);
  await waitFor('the Polish page with its notes', async () =>
    (await settings.textContent('#i18n-app-title')) === 'Ustawienia Print Agent'
    && (await settings.locator('#policy-printer-label-cdek').count()) === 1);
  const note = 'Ustawione przez administratora';
  for (const id of ['#policy-lang', '#policy-autostart', '#policy-printer-label-cdek', '#policy-printer-label-post', '#policy-options-label-post']) {
    assert.equal(await settings.textContent(id), note, id);
  }
  assert.equal(await settings.locator('#policy-printer-receipt-a4').count(), 0, 'a default is not locked');
  assert.deepEqual(await state(settings, '#lang-select'), { value: 'pl', disabled: true, checked: undefined });
  assert.deepEqual(await state(settings, '#autostart-checkbox'), { value: 'on', disabled: true, checked: true });
  assert.deepEqual(await state(settings, '#printer-label-cdek'), { value: 'Zebra ZD420', disabled: true, checked: undefined });
  assert.deepEqual(await state(settings, '#printer-label-post'), { value: 'Office', disabled: true, checked: undefined });
  assert.deepEqual(await state(settings, '#media-label-post'), { value: 'custom', disabled: true, checked: undefined });
  assert.equal((await state(settings, '#scaling-label-post')).disabled, true);
  assert.deepEqual(await state(settings, '#printer-receipt-a4'), { value: 'Office', disabled: false, checked: undefined });
  await takeScreenshot('settings-policy-pl-light', await frameGeometry(main), { painted: await windowGeometry(main) });

  // The page's commands refuse what is locked, with the reason.
  assert.equal(await attempt(settings, 'save_settings', { newSettings: { profiles: { label_cdek: 'Office' }, lang: 'pl' } }),
    'The printer of profile label_cdek is set by your administrator');
  assert.equal(await attempt(settings, 'plugin:autostart|disable', {}), 'Start at login is set by your administrator');

  // Save: an unlocked choice is kept; the locked ones stay as the administrator set them.
  await settings.selectOption('#printer-receipt-a4', 'Zebra ZD420');
  await settings.click('#save-settings-btn');
  await waitFor('the saved message', async () => (await settings.textContent('#save-status-msg')) === 'Ustawienia zapisane pomyślnie');
  assert.deepEqual(await state(settings, '#printer-label-cdek'), { value: 'Zebra ZD420', disabled: true, checked: undefined });
  const saved = await settings.evaluate(() => invokeCommand('get_settings'));
  assert.deepEqual(saved.profiles, { label_cdek: 'Zebra ZD420', label_post: 'Office', receipt_a4: 'Zebra ZD420' });
  assert.equal(saved.lang, 'pl');
  // The file keeps the user's own language and printer, and gains only the user's choice.
  const file = JSON.parse(await readFile(home.settings, 'utf8'));
  assert.deepEqual(file, { pair_token: null, profiles: { label_cdek: 'Office', receipt_a4: 'Zebra ZD420' }, lang: 'en' });
  assert.deepEqual(await trayLabels(agent), ['Ustawienia', 'Otwórz logi', 'Zakończ']);
  await takeScreenshot('settings-policy-pl-saved', await frameGeometry(main), { painted: await windowGeometry(main) });
});

test('a locked printer and a default start at login, English, dark', async () => {
  const home = await makeHome({ lang: 'en_US.UTF-8', settings: USER });
  const env = await withPolicy(home, {
    start_at_login: { value: true },
    profiles: { label_cdek: { printer: 'Zebra ZD420', locked: true }, receipt_a4: { printer: 'Office' } },
  });
  const agent = await startAgent(home, { ...darkDesktop, ...env });
  after(() => cleanUp(agent));
  const { main, settings } = await openSettings(agent);
  await waitFor('the note', async () => (await settings.locator('#policy-printer-label-cdek').count()) === 1);
  assert.equal(await settings.textContent('#policy-printer-label-cdek'), 'Set by your administrator');
  assert.equal(await settings.locator('#policy-lang, #policy-autostart').count(), 0);
  // A default start at login: shown on, and the user may turn it off.
  assert.deepEqual(await state(settings, '#autostart-checkbox'), { value: 'on', disabled: false, checked: true });
  await takeScreenshot('settings-policy-en-dark', await frameGeometry(main), { painted: await windowGeometry(main) });
  await settings.click('#autostart-checkbox');
  await waitFor('the user\'s "off" entry', async () =>
    (await readFile(home.autostart, 'utf8').catch(() => '')).includes('\nHidden=true\n'));
  assert.equal(await settings.evaluate(() => invokeCommand('plugin:autostart|is_enabled')), false);
});
