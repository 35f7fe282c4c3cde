// A desktop without a tray host: the first start ever shows the settings window so that a person
// sees the agent runs, and the log says why in one WARN line (and in one more why a Wayland
// display named beside X11 is not used); a set-up agent started at login
// shows nothing, and its icon appears when a tray host starts later.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { makeHome, startAgent, cleanUp, page, waitFor, sleep, visibleWindows, openTrayMenu, x } from './desktop.mjs';

async function warnings(agent) {
  const [logFile] = await readdir(agent.home.logs);
  return (await readFile(join(agent.home.logs, logFile), 'utf8')).split('\n').filter((line) => / WARN /.test(line));
}

test('without a tray host the first start shows the settings window', async () => {
  // A Wayland display named as well, that no compositor serves: the agent uses X11 and says why.
  const agent = await startAgent(await makeHome(), { WAYLAND_DISPLAY: 'wayland-219' });
  after(() => cleanUp(agent));

  await waitFor('the settings window', async () => (await visibleWindows('Print Agent')).length === 1, { timeout: 30000 });
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await settings.waitForLoadState('load');

  const warned = await warnings(agent);
  assert.equal(warned.length, 2, warned.join('\n'));
  assert.match(warned[0], / WARN print_agent::shell: Using the other display: WAYLAND_DISPLAY=wayland-219 names no compositor that answers \(.*wayland-219: No such file or directory\)$/);
  assert.match(warned[1], / WARN print_agent::shell: No system tray/);

  agent.child.kill('SIGTERM');
  assert.equal((await agent.exited).code, 0, agent.output());
});

test('a login start shows nothing, and the icon comes with a late tray host', async () => {
  const agent = await startAgent(await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'en' } }));
  after(() => cleanUp(agent));
  await waitFor('the log line', async () => (await warnings(agent).catch(() => [])).length === 1);
  await sleep(1000);
  assert.deepEqual(await visibleWindows('Print Agent'), [], 'no window at a login start');

  const trayer = spawn('trayer', ['--SetDockType', 'true', '--edge', 'top', '--align', 'right', '--widthtype', 'request',
    '--height', '32', '--transparent', 'false', '--tint', '0xd0d0d0', '--distance', '0'], { stdio: 'ignore' });
  after(() => trayer.kill());
  await waitFor('trayer', () => x('xdotool', 'search', '--classname', 'panel').then(() => true));
  const items = await openTrayMenu(agent);
  assert.deepEqual(items.map((item) => item.id), ['settings', 'logs', 'quit']);
  await x('xdotool', 'key', 'Escape');
});
