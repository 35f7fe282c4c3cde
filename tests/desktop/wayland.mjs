// The desktop helpers for a Wayland session (wayland_session.sh): windows found in sway's tree,
// tray items read from the StatusNotifierWatcher, screenshots taken with grim.
import { mkdir, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { artifacts, x } from './desktop.mjs';

// The visible windows titled `title`, with their place on the screen.
export async function swayWindows(title) {
  const tree = JSON.parse(await x('swaymsg', '-t', 'get_tree', '--raw'));
  const found = [];
  const walk = (node) => {
    if (node.name === title && node.visible && (node.pid || node.app_id)) found.push(node.rect);
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
  };
  walk(tree);
  return found;
}

// The services of the StatusNotifierItems that the tray host shows.
export async function trayItems() {
  const reply = await x('dbus-send', '--session', '--print-reply=literal', '--dest=org.kde.StatusNotifierWatcher',
    '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties.Get',
    'string:org.kde.StatusNotifierWatcher', 'string:RegisteredStatusNotifierItems');
  return [...reply.matchAll(/([:\w.-]+\/[\w/]+)/g)].map((m) => m[1]);
}

// The process behind a bus name (an item's ":1.N/StatusNotifierItem" names its connection).
export async function busPid(item) {
  const reply = await x('dbus-send', '--session', '--print-reply=literal', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${item.split('/')[0]}`);
  return Number(reply.trim().split(/\s+/).at(-1));
}

// Clicks an item of a tray icon's menu as a tray host does: through the icon's dbusmenu
// (com.canonical.dbusmenu), found by its label. Returns the menu's labels.
export async function clickTrayMenu(item, label) {
  const [service, path] = [item.split('/')[0], `/${item.split('/').slice(1).join('/')}`];
  const send = (...args) => x('dbus-send', '--session', '--print-reply', `--dest=${service}`, ...args);
  const menuReply = await send(path, 'org.freedesktop.DBus.Properties.Get', 'string:org.kde.StatusNotifierItem', 'string:Menu');
  const menu = menuReply.match(/object path "([^"]+)"/)[1];
  const layout = await send(menu, 'com.canonical.dbusmenu.GetLayout', 'int32:0', 'int32:-1', 'array:string:label');
  const entries = layout.split('struct {').slice(2).map((part) => ({
    id: Number(part.match(/int32 (\d+)/)[1]),
    label: part.match(/string "label"\s+variant\s+string "([^"]*)"/)?.[1].replace(/&/g, ''),
  }));
  const entry = entries.find((e) => e.label === label);
  if (!entry) throw new Error(`no menu item ${label} in ${JSON.stringify(entries)}`);
  await send(menu, 'com.canonical.dbusmenu.Event', `int32:${entry.id}`, 'string:clicked', 'variant:int32:0', 'uint32:0');
  return entries.map((e) => e.label);
}

export async function grim(name, area) {
  await mkdir(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  const geometry = area ? ['-g', `${area.x},${area.y} ${area.width}x${area.height}`] : [];
  await x('grim', ...geometry, file);
  return file;
}

// The agent's log lines at WARN.
export async function warnings(home) {
  const [logFile] = await readdir(home.logs);
  return (await readFile(join(home.logs, logFile), 'utf8')).split('\n').filter((line) => / WARN /.test(line));
}

// The Notify calls that dbus-monitor saw, in order, each with the id the service answered:
// { app, replaces, summary, body, id }.
export function notifyCalls(traffic) {
  // A message begins at its header line (a notification's body may hold a line break).
  const blocks = traffic.split(/\n(?=(?:method call|method return|signal|error) time=)/);
  const answers = new Map();
  for (const block of blocks) {
    const reply = block.match(/^method return .* reply_serial=(\d+)\n\s+uint32 (\d+)/);
    if (reply) answers.set(reply[1], Number(reply[2]));
  }
  const calls = [];
  for (const block of blocks) {
    if (!/^method call .*member=Notify$/m.test(block.split('\n')[0])) continue;
    const serial = block.match(/ serial=(\d+)/)[1];
    const args = block.match(/^\s+string "([^"]*)"\n\s+uint32 (\d+)\n\s+string "[^"]*"\n\s+string "([^"]*)"\n\s+string "([^"]*)"/m);
    calls.push({ app: args[1], replaces: Number(args[2]), summary: args[3], body: args[4], id: answers.get(serial) });
  }
  return calls;
}
