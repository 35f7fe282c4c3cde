// The settings page under an administrator's policy, in Chromium with the stand-in bridge: locked
// choices shown, disabled and labelled in the page's language, and sent by Save exactly as the
// policy has them (the agent refuses anything else); unlocked ones as the user picks them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb, launchChromium, FakeAgent, installBridge, settle, recordConsole, until, screenshot } from './support.mjs';

const PRINTERS = [{ name: 'Office', is_default: false }, { name: 'Zebra ZD420', is_default: true }];
const POLICY = {
  lang: { value: 'pl', locked: true },
  start_at_login: { value: true, locked: true },
  profiles: {
    label_cdek: { printer: 'Zebra ZD420', locked: true },
    // A printer this computer doesn't list (yet): still shown by name.
    label_post: { printer: 'Warehouse_Zebra', options: { media: 'Custom.100x150mm', scaling: 'fit' }, locked: true },
    receipt_a4: { printer: 'Office', locked: false },
  },
};
// What get_settings gives with that policy applied.
const EFFECTIVE = {
  pair_token: 'tok',
  profiles: { label_cdek: 'Zebra ZD420', label_post: 'Warehouse_Zebra', receipt_a4: 'Office' },
  lang: 'pl',
  profile_options: { label_post: { media: 'Custom.100x150mm', scaling: 'fit' } },
};
const NOTES = {
  pl: 'Ustawione przez administratora', uk: 'Встановлено адміністратором', en: 'Set by your administrator',
};

let browser, web;

before(async () => {
  browser = await launchChromium();
  web = await serveWeb({ extraFiles: { '/blank.html': '<!doctype html><meta charset="utf-8"><title>blank</title>' } });
});

after(async () => {
  await browser?.close();
  web?.close();
});

async function open(agent, { colorScheme = 'light', storedLang = null } = {}) {
  const context = await browser.newContext({ locale: 'en-US', colorScheme, viewport: { width: 800, height: 900 } });
  await installBridge(context, agent);
  const page = await context.newPage();
  const console = recordConsole(page);
  await page.goto(`${web.origin}/blank.html`);
  if (storedLang) await page.evaluate((lang) => localStorage.setItem('lang', lang), storedLang);
  await page.goto(`${web.origin}/index.html`);
  await until(async () => (await page.locator('#policy-printer-label-cdek').count().catch(() => 0)) === 1, 'the policy notes');
  await settle(page);
  return { context, page, console };
}

const control = (page, id) => page.locator(`#${id}`).evaluate((e) => ({ value: e.value, disabled: e.disabled }));

test('locked choices are disabled, labelled and saved as the policy has them', async () => {
  const agent = new FakeAgent({ settings: EFFECTIVE, printers: PRINTERS, autostart: true, policy: POLICY });
  const { context, page, console } = await open(agent, { storedLang: 'en' });
  assert.equal(await page.textContent('#i18n-app-title'), 'Ustawienia Print Agent', 'the locked language');
  for (const id of ['policy-lang', 'policy-autostart', 'policy-printer-label-cdek', 'policy-printer-label-post', 'policy-options-label-post']) {
    assert.equal(await page.textContent(`#${id}`), NOTES.pl, id);
  }
  assert.equal(await page.locator('#policy-printer-receipt-a4').count(), 0);
  assert.deepEqual(await control(page, 'lang-select'), { value: 'pl', disabled: true });
  assert.equal(await page.isDisabled('#autostart-checkbox'), true);
  assert.equal(await page.isChecked('#autostart-checkbox'), true);
  assert.deepEqual(await control(page, 'printer-label-cdek'), { value: 'Zebra ZD420', disabled: true });
  assert.deepEqual(await control(page, 'printer-label-post'), { value: 'Warehouse_Zebra', disabled: true });
  for (const id of ['media-label-post', 'scaling-label-post', 'orientation-label-post', 'media-width-label-post']) {
    assert.equal((await control(page, id)).disabled, true, id);
  }
  assert.deepEqual(await control(page, 'media-label-post'), { value: 'custom', disabled: true });
  assert.deepEqual(await control(page, 'printer-receipt-a4'), { value: 'Office', disabled: false });
  await screenshot(page, 'settings-policy-pl-light');

  // A locked control changed behind the page's back (devtools) is still saved as locked.
  await page.evaluate(() => { document.getElementById('printer-label-cdek').value = 'Office'; });
  await page.selectOption('#printer-receipt-a4', 'Zebra ZD420');
  const before = agent.commands().length;
  await page.click('#save-settings-btn');
  await until(async () => (await page.textContent('#save-status-msg')) === 'Ustawienia zapisane pomyślnie', 'the saved message');
  const save = agent.calls.slice(before).find((call) => call.cmd === 'save_settings');
  assert.deepEqual(save.args.newSettings, {
    pair_token: 'tok',
    profiles: { label_cdek: 'Zebra ZD420', label_post: 'Warehouse_Zebra', receipt_a4: 'Zebra ZD420' },
    lang: 'pl',
    profile_options: { label_post: { media: 'Custom.100x150mm', scaling: 'fit' } },
  });
  assert.deepEqual(console.filter((m) => m.type === 'error'), []);
  await context.close();
});

test('the note in each language, and on a dark page', async () => {
  for (const [lang, colorScheme] of [['uk', 'light'], ['en', 'dark']]) {
    const policy = { ...POLICY, lang: { value: lang, locked: true } };
    const agent = new FakeAgent({ settings: { ...EFFECTIVE, lang }, printers: PRINTERS, autostart: true, policy });
    const { context, page } = await open(agent, { colorScheme, storedLang: lang });
    assert.equal(await page.textContent('#policy-printer-label-cdek'), NOTES[lang]);
    await screenshot(page, `settings-policy-${lang}-${colorScheme}`);
    await context.close();
  }
});

test('without a policy nothing is disabled or labelled', async () => {
  const agent = new FakeAgent({ settings: { ...EFFECTIVE, lang: 'en' }, printers: PRINTERS });
  const context = await browser.newContext({ locale: 'en-US' });
  await installBridge(context, agent);
  const page = await context.newPage();
  await page.goto(`${web.origin}/index.html`);
  await until(() => agent.commands().includes('plugin:autostart|is_enabled'), 'the page loaded');
  await settle(page);
  assert.equal(await page.locator('.policy-note').count(), 0);
  assert.equal(await page.locator('select:disabled, input:disabled').count(), 0);
  await context.close();
});
