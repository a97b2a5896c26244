// The console's build script on a copy of the web sources: a gzip form kept
// from an earlier build is used again only while its file's bytes are the
// same, and the icon sets shipped hold exactly the icons the sources name.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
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
  const box = {Vue: {h: (t, p, c) => ({t, p, c})}};
  box.window = box;
  vm.createContext(box);
  vm.runInContext(served(dir, 'vendor/lucide/lucide.js').toString(), box);
  vm.runInContext(served(dir, 'vendor/element-plus/icons-vue.iife.min.js').toString() +
    ';this.ep = ElementPlusIconsVue;', box);
  const full = {};
  full.window = full;
  vm.createContext(full);
  vm.runInContext(fs.readFileSync(path.join(modules, 'lucide/dist/umd/lucide.min.js'), 'utf8'), full);
  // Icons pages of the console name (one by an older alias), and the one added.
  for (const name of ['WindArrowDown', 'ChevronsUp', 'CircleCheck', 'CheckCircle2', 'Eraser', 'Moon']) {
    assert.ok(full.lucide.icons[name], name);
    assert.equal(JSON.stringify(box.lucide.icons[name]), JSON.stringify(full.lucide.icons[name]), name);
  }
  assert.ok(Object.keys(box.lucide.icons).length < Object.keys(full.lucide.icons).length / 10);
  assert.deepEqual(Object.keys(box.ep), ['Lollipop']);
  const svg = box.ep.Lollipop.render();
  assert.equal(svg.t, 'svg');
  assert.equal(svg.p.viewBox, '0 0 1024 1024');
  assert.ok(svg.c.length > 0 && svg.c.every((n) => n.t === 'path' && n.p.d), JSON.stringify(svg));
});

test('a kept gzip form is used again only for the same bytes', () => {
  assert.ok(gunzipped(dir, 'index.html').equals(served(dir, 'index.html')));
  const vendor = 'vendor/vue/vue.global.prod.js';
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
