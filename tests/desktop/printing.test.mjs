// The real program printing through a private cupsd: the settings window lists its printers, a
// profile is mapped and saved there, a /print for that profile reaches that printer's backend,
// and the window and the tray tell how each job ended. Needs root (cupsd runs its backends as lp).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  makeHome, startAgent, cleanUp, page, waitFor, api, clickTrayItem, visibleWindows, windowGeometry,
  frameGeometry, takeScreenshot, trayEvents, closeWindow,
} from './desktop.mjs';

const run = promisify(execFile);
const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'cups', 'private_cupsd.sh');
const TOKEN = '0c9b8a7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d';
const unavailable = process.getuid?.() !== 0 ? 'a private cupsd needs root'
  : !existsSync('/usr/sbin/cupsd') ? 'a private cupsd needs the cups package' : false;

async function cupsd(...args) {
  return (await run(script, args)).stdout.trim();
}

test('a profile mapped in the settings window prints on that CUPS printer', { skip: unavailable }, async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'pa-cupsd-'));
  const server = await cupsd('start', dir, 'keep-history');
  after(async () => {
    await cupsd('stop', dir).catch(() => {});
    await rm(dir, { recursive: true, force: true });
  });
  await cupsd('add-queue', dir, 'Labels');
  await cupsd('add-queue', dir, 'Office');
  await cupsd('add-failing-queue', dir, 'Jammed');

  const home = await makeHome({ lang: 'en_US.UTF-8', settings: { pair_token: TOKEN, profiles: {}, lang: 'en' } });
  await rm(join(home.bin, 'lpstat'));  // the real lpstat, asking the private cupsd
  const agent = await startAgent(home, { CUPS_SERVER: server });
  after(() => cleanUp(agent));

  let settings, mainWindow;
  await t.test('the settings window lists the private cupsd printers', async () => {
    await clickTrayItem(agent, 'settings');
    [mainWindow] = await waitFor('the main window', async () => {
      const found = await visibleWindows('Print Agent');
      return found.length === 1 && found;
    });
    settings = await page(agent, /^qrc:\/index\.html$/);
    await settings.waitForLoadState('load');
    const options = await waitFor('the printers in the drop-down', async () => {
      const found = await settings.locator('#printer-label-cdek option').evaluateAll((os) => os.map((o) => o.value));
      return found.length > 1 && found;
    });
    assert.deepEqual(options, ['', 'Jammed', 'Labels', 'Office']);
  });

  await t.test('a mapping saved in the window is used by /print', async () => {
    await settings.selectOption('#printer-label-cdek', 'Labels');
    await settings.selectOption('#printer-label-post', 'Jammed');
    await settings.click('#save-settings-btn');  // below the fold of the 800x600 window: scrolled to
    await waitFor('the saved message', async () => (await settings.textContent('#save-status-msg')) === 'Settings saved successfully');
    const saved = JSON.parse(await readFile(home.settings, 'utf8'));
    assert.deepEqual(saved.profiles, { label_cdek: 'Labels', label_post: 'Jammed' });

    const document = '^XA^FO20,20^FDdesktop order 7^FS^XZ';
    const answer = await api('/print', {
      method: 'POST', token: TOKEN,
      body: { profile_id: 'label_cdek', format: 'zpl', data: Buffer.from(document).toString('base64'), client_ref: 'order-7' },
    });
    assert.equal(answer.text, '{"ok":true}');
    const captured = join(dir, 'capture', 'Labels');
    const files = await waitFor('the job at the Labels backend', async () => {
      const found = (await readdir(captured)).filter((name) => name.endsWith('.job'));
      return found.length === 1 && found;
    });
    assert.equal(await readFile(join(captured, files[0]), 'utf8'), document);
    assert.deepEqual(await readdir(join(dir, 'capture', 'Office')), [], 'nothing reached another printer');

    const job = await waitFor('the job completed in /jobs', async () => {
      const [found] = (await api('/jobs?client_ref=order-7', { token: TOKEN })).json().jobs;
      return found?.state === 'completed' && found;
    });
    assert.equal(job.printer, 'Labels');
    assert.equal(job.profile, 'label_cdek');
    assert.equal(job.size, document.length);
  });

  await t.test('the window shows readiness and the jobs; the tray tells of a job that ended badly', async () => {
    const answer = await api('/print', {
      method: 'POST', token: TOKEN,
      body: { profile_id: 'label_post', format: 'zpl', data: Buffer.from('^XA^XZ').toString('base64'), client_ref: 'order-8' },
    });
    assert.equal(answer.text, '{"ok":true}');
    await waitFor('the aborted job in the window', async () => {
      const states = await settings.locator('#recent-jobs .job-state').allTextContents();
      return states.join() === 'Aborted,Printed';
    }, { timeout: 30000 });
    assert.equal((await settings.textContent('#readiness-label-cdek')).trim(), 'Ready');
    const tooltip = await waitFor('the tray tooltip', async () => (await trayEvents(agent))
      .filter((e) => e.event === 'tooltip').at(-1)?.text.includes('Last job on Jammed was aborted') && true);
    assert.ok(tooltip);
    const geometry = await windowGeometry(mainWindow);
    await settings.evaluate(() => document.querySelector('.jobs-card').scrollIntoView());
    await takeScreenshot('settings-printing-cups', await frameGeometry(mainWindow), { painted: geometry });
  });

  // The page refreshes only while visible: the web engine must say so when the window hides.
  await t.test('a hidden window is a hidden page', async () => {
    const visibility = () => settings.evaluate(() => document.visibilityState);
    assert.equal(await visibility(), 'visible');
    await closeWindow('Print Agent');
    await waitFor('the window to hide', async () => (await visibleWindows('Print Agent')).length === 0);
    await waitFor('the page to be hidden', async () => (await visibility()) === 'hidden');
    await clickTrayItem(agent, 'settings');
    await waitFor('the page to be visible again', async () => (await visibility()) === 'visible');
  });
});
