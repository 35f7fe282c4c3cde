// Shared by the settings page and the pairing dialog: the texts in three languages, the choice
// of language and the one way to reach the agent. A classic script (no module) so that it loads
// from the app's own resource scheme and from plain http alike.
'use strict';

// Every table has the same keys in the same order; "{app}" is filled in by translate().
const translations = {
  en: {
    app_title: "Print Agent Settings",
    subtitle: "Mapping OMS print profiles to local printers",
    status_title: "Agent Status",
    status_running: "Running (127.0.0.1:12998)",
    status_waiting: "Waiting for authorization",
    status_paired: "Paired",
    token_title: "Pairing token:",
    token_placeholder: "Enter pairing token...",
    show_token: "Show/hide token",
    reset_btn: "Reset",
    reset_confirm: "Are you sure you want to reset authorization? All connected OMS sessions will stop working.",
    profiles_title: "Profile Mappings",
    profiles_desc: "Choose a printer for each OMS print profile:",
    not_selected: "-- Not Selected --",
    save_btn: "Save Settings",
    save_success: "Settings saved successfully",
    save_error: "Failed to save settings",
    reset_success: "Authorization reset successfully",
    reset_error: "Failed to reset authorization",
    pair_title: "Print Agent Connection",
    pair_text: "Site {app} is requesting permission to print documents without confirmation.",
    btn_allow: "Allow Access",
    btn_deny: "Deny",
    help_cdek: "Thermal printing (ZPL) — e.g. Zebra ZD410 / GK420d",
    help_post: "Format 100x150 mm (PDF) — e.g. Rollo / Xprinter",
    help_receipt: "A4 documents (PDF) — Standard office printer",
    autostart_label: "Launch at system startup",
  },
  pl: {
    app_title: "Ustawienia Print Agent",
    subtitle: "Mapowanie profili drukowania OMS do lokalnych drukarek",
    status_title: "Status agenta",
    status_running: "Działa (127.0.0.1:12998)",
    status_waiting: "Oczekiwanie na autoryzację",
    status_paired: "Autoryzowano",
    token_title: "Token parowania:",
    token_placeholder: "Wpisz token parowania...",
    show_token: "Pokaż/ukryj token",
    reset_btn: "Resetuj",
    reset_confirm: "Czy na pewno chcesz zresetować autoryzację? Wszystkie połączone sesje OMS przestaną działać.",
    profiles_title: "Mapowanie profili",
    profiles_desc: "Wybierz drukarkę dla każdego profilu drukowania OMS:",
    not_selected: "-- Nie wybrano --",
    save_btn: "Zapisz ustawienia",
    save_success: "Ustawienia zapisane pomyślnie",
    save_error: "Nie udało się zapisać ustawień",
    reset_success: "Autoryzacja zresetowana pomyślnie",
    reset_error: "Nie udało się zresetować autoryzacji",
    pair_title: "Połączenie Print Agent",
    pair_text: "Strona {app} prosi o zezwolenie na drukowanie dokumentów bez potwierdzenia.",
    btn_allow: "Zezwól na dostęp",
    btn_deny: "Odrzuć",
    help_cdek: "Druk termiczny (ZPL) — np. Zebra ZD410 / GK420d",
    help_post: "Format 100x150 mm (PDF) — np. Rollo / Xprinter",
    help_receipt: "Dokumenty A4 (PDF) — Standardowa drukarka biurowa",
    autostart_label: "Uruchom przy starcie systemu",
  },
  uk: {
    app_title: "Налаштування Print Agent",
    subtitle: "Зв'язування веб-профілів OMS з локальними принтерами",
    status_title: "Статус агента",
    status_running: "Працює (127.0.0.1:12998)",
    status_waiting: "Очікування авторизації",
    status_paired: "Авторизовано",
    token_title: "Токен спряження:",
    token_placeholder: "Введіть токен спряження...",
    show_token: "Показати/приховати токен",
    reset_btn: "Скинути",
    reset_confirm: "Ви впевнені, що хочете скинути авторизацію? Усі підключені сесії OMS перестануть працювати.",
    profiles_title: "Співставлення профілів",
    profiles_desc: "Виберіть принтер для кожного профілю друку з OMS:",
    not_selected: "-- Не вибрано --",
    save_btn: "Зберегти налаштування",
    save_success: "Налаштування успішно збережено",
    save_error: "Не вдалося зберегти налаштування",
    reset_success: "Авторизацію скинуто",
    reset_error: "Помилка при скиданні авторизації",
    pair_title: "Підключення Print Agent",
    pair_text: "Сайт {app} запитує дозвіл на відправку документів на друк без підтвердження.",
    btn_allow: "Дозволити доступ",
    btn_deny: "Відхилити",
    help_cdek: "Термодрук (ZPL) — Наприклад: Zebra ZD410 / GK420d",
    help_post: "Формат 100x150 mm (PDF) — Наприклад: Rollo / Xprinter",
    help_receipt: "Документи A4 (PDF) — Звичайний офісний принтер",
    autostart_label: "Запускати при старті системи",
  },
};

