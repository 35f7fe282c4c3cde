// The settings window: pairing state and token, start at login, the printer of each print
// profile, the interface language. Everything goes through the agent's commands.
'use strict';

const PROFILES = [
  { id: 'label_cdek', select: 'printer-label-cdek', help: 'help_cdek', mark: 'readiness-label-cdek' },
  { id: 'label_post', select: 'printer-label-post', help: 'help_post', mark: 'readiness-label-post' },
  { id: 'receipt_a4', select: 'printer-receipt-a4', help: 'help_receipt', mark: 'readiness-receipt-a4' },
];

// Readiness and recent jobs are asked for again this often while the window is visible.
const STATUS_REFRESH_MS = 5000;
const RECENT_JOBS = 20;

// Element id → catalogue key, for the texts set once at load.
const TEXTS = {
  'i18n-app-title': 'app_title',
  'i18n-subtitle': 'subtitle',
  'i18n-status-title': 'status_title',
  'i18n-token-title': 'token_title',
  'reset-auth-btn': 'reset_btn',
  'i18n-autostart-label': 'autostart_label',
  'i18n-profiles-title': 'profiles_title',
  'i18n-profiles-desc': 'profiles_desc',
  'i18n-help-cdek': 'help_cdek',
  'i18n-help-post': 'help_post',
  'i18n-help-receipt': 'help_receipt',
  'save-settings-btn': 'save_btn',
};

// Part of the page, not of the catalogue.
const DEFAULT_WORDS = { uk: 'За замовчуванням', pl: 'Domyślna' };

let lang = 'en';
let settings = { pair_token: null, profiles: {} };
// The user typed in the token field since it was last filled. Until then the page's token may
// be older than the agent's (a pairing made while the window was open): saves keep the agent's.
let tokenEdited = false;

const $ = (id) => document.getElementById(id);
const t = (key) => translate(key, lang);
const storedLang = () => localStorage.getItem('lang') || 'en';

function applyTexts() {
  for (const [id, key] of Object.entries(TEXTS)) $(id).textContent = t(key);
  const button = $('show-token-btn');
  button.title = t('show_token');
  const running = $('i18n-status-running');
  running.replaceChildren(running.querySelector('.status-indicator'), ` ${t('status_running')}`);
  $('token-value').placeholder = t('token_placeholder');
}

async function loadPrinters() {
  let printers;
  try {
    printers = await invokeCommand('get_system_printers');
  } catch (error) {
    console.error('Ошибка при получении списка принтеров:', error);
    return;
  }
  const defaultWord = DEFAULT_WORDS[lang] || 'Default';
  for (const profile of PROFILES) {
    const options = [new Option(t('not_selected'), '')];
    for (const printer of printers) {
      const label = printer.is_default ? `${printer.name} (${defaultWord})` : printer.name;
      options.push(new Option(label, printer.name));
    }
    $(profile.select).replaceChildren(...options);
  }
}

// Returns true when the page is about to reload; the caller then does nothing more.
async function refreshForm() {
  try {
    settings = await invokeCommand('get_settings');
  } catch (error) {
    console.error('Ошибка при загрузке настроек:', error);
    return false;
  }
  const saved = settings.lang;
  if (typeof saved === 'string' && saved !== '') {
    // Only a language the catalogue has is followed. detectLang() drops some codes ("ru")
    // from local storage, so following those would reload the page forever; such a code is
    // left in the settings until the user saves, resets or picks a language.
    if (Object.hasOwn(translations, saved) && saved !== localStorage.getItem('lang')) {
      localStorage.setItem('lang', saved);
      location.reload();
      return true;
    }
  } else {
    settings.lang = lang;
    try {
      await invokeCommand('save_settings', { newSettings: settings, keepToken: true });
    } catch (error) {
      console.error('Ошибка при инициализации языка на бэкенде:', error);
    }
  }
  showPairing();
  for (const profile of PROFILES) {
    // A printer that is no longer listed matches no option: the select shows no choice.
    $(profile.select).value = settings.profiles?.[profile.id] ?? '';
  }
  showReadiness();
  return false;
}

