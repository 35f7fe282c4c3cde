// On a Wayland desktop with a tray host (headless sway, swaybar): the icon is registered as a
// StatusNotifierItem whose menu opens the settings window, the desktop entry's Settings action
// says so once the window is on the screen, and its Quit action ends the agent as the tray's
// Quit does.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, startAgent, cleanUp, page, waitFor, runCommand, screen } from './desktop.mjs';
import { swayWindows, trayItems, busPid, clickTrayMenu, grim, warnings } from './wayland.mjs';

test('tray icon, Settings and Quit on Wayland', async () => {
  const home = await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'pl' }, lang: 'en_US.UTF-8' });
  const agent = await startAgent(home);
  after(() => cleanUp(agent));

  const [item] = await waitFor('the tray item', async () => {
    const items = await trayItems();
    return items.length === 1 && items;
  });
  assert.equal(await busPid(item), agent.child.pid, 'the item is the agent\'s');
  await grim('wayland-tray', { x: screen.width - 300, y: 0, width: 300, height: 40 });

  // The menu as the tray host shows it, in the saved language; its Settings item opens the window.
  assert.deepEqual(await clickTrayMenu(item, 'Ustawienia'), ['Ustawienia', 'Otwórz logi', 'Zakończ']);
  await waitFor('the window from the tray menu', async () => (await swayWindows('Print Agent')).length === 1, { timeout: 60000 });

  // The desktop entry's Settings action on a window that is open already.
  const shown = await runCommand(home, ['--settings']);
  assert.equal(shown.code, 0, shown.output);
  assert.equal(shown.output, 'print-agent: already runs for this user; its settings window is open.\n');
  // Said once the window was there: no waiting here.
  const [rect] = await swayWindows('Print Agent');
  assert.ok(rect && rect.width > 400, JSON.stringify(rect));
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await waitFor('the page in Polish', async () => (await settings.textContent('#i18n-app-title')) === 'Ustawienia Print Agent');
  await grim('wayland-settings', rect);
  assert.deepEqual(await warnings(home), []);

  const quit = await runCommand(home, ['--quit']);
  assert.deepEqual(quit, { code: 0, output: 'print-agent: the agent has ended.\n' });
  assert.equal((await agent.exited).code, 0, agent.output());
  assert.deepEqual(await runCommand(home, ['--quit']), { code: 1, output: 'print-agent: no agent runs for this user.\n' });
});
