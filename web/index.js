// The settings window: pairing state and token, start at login, the printer of each print
// profile, the interface language. Everything goes through the agent's commands.
'use strict';

const PROFILES = [
  { id: 'label_cdek', select: 'printer-label-cdek', help: 'help_cdek' },
  { id: 'label_post', select: 'printer-label-post', help: 'help_post' },
  { id: 'receipt_a4', select: 'printer-receipt-a4', help: 'help_receipt' },
];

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
      await invokeCommand('save_settings', { newSettings: settings });
    } catch (error) {
      console.error('Ошибка при инициализации языка на бэкенде:', error);
    }
  }
  showPairing();
  for (const profile of PROFILES) {
    // A printer that is no longer listed matches no option: the select shows no choice.
    $(profile.select).value = settings.profiles?.[profile.id] ?? '';
  }
  return false;
}

function showPairing() {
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
    await invokeCommand('save_settings', { newSettings: settings });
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
    await invokeCommand('save_settings', { newSettings: next });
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

async function start() {
  lang = detectLang();
  $('lang-select').value = lang;
  applyTexts();
  await loadPrinters();
  if (await refreshForm()) return;
  $('lang-select').addEventListener('change', changeLanguage);
  $('show-token-btn').addEventListener('click', toggleToken);
  $('reset-auth-btn').addEventListener('click', resetAuthorization);
  $('save-settings-btn').addEventListener('click', saveSettings);
  $('autostart-checkbox').addEventListener('change', changeAutostart);
  await loadAutostart();
}

document.addEventListener('DOMContentLoaded', start);
