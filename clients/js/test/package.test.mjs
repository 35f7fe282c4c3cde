// The package as an integrator gets it: packed by npm into the build, installed from that
// tarball, imported by name through its exports map in Node and in TypeScript (two module
// resolutions), the README's example type-checked, and its size minified and gzipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { gzipSync } from 'node:zlib';

const run = promisify(execFile);
const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const bin = (name) => join(root, 'node_modules', '.bin', name);
const NAME = 'norva-print-agent-client';
const SIZE_BUDGET = 6 * 1024;

let packDir, project, tarball;

before(async () => {
  packDir = process.env.PACK_DIR ?? (await mkdtemp(join(tmpdir(), 'pa-pack-')));
  await mkdir(packDir, { recursive: true });
  project = await mkdtemp(join(tmpdir(), 'pa-client-user-'));
  const { stdout } = await run('npm', ['pack', '--json', '--pack-destination', packDir], { cwd: root });
  [tarball] = JSON.parse(stdout);
  const installed = join(project, 'node_modules', NAME);
  await mkdir(installed, { recursive: true });
  await run('tar', ['-xzf', join(packDir, tarball.filename), '--strip-components=1', '-C', installed]);
  await writeFile(join(project, 'package.json'), JSON.stringify({ name: 'oms-page', private: true, type: 'module' }));
  console.log(`# tarball: ${join(packDir, tarball.filename)} (${tarball.size} bytes)`);
});

test('the tarball holds the module, its declarations and the README, and no dependencies', async () => {
  assert.deepEqual(tarball.files.map((f) => f.path).sort(), ['README.md', 'index.d.ts', 'index.js', 'package.json']);
  const manifest = JSON.parse(await readFile(join(project, 'node_modules', NAME, 'package.json'), 'utf8'));
  for (const key of ['dependencies', 'peerDependencies', 'optionalDependencies']) assert.equal(manifest[key], undefined, key);
  assert.equal(manifest.type, 'module');
});

test('imported by name through the exports map; its files are not reachable past it', async () => {
  const script = `
    const m = await import('${NAME}');
    console.log(JSON.stringify(Object.keys(m).sort()));
    await import('${NAME}/index.js').then(() => console.log('reachable'), (e) => console.log(e.code));`;
  const { stdout } = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: project });
  assert.deepEqual(stdout.trim().split('\n'), [
    JSON.stringify(['PrintAgent', 'PrintAgentError', 'PrintJob', 'localAccessPermission', 'newClientRef', 'webStorage']),
    'ERR_PACKAGE_PATH_NOT_EXPORTED',
  ]);
});

test('the README shows the example page\'s script as it is', async () => {
  const readme = await readFile(join(root, 'README.md'), 'utf8');
  const shown = readme.match(/<!-- example:start -->\n```js\n([\s\S]*?)```\n<!-- example:end -->/);
  assert.ok(shown, 'the README marks its complete example');
  assert.equal(shown[1], await readFile(join(root, 'example', 'app.js'), 'utf8'));
});

test('tsc --noEmit: the example and the type checks compile against the installed package', async () => {
  await cp(join(root, 'test', 'types.ts'), join(project, 'types.ts'));
  await cp(join(root, 'example', 'app.js'), join(project, 'app.js'));
  for (const [module, resolution] of [['esnext', 'bundler'], ['nodenext', 'nodenext']]) {
    const config = {
      compilerOptions: {
        target: 'es2022', module, moduleResolution: resolution, lib: ['es2022', 'dom', 'dom.iterable'],
        strict: true, noEmit: true, allowJs: true, checkJs: true, skipLibCheck: false, types: [],
      },
      files: ['types.ts', 'app.js'],
    };
    await writeFile(join(project, 'tsconfig.json'), JSON.stringify(config));
    const result = await run(bin('tsc'), ['-p', project]).catch((error) => error);
    assert.equal(result.code ?? 0, 0, `${resolution}:\n${result.stdout}${result.stderr}`);
  }
});

test('minified and gzipped it stays a few kB', async () => {
  const { stdout } = await run(bin('esbuild'), [join(root, 'index.js'), '--minify', '--format=esm']);
  const gzipped = gzipSync(stdout, { level: 9 }).length;
  console.log(`# index.js: ${(await readFile(join(root, 'index.js'))).length} bytes, minified ${Buffer.byteLength(stdout)}, `
    + `minified+gzipped ${gzipped}`);
  assert.ok(gzipped < SIZE_BUDGET, `${gzipped} bytes`);
});

after(() => rm(project, { recursive: true, force: true }));
