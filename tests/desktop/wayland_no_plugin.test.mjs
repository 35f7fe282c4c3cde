// A Wayland session on a system without Qt's Wayland platform plugin (and no X server): the
// agent runs without windows or tray, says why in one WARN line, and answers as a headless one.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, startAgent, cleanUp, runCommand, api } from './desktop.mjs';
import { warnings } from './wayland.mjs';

test('without the Wayland plugin the agent runs headless', async () => {
  const home = await makeHome();
  const agent = await startAgent(home);
  after(() => cleanUp(agent));

  assert.equal((await api('/status')).status, 200);
  const warned = await warnings(home);
  assert.equal(warned.length, 1, warned.join('\n'));
  assert.match(warned[0], / WARN print_agent::shell: Running without windows or tray: WAYLAND_DISPLAY=\S+: Qt's Wayland platform plugin is not installed \(package qt6-wayland\)$/);

  const shown = await runCommand(home, ['--settings']);
  assert.deepEqual(shown, {
    code: 0,
    output: 'print-agent: already runs for this user, but cannot show its settings window: it runs without a display\n',
  });
  assert.deepEqual(await runCommand(home, ['--quit']), { code: 0, output: 'print-agent: the agent has ended.\n' });
  assert.equal((await agent.exited).code, 0, agent.output());
});
