// Soak of the desktop agent, run inside a private X session with a tray host (soak.sh starts
// one): N pairing dialogs opened by real POST /pair requests and answered by a click in their
// page, then the settings window shown from the tray menu and closed N times. The memory of the
// agent's whole process tree (RSS and PSS summed, as measure.py does), its process count and its
// X windows are sampled every 10 rounds; the run ends with a table and the checks: no dialog
// window left, no process left over, memory growth from round 20 to the last.
//   node bench/desktop/soak.mjs [--rounds N] [--only pair|settings]
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { parseArgs, promisify } from 'node:util';
import { execFile } from 'node:child_process';
import {
  makeHome, startAgent, cleanUp, waitFor, sleep, visibleWindows, windowGeometry, closeWindow, x, apiUrl,
} from '../../tests/desktop/desktop.mjs';

const run = promisify(execFile);

const { values: options } = parseArgs({
  options: {
    rounds: { type: 'string', default: '200' },
    only: { type: 'string' },
    every: { type: 'string', default: '10' },
  },
});
const rounds = Number(options.rounds);
const every = Number(options.every);
assert.ok(Number.isInteger(rounds) && rounds > 0, '--rounds N');
const parts = options.only ? [options.only] : ['pair', 'settings'];
assert.ok(parts.every((p) => p === 'pair' || p === 'settings'), '--only pair|settings');

const pairSpacingMs = 10_200;  // the agent takes one pairing request per 10 s
const dialogTitle = 'Access Request';
const settingsTitle = 'Print Agent';

// The whole run is bounded: a round that hangs ends it with what was measured so far.
const budgetMs = 300_000 + rounds * ((parts.includes('pair') ? pairSpacingMs + 30_000 : 0) +
  (parts.includes('settings') ? 30_000 : 0));

// --- The process tree and its memory ----------------------------------------------------------

// Parent of every process, read from /proc (children may be forked from any thread of the agent).
async function parents() {
  const map = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    map.set(Number(name), ppid);
  }
  return map;
}

async function tree(pid) {
  const map = await parents();
  const found = [pid];
  for (let i = 0; i < found.length; i++) {
    for (const [child, parent] of map) if (parent === found[i]) found.push(child);
  }
  return found;
}

// The whole tree's memory, and the agent's own (agentRss, agentPss): the window process and the
// web engine under it come and go.
async function memory(pid) {
  let rss = 0, pss = 0, count = 0, agentRss = 0, agentPss = 0;
  const names = [];
  for (const p of await tree(pid)) {
    const text = await readFile(`/proc/${p}/smaps_rollup`, 'utf8').catch(() => null);
    if (text === null) continue;
    const r = Number(text.match(/^Rss:\s+(\d+)/m)[1]);
    const s = Number(text.match(/^Pss:\s+(\d+)/m)[1]);
    rss += r;
    pss += s;
    if (p === pid) [agentRss, agentPss] = [r, s];
    count++;
    names.push((await readFile(`/proc/${p}/cmdline`, 'utf8').catch(() => '')).split('\0').join(' ').slice(0, 120));
  }
  return { rss, pss, agentRss, agentPss, count, names };
}

// Waits until the tree's RSS holds still for `still` ms (pages done loading, memory handed back).
async function settle(pid, { still = 2000, max = 15000 } = {}) {
  const end = Date.now() + max;
  let last = null, since = Date.now();
  while (Date.now() < end) {
    const { rss } = await memory(pid);
    if (last === null || Math.abs(rss - last) > 512) {
      last = rss;
      since = Date.now();
    } else if (Date.now() - since >= still) {
      return;
    }
    await sleep(250);
  }
}

// Every X window of the agent and its window process, shown or not (a dialog hidden but never
// deleted counts).
async function agentWindows(pid) {
  let count = 0;
  for (const p of await tree(pid)) {
    try {
      count += (await x('xdotool', 'search', '--pid', String(p))).trim().split('\n').filter(Boolean).length;
    } catch {
      // xdotool exits 1 when nothing matches
    }
  }
  return count;
}

// --- Rounds -----------------------------------------------------------------------------------

