// The browser side of the print agent's local API: connect (with the browser's local-network
// permission), pair once for all tabs, print safely retried by client_ref, follow a job to its end.
// No dependencies; index.d.ts describes every export.

const AGENT_URL = 'http://127.0.0.1:12998';
const TOKEN_KEY = 'print_agent_token';
const STATUS_MS = 3000;
// A call that may raise the browser's question waits for the user's answer.
const ASK_MS = 60000;
// The agent answers a pairing within 60 s; a 403 that late means nobody answered.
const PAIR_WAIT_MS = 60000;
const PAIR_LIMIT_MS = PAIR_WAIT_MS + 10000;
const CALL_MS = 30000;
const RETRY_DELAYS_MS = [500, 1500, 3000];
// A print waits out an agent that takes no work for the moment (HTTP 503 with Retry-After, as
// while it restarts into an update) for this long in all, counted from the call.
const PRINT_LIMIT_MS = 120000;
// When a 503 says nothing the page may read about when to come back.
const UNAVAILABLE_WAIT_MS = 1000;
const END_STATES = ['completed', 'canceled', 'aborted', 'failed', 'unknown'];
// Errors after which the request may or may not have reached the agent.
const NO_ANSWER = ['not_running', 'timeout', 'no_answer'];

// What the user can do when the browser blocks the page, in the browser's language.
const BLOCKED_HINTS = {
  en: 'The browser does not let this page reach Print Agent on this computer. Open the site settings (the icon left '
    + 'of the address), allow this site to reach apps and devices on this computer (in Chrome: "Apps on device"), '
    + 'then try again.',
  pl: 'Przeglądarka nie pozwala tej stronie połączyć się z Print Agent na tym komputerze. Otwórz ustawienia witryny '
    + '(ikona po lewej stronie adresu), zezwól tej witrynie na dostęp do aplikacji i urządzeń na tym komputerze '
    + '(w Chrome: „Aplikacje na urządzeniu”), a potem spróbuj ponownie.',
  uk: "Браузер не дозволяє цій сторінці звертатися до Print Agent на цьому комп'ютері. Відкрийте налаштування сайту "
    + "(значок ліворуч від адреси), дозвольте цьому сайту доступ до додатків і пристроїв на цьому комп'ютері "
    + '(у Chrome: «Установлені додатки»), потім спробуйте ще раз.',
};

export class PrintAgentError extends Error {
  constructor(code, message, extra = {}) {
    super(message);
    this.name = 'PrintAgentError';
    this.code = code;
    Object.assign(this, extra);
  }
}

// A token store on a Web Storage object (localStorage, sessionStorage).
export function webStorage(storage, key = TOKEN_KEY) {
  return {
    get: () => storage.getItem(key),
    set: (token) => storage.setItem(key, token),
    remove: () => storage.removeItem(key),
  };
}

// localStorage where the page may use it (not in a sandboxed frame, for one), else memory.
function defaultStore() {
  try {
    if (globalThis.localStorage) return webStorage(globalThis.localStorage);
  } catch {
    // Storage refused to this page.
  }
  let token = null;
  return { get: () => token, set: (t) => { token = t; }, remove: () => { token = null; } };
}

// The browser's answer to "may this page reach 127.0.0.1": "granted", "denied", "prompt", or
// "none" where no such gate applies. A page served from this computer is not gated although
// browsers still answer "prompt" for it. The older name covers browsers without the split.
export async function localAccessPermission() {
  if (['localhost', '127.0.0.1', '[::1]'].includes(globalThis.location?.hostname)) return 'none';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // Not a permission this browser knows (or no Permissions API): try the next name.
    }
  }
  return 'none';
}

function blockedHint() {
  for (const tag of globalThis.navigator?.languages ?? []) {
    const lang = String(tag).toLowerCase().split('-')[0];
    if (Object.hasOwn(BLOCKED_HINTS, lang)) return { lang, hint: BLOCKED_HINTS[lang] };
  }
  return { lang: 'en', hint: BLOCKED_HINTS.en };
}

// "1.10.0" > "1.9.2"; missing parts count as 0, anything after a "-" or "+" is ignored.
function olderThan(version, minimum) {
  const parts = (text) => String(text).split(/[-+]/)[0].split('.').map((p) => Number.parseInt(p, 10) || 0);
  const [a, b] = [parts(version), parts(minimum)];
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) < (b[i] ?? 0);
  }
  return false;
}

