// A real pairing: POST /pair opens the dialog (frameless, on top, centred, titled by the
// request's language, the page given the app name), a click in the real page answers the
// waiting HTTP request; a newer request replaces the dialog while the old one is closing; its
// header drags the window.
// Accepted requests are 10 s apart by rule, so this file waits twice.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { access } from 'node:fs/promises';
import {
  makeHome, startAgent, timedEnd, cleanUp, page, waitFor, sleep, api, visibleWindows, windowGeometry,
  windowProperty, takeScreenshot, clickElement, dragElement, screen, x,
} from './desktop.mjs';

const pairSpacingMs = 10_000;
const exists = (file) => access(file).then(() => true, () => false);
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function dialogWindow(title) {
  const [id] = await waitFor(`the dialog "${title}"`, async () => {
    const found = await visibleWindows(title);
    return found.length === 1 && found;
  });
  return id;
}

test('pairing through the dialog', async (t) => {
  const agent = await startAgent(await makeHome(), timedEnd);
  after(() => cleanUp(agent));
  let token, lastAccepted;

  await t.test('Allow in the dialog gives the waiting page a token that /printers accepts', async () => {
    const answer = api('/pair', { method: 'POST', body: { app_name: 'Shop & Co', lang: 'pl' } });
    const dialog = await dialogWindow('Żądanie dostępu');
    lastAccepted = Date.now();  // the agent took the request before the dialog came up
    const geometry = await windowGeometry(dialog);
    assert.deepEqual([geometry.width, geometry.height], [380, 260]);
    const centre = { x: geometry.x + geometry.width / 2, y: geometry.y + geometry.height / 2 };
    assert.ok(Math.abs(centre.x - screen.width / 2) <= 2, `centred across: ${JSON.stringify(geometry)}`);
    assert.ok(Math.abs(centre.y - screen.height / 2) <= 40, `centred down (less the panel): ${JSON.stringify(geometry)}`);
    assert.match(await windowProperty(dialog, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);
    assert.match(await windowProperty(dialog, '_NET_FRAME_EXTENTS'), /= 0, 0, 0, 0$/, 'no frame');
    await waitFor('the dialog to have the focus', async () => (await x('xdotool', 'getactivewindow')).trim() === dialog);

    const pair = await page(agent, /^qrc:\/pair\.html\?/);
    assert.equal(pair.url(), 'qrc:/pair.html?app_name=Shop%20%26%20Co&lang=pl');
    await waitFor('the app name in the page', async () => (await pair.textContent('#app-name')) === 'Shop & Co');
    await takeScreenshot('pairing-dialog-light', geometry, { painted: geometry });

    await clickElement(pair, '#allow-btn', dialog);
    const reply = await answer;
    assert.equal(reply.status, 200, reply.text);
    token = reply.json().token;
    assert.match(token, uuid);
    assert.equal(reply.text, `{"ok":true,"token":"${token}"}`);
    await waitFor('the dialog to close', async () => (await visibleWindows('Żądanie dostępu')).length === 0);

    const printers = await api('/printers', { token });
    assert.equal(printers.status, 200, printers.text);
    assert.equal(printers.text, '{"printers":[{"name":"Office","is_default":true},{"name":"Zebra ZD420","is_default":false}]}');
    assert.equal((await api('/status')).json().authorized, true);
    assert.equal((await api('/printers', { token: 'an-old-token' })).status, 401);
  });

  await t.test('a second request replaces the open dialog, whose page sees the bridge and its limits; Deny answers 403', async () => {
    await sleep(lastAccepted + pairSpacingMs - Date.now());
    const first = api('/pair', { method: 'POST', body: { app_name: 'First' } });
    await dialogWindow('Access Request');
    lastAccepted = Date.now();
    const firstPage = await page(agent, /app_name=First$/);
    await waitFor('the first page', async () => (await firstPage.textContent('#app-name')) === 'First');

    await sleep(lastAccepted + pairSpacingMs - Date.now());
    const replacedAt = Date.now();
    const second = api('/pair', { method: 'POST', body: { app_name: 'Second', lang: 'uk' } });
    const firstReply = await first;
    assert.equal(firstReply.status, 403);
    assert.equal(firstReply.text, '{"ok":false,"error":"Access denied"}');
    assert.ok(Date.now() - replacedAt < 2000, 'the replaced request ends at once');

    const dialog = await dialogWindow('Запит доступу');
    await waitFor('the first dialog to go', async () => (await visibleWindows('Access Request')).length === 0);
    const secondPage = await page(agent, /^qrc:\/pair\.html\?app_name=Second&lang=uk$/);
    await waitFor('the second page', async () => (await secondPage.textContent('#app-name')) === 'Second');
    // The bridge's answers and the page's limits, seen from the dialog's own page.
    const outcome = (command, args) => secondPage.evaluate(([c, a]) => window.agentBridge.invoke(c, a).then(
      (value) => ({ resolved: value }), (error) => ({ rejected: error })), [command, args]);
    assert.deepEqual(await outcome('get_settings', {}), { resolved: { pair_token: token, profiles: {}, lang: null } });
    assert.deepEqual(await outcome('GET_SETTINGS', {}), { rejected: 'command GET_SETTINGS not found' });
    assert.match((await outcome('pair_confirm', { confirmed: 'yes' })).rejected, /^invalid args `confirmed` for command `pair_confirm`: /);
    assert.deepEqual(await outcome('plugin:autostart|enable', {}),
      { rejected: 'command plugin:autostart|enable not allowed on window pair_dialog' });
    assert.equal(await exists(agent.home.autostart), false);
    assert.equal(await secondPage.evaluate(() => fetch('http://127.0.0.1:12998/status').then(() => 'fetched', () => 'blocked')), 'blocked');
    await secondPage.evaluate(() => { location.href = 'https://example.com/'; });
    await secondPage.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));  // a navigation would have begun
    assert.equal(await secondPage.evaluate(() => location.href), 'qrc:/pair.html?app_name=Second&lang=uk',
      'navigation away is refused');

    // No title bar: the page's header moves the window.
    await dragElement(secondPage, '.pair-title', dialog, 90, 50);
    await clickElement(secondPage, '#deny-btn', dialog);
    const secondReply = await second;
    assert.equal(secondReply.status, 403);
    assert.equal(secondReply.text, '{"ok":false,"error":"Access denied"}');
    await waitFor('the dialog to close', async () => (await visibleWindows('Запит доступу')).length === 0);
    assert.equal((await api('/printers', { token })).status, 200, 'a refusal leaves the token as it was');
  });

  await t.test('SIGTERM after the web engine ran ends the agent with status 0', async () => {
    const signalled = Date.now();
    agent.child.kill('SIGTERM');
    const { code, at } = await agent.exited;
    assert.equal(code, 0, agent.output());
    assert.ok(at - signalled < 2000, `ended after ${at - signalled} ms`);
  });
});