async function pair(appName) {
  const response = await fetch(`${apiUrl}/pair`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ app_name: appName, lang: 'en' }),
  });
  return { status: response.status, text: await response.text() };
}

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The dialog's buttons, found in a capture of its window: a release build refuses the web
// engine's debugging port, so the page can't be asked where they are. Allow is the wide band of
// the primary colour (the app name is in it too, but as thin text); Deny is the button whose
// border crosses the same row to its left. Null until the page has painted.
const primary = [0x25, 0x63, 0xeb];
const secondaryBorder = [0xd1, 0xd5, 0xdb];

async function findButtons(windowId) {
  const g = await windowGeometry(windowId);
  const { stdout: raw } = await run('import', ['-window', windowId, '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 16 << 20 });
  if (raw.length < g.width * g.height * 3) return null;
  const is = (x, y, [r, gr, b]) => {
    const i = (y * g.width + x) * 3;
    return Math.abs(raw[i] - r) <= 8 && Math.abs(raw[i + 1] - gr) <= 8 && Math.abs(raw[i + 2] - b) <= 8;
  };
  const band = [];
  for (let y = 0; y < g.height; y++) {
    let count = 0, x0 = g.width, x1 = -1;
    for (let x = 0; x < g.width; x++) {
      if (is(x, y, primary)) { count++; x0 = Math.min(x0, x); x1 = Math.max(x1, x); }
    }
    if (count > 80) band.push({ y, x0, x1 });
  }
  if (band.length < 10) return null;
  const y = band[Math.floor(band.length / 2)].y;
  const allowLeft = Math.min(...band.map((r) => r.x0)), allowRight = Math.max(...band.map((r) => r.x1));
  const edges = [];
  for (let x = allowLeft - 1; x >= 0; x--) if (is(x, y, secondaryBorder)) edges.push(x);
  // The nearest border pixel is Deny's right edge; its left edge is the last before a wide gap.
  if (edges.length < 2) return null;
  let left = edges[0];
  for (const x of edges.slice(1)) {
    if (left - x > 200) break;
    left = x;
  }
  if (edges[0] - left < 30) return null;
  return {
    allow: { x: g.x + Math.round((allowLeft + allowRight) / 2), y: g.y + y },
    deny: { x: g.x + Math.round((left + edges[0]) / 2), y: g.y + y },
  };
}

// One dialog: the request, its window, a click on Allow or Deny in the page, the answer, the
// window gone.
async function pairRound(agent, round, state) {
  await sleep(state.lastSent + pairSpacingMs - Date.now());
  const allow = round % 2 === 1;
  const appName = `Soak shop ${round}`;
  let answer;
  for (;;) {
    state.lastSent = Date.now();
    answer = pair(appName);
    // A 429 comes back at once; a taken request waits for the click.
    const early = await Promise.race([answer, sleep(500).then(() => null)]);
    if (early?.status !== 429) break;
    state.retries++;
    await sleep(1000);
  }
  const [dialog] = await waitFor(`the dialog of round ${round}`, async () => {
    const found = await visibleWindows(dialogTitle);
    return found.length === 1 && found;
  }, { timeout: 20000 });
  assert.notEqual(dialog, state.lastDialog, 'each request gets a window of its own');
  state.lastDialog = dialog;
  const buttons = await waitFor('the dialog\'s buttons painted', () => findButtons(dialog), { interval: 200 });
  const at = allow ? buttons.allow : buttons.deny;
  await x('xdotool', 'mousemove', String(at.x), String(at.y), 'click', '1');
  const reply = await withTimeout(answer, 10000, 'the answer to the click');
  if (allow) {
    assert.equal(reply.status, 200, reply.text);
    assert.match(JSON.parse(reply.text).token, uuid);
    state.allowed++;
  } else {
    assert.equal(reply.status, 403, reply.text);
    assert.equal(reply.text, '{"ok":false,"error":"Access denied"}');
    state.denied++;
  }
  await waitFor('the dialog to close', async () => (await visibleWindows(dialogTitle)).length === 0,
    { timeout: 10000 });
  // Move the pointer off the dialog's place, so that the next dialog's buttons show no hover.
  await x('xdotool', 'mousemove', '5', '795');
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// Settings, the first row of the real tray menu (clicked as measure.py does: a release build
// doesn't report its menu), then the window manager's close, which only hides the window.
async function openSettingsFromTray() {
  const panel = (await x('xdotool', 'search', '--classname', 'panel')).trim().split('\n')[0];
  const icon = await waitFor('the icon in the tray', async () => {
    const g = await windowGeometry(panel);
    return g.width >= 16 && g;
  });
  const menu = async () => {
    let ids;
    try {
      ids = (await x('xdotool', 'search', '--onlyvisible', '--class', 'norva-print-agent')).trim().split('\n');
    } catch {
      return null;
    }
    for (const id of ids) {
      const g = await windowGeometry(id).catch(() => null);
      if (g && g.width > 60 && g.height < 200) return g;  // the menu, not the settings window
    }
    return null;
  };
  for (let attempt = 1; ; attempt++) {
    await x('xdotool', 'mousemove', String(icon.x + icon.width - 12), String(icon.y + icon.height / 2), 'click', '1');
    try {
      const g = await waitFor('the tray menu', menu, { timeout: 2000 });
      await x('xdotool', 'mousemove', String(g.x + g.width / 2), String(g.y + 14), 'click', '1');
      return;
    } catch (error) {
      if (attempt === 5) throw error;
    }
  }
}

async function settingsRound(agent, round, state) {
  await openSettingsFromTray();
  const [window] = await waitFor(`the settings window, round ${round}`, async () => {
    const found = await visibleWindows(settingsTitle);
    return found.length === 1 && found;
  }, { timeout: 30000 });
  if (state.window) assert.equal(window, state.window, 'the same window each time');
  state.window = window;
  await closeWindow(settingsTitle);
  await waitFor('the settings window to hide', async () => (await visibleWindows(settingsTitle)).length === 0,
    { timeout: 10000 });
  assert.equal(agent.child.exitCode, null, 'the agent goes on');
}

// --- Run --------------------------------------------------------------------------------------

const mb = (kb) => (kb / 1024).toFixed(1);

async function sample(agent, label, round, started) {
  await settle(agent.child.pid);
  const m = await memory(agent.child.pid);
  const row = { round, ...m, windows: await agentWindows(agent.child.pid), seconds: (Date.now() - started) / 1000 };
  console.log(`${label} round ${String(round).padStart(3)}: RSS ${mb(row.rss)} MB, PSS ${mb(row.pss)} MB, ` +
    `agent alone RSS ${mb(row.agentRss)} MB, PSS ${mb(row.agentPss)} MB, ` +
    `${row.count} processes, ${row.windows} X windows, ${row.seconds.toFixed(0)} s`);
  return row;
}

async function runPart(agent, name, roundFn) {
  const state = { lastSent: 0, retries: 0, allowed: 0, denied: 0 };
  const started = Date.now();
  const series = [await sample(agent, name, 0, started)];
  for (let round = 1; round <= rounds; round++) {
    await roundFn(agent, round, state);
    if (round % every === 0 || round === rounds) series.push(await sample(agent, name, round, started));
  }
  return { name, series, state, seconds: (Date.now() - started) / 1000 };
}

function report(agent, results, leftover) {
  for (const { name, series, state, seconds } of results) {
    console.log(`\n### ${name === 'pair' ? 'Pairing dialogs' : 'Settings window shown and closed'}: ` +
      `${series.at(-1).round} rounds in ${(seconds / 60).toFixed(1)} min` +
      (name === 'pair' ? ` (${state.allowed} allowed, ${state.denied} denied, ${state.retries} retried after 429)` : ''));
    console.log('\n| round | tree RSS MB | tree PSS MB | agent RSS MB | agent PSS MB | processes | X windows |\n|---|---|---|---|---|---|---|');
    for (const r of series) {
      console.log(`| ${r.round} | ${mb(r.rss)} | ${mb(r.pss)} | ${mb(r.agentRss)} | ${mb(r.agentPss)} | ${r.count} | ${r.windows} |`);
    }
    const at = (n) => series.find((r) => r.round === n);
    const from = at(20) ?? series[1] ?? series[0];
    const to = series.at(-1);
    const signed = (kb) => `${kb >= 0 ? '+' : ''}${mb(kb)}`;
    console.log(`\nGrowth from round ${from.round} to ${to.round}: tree RSS ${signed(to.rss - from.rss)} MB, ` +
      `PSS ${signed(to.pss - from.pss)} MB; agent RSS ${signed(to.agentRss - from.agentRss)} MB, ` +
      `PSS ${signed(to.agentPss - from.agentPss)} MB; ` +
      `processes ${from.count} -> ${to.count}; agent X windows ${from.windows} -> ${to.windows}`);
  }
  console.log(`\nAt the end: ${leftover.dialogs} dialog windows shown, ${leftover.settings} settings windows shown, ` +
    `${leftover.count} processes in the tree:`);
  for (const n of leftover.names) console.log(`  ${n}`);
  if (leftover.idle) {
    const i = leftover.idle;
    console.log(`\nOnce the window process ended by itself (${i.seconds.toFixed(0)} s after the last window): ` +
      `tree RSS ${mb(i.rss)} MB, PSS ${mb(i.pss)} MB; agent RSS ${mb(i.agentRss)} MB, PSS ${mb(i.agentPss)} MB; ` +
      `${i.count} processes`);
  }
}

// After the last window, the window process ends by itself once its idle grace has passed: the
// tree shrinks to the agent alone.
async function afterIdle(pid) {
  const started = Date.now();
  await waitFor('the window process to end by itself', async () => (await tree(pid)).length === 1,
    { timeout: 120_000, interval: 500 });
  await settle(pid);
  return { ...(await memory(pid)), seconds: (Date.now() - started) / 1000 };
}

async function main() {
  const agent = await startAgent(await makeHome());
  const watchdog = setTimeout(() => {
    console.error(`soak: over its ${budgetMs / 1000} s budget; the agent's output:\n${agent.output()}`);
    agent.child.kill('SIGKILL');
    process.exit(1);
  }, budgetMs);
  const results = [];
  let failed = false;
  try {
    console.log(`Agent ${agent.child.pid}, ${rounds} rounds of ${parts.join(' then ')}, sampled every ${every}`);
    for (const part of parts) {
      results.push(await runPart(agent, part, part === 'pair' ? pairRound : settingsRound));
    }
    const end = await memory(agent.child.pid);
    const leftover = {
      dialogs: (await visibleWindows(dialogTitle)).length,
      settings: (await visibleWindows(settingsTitle)).length,
      ...end,
      idle: await afterIdle(agent.child.pid),
    };
    report(agent, results, leftover);
    assert.equal(leftover.dialogs, 0, 'no dialog window left');
    assert.equal(leftover.settings, 0, 'the settings window hidden');
    for (const { series } of results) {
      assert.equal(series.at(-1).count, series[1]?.count ?? series[0].count, 'as many processes as after the first rounds');
      assert.equal(series.at(-1).windows, series[1]?.windows ?? series[0].windows, 'as many X windows as after the first rounds');
    }
    const pids = await tree(agent.child.pid);
    agent.child.kill('SIGTERM');
    const { code } = await agent.exited;
    assert.equal(code, 0, `SIGTERM after the soak ends the agent with 0\n${agent.output()}`);
    const alive = async () => (await Promise.all(pids.map((p) => readFile(`/proc/${p}/stat`, 'utf8').then(
      (stat) => !stat.includes(') Z '), () => false)))).filter(Boolean).length;
    await waitFor('the web engine\'s processes to end with the agent', async () => (await alive()) === 0,
      { timeout: 5000 }).catch(() => {});
    const survivors = await alive();
    console.log(`After SIGTERM: exit status ${code}, ${survivors} of its ${pids.length} processes still running`);
    assert.equal(survivors, 0, 'nothing of the agent left after it ended');
  } catch (error) {
    failed = true;
    if (results.length) report(agent, results, { dialogs: -1, settings: -1, ...(await memory(agent.child.pid)) });
    console.error(`\nsoak failed: ${error.stack}\n--- agent output ---\n${agent.output().slice(-4000)}`);
  } finally {
    clearTimeout(watchdog);
    await cleanUp(agent);
  }
  process.exit(failed ? 1 : 0);
}

await main();
