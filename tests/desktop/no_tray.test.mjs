// A desktop without a tray host: the settings window comes up by itself, so that a person can
// still reach the agent, and the log says why in one WARN line.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { makeHome, startAgent, cleanUp, page, waitFor, visibleWindows } from './desktop.mjs';

test('without a tray host the settings window is shown at start', async () => {
  const agent = await startAgent(await makeHome());
  after(() => cleanUp(agent));

  await waitFor('the settings window', async () => (await visibleWindows('Print Agent')).length === 1, { timeout: 30000 });
  const settings = await page(agent, /^qrc:\/index\.html$/);
  await settings.waitForLoadState('load');

  const [logFile] = await readdir(agent.home.logs);
  const warnings = (await readFile(join(agent.home.logs, logFile), 'utf8')).split('\n').filter((line) => / WARN /.test(line));
  assert.equal(warnings.length, 1, warnings.join('\n'));
  assert.match(warnings[0], / WARN print_agent::shell: No system tray/);

  agent.child.kill('SIGTERM');
  assert.equal((await agent.exited).code, 0, agent.output());
});
