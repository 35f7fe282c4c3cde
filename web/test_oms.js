// Plays an OMS web page against the agent's local API: status, pairing and test prints, the
// way the OMS's own pages do it. Ukrainian only; it does not use the string catalogue. The one
// exception is the line that says why the agent cannot be reached: it has its texts in the three
// languages and speaks the page's own (its lang attribute), so an OMS page in another language
// gets the line in that one.
'use strict';

const AGENT_URL = 'http://127.0.0.1:12998';
const TOKEN_KEY = 'print_agent_token';
const STATUS_TIMEOUT_MS = 1000;
// A status check that may raise the browser's local-network question waits for the user's answer.
const ASK_TIMEOUT_MS = 60000;
const PRINT_TIMEOUT_MS = 30000;
const FALLBACK_URL = 'https://oms.example/test-print-fallback.pdf';

const ZPL_SAMPLE = [
  '^XA',
  '^FO50,50^A0N,50,50^FDPrint Agent Test^FS',
  '^FO50,150^A0N,30,30^FDZebra GK420d Connected!^FS',
  '^FO50,220^BY3',
  '^BCN,100,Y,N,N',
  '^FD12345678^FS',
  '^XZ',
].join('\n');

// One page of 300 x 300 pt, "Hello Zebra!" in 24 pt Helvetica (tools/sample_pdf makes it).
const PDF_SAMPLE =
  'JVBERi0xLjEKJS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLQoxIDAgb2JqCjw8IC9UeXBlIC9DYXRhbG9nIC9QYWdlcyAyIDAgUiA+PgplbmRvYmoKMiAwIG9iago8PCAvVHlwZSAvUGFnZXMgL0tpZHMgWzMgMCBSXSAvQ291bnQgMSA+PgplbmRvYmoKMyAwIG9iago8PCAvVHlwZSAvUGFnZSAvUGFyZW50IDIgMCBSIC9NZWRpYUJveCBbMCAwIDMwMCAzMDBdIC9Db250ZW50cyA0IDAgUgogICAvUmVzb3VyY2VzIDw8IC9Qcm9jU2V0IFsvUERGIC9UZXh0XSAvRm9udCA8PCAvRjEgNSAwIFIgPj4gPj4gPj4KZW5kb2JqCjQgMCBvYmoKPDwgL0xlbmd0aCA1MCA+PgpzdHJlYW0KQlQKL0YxIDI0IFRmCjg0LjY1IDE0MS4zOCBUZAooSGVsbG8gWmVicmEhKSBUagpFVAplbmRzdHJlYW0KZW5kb2JqCjUgMCBvYmoKPDwgL1R5cGUgL0ZvbnQgL1N1YnR5cGUgL1R5cGUxIC9OYW1lIC9GMSAvQmFzZUZvbnQgL0hlbHZldGljYSAvRW5jb2RpbmcgL1dpbkFuc2lFbmNvZGluZyA+PgplbmRvYmoKeHJlZgowIDYKMDAwMDAwMDAwMCA2NTUzNSBmIAowMDAwMDAwMDUzIDAwMDAwIG4gCjAwMDAwMDAxMDIgMDAwMDAgbiAKMDAwMDAwMDE1OSAwMDAwMCBuIAowMDAwMDAwMzEwIDAwMDAwIG4gCjAwMDAwMDA0MDkgMDAwMDAgbiAKdHJhaWxlcgo8PCAvU2l6ZSA2IC9Sb290IDEgMCBSID4+CnN0YXJ0eHJlZgo1MTYKJSVFT0YK';

// Why the agent cannot be reached. {button} is the check button's label.
const ACCESS_TEXTS = {
  en: {
    ask: 'Press "{button}": the browser will ask whether this site may reach apps and devices on this computer. Allow it.',
    blocked: 'The browser does not let this page reach Print Agent on this computer. Open the site settings (the icon '
      + 'left of the address), allow this site to reach apps and devices on this computer (in Chrome: "Apps on '
      + 'device"), then press "{button}" again.',
    down: 'Print Agent is not running on this computer. Start it, then press "{button}" again.',
  },
  pl: {
    ask: 'Naciśnij „{button}”: przeglądarka zapyta, czy ta witryna może łączyć się z aplikacjami i urządzeniami na '
      + 'tym komputerze. Zezwól na to.',
    blocked: 'Przeglądarka nie pozwala tej stronie połączyć się z Print Agent na tym komputerze. Otwórz ustawienia '
      + 'witryny (ikona po lewej stronie adresu), zezwól tej witrynie na dostęp do aplikacji i urządzeń na tym '
      + 'komputerze (w Chrome: „Aplikacje na urządzeniu”), a potem ponownie naciśnij „{button}”.',
    down: 'Print Agent nie działa na tym komputerze. Uruchom go, a potem ponownie naciśnij „{button}”.',
  },
  uk: {
    ask: 'Натисніть «{button}»: браузер запитає, чи може цей сайт звертатися до додатків і пристроїв на цьому '
      + "комп'ютері. Дозвольте це.",
    blocked: "Браузер не дозволяє цій сторінці звертатися до Print Agent на цьому комп'ютері. Відкрийте налаштування "
      + 'сайту (значок ліворуч від адреси), дозвольте цьому сайту доступ до додатків і пристроїв на цьому '
      + "комп'ютері (у Chrome: «Установлені додатки»), потім знову натисніть «{button}».",
    down: "Print Agent не запущено на цьому комп'ютері. Запустіть його, потім знову натисніть «{button}».",
  },
};