function showPairing() {
  tokenEdited = false;
  const badge = $('auth-status');
  const token = settings.pair_token;
  if (typeof token === 'string' && token !== '') {
    badge.textContent = t('status_paired');
    badge.className = 'status-badge-auth paired';
    $('token-value').value = token;
  } else {
    badge.textContent = t('status_waiting');
    badge.className = 'status-badge-auth';
    $('token-value').value = '';
  }
}

// Every message clears itself after 3 s; an earlier timer may clear a later message early.
function showStatusMessage(text, kind) {
  const message = $('save-status-msg');
  message.textContent = text;
  message.className = `status-msg ${kind}`;
  setTimeout(() => {
    message.textContent = '';
    message.className = 'status-msg';
  }, 3000);
}

async function changeLanguage(event) {
  const chosen = event.target.value;
  localStorage.setItem('lang', chosen);
  settings.lang = chosen;
  try {
    await invokeCommand('save_settings', { newSettings: settings, keepToken: true });
  } catch (error) {
    console.error('Ошибка при сохранении языка на бэкенде:', error);
  }
  location.reload();
}

function toggleToken() {
  const field = $('token-value');
  field.type = field.type === 'password' ? 'text' : 'password';
}

async function resetAuthorization() {
  if (!confirm(t('reset_confirm'))) return;
  // The profiles as last loaded: unsaved choices in the drop-downs are not taken.
  const next = { ...settings, pair_token: null, lang: storedLang() };
  try {
    await invokeCommand('save_settings', { newSettings: next });
  } catch {
    showStatusMessage(t('reset_error'), 'error');
    return;
  }
  await refreshForm();
  showStatusMessage(t('reset_success'), 'success');
}

async function saveSettings() {
  const profiles = {};
  for (const profile of PROFILES) {
    const printer = $(profile.select).value;
    if (printer) profiles[profile.id] = printer;
  }
  const token = $('token-value').value.trim();
  const next = { ...settings, pair_token: token || null, profiles, lang: storedLang() };
  try {
    await invokeCommand('save_settings', tokenEdited ? { newSettings: next } : { newSettings: next, keepToken: true });
  } catch (error) {
    console.error('Ошибка сохранения настроек:', error);
    showStatusMessage(t('save_error'), 'error');
    return;
  }
  await refreshForm();
  showStatusMessage(t('save_success'), 'success');
}

async function changeAutostart(event) {
  const box = event.target;
  const enabled = box.checked;
  try {
    await invokeCommand(enabled ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
  } catch (error) {
    console.error('Ошибка при изменении настроек автозапуска:', error);
    box.checked = !enabled;
  }
}

async function loadAutostart() {
  try {
    $('autostart-checkbox').checked = (await invokeCommand('plugin:autostart|is_enabled')) === true;
  } catch (error) {
    console.error('Ошибка при получении статуса автозапуска:', error);
  }
}

// The agent's token as it is now, unless the user is editing the field: the window may have been
// hidden, or behind a pairing dialog, while a pairing stored a new one.
async function refreshPairing() {
  if (tokenEdited) return;
  try {
    settings.pair_token = (await invokeCommand('get_settings')).pair_token;
  } catch (error) {
    console.error('Ошибка при загрузке настроек:', error);
    return;
  }
  if (!tokenEdited) showPairing();
}

async function start() {
  lang = detectLang();
  $('lang-select').value = lang;
  applyTexts();
  await loadPrinters();
  if (await refreshForm()) return;
  $('lang-select').addEventListener('change', changeLanguage);
  $('show-token-btn').addEventListener('click', toggleToken);
  $('token-value').addEventListener('input', () => { tokenEdited = true; });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshPairing();
  });
  window.addEventListener('focus', refreshPairing);
  $('reset-auth-btn').addEventListener('click', resetAuthorization);
  $('save-settings-btn').addEventListener('click', saveSettings);
  $('autostart-checkbox').addEventListener('change', changeAutostart);
  await loadAutostart();
  startStatus();
}

// --- Printer readiness and recent jobs: read only while the window is visible. ---