// The stored choice wins, then the browser's language. An old "ru" choice is dropped: the
// catalogue no longer has it.
function detectLang() {
  const stored = localStorage.getItem('lang');
  if (stored === 'ru') {
    localStorage.removeItem('lang');
  } else if (stored !== null && Object.hasOwn(translations, stored)) {
    return stored;
  }
  const browser = (navigator.language || '').toLowerCase();
  if (browser.startsWith('pl')) return 'pl';
  if (browser.startsWith('uk')) return 'uk';
  return 'en';
}

// Plain text in, plain text out: callers put the result into the page only as text. `tables`
// maps each language to its texts; a key missing in `lang` comes from English, else the key.
function translateFrom(tables, key, lang, values) {
  const table = Object.hasOwn(tables, lang) ? tables[lang] : tables.en;
  let text = Object.hasOwn(table, key) ? table[key] : '';
  if (!text) text = Object.hasOwn(tables.en, key) ? tables.en[key] : '';
  if (!text) text = key;
  for (const [name, value] of Object.entries(values || {})) {
    // A function replacement keeps "$&" and friends in a value literal.
    text = text.replace(`{${name}}`, () => String(value));
  }
  return text;
}

function translate(key, lang, values) {
  return translateFrom(translations, key, lang, values);
}

// The shell injects window.agentBridge into every page it shows; its promise is handed back
// as it is. Outside the app (a plain browser) there is no bridge, and the call fails like any
// other command would.
function invokeCommand(cmd, args = {}, options) {
  const bridge = window.agentBridge;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error(`agent bridge unavailable (command ${cmd})`));
  }
  return bridge.invoke(cmd, args, options);
}

// Printer readiness and the recent jobs on the settings page: a table of its own, so the one
// above keeps exactly its keys. Same shape: every language has the same keys in the same order.
const statusTranslations = {
  en: {
    readiness_ready: "Ready",
    readiness_busy: "Printing",
    readiness_attention: "Needs attention: {why}",
    readiness_stopped: "Stopped",
    readiness_unknown: "Not found in CUPS",
    why_not_accepting: "not accepting jobs",
    why_media_empty: "out of paper or labels",
    why_media_jam: "paper jam",
    why_offline: "offline",
    why_door_open: "cover open",
    why_marker_empty: "out of ink or toner",
    why_other: "printer error",
    jobs_title: "Recent jobs",
    jobs_empty: "No jobs yet",
    state_queued: "Queued",
    state_sent: "Sent to CUPS",
    state_pending: "Waiting",
    state_held: "Held",
    state_processing: "Printing",
    state_stopped: "Stopped",
    state_completed: "Printed",
    state_canceled: "Canceled",
    state_aborted: "Aborted",
    state_failed: "Failed",
    state_unknown: "Unknown",
  },
  pl: {
    readiness_ready: "Gotowa",
    readiness_busy: "Drukuje",
    readiness_attention: "Wymaga uwagi: {why}",
    readiness_stopped: "Zatrzymana",
    readiness_unknown: "Brak w CUPS",
    why_not_accepting: "nie przyjmuje zadań",
    why_media_empty: "brak papieru lub etykiet",
    why_media_jam: "zacięcie papieru",
    why_offline: "offline",
    why_door_open: "otwarta pokrywa",
    why_marker_empty: "brak tuszu lub tonera",
    why_other: "błąd drukarki",
    jobs_title: "Ostatnie zadania",
    jobs_empty: "Brak zadań",
    state_queued: "W kolejce",
    state_sent: "Wysłane do CUPS",
    state_pending: "Oczekuje",
    state_held: "Wstrzymane",
    state_processing: "Drukowanie",
    state_stopped: "Zatrzymane",
    state_completed: "Wydrukowane",
    state_canceled: "Anulowane",
    state_aborted: "Przerwane",
    state_failed: "Nieudane",
    state_unknown: "Nieznany stan",
  },
  uk: {
    readiness_ready: "Готовий",
    readiness_busy: "Друкує",
    readiness_attention: "Потребує уваги: {why}",
    readiness_stopped: "Зупинено",
    readiness_unknown: "Немає в CUPS",
    why_not_accepting: "не приймає завдань",
    why_media_empty: "закінчився папір або етикетки",
    why_media_jam: "застрягання паперу",
    why_offline: "не в мережі",
    why_door_open: "відкрита кришка",
    why_marker_empty: "закінчилися чорнило або тонер",
    why_other: "помилка принтера",
    jobs_title: "Останні завдання",
    jobs_empty: "Завдань ще не було",
    state_queued: "У черзі",
    state_sent: "Передано в CUPS",
    state_pending: "Очікує",
    state_held: "Утримується",
    state_processing: "Друкується",
    state_stopped: "Зупинено",
    state_completed: "Надруковано",
    state_canceled: "Скасовано",
    state_aborted: "Перервано",
    state_failed: "Не вдалося",
    state_unknown: "Невідомо",
  },
};

