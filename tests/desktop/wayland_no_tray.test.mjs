// A Wayland desktop with no tray host at all: a start at login shows nothing but says in the
// log where the agent is reached; the first start ever shows the settings window once; the
// desktop entry's actions open the window and quit.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, startAgent, cleanUp, waitFor, sleep, runCommand, page } from './desktop.mjs';
import { swayWindows, grim, warnings } from './wayland.mjs';

test('a set-up agent started at login shows nothing; Settings and Quit reach it', async () => {
  const home = await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'uk' } });
  const agent = await startAgent(home);
  after(() => cleanUp(agent));

  await waitFor('the log line', async () => (await warnings(home).catch(() => [])).length > 0);
  await sleep(1000);
  assert.deepEqual(await swayWindows('Print Agent'), [], 'no window at a login start');
  const warned = await warnings(home);
  assert.equal(warned.length, 1, warned.join('\n'));
  assert.match(warned[0], /No system tray/);

  const shown = await runCommand(home, ['--settings']);
  assert.deepEqual(shown, { code: 0, output: 'print-agent: already runs for this user; its settings window is open.\n' });
  const [rect] = await swayWindows('Print Agent');
  assert.ok(rect, 'the window is on the screen when the command returns');
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await waitFor('the page in Ukrainian', async () => (await settings.textContent('#i18n-app-title')) === 'Налаштування Print Agent');
  await grim('wayland-no-tray-settings', rect);

  const quit = await runCommand(home, ['--quit']);
  assert.deepEqual(quit, { code: 0, output: 'print-agent: the agent has ended.\n' });
  assert.equal((await agent.exited).code, 0, agent.output());
});

test('the first start ever shows the settings window once, even at login', async () => {
  const agent = await startAgent(await makeHome());
  after(() => cleanUp(agent));
  await waitFor('the settings window', async () => (await swayWindows('Print Agent')).length === 1, { timeout: 60000 });
});