let printerStates = null;  // name -> status, as last read; null until read or after a failure
let statusTimer = null;
let statusRunning = false;

const ts = (key, values) => translateStatus(key, lang, values);

// CUPS keywords in words; a keyword without its severity suffix is looked up.
const REASON_WORDS = {
  'media-empty': 'why_media_empty',
  'media-needed': 'why_media_empty',
  'media-jam': 'why_media_jam',
  offline: 'why_offline',
  'door-open': 'why_door_open',
  'cover-open': 'why_door_open',
  'toner-empty': 'why_marker_empty',
  'marker-supply-empty': 'why_marker_empty',
};

function reasonInWords(status) {
  for (const reason of status.state_reasons || []) {
    const key = REASON_WORDS[String(reason).replace(/-(error|warning|report)$/, '')];
    if (key) return ts(key);
  }
  if (!status.accepting_jobs) return ts('why_not_accepting');
  return status.state_message || ts('why_other');
}

function showReadiness() {
  for (const profile of PROFILES) {
    const mark = $(profile.mark);
    const printer = $(profile.select).value;
    if (!printer || printerStates === null) {
      mark.hidden = true;
      continue;
    }
    const status = printerStates.get(printer);
    const readiness = status ? status.readiness : 'unknown';
    const text = readiness === 'attention' ? ts('readiness_attention', { why: reasonInWords(status) })
      : ts(`readiness_${readiness}`);
    mark.replaceChildren(Object.assign(document.createElement('span'), { className: 'readiness-dot' }), ` ${text}`);
    mark.className = `readiness-mark ${readiness}`;
    mark.title = status?.state_message || '';
    mark.hidden = false;
  }
}

function showRecentJobs(jobs) {
  const list = $('recent-jobs');
  const items = jobs.slice(0, RECENT_JOBS).map((job) => {
    const item = document.createElement('li');
    item.className = `job-item ${job.state}`;
    const state = Object.assign(document.createElement('span'), {
      className: 'job-state', textContent: ts(`state_${job.state}`),
    });
    const what = Object.assign(document.createElement('span'), {
      className: 'job-what',
      textContent: [job.profile || job.source, job.printer].filter(Boolean).join(' → '),
    });
    const when = new Date(job.ended_at || job.sent_at || job.queued_at);
    const time = Object.assign(document.createElement('time'), {
      className: 'job-time', dateTime: when.toISOString(), textContent: when.toLocaleTimeString(lang),
    });
    item.append(time, state, what);
    const why = job.message || job.reason;
    if (why) item.append(Object.assign(document.createElement('span'), { className: 'job-reason', textContent: why }));
    return item;
  });
  list.replaceChildren(...items);
  $('jobs-empty').hidden = items.length > 0;
}

async function refreshStatus() {
  if (document.visibilityState !== 'visible' || statusRunning) return;
  statusRunning = true;
  try {
    const [printers, jobs] = await Promise.allSettled([
      invokeCommand('get_printers_status'), invokeCommand('get_recent_jobs'),
    ]);
    if (printers.status === 'fulfilled') {
      printerStates = new Map(printers.value.map((status) => [status.name, status]));
    } else {
      printerStates = null;
      console.error('Printer readiness unavailable:', printers.reason);
    }
    showReadiness();
    if (jobs.status === 'fulfilled') showRecentJobs(jobs.value);
    else console.error('Recent jobs unavailable:', jobs.reason);
  } finally {
    statusRunning = false;
  }
}

// Refreshes now and then every few seconds while visible; a hidden window asks nothing.
function followVisibility() {
  clearInterval(statusTimer);
  statusTimer = null;
  if (document.visibilityState !== 'visible') return;
  refreshStatus();
  statusTimer = setInterval(refreshStatus, STATUS_REFRESH_MS);
}

function startStatus() {
  $('i18n-jobs-title').textContent = ts('jobs_title');
  $('jobs-empty').textContent = ts('jobs_empty');
  for (const profile of PROFILES) $(profile.select).addEventListener('change', showReadiness);
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();
}

document.addEventListener('DOMContentLoaded', start);