function translateStatus(key, lang, values) {
  return translateFrom(statusTranslations, key, lang, values);
}

// Beside each choice that the administrator's policy locks.
const policyTranslations = {
  en: { policy_locked: "Set by your administrator" },
  pl: { policy_locked: "Ustawione przez administratora" },
  uk: { policy_locked: "Встановлено адміністратором" },
};

function translatePolicy(key, lang, values) {
  return translateFrom(policyTranslations, key, lang, values);
}

// The settings window's media, scaling and orientation per profile, and its test print.
const optionTranslations = {
  en: {
    media_label: "Media size",
    media_default: "Printer default",
    media_custom: "Custom size…",
    custom_width: "Width, mm",
    custom_length: "Length, mm",
    custom_invalid: "Custom size: width and length from 10 to 1000 mm",
    scaling_label: "Scaling",
    scaling_default: "Default",
    scaling_auto: "Automatic",
    scaling_fit: "Fit to media",
    scaling_fill: "Fill media (crop)",
    scaling_none: "Actual size",
    orientation_label: "Orientation",
    orientation_default: "Default",
    orientation_portrait: "Portrait",
    orientation_landscape: "Landscape",
    zpl_note: "ZPL labels carry their own size: media, scaling and orientation don't apply to them.",
    test_btn: "Test print",
    test_sent: "Test page queued — see Recent jobs",
    test_failed: "Test print failed: {why}",
    test_job: "test",
  },
  pl: {
    media_label: "Rozmiar nośnika",
    media_default: "Domyślny drukarki",
    media_custom: "Własny rozmiar…",
    custom_width: "Szerokość, mm",
    custom_length: "Długość, mm",
    custom_invalid: "Własny rozmiar: szerokość i długość od 10 do 1000 mm",
    scaling_label: "Skalowanie",
    scaling_default: "Domyślne",
    scaling_auto: "Automatyczne",
    scaling_fit: "Dopasuj do nośnika",
    scaling_fill: "Wypełnij nośnik (przytnij)",
    scaling_none: "Rzeczywisty rozmiar",
    orientation_label: "Orientacja",
    orientation_default: "Domyślna",
    orientation_portrait: "Pionowa",
    orientation_landscape: "Pozioma",
    zpl_note: "Etykiety ZPL mają własny rozmiar: nośnik, skalowanie i orientacja ich nie dotyczą.",
    test_btn: "Wydruk testowy",
    test_sent: "Strona testowa w kolejce — zobacz Ostatnie zadania",
    test_failed: "Wydruk testowy nieudany: {why}",
    test_job: "test",
  },
  uk: {
    media_label: "Розмір носія",
    media_default: "Як у принтері",
    media_custom: "Власний розмір…",
    custom_width: "Ширина, мм",
    custom_length: "Довжина, мм",
    custom_invalid: "Власний розмір: ширина й довжина від 10 до 1000 мм",
    scaling_label: "Масштабування",
    scaling_default: "За замовчуванням",
    scaling_auto: "Автоматично",
    scaling_fit: "Вписати в носій",
    scaling_fill: "Заповнити носій (обрізати)",
    scaling_none: "Фактичний розмір",
    orientation_label: "Орієнтація",
    orientation_default: "За замовчуванням",
    orientation_portrait: "Книжкова",
    orientation_landscape: "Альбомна",
    zpl_note: "Етикетки ZPL мають власний розмір: носій, масштабування й орієнтація до них не застосовуються.",
    test_btn: "Тестовий друк",
    test_sent: "Тестову сторінку поставлено в чергу — див. Останні завдання",
    test_failed: "Тестовий друк не вдався: {why}",
    test_job: "тест",
  },
};

function translateOption(key, lang, values) {
  return translateFrom(optionTranslations, key, lang, values);
}