const $ = (id) => document.getElementById(id);
const storedToken = () => sessionStorage.getItem(TOKEN_KEY);

class Timeout extends Error {}
class TokenRejected extends Error {}

// fetch() with a limit on the whole exchange, body included.
async function fetchJson(path, init, limitMs) {
  const controller = new AbortController();
  const timer = limitMs ? setTimeout(() => controller.abort(), limitMs) : null;
  try {
    const response = await fetch(AGENT_URL + path, { ...init, signal: controller.signal });
    const status = response.status;
    return { status, body: status === 401 ? null : await response.json() };
  } catch (error) {
    throw controller.signal.aborted ? new Timeout() : error;
  } finally {
    clearTimeout(timer);
  }
}

// The browser's answer to "may this page reach 127.0.0.1": "granted", "denied", "prompt", or
// "none" where no such gate applies. A page served from this computer needs no permission,
// although browsers still answer "prompt" for it. The older name covers browsers that have not
// split the permission in two.
async function accessPermission() {
  if (['localhost', '127.0.0.1', '[::1]'].includes(location.hostname)) return 'none';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // Not a permission this browser knows (or no Permissions API): try the next name.
    }
  }
  return 'none';
}

// reach: "ok"; "down" (the agent does not answer); "blocked" (the browser refuses the page's
// calls to this computer); "ask" (a call would raise the browser's question, which is left to a
// click). mayAsk: the call comes from a click.
async function checkStatus({ mayAsk = true } = {}) {
  const permission = await accessPermission();
  const unreachable = (reach) => ({ available: false, authorized: false, reach });
  if (permission === 'denied') return unreachable('blocked');
  if (permission === 'prompt' && !mayAsk) return unreachable('ask');
  try {
    const { body } = await fetchJson('/status', {}, permission === 'prompt' ? ASK_TIMEOUT_MS : STATUS_TIMEOUT_MS);
    return {
      available: body?.ok === true,
      authorized: Boolean(body?.authorized) && Boolean(storedToken()),
      version: body?.version,
      reach: 'ok',
    };
  } catch {
    // A question that was refused or left unanswered leaves the page blocked; once allowed, a
    // failure is the agent's own.
    const blocked = permission === 'prompt' && (await accessPermission()) !== 'granted';
    return unreachable(blocked ? 'blocked' : 'down');
  }
}

// The page's own language where the line has its texts; English otherwise, as the agent's own
// pages do.
function accessLanguage() {
  const language = document.documentElement.lang.toLowerCase().split('-')[0];
  return Object.hasOwn(ACCESS_TEXTS, language) ? language : 'en';
}

// The line under the status badges: empty while the agent answers.
function showAccess(reach) {
  const line = $('agent-access-msg');
  const palette = { ask: 'paired', blocked: 'wait', down: 'plain-badge' }[reach];
  line.hidden = !palette;
  if (!palette) return;
  const lang = accessLanguage();
  line.lang = lang;
  line.textContent = ACCESS_TEXTS[lang][reach].replace('{button}', () => $('check-status-btn').textContent);
  line.style.color = `var(--${palette}-text)`;
  line.style.backgroundColor = `var(--${palette}-bg)`;
}

function setDot(badge, color, text) {
  const dot = badge.querySelector('.status-indicator');
  dot.style.backgroundColor = color;
  badge.replaceChildren(dot, text);
}

function enablePrinting(enabled) {
  const card = $('print-test-card');
  card.style.opacity = enabled ? '1' : '0.6';
  card.style.pointerEvents = enabled ? 'auto' : 'none';
  // Out of reach of the keyboard too, as of the pointer: Send stays unpressable until then.
  card.inert = !enabled;
}

