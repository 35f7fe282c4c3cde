// The tray and the settings window, as a person uses them: labels in the user's language,
// Settings shows the window, closing only hides it, the page switches start at login and the
// language, Open logs runs the opener, Quit and SIGTERM end the agent with status 0.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, access } from 'node:fs/promises';
import {
  makeHome, startAgent, timedEnd, cleanUp, page, waitFor, trayLabels, openTrayMenu, clickTrayItem, quitFromTray,
  visibleWindows, windowGeometry, frameGeometry, closeWindow, takeScreenshot, literal, x,
} from './desktop.mjs';

const labels = {
  en: ['Settings', 'Open logs', 'Quit'],
  pl: ['Ustawienia', 'Otwórz logi', 'Zakończ'],
  uk: ['Налаштування', 'Відкрити логи', 'Вийти'],
};
const exists = (file) => access(file).then(() => true, () => false);

test('the tray speaks the saved language, else the one of LANG', async () => {
  const cases = [
    { lang: 'pl_PL.UTF-8', settings: undefined, expected: labels.pl },
    { lang: 'UK_ua', settings: undefined, expected: labels.uk },
    { lang: 'pt_BR.UTF-8', settings: undefined, expected: labels.en },
    { lang: 'uk_UA.UTF-8', settings: { lang: 'pl' }, expected: labels.pl },
    { lang: 'pl_PL.UTF-8', settings: { lang: 'PL' }, expected: labels.en },
  ];
  for (const c of cases) {
    const agent = await startAgent(await makeHome({ lang: c.lang, settings: c.settings }));
    try {
      const shown = await openTrayMenu(agent);
      assert.deepEqual(shown.map((item) => item.label), c.expected, JSON.stringify(c));
      assert.deepEqual(shown.map((item) => item.id), ['settings', 'logs', 'quit']);
      await x('xdotool', 'key', 'Escape');
      agent.child.kill('SIGTERM');
      const { code } = await agent.exited;
      assert.equal(code, 0, `SIGTERM ends an idle agent with 0\n${agent.output()}`);
    } finally {
      await cleanUp(agent);
    }
  }
});

test('settings window, start at login, language, logs and quit', async (t) => {
  const agent = await startAgent(await makeHome({ lang: 'pl_PL.UTF-8' }), timedEnd);
  after(() => cleanUp(agent));
  let settings, mainWindow;

  await t.test('Settings shows and focuses the main window', async () => {
    assert.deepEqual(await visibleWindows('Print Agent'), [], 'no window at start');
    await clickTrayItem(agent, 'settings', { screenshot: 'tray-menu-light' });
    [mainWindow] = await waitFor('the main window', async () => {
      const found = await visibleWindows('Print Agent');
      return found.length === 1 && found;
    });
    const geometry = await windowGeometry(mainWindow);
    assert.deepEqual([geometry.width, geometry.height], [800, 600]);
    await waitFor('the main window to have the focus', async () => (await x('xdotool', 'getactivewindow')).trim() === mainWindow);
    settings = await page(agent, /^qrc:\/index\.html$/);
    await settings.waitForLoadState('load');
    assert.equal(await settings.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), false,
      'a light desktop gives light pages');
    // The page's built-in texts are Ukrainian until its language has come from the agent.
    await waitFor('the page in Polish', () => settings.evaluate(() =>
      document.querySelector('#auth-status').textContent !== 'Очікування авторизації' &&
      document.querySelector('#printer-label-cdek option').textContent !== '-- Не вибрано --'));
    await takeScreenshot('settings-light', await frameGeometry(mainWindow), { painted: geometry });
  });

  await t.test('closing the window hides it; Settings shows the same page again', async () => {
    await settings.selectOption('#printer-label-cdek', 'Zebra ZD420');  // not saved
    const loadedAt = await settings.evaluate(() => performance.timeOrigin);
    await closeWindow('Print Agent');
    await waitFor('the window to hide', async () => (await visibleWindows('Print Agent')).length === 0);
    assert.equal(agent.child.exitCode, null, 'the agent goes on');

    await clickTrayItem(agent, 'settings');
    const [again] = await waitFor('the window again', async () => {
      const found = await visibleWindows('Print Agent');
      return found.length === 1 && found;
    });
    assert.equal(again, mainWindow, 'the same window');
    assert.equal(await settings.evaluate(() => performance.timeOrigin), loadedAt, 'not reloaded');
    assert.equal(await settings.inputValue('#printer-label-cdek'), 'Zebra ZD420');
  });

  await t.test('start at login is switched on and off from the page', async () => {
    const box = settings.locator('#autostart-checkbox');
    assert.equal(await box.isChecked(), false);
    await box.click();
    const entry = await waitFor('the autostart entry', () => readFile(agent.home.autostart, 'utf8'));
    assert.match(entry, new RegExp(`^Exec=${literal(process.env.PRINT_AGENT)} --minimized$`, 'm'));
    await box.click();
    await waitFor('the entry to go', async () => !(await exists(agent.home.autostart)));
  });

  await t.test('a language picked in the page rebuilds the tray menu', async () => {
    await settings.selectOption('#lang-select', 'uk');
    await waitFor('Ukrainian tray labels', async () => (await trayLabels(agent))?.join() === labels.uk.join());
    const saved = JSON.parse(await readFile(agent.home.settings, 'utf8'));
    assert.equal(saved.lang, 'uk');
  });

  await t.test('Open logs runs the opener on the log folder, in the session\'s own environment', async () => {
    await clickTrayItem(agent, 'logs');
    const opened = await waitFor('xdg-open', () => readFile(agent.home.opened, 'utf8'));
    assert.equal(opened, `${agent.home.logs}\n`);
    // The agent's choice of display is Qt's and the window process's, not the file manager's.
    assert.equal(await readFile(agent.home.openedPlatform, 'utf8'), 'unset\n');
  });

  await t.test('Quit ends the agent with status 0 within 2 s', async () => {
    const { code, took } = await quitFromTray(agent);
    assert.equal(code, 0, agent.output());
    assert.ok(took < 2000, `ended after ${took} ms`);
  });
});