// The cloud link on the settings page: its badge, the line under it and "Check now". Same shape
// as the tables above; {since}, {time}, {next} are times, {why} a cause below or the agent's reason,
// {count} a number.
const cloudTranslations = {
  en: {
    cloud_connected: "Cloud: connected",
    cloud_not_paired: "Cloud: not paired",
    cloud_token_refused: "Cloud: pairing refused",
    cloud_unreachable: "Cloud: unreachable",
    cloud_outdated: "Cloud: outdated",
    cloud_unexpected_answer: "Cloud: no job list",
    detail_connected: "Last answer from the OMS at {time}. Cloud jobs today: {count}.",
    detail_not_paired: "Cloud jobs are fetched once this agent is paired with the OMS.",
    detail_token_refused: "Since {since} the OMS refuses this pairing ({why}). Pair the agent again from the OMS.",
    detail_unreachable: "Since {since} the OMS can't be reached: {why}. The agent keeps trying by itself; if this lasts, check the network connection.",
    detail_outdated: "Cloud printing paused since {since}: this Print Agent is outdated. Update it with your system's software updates.",
    detail_unexpected_answer: "Since {since} the OMS answers, but not with a job list ({why}): perhaps a maintenance page, or a proxy on the way. No cloud job can arrive meanwhile; the agent keeps trying by itself.",
    cause_refused: "connection refused",
    cause_no_network: "no network",
    cause_timed_out: "timed out",
    cause_certificate: "certificate problem",
    cause_name_not_found: "name not found in DNS",
    next_try: "Next try at {next}.",
    next_check: "Next check at {next}.",
    cloud_check: "Check now",
    cloud_checking: "Checking…",
  },
  pl: {
    cloud_connected: "Chmura: połączono",
    cloud_not_paired: "Chmura: nie sparowano",
    cloud_token_refused: "Chmura: parowanie odrzucone",
    cloud_unreachable: "Chmura: brak połączenia",
    cloud_outdated: "Chmura: wersja nieaktualna",
    cloud_unexpected_answer: "Chmura: brak listy zadań",
    detail_connected: "Ostatnia odpowiedź OMS o {time}. Zadania z chmury dzisiaj: {count}.",
    detail_not_paired: "Zadania z chmury będą pobierane po sparowaniu agenta z OMS.",
    detail_token_refused: "Od {since} OMS odrzuca to parowanie ({why}). Sparuj agenta ponownie w OMS.",
    detail_unreachable: "Od {since} brak połączenia z OMS: {why}. Agent sam ponawia próby; jeśli to trwa dłużej, sprawdź połączenie sieciowe.",
    detail_outdated: "Drukowanie z chmury wstrzymane od {since}: ten Print Agent jest nieaktualny. Zaktualizuj go przez aktualizacje oprogramowania systemu.",
    detail_unexpected_answer: "Od {since} OMS odpowiada, ale nie listą zadań ({why}): może to strona konserwacji albo serwer proxy po drodze. Do tego czasu nie dotrze żadne zadanie z chmury; agent sam ponawia próby.",
    cause_refused: "połączenie odrzucone",
    cause_no_network: "brak sieci",
    cause_timed_out: "przekroczono limit czasu",
    cause_certificate: "problem z certyfikatem",
    cause_name_not_found: "nie znaleziono nazwy w DNS",
    next_try: "Następna próba o {next}.",
    next_check: "Następne sprawdzenie o {next}.",
    cloud_check: "Sprawdź teraz",
    cloud_checking: "Sprawdzanie…",
  },
  uk: {
    cloud_connected: "Хмара: підключено",
    cloud_not_paired: "Хмара: не спряжено",
    cloud_token_refused: "Хмара: спряження відхилено",
    cloud_unreachable: "Хмара: недоступна",
    cloud_outdated: "Хмара: застаріла версія",
    cloud_unexpected_answer: "Хмара: немає списку завдань",
    detail_connected: "Остання відповідь OMS о {time}. Хмарних завдань сьогодні: {count}.",
    detail_not_paired: "Хмарні завдання надходитимуть, щойно агента буде спряжено з OMS.",
    detail_token_refused: "З {since} OMS не приймає це спряження ({why}). Виконайте спряження агента з OMS ще раз.",
    detail_unreachable: "З {since} немає зв'язку з OMS: {why}. Агент сам повторює спроби; якщо це триває довго, перевірте підключення до мережі.",
    detail_outdated: "Хмарний друк призупинено з {since}: цей Print Agent застарів. Оновіть його через оновлення програм вашої системи.",
    detail_unexpected_answer: "З {since} OMS відповідає, але не списком завдань ({why}): можливо, це сторінка технічного обслуговування або проксі на шляху. Доти хмарні завдання не надходитимуть; агент сам повторює спроби.",
    cause_refused: "з'єднання відхилено",
    cause_no_network: "немає мережі",
    cause_timed_out: "час очікування вичерпано",
    cause_certificate: "проблема із сертифікатом",
    cause_name_not_found: "ім'я не знайдено в DNS",
    next_try: "Наступна спроба о {next}.",
    next_check: "Наступна перевірка о {next}.",
    cloud_check: "Перевірити зараз",
    cloud_checking: "Перевірка…",
  },
};

function translateCloud(key, lang, values) {
  return translateFrom(cloudTranslations, key, lang, values);
}
