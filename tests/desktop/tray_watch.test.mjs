// An X desktop with a session bus and no tray host: the agent waits for a host by listening (the
// bus's signals, the X tray selection's MANAGER message), not by asking again and again. Over a
// minute it makes next to no D-Bus calls, counted with dbus-monitor on the session's bus; and an
// icon still comes when a tray host starts after that minute.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { makeHome, startAgent, cleanUp, waitFor, sleep, openTrayMenu, x } from './desktop.mjs';

const MINUTE = 60000;

async function warnings(agent) {
  const [logFile] = await readdir(agent.home.logs);
  return (await readFile(join(agent.home.logs, logFile), 'utf8')).split('\n').filter((line) => / WARN /.test(line));
}

// The bus names the agent's process holds (its connection's unique name).
async function busNamesOf(pid) {
  const listed = await x('dbus-send', '--session', '--print-reply=literal', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
  const names = [];
  for (const [name] of listed.matchAll(/:\d+\.\d+/g)) {
    const reply = await x('dbus-send', '--session', '--print-reply=literal', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`).catch(() => '');
    if (Number(reply.trim().split(/\s+/).at(-1)) === pid) names.push(name);
  }
  return names;
}

test('without a tray host the agent makes next to no D-Bus calls, and a late host still gets the icon', { timeout: 150000 }, async () => {
  const monitor = spawn('dbus-monitor', ['--session', "type='method_call'"], { stdio: ['ignore', 'pipe', 'ignore'] });
  after(() => monitor.kill());
  let calls = '';
  monitor.stdout.on('data', (chunk) => { calls += chunk; });

  const agent = await startAgent(await makeHome({ settings: { pair_token: null, profiles: {}, lang: 'en' } }));
  after(() => cleanUp(agent));
  await waitFor('the log line', async () => (await warnings(agent).catch(() => [])).some((l) => / WARN print_agent::shell: No system tray/.test(l)));
  const names = await busNamesOf(agent.child.pid);
  assert.equal(names.length, 1, `the agent's connection to the bus: ${names}`);

  const from = calls.length;
  await sleep(MINUTE);
  const sent = calls.slice(from).split('\n').filter((line) => line.startsWith('method call') && line.includes(` sender=${names[0]} `));
  console.log(`D-Bus calls by the agent over a minute without a tray host: ${sent.length}`);
  assert.ok(sent.length <= 5, sent.join('\n'));

  const trayer = spawn('trayer', ['--SetDockType', 'true', '--edge', 'top', '--align', 'right', '--widthtype', 'request',
    '--height', '32', '--transparent', 'false', '--tint', '0xd0d0d0', '--distance', '0'], { stdio: 'ignore' });
  after(() => trayer.kill());
  await waitFor('trayer', () => x('xdotool', 'search', '--classname', 'panel').then(() => true));
  const items = await openTrayMenu(agent);
  assert.deepEqual(items.map((item) => item.id), ['settings', 'logs', 'quit']);
  await x('xdotool', 'key', 'Escape');
});
