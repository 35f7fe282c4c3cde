// The real print-agent under a private X session (desktop_session.sh): started in a temporary
// home, its pages driven over the web engine's remote-debugging port, its windows and tray
// found and clicked with xdotool, screenshots taken from the X server.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, readFile, writeFile, chmod, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from '../browser/node_modules/playwright-core/index.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const apiUrl = 'http://127.0.0.1:12998';
export const artifacts = process.env.DESKTOP_ARTIFACTS ?? join(here, 'artifacts');
const identifier = process.env.APP_IDENTIFIER ?? 'com.example.print-agent';
export const screen = { width: 1280, height: 800 };  // desktop_session.sh's Xvfb screen

// Polls until check() gives a truthy value, which it returns; fails after `timeout` ms.
export async function waitFor(what, check, { timeout = 15000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function x(command, ...args) {
  const { stdout } = await run(command, args, { env: process.env });
  return stdout;
}

// A temporary home with a fake xdg-open (records its arguments, and its QT_QPA_PLATFORM beside
// them) and a fake lpstat first on PATH.
export async function makeHome({ settings, lang } = {}) {
  const home = await mkdtemp(join(tmpdir(), 'pa-desktop-'));
  const bin = join(home, 'bin');
  await mkdir(bin);
  await writeFile(join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "\${QT_QPA_PLATFORM-unset}" >> "${home}/xdg-open.platform"\nprintf '%s\\n' "$*" >> "${home}/xdg-open.log"\n`);
  await writeFile(join(bin, 'lpstat'),
    '#!/bin/sh\ncase "$1" in\n  -e) echo Office; echo "Zebra ZD420" ;;\n  -d) echo "system default destination: Office" ;;\nesac\n');
  await chmod(join(bin, 'xdg-open'), 0o755);
  await chmod(join(bin, 'lpstat'), 0o755);
  const paths = {
    root: home,
    bin,
    config: join(home, 'config'),
    logs: join(home, 'state', identifier, 'logs'),
    settings: join(home, 'config', identifier, 'settings.json'),
    autostart: join(home, 'config', 'autostart', 'norva-print-agent.desktop'),
    opened: join(home, 'xdg-open.log'),
    openedPlatform: join(home, 'xdg-open.platform'),
    probe: join(home, 'tray-probe.jsonl'),
    lang,
  };
  if (settings) {
    await mkdir(dirname(paths.settings), { recursive: true });
    await writeFile(paths.settings, JSON.stringify(settings));
  }
  return paths;
}

// For a test that times the agent's end: the leak check at exit scans the web engine's whole
// heap, about 2 s here, which is not the agent's time. The other tests keep it.
export const timedEnd = { ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0:verify_asan_link_order=0' };

// The agent's environment in `home`: the session's display (X11 or Wayland) and bus, if any.
export function agentEnv(home, extraEnv = {}) {
  return {
    PATH: `${home.bin}:${process.env.PATH}`,
    DISPLAY: process.env.DISPLAY,
    WAYLAND_DISPLAY: process.env.WAYLAND_DISPLAY,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    HOME: home.root,
    XDG_CONFIG_HOME: home.config,
    XDG_CACHE_HOME: join(home.root, 'cache'),
    XDG_STATE_HOME: join(home.root, 'state'),
    XDG_DATA_HOME: join(home.root, 'data'),
    XDG_RUNTIME_DIR: join(home.root, 'run'),
    NO_COLOR: '1',
    PRINT_AGENT_TRAY_PROBE: home.probe,
    // Chromium inside the web engine frees some objects with a sized delete of another size:
    // its own fault, not one ASan can be told about any other way. Leaks are looked for as in
    // every other test; what the libraries we don't own keep until exit is suppressed, each
    // with its reason, in lsan.supp.
    // Mesa's GL driver, which the web engine loads and unloads again, is kept loaded so that
    // what it leaves at exit is still named by its library (lsan.supp) when the check runs.
    ASAN_OPTIONS: 'detect_leaks=1:new_delete_type_mismatch=0:verify_asan_link_order=0',
    LSAN_OPTIONS: `suppressions=${join(here, 'lsan.supp')}:print_suppressions=0`,
    LD_PRELOAD: '/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so',
    ...(home.lang === undefined ? {} : { LANG: home.lang }),
    ...extraEnv,
  };
}

// The program started by hand beside the agent (--settings, --quit): its exit and its output.
export async function runCommand(home, args, extraEnv = {}) {
  const child = spawn(process.env.PRINT_AGENT, args, { env: agentEnv(home, extraEnv), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  return { code, output };
}

// The agent, started in `home` with the given extra environment, as at login (--minimized)
// unless other arguments are given.
export async function startAgent(home, extraEnv = {}, args = ['--minimized']) {
  const cdpPort = await freePort();
  const env = agentEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdpPort}`, ...extraEnv });
  await mkdir(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const started = Date.now();
  const child = spawn(process.env.PRINT_AGENT, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  const agent = { child, home, cdpPort, exited, started, output: () => output, browser: null };
  await waitFor('the local API', async () => (await fetch(`${apiUrl}/status`)).ok);
  return agent;
}

// Stops the agent if a test left it running, as a logout does (SIGTERM), and removes its home.
// It must end with status 0: the leak check at exit fails it otherwise.
export async function cleanUp(agent) {
  if (!agent) return;
  await agent.browser?.close().catch(() => {});
  let ended = null;
  if (agent.child.exitCode === null && agent.child.signalCode === null) {
    agent.child.kill('SIGTERM');
    const late = setTimeout(() => agent.child.kill('SIGKILL'), 15000);
    ended = await agent.exited;
    clearTimeout(late);
  }
  await rm(agent.home.root, { recursive: true, force: true });
  if (ended) assert.equal(ended.code, 0, `the agent's end: ${JSON.stringify(ended)}\n${agent.output()}`);
}

// The page whose URL matches, once the agent shows it (pages exist only after their window is made).
export async function page(agent, urlPattern) {
  return waitFor(`a page at ${urlPattern}`, async () => {
    if (!agent.browser) {
      agent.browser = await chromium.connectOverCDP(`http://127.0.0.1:${agent.cdpPort}`, { noDefaults: true });
    }
    const pages = agent.browser.contexts().flatMap((context) => context.pages());
    return pages.find((p) => urlPattern.test(p.url()));
  });
}

// --- The tray, read through the test build's probe and clicked for real -----------------------

export async function trayEvents(agent) {
  const text = await readFile(agent.home.probe, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// Labels of the menu the tray holds now.
export async function trayLabels(agent) {
  const sets = (await trayEvents(agent)).filter((e) => e.event === 'set');
  return sets.at(-1)?.items.map((item) => item.label);
}

// Clicks the tray icon (trayer's panel holds only ours) and returns the menu's items as shown.
export async function openTrayMenu(agent) {
  const before = (await trayEvents(agent)).length;
  const panel = (await x('xdotool', 'search', '--classname', 'panel')).trim().split('\n')[0];
  // The panel grows from 2 px once it has embedded the icon.
  const geometry = await waitFor('the icon in the tray', async () => {
    const g = await windowGeometry(panel);
    return g.width >= 16 && g;
  });
  // Open now: the last menu event since we began is a show (tooltip events are not the menu's).
  const shown = async () => {
    const last = (await trayEvents(agent)).slice(before).filter((e) => e.event === 'shown' || e.event === 'hidden').at(-1);
    return last?.event === 'shown' && last.items;
  };
  for (let attempt = 1; ; attempt++) {
    await x('xdotool', 'mousemove', String(geometry.x + geometry.width - 12), String(geometry.y + geometry.height / 2), 'click', '1');
    try {
      return await waitFor('the tray menu', shown, { timeout: 3000 });
    } catch (error) {
      if (attempt === 5) throw error;  // a click before the icon took events: click again
    }
  }
}

export async function clickTrayItem(agent, id, { screenshot } = {}) {
  const items = await openTrayMenu(agent);
  if (screenshot) await takeScreenshot(screenshot, menuArea(items));
  const item = items.find((i) => i.id === id);
  assert.ok(item, `tray item ${id} in ${JSON.stringify(items)}`);
  await x('xdotool', 'mousemove', String(item.x + item.width / 2), String(item.y + item.height / 2), 'click', '1');
  return items;
}

// Clicks Quit in the real tray menu; returns how the agent ended and how long after the click.
export async function quitFromTray(agent) {
  const items = await openTrayMenu(agent);
  const quit = items.find((item) => item.id === 'quit');
  const clicked = Date.now();
  await x('xdotool', 'mousemove', String(quit.x + quit.width / 2), String(quit.y + quit.height / 2), 'click', '1');
  const { code, at } = await agent.exited;
  return { code, took: at - clicked };
}

// The tray icon and its open menu, for the screenshot.
function menuArea(items) {
  const left = Math.max(0, Math.min(...items.map((i) => i.x)) - 20);
  const bottom = Math.max(...items.map((i) => i.y + i.height)) + 20;
  return { x: left, y: 0, width: screen.width - left, height: bottom };
}

// --- Windows ------------------------------------------------------------------------------------

export async function windowGeometry(id) {
  const info = await x('xwininfo', '-id', id);
  const number = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height') };
}

// The window with the frame the window manager drew around it.
export async function frameGeometry(id) {
  const inner = await windowGeometry(id);
  const extents = (await windowProperty(id, '_NET_FRAME_EXTENTS')).match(/(\d+), (\d+), (\d+), (\d+)/);
  const [left, right, top, bottom] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
  return { x: inner.x - left, y: inner.y - top, width: inner.width + left + right, height: inner.height + top + bottom };
}

export const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Ids of the visible windows titled exactly `title`. Titles are compared as _NET_WM_NAME
// (UTF-8): xdotool's own name search misses non-ASCII titles.
export async function visibleWindows(title) {
  let ids;
  try {
    ids = (await x('xdotool', 'search', '--onlyvisible', '--name', '.')).trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
  const matching = [];
  for (const id of ids) {
    const name = await x('xprop', '-id', id, '-notype', '_NET_WM_NAME').catch(() => '');
    if (name.trim() === `_NET_WM_NAME = ${JSON.stringify(title)}`) matching.push(id);
  }
  return matching;
}

export async function windowProperty(id, name) {
  return (await x('xprop', '-id', id, name)).trim();
}

// Asks the window manager to close the window, as its close button does.
export async function closeWindow(title) {
  await x('wmctrl', '-c', title);
}

// Where an element sits in its page's viewport (CSS pixels are screen pixels here). Read in the
// page itself: after a refused navigation Playwright's locators wait for a document that never
// comes.
async function elementBox(page, selector) {
  const box = await page.evaluate((s) => {
    const rect = document.querySelector(s)?.getBoundingClientRect();
    return rect && { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
  }, selector);
  assert.ok(box && box.width > 0, `${selector} is shown`);
  return box;
}

// Clicks an element of a page with the real pointer, through the X server, as a person does.
// (Playwright's own click fails when the click closes the page's window.)
export async function clickElement(page, selector, windowId) {
  const box = await elementBox(page, selector);
  const origin = await windowGeometry(windowId);
  const at = [Math.round(origin.x + box.x + box.width / 2), Math.round(origin.y + box.y + box.height / 2)];
  await x('xdotool', 'mousemove', ...at.map(String), 'click', '1');
}

// Drags an element by (dx, dy) with the real pointer and returns the window's new geometry.
// The move begins once the window manager has taken the pointer, which the window shows by
// following a 1 px wiggle; only then does the pointer travel.
export async function dragElement(page, selector, windowId, dx, dy) {
  const box = await elementBox(page, selector);
  const before = await windowGeometry(windowId);
  const start = { x: Math.round(before.x + box.x + 5), y: Math.round(before.y + box.y + 5) };
  await x('xdotool', 'mousemove', String(start.x), String(start.y), 'mousedown', '1');
  let wiggle = 0;
  await waitFor('the drag to start', async () => {
    await x('xdotool', 'mousemove', String(start.x + (++wiggle % 2)), String(start.y));
    return (await windowGeometry(windowId)).x !== before.x;
  });
  await x('xdotool', 'mousemove', String(start.x + dx), String(start.y + dy));
  const after = await waitFor('the window to follow', async () => {
    const now = await windowGeometry(windowId);
    return Math.abs(now.x - before.x - dx) <= 2 && Math.abs(now.y - before.y - dy) <= 2 && now;
  }, { timeout: 5000 });
  await x('xdotool', 'mouseup', '1');
  return after;
}

// --- Screenshots --------------------------------------------------------------------------------

// Captures the screen, or an area of it, into the artifacts folder. The web engine paints a
// moment after a page's load event: with `painted` (an area holding a page), the capture is
// repeated until that area shows more than a blank page.
export async function takeScreenshot(name, area, { painted } = {}) {
  await mkdir(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  const screenFile = join(artifacts, `${name}.screen.png`);
  const crop = (a) => ['-crop', `${a.width}x${a.height}+${a.x}+${a.y}`, '+repage'];
  await waitFor(`a painted screenshot ${name}`, async () => {
    await x('import', '-window', 'root', screenFile);
    if (!painted) return true;
    return Number(await x('convert', screenFile, ...crop(painted), '-format', '%k', 'info:')) > 8;
  }, { interval: 200 });
  await x('convert', screenFile, ...(area ? crop(area) : []), file);
  await rm(screenFile);
  return file;
}

// --- The local API ------------------------------------------------------------------------------

export async function api(path, { method = 'GET', body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token) headers.authorization = `Bearer ${token}`;
  const response = await fetch(`${apiUrl}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  return { status: response.status, text, json: () => JSON.parse(text) };
}

// --- Accessibility --------------------------------------------------------------------------------

const axeSource = readFile(join(here, '..', 'browser', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// axe-core's WCAG 2.1 A/AA and best-practice violations in a real window's page, as
// "rule: nodes" with the nodes' selectors.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: await axeSource });
  const { violations } = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  return violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
