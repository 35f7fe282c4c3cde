// The settings window: pairing state and token, start at login, the printer of each print
// profile, the interface language; the cloud link's block is cloud.js. Everything goes through the
// agent's commands.
'use strict';

const PROFILES = [
  { id: 'label_cdek', select: 'printer-label-cdek', help: 'help_cdek', mark: 'readiness-label-cdek', format: 'zpl', options: 'options-label-cdek' },
  { id: 'label_post', select: 'printer-label-post', help: 'help_post', mark: 'readiness-label-post', format: 'pdf', options: 'options-label-post' },
  { id: 'receipt_a4', select: 'printer-receipt-a4', help: 'help_receipt', mark: 'readiness-receipt-a4', format: 'pdf', options: 'options-receipt-a4' },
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
  defaultPrinter = printers.find((printer) => printer.is_default)?.name || '';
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
  await showProfileOptions();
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
  $('show-token-btn').setAttribute('aria-pressed', String(field.type === 'text'));
}

async function resetAuthorization() {
  if (!confirm(t('reset_confirm'))) return;
  // The profiles as last loaded: unsaved choices in the drop-downs are not taken.
  const next = { ...settings, pair_token: null, lang: storedLang() };
  keepLocked(next);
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
  const options = collectProfileOptions();
  if (options === null) {
    showStatusMessage(t('save_error'), 'error');
    return;
  }
  keepLocked(next, options);
  // A profile without options has no entry; with none at all, the key is left out.
  delete next.profile_options;
  if (Object.keys(options).length > 0) next.profile_options = options;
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
  buildProfileOptions();
  await loadPolicy();
  if (await refreshForm()) return;
  showPolicy();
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

// --- What the administrator's policy sets: locked choices shown, disabled and labelled. ---

let policy = { profiles: {} };
const locked = (entry) => entry?.locked === true;

async function loadPolicy() {
  try {
    policy = await invokeCommand('get_policy');
  } catch (error) {
    console.error('Policy unavailable:', error);
  }
}

function policyNote(id) {
  return element('span', { id, className: 'policy-note', textContent: translatePolicy('policy_locked', lang) });
}

// Disables the controls and puts the note after `anchor`, once.
function lockControls(controlsToLock, anchor, noteId) {
  for (const control of controlsToLock) control.disabled = true;
  if (!$(noteId)) anchor.after(policyNote(noteId));
}

function showPolicy() {
  if (locked(policy.lang)) {
    const select = $('lang-select');
    if (!select.parentElement.classList.contains('lang-box')) {
      const box = element('div', { className: 'lang-box' });
      select.replaceWith(box);
      box.append(select);
    }
    lockControls([select], select, 'policy-lang');
  }
  if (locked(policy.start_at_login)) {
    lockControls([$('autostart-checkbox')], $('i18n-autostart-label'), 'policy-autostart');
  }
  for (const profile of PROFILES) {
    const entry = policy.profiles?.[profile.id];
    if (!locked(entry)) continue;
    const key = profile.select.replace('printer-', '');
    if (entry.printer !== undefined) {
      const select = $(profile.select);
      // A locked printer that CUPS doesn't list is still shown by name.
      if (![...select.options].some((option) => option.value === entry.printer)) {
        select.add(new Option(entry.printer, entry.printer));
        select.value = entry.printer;
      }
      lockControls([select], select.closest('.profile-row').querySelector('.profile-desc'), `policy-printer-${key}`);
    }
    const parts = controls.get(profile.id);
    if (entry.options !== undefined && parts?.media) {
      lockControls([parts.media, parts.width, parts.length, parts.scaling, parts.orientation],
        parts.orientation.parentElement, `policy-options-${key}`);
    }
  }
}

// A save sends what the policy locks as the policy has it, whatever the form shows.
function keepLocked(next, options) {
  if (locked(policy.lang)) next.lang = policy.lang.value;
  for (const profile of PROFILES) {
    const entry = policy.profiles?.[profile.id];
    if (!locked(entry)) continue;
    if (entry.printer !== undefined) next.profiles = { ...next.profiles, [profile.id]: entry.printer };
    if (entry.options !== undefined && options) {
      if (Object.keys(entry.options).length > 0) options[profile.id] = entry.options;
      else delete options[profile.id];
    }
  }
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
      textContent: [job.profile || job.source, job.printer].filter(Boolean).join(' → ')
        + (job.source === 'test' ? ` (${to('test_job')})` : ''),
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
    const [printers, jobs, cloud] = await Promise.allSettled([
      invokeCommand('get_printers_status'), invokeCommand('get_recent_jobs'), invokeCommand('get_cloud_status'),
    ]);
    if (cloud.status === 'fulfilled') {
      showCloud(cloud.value);
    } else {
      showCloud(null);
      console.error('Cloud status unavailable:', cloud.reason);
    }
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
  startCloud(lang);
  $('i18n-jobs-title').textContent = ts('jobs_title');
  $('jobs-empty').textContent = ts('jobs_empty');
  for (const profile of PROFILES) $(profile.select).addEventListener('change', showReadiness);
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();
}

// --- Media, scaling and orientation of each PDF profile, and the test print. ---

const to = (key, values) => translateOption(key, lang, values);
let defaultPrinter = '';  // where an unmapped profile's jobs go
const mediaLists = new Map();  // printer -> its media sizes as CUPS listed them, asked once
const controls = new Map();  // profile id -> its option elements
const SCALINGS = ['auto', 'fit', 'fill', 'none'];
const ORIENTATIONS = ['portrait', 'landscape'];
const CUSTOM_MM = /^Custom\.(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)mm$/;

function element(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function choice(labelKey, id, values, prefix) {
  const select = element('select', { id, className: 'form-select option-select' },
    new Option(to(`${prefix}_default`), ''), ...values.map((v) => new Option(to(`${prefix}_${v}`), v)));
  return { select, field: element('label', { className: 'option-field' }, element('span', { className: 'option-name', textContent: to(labelKey) }), select) };
}

function sizeInput(id, key) {
  return element('input', {
    id, type: 'number', min: 10, max: 1000, step: 0.1, className: 'form-select size-input', title: to(key),
  });
}

function buildProfileOptions() {
  for (const profile of PROFILES) {
    const box = $(profile.options);
    const key = profile.select.replace('printer-', '');
    const test = element('button', {
      id: `test-${key}`, type: 'button', className: 'btn btn-secondary btn-small', textContent: to('test_btn'),
    });
    const message = element('span', { id: `option-msg-${key}`, className: 'option-msg' });
    const parts = { test, message };
    if (profile.format === 'zpl') {
      box.classList.add('zpl');
      box.append(element('span', { className: 'option-note', textContent: to('zpl_note') }), test, message);
    } else {
      // Filled with the printer's sizes once the settings are read.
      const media = element('select', { id: `media-${key}`, className: 'form-select option-select media-select' },
        new Option(to('media_default'), ''), new Option(to('media_custom'), 'custom'));
      const width = sizeInput(`media-width-${key}`, 'custom_width');
      const length = sizeInput(`media-length-${key}`, 'custom_length');
      const custom = element('span', { className: 'custom-size', hidden: true }, width, ' × ', length, ' mm');
      const scaling = choice('scaling_label', `scaling-${key}`, SCALINGS, 'scaling');
      const orientation = choice('orientation_label', `orientation-${key}`, ORIENTATIONS, 'orientation');
      box.append(
        element('label', { className: 'option-field' }, element('span', { className: 'option-name', textContent: to('media_label') }), media),
        custom, scaling.field, orientation.field, test, message,
      );
      Object.assign(parts, { media, width, length, custom, scaling: scaling.select, orientation: orientation.select });
      media.addEventListener('change', () => { custom.hidden = media.value !== 'custom'; });
      $(profile.select).addEventListener('change', () => fillMedia(profile, chosenMedia(profile)));
    }
    controls.set(profile.id, parts);
    test.addEventListener('click', () => testPrint(profile));
    box.hidden = false;
  }
}

async function mediaOf(printer) {
  if (!printer) return [];
  if (!mediaLists.has(printer)) {
    try {
      mediaLists.set(printer, (await invokeCommand('get_printer_media', { printer })).media);
    } catch (error) {
      console.warn('Media sizes unavailable:', error);
      return [];
    }
  }
  return mediaLists.get(printer);
}

// The media drop-down for the profile's printer (or the default one), with `chosen` selected:
// a saved size the printer doesn't list stays as it is, a custom size in mm fills the two boxes.
async function fillMedia(profile, chosen) {
  const parts = controls.get(profile.id);
  const sizes = await mediaOf($(profile.select).value || defaultPrinter);
  const options = [new Option(to('media_default'), ''), ...sizes.map((m) => new Option(m.label, m.name))];
  const custom = CUSTOM_MM.exec(chosen || '');
  if (chosen && !custom && !sizes.some((m) => m.name === chosen)) options.push(new Option(chosen, chosen));
  options.push(new Option(to('media_custom'), 'custom'));
  parts.media.replaceChildren(...options);
  parts.media.value = custom ? 'custom' : (chosen || '');
  if (custom) [parts.width.value, parts.length.value] = [custom[1], custom[2]];
  parts.custom.hidden = !custom;
}

// What the media drop-down says now, as the settings hold it; a custom size as typed.
function chosenMedia(profile) {
  const parts = controls.get(profile.id);
  if (parts.media.value !== 'custom') return parts.media.value;
  return `Custom.${parts.width.value}x${parts.length.value}mm`;
}

async function showProfileOptions() {
  await Promise.all(PROFILES.filter((p) => p.format === 'pdf').map(async (profile) => {
    const saved = settings.profile_options?.[profile.id] || {};
    const parts = controls.get(profile.id);
    await fillMedia(profile, saved.media || '');
    parts.scaling.value = saved.scaling || '';
    parts.orientation.value = saved.orientation || '';
  }));
}

const sizeText = (value) => String(Math.round(value * 100) / 100);

// The profile's options from the form; null (and the reason shown) when the custom size is bad.
function formOptions(profile) {
  const parts = controls.get(profile.id);
  const options = {};
  if (parts.media.value === 'custom') {
    const fits = (text) => text.trim() !== '' && Number(text) >= 10 && Number(text) <= 1000;
    if (!fits(parts.width.value) || !fits(parts.length.value)) {
      showOptionMessage(profile, to('custom_invalid'), 'error');
      return null;
    }
    options.media = `Custom.${sizeText(Number(parts.width.value))}x${sizeText(Number(parts.length.value))}mm`;
  } else if (parts.media.value) {
    options.media = parts.media.value;
  }
  if (parts.scaling.value) options.scaling = parts.scaling.value;
  if (parts.orientation.value) options.orientation = parts.orientation.value;
  return options;
}

// Every profile's options for a save; ZPL profiles keep what the settings hold (unused by lp).
function collectProfileOptions() {
  const all = {};
  for (const profile of PROFILES) {
    const options = profile.format === 'pdf' ? formOptions(profile) : settings.profile_options?.[profile.id];
    if (options === null) return null;
    if (options && Object.keys(options).length > 0) all[profile.id] = options;
  }
  return all;
}

function showOptionMessage(profile, text, kind) {
  const { message } = controls.get(profile.id);
  message.textContent = text;
  message.className = `option-msg ${kind}`;
  clearTimeout(message.timer);
  message.timer = setTimeout(() => {
    message.textContent = '';
    message.className = 'option-msg';
  }, 5000);
}

// Prints what the form shows, saved or not, so a size can be tried before it is kept.
async function testPrint(profile) {
  const args = { profile: profile.id, format: profile.format, printer: $(profile.select).value };
  if (profile.format === 'pdf') {
    const options = formOptions(profile);
    if (options === null) return;
    args.options = options;
  }
  try {
    await invokeCommand('print_test_page', args);
  } catch (error) {
    showOptionMessage(profile, to('test_failed', { why: String(error) }), 'error');
    return;
  }
  showOptionMessage(profile, to('test_sent'), 'success');
  refreshStatus();
}

document.addEventListener('DOMContentLoaded', start);
