// A new window appears in the user's language: the settings window of an agent saved in Polish,
// whose page first guesses Ukrainian from LANG and reloads in Polish, is first painted in Polish
// (frames captured from the moment it is mapped). axe-core finds nothing in the real windows.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import { join } from 'node:path';
import {
  makeHome, startAgent, cleanUp, page, waitFor, api, clickTrayItem, visibleWindows, windowGeometry,
  frameGeometry, clickElement, takeScreenshot, axeViolations, artifacts, x,
} from './desktop.mjs';

test('the settings window is first painted in Polish; no axe violations in the real windows', async () => {
  const agent = await startAgent(await makeHome({ lang: 'uk_UA.UTF-8', settings: { lang: 'pl' } }));
  after(() => cleanUp(agent));

  await clickTrayItem(agent, 'settings');
  const [main] = await waitFor('the settings window', async () => {
    const found = await visibleWindows('Print Agent');
    return found.length === 1 && found;
  }, { interval: 10 });
  // Frames of the screen from its mapping on, until 2 s after the first painted one (the web
  // engine paints a shown window a moment later; up to 20 s on a loaded machine).
  const frames = join(artifacts, 'first-paint-frames');
  await rm(frames, { recursive: true, force: true });
  await mkdir(frames, { recursive: true });
  const mapped = await windowGeometry(main);
  const painted = async (file) => Number(await x('convert', file, '-crop',
    `${mapped.width}x${mapped.height}+${mapped.x}+${mapped.y}`, '+repage', '-format', '%k', 'info:')) > 8;
  const files = [];
  for (let end = Date.now() + 20000, seen = false; Date.now() < end;) {
    const file = join(frames, `${String(files.length).padStart(3, '0')}.png`);
    await x('import', '-window', 'root', file);
    files.push(file);
    if (!seen && await painted(file)) [seen, end] = [true, Date.now() + 2000];
  }

  const settings = await page(agent, /^qrc:\/index\.html$/);
  await waitFor('the Polish texts', async () => (await settings.textContent('#i18n-app-title')) === 'Ustawienia Print Agent');
  assert.equal(await settings.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'reload',
    'the page reloaded for the saved language before it was shown');
  const window = await windowGeometry(main);
  const title = await settings.evaluate(() => {
    const r = document.getElementById('i18n-app-title').getBoundingClientRect();
    return { x: Math.floor(r.x), y: Math.floor(r.y), width: Math.ceil(r.width), height: Math.ceil(r.height) };
  });
  const area = { x: window.x + title.x, y: window.y + title.y, width: title.width, height: title.height };
  const crop = (file, a, out) => x('convert', file, '-crop', `${a.width}x${a.height}+${a.x}+${a.y}`, '+repage', out);
  await takeScreenshot('settings-pl-settled', await frameGeometry(main), { painted: window });
  const settled = join(frames, 'settled.png');
  await x('import', '-window', 'root', settled);
  const reference = join(frames, 'title-final.png');
  await crop(settled, area, reference);
  // Each frame whose window area is painted (more than a blank page) shows the final title.
  let firstPainted = null;
  for (const file of files) {
    if (!(await painted(file))) continue;
    firstPainted ??= file;
    const titleCrop = `${file}.title.png`;
    await crop(file, area, titleCrop);
    const differing = await x('compare', '-metric', 'AE', '-fuzz', '10%', titleCrop, reference, 'null:')
      .catch((error) => error.stderr ?? String(error));
    assert.equal(Number(String(differing).trim().split(' ')[0]), 0, `${file}: the title differs from the Polish one`);
  }
  assert.ok(firstPainted, 'a painted frame was captured');
  const frame = await frameGeometry(main);
  await x('convert', firstPainted, '-crop', `${frame.width}x${frame.height}+${frame.x}+${frame.y}`, '+repage',
    join(artifacts, 'settings-first-paint-pl.png'));

  assert.deepEqual(await axeViolations(settings), [], 'the settings window');
  const answer = api('/pair', { method: 'POST', body: { app_name: 'Shop & Co', lang: 'pl' } });
  const [dialog] = await waitFor('the pairing dialog', async () => {
    const found = await visibleWindows('Żądanie dostępu');
    return found.length === 1 && found;
  });
  const pair = await page(agent, /^qrc:\/pair\.html\?/);
  assert.equal(await pair.textContent('#app-name'), 'Shop & Co', 'the dialog shown with its texts');
  assert.deepEqual(await axeViolations(pair), [], 'the pairing dialog');
  await clickElement(pair, '#deny-btn', dialog);
  assert.equal((await answer).status, 403);
});
