// The windows live in a process of their own: killed while the settings window is open or while
// a pairing dialog waits, the agent goes on (one WARN line, the page refused at once, the next
// window in a new process); with no window visible for the grace it ends and its memory goes;
// it never outlives the agent.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import {
  makeHome, startAgent, timedEnd, cleanUp, page, waitFor, api, visibleWindows, clickTrayItem, closeWindow, x,
} from './desktop.mjs';

const idleGraceMs = 3000;  // the test build's stand-in for the minute a person gets

async function uiProcesses(agent) {
  try {
    return (await x('pgrep', '-P', String(agent.child.pid), '-x', 'print-agent-ui')).trim().split('\n').map(Number);
  } catch {
    return [];  // pgrep exits 1 when nothing matches
  }
}

async function warnings(agent) {
  const [logFile] = await readdir(agent.home.logs);
  return (await readFile(join(agent.home.logs, logFile), 'utf8')).split('\n').filter((line) => / (WARN|ERROR) /.test(line));
}

// RSS of the agent and every process under it, in MB.
async function treeRssMb(pid) {
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) {
    // Children are listed per thread: the window process is started by one of the agent's own.
    const tasks = await readdir(`/proc/${pids[i]}/task`).catch(() => []);
    for (const task of tasks) {
      const children = await readFile(`/proc/${pids[i]}/task/${task}/children`, 'utf8').catch(() => '');
      pids.push(...children.trim().split(/\s+/).filter(Boolean).map(Number));
    }
  }
  let kb = 0;
  for (const p of pids) {
    const status = await readFile(`/proc/${p}/status`, 'utf8').catch(() => '');
    kb += Number(status.match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
  }
  return kb / 1024;
}

async function openSettings(agent) {
  await clickTrayItem(agent, 'settings');
  await waitFor('the settings window', async () => (await visibleWindows('Print Agent')).length === 1, { timeout: 30000 })
    .catch(async (error) => {
      throw new Error(`${error.message}\n${await x('ps', '-o', 'pid,ppid,stat,etime,args', '-g', String(agent.child.pid)).catch(() => '')}\n${agent.output().slice(-4000)}`);
    });
  const [ui] = await waitFor('the window process', async () => { const found = await uiProcesses(agent); return found.length === 1 && found; });
  return ui;
}

// A new process means a new debugging endpoint behind the same port.
async function forgetPages(agent) {
  await agent.browser?.close().catch(() => {});
  agent.browser = null;
}

test('the window process', async (t) => {
  const agent = await startAgent(await makeHome(), { ...timedEnd, PRINT_AGENT_UI_IDLE_MS: String(idleGraceMs) });
  after(() => cleanUp(agent));
  assert.deepEqual(await uiProcesses(agent), [], 'no window process before the first window');

  await t.test('killed while the settings window is open: one WARN, the API serves, Settings opens a new window', async () => {
    const first = await openSettings(agent);
    await (await page(agent, /^qrc:\/index\.html$/)).waitForLoadState('load');
    process.kill(first, 'SIGKILL');
    await waitFor('the WARN line', async () => (await warnings(agent)).length === 1);
    const [line] = await warnings(agent);
    assert.match(line, / WARN print_agent::shell: The window process ended unexpectedly \(killed by signal 9 \(Killed\)\)/);
    assert.equal((await api('/status')).status, 200);
    await waitFor('the window to go', async () => (await visibleWindows('Print Agent')).length === 0);

    await forgetPages(agent);
    const second = await openSettings(agent);
    assert.notEqual(second, first);
    const settings = await page(agent, /^qrc:\/index\.html$/);
    await waitFor('the page to read the settings from the agent', async () => (await settings.locator('select').count()) > 0);
  });

  await t.test('killed while a pairing dialog waits: the page gets 403 at once', async () => {
    const answer = api('/pair', { method: 'POST', body: { app_name: 'Shop' } });
    await waitFor('the dialog', async () => (await visibleWindows('Access Request')).length === 1, { timeout: 30000 });
    const [ui] = await uiProcesses(agent);
    const killed = Date.now();
    process.kill(ui, 'SIGKILL');
    const reply = await answer;
    assert.equal(reply.status, 403, reply.text);
    assert.equal(reply.text, '{"ok":false,"error":"Access denied"}');
    assert.ok(Date.now() - killed < 2000, `answered ${Date.now() - killed} ms after the kill`);
    await forgetPages(agent);
  });

  await t.test('no window visible for the grace: the process ends and its memory goes back', async () => {
    const before = (await warnings(agent)).length;
    await openSettings(agent);
    const shown = await treeRssMb(agent.child.pid);
    await closeWindow('Print Agent');  // hides it: the page would live on in a running process
    await waitFor('the window process to end', async () => (await uiProcesses(agent)).length === 0, { timeout: idleGraceMs + 10000 });
    const idle = await treeRssMb(agent.child.pid);
    assert.ok(idle < shown / 2, `RSS ${idle.toFixed(0)} MB after the grace, ${shown.toFixed(0)} MB shown`);
    assert.equal((await warnings(agent)).length, before, 'an idle end is no fault');
    await forgetPages(agent);
    await openSettings(agent);  // and the next window starts it again
  });

  await t.test('SIGTERM ends the window process with the agent, within 2 s', async () => {
    const [ui] = await uiProcesses(agent);
    assert.ok(ui, 'a window process runs');
    const sent = Date.now();
    agent.child.kill('SIGTERM');
    const { code, at } = await agent.exited;
    assert.equal(code, 0, agent.output());
    assert.ok(at - sent < 2000, `ended after ${at - sent} ms`);
    assert.throws(() => process.kill(ui, 0), /ESRCH/, 'nothing of the windows is left running');
  });
});
