// The settings window, open since before a pairing, then used as a new user would: a page is
// paired through the dialog, then the language is changed in the settings window. The save that
// the language change makes keeps the token the pairing stored, so the paired page goes on
// printing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import {
  makeHome, startAgent, cleanUp, page, waitFor, api, visibleWindows, clickElement,
} from './desktop.mjs';

test('a settings window opened before a pairing keeps the new token when it saves', async () => {
  const home = await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'en' }, lang: 'en_US.UTF-8' });
  // Started by hand, without a tray host: the settings window comes up by itself and stays
  // open throughout.
  const agent = await startAgent(home, {}, []);
  after(() => cleanUp(agent));

  await waitFor('the settings window', async () => (await visibleWindows('Print Agent')).length === 1, { timeout: 30000 });
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await waitFor('the settings page, not paired', async () =>
    (await settings.textContent('#i18n-app-title')) === 'Print Agent Settings' &&
    (await settings.textContent('#auth-status')) === 'Waiting for authorization');

  const answer = api('/pair', { method: 'POST', body: { app_name: 'Shop' } });
  const [dialog] = await waitFor('the pairing dialog', async () => {
    const found = await visibleWindows('Access Request');
    return found.length === 1 && found;
  });
  const pair = await page(agent, /^qrc:\/pair\.html\?/);
  await waitFor('the app name in the dialog', async () => (await pair.textContent('#app-name')) === 'Shop');
  await clickElement(pair, '#allow-btn', dialog);
  const reply = await answer;
  assert.equal(reply.status, 200, reply.text);
  const { token } = reply.json();
  await waitFor('the dialog to close', async () => (await visibleWindows('Access Request')).length === 0);

  // The language is changed in the window that loaded its settings before the pairing.
  await settings.selectOption('#lang-select', 'pl');
  await waitFor('the page reloaded in Polish, paired', async () =>
    (await settings.textContent('#i18n-app-title')) === 'Ustawienia Print Agent' &&
    (await settings.textContent('#auth-status')) === 'Autoryzowano');

  const saved = JSON.parse(await readFile(home.settings, 'utf8'));
  assert.deepEqual(saved, { pair_token: token, profiles: {}, lang: 'pl' });
  const printers = await api('/printers', { token });
  assert.equal(printers.status, 200, 'the paired page still prints');
  assert.equal(await settings.inputValue('#token-value'), token);

  agent.child.kill('SIGTERM');
  assert.equal((await agent.exited).code, 0, agent.output());
});
