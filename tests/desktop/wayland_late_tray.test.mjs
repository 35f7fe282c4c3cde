// A tray host that comes 10 s after the agent (a panel that starts after the autostarted
// programs): the agent started at login shows no window meanwhile, says once in its log what a
// desktop without a tray gets, and shows its icon within 5 s of the host.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { makeHome, startAgent, cleanUp, waitFor, sleep, x, screen } from './desktop.mjs';
import { swayWindows, trayItems, busPid, grim, warnings } from './wayland.mjs';

test('the icon appears when a late tray host does', async () => {
  const home = await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'en' } });
  const agent = await startAgent(home);
  after(() => cleanUp(agent));

  await sleep(Math.max(0, agent.started + 10000 - Date.now()));
  assert.deepEqual(await swayWindows('Print Agent'), [], 'no window at a login start');
  const warned = await warnings(home);
  assert.equal(warned.length, 1, warned.join('\n'));
  assert.match(warned[0], / WARN print_agent::shell: No system tray: the tray icon appears once the desktop starts a tray host\. .*print-agent --settings.*print-agent --quit/);

  await writeFile(process.env.TRAY_TRIGGER, '');
  await waitFor('the tray host', () => x('dbus-send', '--session', '--print-reply', '--dest=org.kde.StatusNotifierWatcher',
    '/StatusNotifierWatcher', 'org.freedesktop.DBus.Peer.Ping').then(() => true), { timeout: 30000 });
  const hostAt = Date.now();
  const [item] = await waitFor('the tray item within 5 s of the host', async () => {
    const items = await trayItems();
    return items.length === 1 && items;
  }, { timeout: 5000 });
  const took = Date.now() - hostAt;
  assert.equal(await busPid(item), agent.child.pid, 'the item is the agent\'s');
  await grim('wayland-late-tray', { x: screen.width - 300, y: 0, width: 300, height: 40 });
  const [logFile] = await readdir(home.logs);
  assert.match(await readFile(join(home.logs, logFile), 'utf8'), /A system tray has appeared: the tray icon is shown/);
  assert.deepEqual(await swayWindows('Print Agent'), [], 'still no window');
  console.log(`icon ${took} ms after the host`);
});
