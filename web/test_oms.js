// Plays an OMS web page against the agent's local API: status, pairing and test prints, the
// way the OMS's own pages do it. Ukrainian only; it does not use the string catalogue.
'use strict';

const AGENT_URL = 'http://127.0.0.1:12998';
const TOKEN_KEY = 'print_agent_token';
const STATUS_TIMEOUT_MS = 1000;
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

async function checkStatus() {
  try {
    const { body } = await fetchJson('/status', {}, STATUS_TIMEOUT_MS);
    return {
      available: body?.ok === true,
      authorized: Boolean(body?.authorized) && Boolean(storedToken()),
      version: body?.version,
    };
  } catch {
    return { available: false, authorized: false };
  }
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
}

async function refreshDisplay() {
  const status = await checkStatus();
  const available = $('agent-available');
  const authorized = $('agent-authorized');
  const connect = $('connect-agent-btn');
  if (!status.available) {
    setDot(available, '#ef4444', ' Недоступний');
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
  $('check-status-btn').addEventListener('click', refreshDisplay);
  $('connect-agent-btn').addEventListener('click', connect);
  $('send-print-btn').addEventListener('click', send);
  refreshDisplay();
});