// One signal for the caller's and a time limit; the limit aborts with a "timeout" error.
function withLimit(signal, ms, what) {
  const controller = new AbortController();
  const abort = () => controller.abort(signal.reason);
  signal?.throwIfAborted();
  signal?.addEventListener('abort', abort, { once: true });
  const timer = ms && setTimeout(() => controller.abort(
    new PrintAgentError('timeout', `Print Agent did not answer ${what} within ${ms / 1000} s.`)), ms);
  return { signal: controller.signal, done: () => { clearTimeout(timer); signal?.removeEventListener('abort', abort); } };
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    signal?.throwIfAborted();
    const timer = setTimeout(() => { signal?.removeEventListener('abort', stop); resolve(); }, ms);
    const stop = () => { clearTimeout(timer); reject(signal.reason); };
    signal?.addEventListener('abort', stop, { once: true });
  });
}

export function newClientRef() {
  return globalThis.crypto?.randomUUID?.()
    ?? `ref-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

async function toBase64(data) {
  if (typeof data === 'object' && data !== null && typeof data.base64 === 'string') return data.base64;
  let bytes;
  if (typeof data === 'string') bytes = new TextEncoder().encode(data);
  else if (data instanceof Uint8Array) bytes = data;
  else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
  else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  else if (typeof Blob !== 'undefined' && data instanceof Blob) bytes = new Uint8Array(await data.arrayBuffer());
  else throw new TypeError('print data: a string, bytes, a Blob or {base64}');
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export class PrintAgent {
  #tokens;
  #heard = null;
  #channel;

  constructor({ url = AGENT_URL, minVersion, tokenStore, lockName = 'print-agent-pairing' } = {}) {
    this.url = url.replace(/\/+$/, '');
    this.minVersion = minVersion;
    this.#tokens = tokenStore ?? defaultStore();
    this.lockName = lockName;
    // #heard: what another tab of this site learned from its pairing (token or refusal).
    if (typeof BroadcastChannel !== 'undefined') {
      this.#channel = new BroadcastChannel(lockName);
      this.#channel.onmessage = (event) => { this.#heard = { ...event.data, at: Date.now() }; };
      this.#channel.unref?.();  // Node: a client made during server rendering must not keep it running
    }
  }

  // One exchange with the agent. Answers {status, body} (body: parsed JSON, text, or null);
  // throws "blocked", "origin_refused", "not_running" or "no_answer" when no answer came, and
  // "timeout" past the limit.
  async #request(path, { method = 'GET', body, token, signal, limitMs = CALL_MS, permission } = {}) {
    const limit = withLimit(signal, limitMs, path);
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = `Bearer ${token}`;
    try {
      const response = await fetch(this.url + path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: limit.signal,
      });
      const text = await response.text();
      const json = (response.headers.get('content-type') ?? '').startsWith('application/json');
      return {
        status: response.status,
        body: text && json ? JSON.parse(text) : text || null,
        retryAfter: response.headers.get('retry-after'),
      };
    } catch (error) {
      if (limit.signal.aborted) throw limit.signal.reason;
      throw await this.#unreachable(permission ?? 'granted', error);
    } finally {
      limit.done();
    }
  }

  // Why a call got no (whole) answer: the browser's gate, the page's origin, no agent, or a
  // connection that broke.
  async #unreachable(before, cause) {
    const now = await localAccessPermission();
    if (now === 'denied' || (before === 'prompt' && now !== 'granted')) {
      return new PrintAgentError('blocked', blockedHint().hint, { cause });
    }
    const answers = (mode) => fetch(`${this.url}/status`, { mode, signal: AbortSignal.timeout(STATUS_MS) })
      .then(() => true, () => false);
    if (await answers('cors')) {
      return new PrintAgentError('no_answer', 'The connection to Print Agent broke before its answer.', { cause });
    }
    // An opaque answer proves that the agent runs and hides its answers from this origin.
    if (await answers('no-cors')) {
      return new PrintAgentError('origin_refused',
        `Print Agent runs but does not answer pages of ${globalThis.location?.origin}.`, { cause });
    }
    return new PrintAgentError('not_running', 'Print Agent is not running on this computer.', { cause });
  }

  async #token() {
    return (await this.#tokens.get()) || null;
  }

  async #authorized(path, options = {}) {
    const token = await this.#token();
    if (!token) throw new PrintAgentError('not_paired', 'This page is not paired with Print Agent.');
    const answer = await this.#request(path, { ...options, token });
    if (answer.status === 401) {
      // Another page paired since, or the user reset the token: it will never work again.
      if ((await this.#token()) === token) await this.#tokens.remove();
      throw new PrintAgentError('not_paired', 'Print Agent no longer accepts this page\'s pairing.');
    }
    return answer;
  }

  async connect({ mayAsk = true, signal } = {}) {
    const permission = await localAccessPermission();
    if (permission === 'denied') return { state: 'blocked', ...blockedHint() };
    if (permission === 'prompt' && !mayAsk) return { state: 'prompt' };
    let version;
    try {
      const status = await this.#request('/status',
        { signal, permission, limitMs: permission === 'prompt' ? ASK_MS : STATUS_MS });
      version = String(status.body?.version ?? '');
      if (status.status !== 200 || !version) return { state: 'not_running' };
      if (this.minVersion && olderThan(version, this.minVersion)) {
        return { state: 'outdated', version, minVersion: this.minVersion };
      }
      if (status.body.authorized !== true) await this.#tokens.remove();
      if (!(await this.#token())) return { state: 'not_paired', version };
      // A cheap call that needs the token: the status only says that some page paired.
      await this.#authorized('/jobs', { method: 'HEAD', signal, limitMs: STATUS_MS });
      return { state: 'ready', version };
    } catch (error) {
      if (!(error instanceof PrintAgentError)) throw error;
      if (error.code === 'blocked') return { state: 'blocked', ...blockedHint() };
      if (error.code === 'not_paired') return { state: 'not_paired', version };
      return { state: error.code === 'origin_refused' ? error.code : 'not_running' };
    }
  }

  // Pairs this site with the agent: the agent asks the user. Several tabs pair once: the others
  // wait and take the first one's outcome.
  async pair({ appName, lang, signal } = {}) {
    if (typeof appName !== 'string') throw new TypeError('pair: appName must be a string');
    const started = Date.now();
    const had = await this.#token();
    const locks = globalThis.navigator?.locks;
    const run = () => this.#pairOnce({ appName, lang, signal, had, started });
    return locks ? locks.request(this.lockName, { signal }, run) : run();
  }

  async #pairOnce({ appName, lang, signal, had, started }) {
    const current = await this.#token();
    if (current && current !== had) return;  // another tab paired meanwhile (shared store)
    const heard = this.#heard;
    if (heard && heard.at >= started) {
      if (heard.token) return void await this.#tokens.set(heard.token);
      if (heard.refused) throw new PrintAgentError('refused', 'Pairing was refused in another tab.');
    }
    const asked = Date.now();
    const answer = await this.#request('/pair', {
      method: 'POST', body: lang == null ? { app_name: appName } : { app_name: appName, lang }, signal, limitMs: PAIR_LIMIT_MS,
    }).catch((error) => {
      if (error?.code === 'timeout') this.#channel?.postMessage({ refused: true });
      throw error;
    });
    const error = typeof answer.body === 'object' ? answer.body?.error : answer.body;
    if (answer.status === 200 && typeof answer.body?.token === 'string') {
      await this.#tokens.set(answer.body.token);
      this.#channel?.postMessage({ token: answer.body.token });
      return;
    }
    if (answer.status === 429) {
      const seconds = Number(/(\d+) seconds/.exec(error ?? '')?.[1] ?? 10);
      throw new PrintAgentError('busy', error ?? 'Another pairing is in progress.', { retryAfterMs: seconds * 1000 });
    }
    if (answer.status === 403) {
      // Refused, or the agent's dialog waited its 60 s without an answer.
      const late = Date.now() - asked >= PAIR_WAIT_MS - 1000;
      this.#channel?.postMessage({ refused: true });
      if (late) throw new PrintAgentError('timeout', 'Nobody answered the pairing question within 60 s.');
      throw new PrintAgentError('refused', error ?? 'Access denied');
    }
    throw new PrintAgentError(answer.status >= 500 ? 'agent_error' : 'rejected', error || `HTTP ${answer.status}`,
      { status: answer.status });
  }

  async forget() {
    await this.#tokens.remove();
  }

  async printers({ signal } = {}) {
    return (await this.#listing('/printers', signal)).printers;
  }

  async printersStatus({ signal } = {}) {
    return (await this.#listing('/printers/status', signal)).printers;
  }

  async #listing(path, signal) {
    const answer = await this.#authorized(path, { signal });
    if (answer.status !== 200) {
      throw new PrintAgentError('agent_error', answer.body?.error ?? `Print Agent could not list the printers (HTTP ${answer.status}).`,
        { status: answer.status });
    }
    return answer.body;
  }

  // The agent's records of the jobs sent with clientRef, newest first (all kept jobs without it).
  async jobs({ clientRef, signal } = {}) {
    const query = clientRef == null ? '' : `?client_ref=${encodeURIComponent(clientRef)}`;
    const answer = await this.#authorized(`/jobs${query}`, { signal });
    if (answer.status !== 200) {
      throw new PrintAgentError('rejected', answer.body?.error ?? `HTTP ${answer.status}`, { status: answer.status });
    }
    return answer.body.jobs;
  }

  // The job sent with clientRef (the newest, if several were), or null when the agent has none.
  async findJob(clientRef, { signal } = {}) {
    const [record] = await this.jobs({ clientRef, signal });
    return record ? new PrintJob(this, clientRef, record) : null;
  }

  // Queues a document. The agent answers once the job is queued; job.settled() says how it ended.
  // One clientRef names one print: every attempt sends the same one, so the agent queues it once
  // whatever reaches it. A request whose answer never came is sent again only once the agent has
  // said that it has no job with this client_ref (a second guard, and the only one with an agent
  // that does not know the reference yet). An agent that takes no work for the moment (503,
  // while it restarts) is waited out.
  async print({ profile, type, data, clientRef = newClientRef(), retries = 2, timeoutMs = CALL_MS, signal } = {}) {
    if (typeof profile !== 'string' || typeof type !== 'string') throw new TypeError('print: profile and type are strings');
    const body = { profile_id: profile, format: type, data: await toBase64(data), client_ref: clientRef };
    const deadline = Date.now() + PRINT_LIMIT_MS;
    let lost;
    let absent = false;
    for (let attempt = 0; attempt <= retries + 1; attempt += 1) {
      if (attempt > 0) {
        await sleep(RETRY_DELAYS_MS[Math.min(attempt, RETRY_DELAYS_MS.length) - 1], signal);
        try {
          const found = await this.findJob(clientRef, { signal });
          if (found) return found;
          absent = true;
        } catch (error) {
          if (!NO_ANSWER.includes(error?.code)) throw error;
          lost = error;
          absent = false;
          continue;  // not known whether the agent has it: do not send
        }
      }
      if (attempt > retries) break;
      try {
        for (;;) {
          const answer = await this.#authorized('/print', { method: 'POST', body, signal, limitMs: timeoutMs });
          if (answer.status === 200 && answer.body?.ok === true) return new PrintJob(this, clientRef);
          const text = (typeof answer.body === 'object' ? answer.body?.error : answer.body) || `HTTP ${answer.status}`;
          const wait = answer.status === 503 ? retryAfterMs(answer.retryAfter) : null;
          if (wait === null || Date.now() + wait > deadline) {
            throw new PrintAgentError(answer.status >= 500 ? 'agent_error' : 'rejected', text,
              { status: answer.status, clientRef, ...(wait === null ? {} : { retryAfterMs: wait }) });
          }
          // Nothing was queued: the same request again once the agent takes work.
          await sleep(wait, signal);
        }
      } catch (error) {
        if (!NO_ANSWER.includes(error?.code)) throw error;
        lost = error;
      }
    }
    const known = absent ? 'The job was not queued.' : 'Whether the job was queued is not known: look it up by its clientRef later.';
    throw new PrintAgentError(lost.code, `${lost.message} ${known}`, { clientRef, queued: absent ? false : undefined, cause: lost });
  }
}

// A 503's Retry-After in milliseconds (seconds or an HTTP date), or a short wait when the page
// can't read it.
function retryAfterMs(value) {
  if (value == null || value === '') return UNAVAILABLE_WAIT_MS;
  const seconds = /^\s*(\d+)\s*$/.exec(value);
  const ms = seconds ? Number(seconds[1]) * 1000 : Date.parse(value) - Date.now();
  return Number.isFinite(ms) ? Math.max(ms, 250) : UNAVAILABLE_WAIT_MS;
}

export class PrintJob {
  #agent;

  constructor(agent, clientRef, record = null) {
    this.#agent = agent;
    this.clientRef = clientRef;
    this.record = record;
  }

  // The agent's record now (the job this handle follows, once seen), or null.
  async refresh({ signal } = {}) {
    const records = await this.#agent.jobs({ clientRef: this.clientRef, signal });
    const mine = this.record ? records.find((r) => r.id === this.record.id) : records[0];
    if (mine) this.record = mine;
    return mine ?? null;
  }

  // Follows the job until it ends: "printed" only once the agent reports it completed; "failed"
  // with the agent's words; "unknown" when neither is known by the time limit.
  async settled({ timeoutMs = 60000, intervalMs = 1000, signal } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let record = null;
      try {
        record = await this.refresh({ signal });
      } catch (error) {
        if (!NO_ANSWER.includes(error?.code)) throw error;
      }
      if (record && END_STATES.includes(record.state)) {
        if (record.state === 'completed') return { outcome: 'printed', job: record };
        if (record.state === 'unknown') return { outcome: 'unknown', job: record };
        return { outcome: 'failed', job: record, message: record.message || record.reason || record.state };
      }
      if (Date.now() + intervalMs > deadline) return { outcome: 'unknown', job: this.record };
      await sleep(intervalMs, signal);
    }
  }
}
