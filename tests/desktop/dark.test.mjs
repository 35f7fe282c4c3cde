// The same surfaces on a dark desktop (GTK's dark Adwaita theme): the tray menu follows the
// desktop's theme, and the agent hands the dark scheme on to its pages. Kept as screenshots to
// look at; the pages' media query is checked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeHome, startAgent, cleanUp, page, waitFor, api, clickTrayItem, visibleWindows, windowGeometry,
  frameGeometry, clickElement, takeScreenshot, axeViolations,
} from './desktop.mjs';

const darkDesktop = { QT_QPA_PLATFORMTHEME: 'gtk3', GTK_THEME: 'Adwaita:dark' };
const prefersDark = (p) => p.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);

async function onlyWindow(title) {
  const [id] = await waitFor(`the window "${title}"`, async () => {
    const found = await visibleWindows(title);
    return found.length === 1 && found;
  });
  return id;
}

test('tray menu, settings window and pairing dialog in the dark', async () => {
  const agent = await startAgent(await makeHome({ lang: 'uk_UA.UTF-8' }), darkDesktop);
  after(() => cleanUp(agent));

  await clickTrayItem(agent, 'settings', { screenshot: 'tray-menu-dark' });
  const main = await onlyWindow('Print Agent');
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await settings.waitForLoadState('load');
  assert.equal(await prefersDark(settings), true);
  await takeScreenshot('settings-dark', await frameGeometry(main), { painted: await windowGeometry(main) });
  assert.deepEqual(await axeViolations(settings), [], 'axe in the dark settings window');

  const answer = api('/pair', { method: 'POST', body: { app_name: 'Shop & Co', lang: 'uk' } });
  const dialog = await onlyWindow('Запит доступу');
  const pair = await page(agent, /^qrc:\/pair\.html\?/);
  await waitFor('the app name', async () => (await pair.textContent('#app-name')) === 'Shop & Co');
  assert.equal(await prefersDark(pair), true);
  const geometry = await windowGeometry(dialog);
  await takeScreenshot('pairing-dialog-dark', geometry, { painted: geometry });
  assert.deepEqual(await axeViolations(pair), [], 'axe in the dark pairing dialog');

  await clickElement(pair, '#close-btn', dialog);  // the page's own close button refuses
  const reply = await answer;
  assert.equal(reply.status, 403);
  assert.equal(reply.text, '{"ok":false,"error":"Access denied"}');
});
