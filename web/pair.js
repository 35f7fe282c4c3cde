// The pairing dialog: names the site that asks to print without confirmation and sends the
// user's answer to the agent, which then closes this window.
'use strict';

function fillTexts(appName, lang) {
  document.querySelector('.pair-title').textContent = translate('pair_title', lang);
  // The name goes in as text inside the bold element: whatever it holds never becomes markup.
  const name = document.getElementById('app-name');
  name.textContent = appName;
  const text = translate('pair_text', lang);
  const at = text.indexOf('{app}');
  const before = at < 0 ? `${text} ` : text.slice(0, at);
  const after = at < 0 ? '' : text.slice(at + '{app}'.length);
  document.querySelector('.pair-text').replaceChildren(before, name, after);
  document.getElementById('allow-btn').textContent = translate('btn_allow', lang);
  document.getElementById('deny-btn').textContent = translate('btn_deny', lang);
}

function answer(confirmed) {
  invokeCommand('pair_confirm', { confirmed }).catch((error) => {
    console.error(confirmed ? 'Ошибка при отправке подтверждения:' : 'Ошибка при отправке отклонения:', error);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  const query = new URLSearchParams(location.search);
  const appName = query.get('app_name') || 'Norva OMS';
  const requested = query.get('lang');
  const lang = ['en', 'pl', 'uk'].includes(requested) ? requested : 'en';
  fillTexts(appName, lang);
  document.getElementById('allow-btn').addEventListener('click', () => answer(true));
  document.getElementById('deny-btn').addEventListener('click', () => answer(false));
  document.getElementById('close-btn').addEventListener('click', () => answer(false));
});
