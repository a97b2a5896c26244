// The console's build script on a copy of the web sources: a gzip form kept
// from an earlier build is used again only while its file's bytes are the
// same, the icon sets shipped hold exactly the icons the sources name, and
// the page's import map names every module by its bytes' digest.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';
import zlib from 'node:zlib';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const modules = path.resolve(process.env.TARSEN_WEB_MODULES || path.join(webDir, 'node_modules'));

// A copy of web/ (sources, static files, build script) sharing node_modules.
function webCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-web-build-'));
  for (const part of ['src', 'static', 'build.mjs']) {
    fs.cpSync(path.join(webDir, part), path.join(dir, part), {recursive: true});
  }
  fs.symlinkSync(modules, path.join(dir, 'node_modules'));
  return dir;
}
const build = (dir) => execFileSync(process.execPath, ['build.mjs', '.', 'out'], {cwd: dir});
const served = (dir, file) => fs.readFileSync(path.join(dir, 'out/files', file));
const gunzipped = (dir, file) => zlib.gunzipSync(served(dir, file + '.gz'));
// The page's import map: specifier -> served path (without its leading /).
const importMap = (dir) => {
  const [, map] = /<script type="importmap">([^]*?)<\/script>/.exec(served(dir, 'index.html').toString());
  return Object.fromEntries(Object.entries(JSON.parse(map).imports).map(([k, v]) => [k, v.slice(1)]));
};
// An ES module's text run as a script: its `import {a} from 'x'` read from
// `from.x` and its exports set on `exports`.
function runModule(text, from) {
  const box = {from, exports: {}};
  vm.createContext(box);
  vm.runInContext(text.replace(/^import \{([^}]*)\} from '([^']*)';$/gm, "const {$1} = from['$2'];")
    .replace(/^export const (\w+) = /gm, 'exports.$1 = '), box);
  return box.exports;
}

// One copy, built once with two icons only this test names (a Lucide name
// and an Element Plus icon used as a component tag).
let dir;
before(() => {
  dir = webCopy();
  fs.appendFileSync(path.join(dir, 'src/app.js'),
    "\nconst kBuildTestIcons = ['wind-arrow-down', '<el-icon><Lollipop /></el-icon>'];\n");
  build(dir);
});
after(() => fs.rmSync(dir, {recursive: true, force: true}));

test('the icon sets hold the icons the sources name, drawn as the libraries draw them', () => {
  const map = importMap(dir);
  const lucide = runModule(served(dir, map.lucide).toString(), {});
  const ep = runModule(served(dir, map['@element-plus/icons-vue']).toString(), {vue: {h: (t, p, c) => ({t, p, c})}});
  const full = {};
  full.window = full;
  vm.createContext(full);
  vm.runInContext(fs.readFileSync(path.join(modules, 'lucide/dist/umd/lucide.min.js'), 'utf8'), full);
  // Icons pages of the console name (one by an older alias), and the one added.
  for (const name of ['WindArrowDown', 'ChevronsUp', 'CircleCheck', 'CheckCircle2', 'Eraser', 'Moon']) {
    assert.ok(full.lucide.icons[name], name);
    assert.equal(JSON.stringify(lucide.icons[name]), JSON.stringify(full.lucide.icons[name]), name);
  }
  assert.ok(Object.keys(lucide.icons).length < Object.keys(full.lucide.icons).length / 10);
  assert.deepEqual(Object.keys(ep), ['Lollipop']);
  const svg = ep.Lollipop.render();
  assert.equal(svg.t, 'svg');
  assert.equal(svg.p.viewBox, '0 0 1024 1024');
  assert.ok(svg.c.length > 0 && svg.c.every((n) => n.t === 'path' && n.p.d), JSON.stringify(svg));
});

test('a kept gzip form is used again only for the same bytes', () => {
  assert.ok(gunzipped(dir, 'index.html').equals(served(dir, 'index.html')));
  const vendor = importMap(dir).vue;
  const vendorGzip = fs.statSync(path.join(dir, 'out/files', vendor + '.gz')).mtimeMs;
  // A changed page gets a gzip form of its new bytes.
  fs.appendFileSync(path.join(dir, 'src/index.html'), '<!-- changed -->\n');
  build(dir);
  assert.match(served(dir, 'index.html').toString(), /<!-- changed -->/);
  assert.ok(gunzipped(dir, 'index.html').equals(served(dir, 'index.html')),
    'the gzip form of index.html is not its new bytes');
  // An unchanged file keeps the form made before, not written again.
  assert.equal(fs.statSync(path.join(dir, 'out/files', vendor + '.gz')).mtimeMs, vendorGzip);
  assert.ok(gunzipped(dir, vendor).equals(served(dir, vendor)));
});

test('the import map names every module by its bytes\' digest, and a changed module alone gets a new name', () => {
  const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 12);
  const before = importMap(dir);
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'src/manifest.json'), 'utf8'));
  assert.deepEqual(Object.keys(before).filter((k) => k.startsWith('/app/')).sort(),
    manifest.scripts.map((f) => `/app/${f}`).sort());
  for (const [specifier, file] of Object.entries(before)) {
    const bytes = served(dir, file);
    assert.ok(file.endsWith(`.${digest(bytes)}.js`) || file.endsWith(`.${digest(bytes)}.mjs`), `${specifier}: ${file}`);
    // The sources are served as they are.
    if (specifier.startsWith('/app/')) {
      assert.ok(bytes.equals(fs.readFileSync(path.join(dir, 'src', specifier.slice(5)))), specifier);
    }
  }
  const page = served(dir, 'index.html').toString();
  for (const file of Object.values(before)) {
    assert.ok(page.includes(`<link rel="modulepreload" href="/${file}">`), file);
  }
  const table = fs.readFileSync(path.join(dir, 'out/webfs_table.cpp'), 'utf8');
  assert.match(table, new RegExp(`\\{"${before['/app/lib/util.js'].replaceAll('.', '\\.')}", .*, true\\},`));
  assert.match(table, /\{"index\.html", .*, false\},/);
  fs.appendFileSync(path.join(dir, 'src/lib/util.js'), '// changed\n');
  build(dir);
  const after = importMap(dir);
  for (const specifier of Object.keys(before)) {
    if (specifier === '/app/lib/util.js') assert.notEqual(after[specifier], before[specifier]);
    else assert.equal(after[specifier], before[specifier], specifier);
  }
});
