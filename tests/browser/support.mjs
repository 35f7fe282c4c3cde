// Shared by the page tests: web/ served from localhost, Debian's Chromium, a stand-in for the
// shell's page bridge that answers like the agent and records every call, and screenshots.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { mkdir, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
export const webDir = join(repoRoot, 'web');
export const artifactDir = process.env.ARTIFACT_DIR || join(tmpdir(), 'print-agent-browser-artifacts');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };

// Serves web/ as it is on http://localhost:<port>. agentUrl, when given, replaces the test page's
// agent address (the real agent's port is fixed; the test agent takes a free one).
// extraFiles: path -> HTML of small helper pages that exist only in the tests.
export async function serveWeb({ agentUrl, extraFiles = {} } = {}) {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    if (path === '/favicon.ico') {  // the pages have none; keep the console free of its 404
      response.writeHead(204);
      response.end();
      return;
    }
    try {
      let body;
      if (Object.hasOwn(extraFiles, path)) {
        body = extraFiles[path];
      } else {
        if (!/^\/[\w.-]+$/.test(path)) throw new Error('not a page file');
        body = await readFile(join(webDir, path), 'utf8');
        if (agentUrl && path === '/test_oms.js') {
          const fixed = "const AGENT_URL = 'http://127.0.0.1:12998';";
          assert.ok(body.includes(fixed), 'test_oms.js names the agent address in one constant');
          body = body.replace(fixed, `const AGENT_URL = '${agentUrl}';`);
        }
      }
      response.writeHead(200, { 'content-type': TYPES[extname(path)] || 'text/html; charset=utf-8' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();  // a test that fails before closing it must not keep the run alive
  return { origin: `http://localhost:${server.address().port}`, close: () => server.close() };
}

// env: the browser's environment, in place of this process's (a font setup of its own).
export function launchChromium({ env } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    env,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Answers the page commands the way the agent and its start-at-login facility do, from state
// the test sets, and records each call. fail(cmd, error) makes every later call of cmd reject
// with that error text, as the bridge does for the agent's own errors.
// The readiness and recent-jobs commands, which the settings page repeats while it is visible,
// are recorded apart (statusCalls), so calls holds the settings conversation alone.
export const STATUS_COMMANDS = ['get_printers_status', 'get_recent_jobs'];
// The profile options' commands, recorded apart so that the other tests' counts stand.
export const OPTION_COMMANDS = ['get_printer_media', 'print_test_page'];
// The cloud link's commands, also apart (the cloud badge is refreshed with the readiness).
export const CLOUD_COMMANDS = ['get_cloud_status', 'check_cloud_now'];
// What the agent tells before its first poll without a token.
export const NOT_PAIRED = {
  state: 'not_paired', since: '2026-01-02T09:00:00.000Z', reason: null, last_answer: null, jobs_today: 0,
  next_try: '2026-01-02T09:00:04.000Z', paused_until: null, checking: false,
};

export class FakeAgent {
  constructor({ settings = {}, printers = [], autostart = false, printerStatuses = [], recentJobs = [], media = {}, cloud = NOT_PAIRED, policy = { profiles: {} } } = {}) {
    this.settings = normalise(settings);
    this.printers = printers;
    this.autostart = autostart;
    this.printerStatuses = printerStatuses;
    this.recentJobs = recentJobs;
    this.media = media;  // printer -> {default, media}
    this.cloud = cloud;  // get_cloud_status's answer; check_cloud_now marks it checking
    this.cloudCalls = [];
    this.policy = policy;  // get_policy's answer: what the administrator set (none by default)
    this.policyCalls = [];
    this.optionCalls = [];
    this.calls = [];
    this.statusCalls = [];
    this.failures = new Map();
  }

  fail(cmd, error) {
    this.failures.set(cmd, error);
  }

  commands() {
    return this.calls.map((call) => call.cmd);
  }

  answer(cmd, args, options) {
    const log = STATUS_COMMANDS.includes(cmd) ? this.statusCalls : OPTION_COMMANDS.includes(cmd) ? this.optionCalls
      : CLOUD_COMMANDS.includes(cmd) ? this.cloudCalls : cmd === 'get_policy' ? this.policyCalls : this.calls;
    log.push({ cmd, args: structuredClone(args), options });
    if (this.failures.has(cmd)) return { error: this.failures.get(cmd) };
    switch (cmd) {
      case 'get_settings': return { value: structuredClone(this.settings) };
      case 'save_settings':
        // keepToken: the agent's token stays, whatever the page's copy holds.
        this.settings = normalise(args.keepToken === true ? { ...args.newSettings, pair_token: this.settings.pair_token } : args.newSettings);
        return { value: null };
      case 'get_system_printers': return { value: this.printers };
      case 'pair_confirm': return { value: null };
      case 'plugin:autostart|is_enabled': return { value: this.autostart };
      case 'plugin:autostart|enable': this.autostart = true; return { value: null };
      case 'plugin:autostart|disable': this.autostart = false; return { value: null };
      case 'get_printers_status': return { value: structuredClone(this.printerStatuses) };
      case 'get_recent_jobs': return { value: structuredClone(this.recentJobs) };
      case 'get_printer_media': return { value: structuredClone(this.media[args.printer] ?? { default: null, media: [] }) };
      case 'print_test_page': return { value: null };
      case 'get_cloud_status': return { value: structuredClone(this.cloud) };
      case 'get_policy': return { value: structuredClone(this.policy) };
      case 'check_cloud_now':
        if (this.cloud.state !== 'not_paired') this.cloud = { ...this.cloud, checking: true, next_try: null };
        return { value: structuredClone(this.cloud) };
      default: return { error: `Command not found: ${cmd}` };
    }
  }
}

// What the agent stores and gives back: the three keys, absent ones as null / {}.
function normalise(settings) {
  const stored = { pair_token: settings.pair_token ?? null, profiles: settings.profiles ?? {}, lang: settings.lang ?? null };
  // Profile options only when some profile has them, as the agent writes them.
  if (settings.profile_options && Object.keys(settings.profile_options).length > 0) stored.profile_options = settings.profile_options;
  return stored;
}

// Installs the stand-in bridge in every document of the context (it survives reloads).
export async function installBridge(context, agent) {
  await context.exposeFunction('__agentCommand', (cmd, args, options) => agent.answer(cmd, args, options));
  await context.addInitScript(() => {
    let pending = 0;
    window.__bridgeIdle = () => pending === 0;
    window.agentBridge = {
      invoke(cmd, args, options) {
        pending += 1;
        return window.__agentCommand(cmd, args, options).then((outcome) => {
          pending -= 1;
          return 'error' in outcome ? Promise.reject(outcome.error) : outcome.value;
        });
      },
    };
  });
}

// Waits until the page has no command in flight. The pages chain their commands without timers,
// so once idle, whatever a command's answer set off has run.
export async function settle(page) {
  await page.waitForFunction(() => window.__bridgeIdle());
}

// Collects console messages of a page (text as the developer console shows it).
// Stops the page's installed clock, so that only runFor moves it however slow the machine is.
// pauseAt wants a time ahead of the page's clock, which keeps flowing until then: on a loaded
// machine the round trip can outlast a small lead, so the lead grows until it holds.
export async function pauseClock(page) {
  for (let lead = 250; ; lead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + lead);
      return;
    } catch (error) {
      if (!String(error).includes('to the past') || lead >= 2000) throw error;
    }
  }
}

export function recordConsole(page) {
  const messages = [];
  page.on('console', (message) => messages.push({ type: message.type(), text: message.text() }));
  return messages;
}

export async function until(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function screenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  const path = join(artifactDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// The test agent (test_agent.cpp): the real server and queue worker with fake lp/lpstat on a
// free port and a preset token. lines() holds its "LP ..." lines, one per finished lp run.
export async function startTestAgent(token) {
  const binary = process.env.TEST_AGENT;
  assert.ok(binary, 'TEST_AGENT names the test agent executable');
  const child = spawn(binary, ['0', token], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lpLines = [];
  let waiters = [];
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`test agent exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const listening = line.match(/^LISTENING (\d+)$/);
      if (listening) resolve(Number(listening[1]));
      if (line.startsWith('LP ')) {
        lpLines.push(line);
        waiters = waiters.filter((w) => !(w.predicate(line) && (w.resolve(line), true)));
      }
    });
  });
  return {
    url: `http://127.0.0.1:${port}`,
    lpLines,
    waitForLine(predicate) {
      const found = lpLines.find(predicate);
      return found ? Promise.resolve(found) : new Promise((resolve) => waiters.push({ predicate, resolve }));
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// For files that need the fixed ports (443, 12998): the outer run starts the same file again as
// a plain node run (the test runner would refuse to nest) in a network namespace of its own
// (unshare needs root) and checks its TAP report; the inner run defines the tests.
export function inPrivateNetwork(fileUrl, defineTests, { skip = false } = {}) {
  if (process.env.PA_PRIVATE_NETWORK === '1') {
    defineTests();
    return;
  }
  test('in a network namespace of its own', { skip }, async () => {
    const env = { ...process.env, PA_PRIVATE_NETWORK: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
      process.execPath, '--test-reporter=tap', fileURLToPath(fileUrl)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    child.stdout.on('data', (chunk) => { report += chunk; process.stdout.write(chunk); });
    const [code, signal] = await new Promise((resolve) => child.on('exit', (...end) => resolve(end)));
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(report, /^# fail 0$/m);
    assert.match(report, /^# pass [1-9]/m, 'the tests ran');
  });
}