async function refreshDisplay({ mayAsk = true } = {}) {
  const status = await checkStatus({ mayAsk });
  const available = $('agent-available');
  const authorized = $('agent-authorized');
  const connect = $('connect-agent-btn');
  showAccess(status.available ? 'ok' : status.reach);
  if (status.reach === 'ask') {  // nothing known yet: the badges stay as the page came
    connect.hidden = true;
    enablePrinting(false);
    return;
  }
  if (!status.available) {
    setDot(available, status.reach === 'blocked' ? '#f59e0b' : '#ef4444', ' Недоступний');
    available.className = 'status-badge';
    authorized.textContent = 'Не авторизований';
    authorized.className = 'status-badge';
    connect.hidden = true;
    enablePrinting(false);
    return;
  }
  setDot(available, '#10b981', ' Доступний');
  available.className = 'status-badge active';
  if (status.authorized) {
    authorized.textContent = `Авторизований (${status.version ?? 'невідомо'})`;
    authorized.className = 'status-badge active';
    connect.hidden = true;
    enablePrinting(true);
  } else {
    authorized.textContent = 'Не авторизований';
    authorized.className = 'status-badge';
    connect.hidden = false;
    enablePrinting(false);
  }
}

function showMessage(text, kind) {
  const message = $('print-result-msg');
  message.textContent = text;
  message.className = `status-msg ${kind}`;
}

async function connect() {
  showMessage('Запит на спряження відправлено в Агент...', 'success');
  let paired = false;
  try {
    const { body } = await fetchJson('/pair', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ app_name: 'Norva OMS Simulator', lang: 'uk' }),
    });
    if (typeof body?.token === 'string' && body.token !== '') {
      sessionStorage.setItem(TOKEN_KEY, body.token);
      paired = true;
    }
  } catch (error) {
    console.error('Ошибка сопряжения:', error);
  }
  if (paired) showMessage('Успішне спряження!', 'success');
  else showMessage('Відхилено користувачем або виникла помилка', 'error');
  await refreshDisplay();
}

// Base64 of the text's UTF-8 bytes (btoa alone would take each character as one byte).
function utf8Base64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Resolves to "agent" or "browser" (the fallback document was opened); throws with the
// text to show when the agent refused or failed.
async function print(profile, format, data) {
  const status = await checkStatus();
  const token = storedToken();
  if (!(status.available && status.authorized && token)) {
    window.open(FALLBACK_URL, '_blank');
    // Why it went to the browser, when the agent could not be reached.
    if (!status.available) showAccess(status.reach);
    return 'browser';
  }
  let answer;
  try {
    answer = await fetchJson('/print', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ profile_id: profile, format, data }),
    }, PRINT_TIMEOUT_MS);
  } catch (error) {
    if (error instanceof Timeout) throw new Error('Локальный агент печати не ответил за 30 секунд.');
    throw error;
  }
  if (answer.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    throw new TokenRejected('Авторизация Print Agent устарела. Требуется повторное сопряжение.');
  }
  if (!answer.body?.ok) throw new Error(answer.body?.error || 'Ошибка печати');
  return 'agent';
}

async function send() {
  const profile = $('test-profile').value;
  const format = $('test-data-type').value;
  let data = $('test-payload').value.trim();
  if (format === 'zpl') data = utf8Base64(data);

  const has = storedToken() ? 'Є' : 'Немає';
  const { authorized: auth } = await checkStatus();
  showMessage(`Відправка... (Token: ${has}, Auth: ${auth})`, 'success');
  try {
    const result = await print(profile, format, data);
    if (result === 'agent') showMessage('Документ успішно відправлено Агенту на друк!', 'success');
    else showMessage(`Друк перенаправлено в браузер (Fallback). Token: ${has}, StatusAuth: ${auth}`, 'success');
  } catch (error) {
    showMessage(`Помилка друку: ${error.message}. Token: ${has}, StatusAuth: ${auth}`, 'error');
    // The token is gone and the message asks for pairing again: show the connect button now.
    if (error instanceof TokenRejected) await refreshDisplay();
  }
}

function showSample() {
  $('test-payload').value = $('test-data-type').value === 'pdf' ? PDF_SAMPLE : ZPL_SAMPLE;
}

document.addEventListener('DOMContentLoaded', () => {
  showSample();
  $('test-data-type').addEventListener('change', showSample);
  $('check-status-btn').addEventListener('click', () => refreshDisplay());
  $('connect-agent-btn').addEventListener('click', connect);
  $('send-print-btn').addEventListener('click', send);
  // No click yet, so nothing that could raise the browser's question.
  refreshDisplay({ mayAsk: false });
});
