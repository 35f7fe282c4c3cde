// A CUPS scheduler that takes connections and never answers, and an lpstat as hung as it: the
// settings page's printer listing and readiness question and a page's /printers/status are all
// waiting when Quit is clicked, and the agent still ends with status 0 within 2 s.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { makeHome, startAgent, timedEnd, cleanUp, page, waitFor, api, quitFromTray, clickTrayItem } from './desktop.mjs';

const token = '0b7c3d9e-2f4a-4c6b-8d1e-3a5b7c9d1e2f';

test('Quit ends the agent within 2 s while everything waits on a silent CUPS', async () => {
  const home = await makeHome({ settings: { pair_token: token, profiles: {}, lang: 'en' } });
  await writeFile(join(home.bin, 'lpstat'), '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
  const socket = join(home.root, 'cups.sock');
  const taken = [];
  const scheduler = createServer((connection) => taken.push(connection));
  await new Promise((resolve) => scheduler.listen(socket, resolve));
  const agent = await startAgent(home, { CUPS_SERVER: socket, ...timedEnd });
  after(async () => {
    for (const connection of taken) connection.destroy();
    scheduler.close();
    await cleanUp(agent);
  });

  // The settings page lists the printers at load: lpstat hangs.
  await clickTrayItem(agent, 'settings');
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await settings.waitForLoadState('load');
  const before = taken.length;
  // Its readiness question, and a paired page's, go to the scheduler and get no answer.
  settings.evaluate(() => { window.agentBridge.invoke('get_printers_status', {}).catch(() => {}); });
  const readiness = api('/printers/status', { token }).catch((error) => error);
  await waitFor('both questions at the scheduler', () => taken.length >= before + 2);
  await new Promise((resolve) => setTimeout(resolve, 300));  // into the wait for an answer

  const { code, took } = await quitFromTray(agent);
  assert.equal(code, 0, agent.output());
  assert.ok(took < 2000, `ended after ${took} ms`);
  await readiness;
});
