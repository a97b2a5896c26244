// Assembles the console into the file set the daemon embeds, and writes the
// assembly and C++ table that embed it.
//
//   node web/build.mjs <web dir> <out dir>
//
// index.html is web/src/index.html with the styles listed in
// web/src/manifest.json inlined in their order, and an import map. The
// console's sources are ES modules, served as they are (nothing is bundled or
// transpiled) under a name carrying a digest of their bytes, and so cached
// for good: the import map gives each module's own address ("/app/lib/util.js",
// what the sources import) and each vendored library's name ("vue") its
// digest-named file, and the page preloads them all. Vendor files are copied
// from web/node_modules; of the two icon sets only the icons the console's
// sources name are shipped, drawn exactly as the full sets draw them.
// Outputs (rewritten only when their bytes change, so the build relinks only
// after a real change):
//   <out>/files/...        the served files, and beside each one that
//                          compresses well its gzip and Brotli forms (name +
//                          ".gz", ".br")
//   <out>/webfs.S          one .incbin per file and per compressed form
//   <out>/webfs_table.cpp  path, content type, bytes, gzip and Brotli bytes,
//                          entity tag and whether the name carries the
//                          digest, of every file
//   <out>/webfs.deps       every input, one per line (for the build's depfile)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import zlib from 'node:zlib';

const [webDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!webDir || !outDir) {
  console.error('usage: build.mjs <web dir> <out dir>');
  process.exit(2);
}

// The vendored files: served path, source, and for an ES module the name
// the console imports it by.
const vendor = [
  ['vendor/vue/vue.esm-browser.prod.js', 'node_modules/vue/dist/vue.esm-browser.prod.js', 'vue'],
  ['vendor/element-plus/index.full.min.mjs', 'node_modules/element-plus/dist/index.full.min.mjs', 'element-plus'],
  ['vendor/element-plus/index.css', 'node_modules/element-plus/dist/index.css'],
  ['vendor/element-plus/icons-vue.js', 'node_modules/@element-plus/icons-vue/dist/index.iife.min.js',
   '@element-plus/icons-vue'],
  ['vendor/lucide/lucide.js', 'node_modules/lucide/dist/umd/lucide.min.js', 'lucide'],
  ['vendor/xterm/xterm.min.js', 'node_modules/@xterm/xterm/lib/xterm.js'],
  ['vendor/xterm/addon-fit.min.js', 'node_modules/@xterm/addon-fit/lib/addon-fit.js'],
  ['vendor/xterm/xterm.css', 'node_modules/@xterm/xterm/css/xterm.css'],
];

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

const inputs = [];
function read(file, encoding) {
  inputs.push(file);
  return fs.readFileSync(file, encoding);
}

function writeIfChanged(file, data) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data);
  if (fs.existsSync(file) && fs.readFileSync(file).equals(bytes)) return;
  fs.writeFileSync(file, bytes);
}

const src = path.join(webDir, 'src');
const manifest = JSON.parse(read(path.join(src, 'manifest.json'), 'utf8'));
// A closing tag inside inlined text would end the element early.
const guard = (text, tag, file) => {
  if (text.toLowerCase().includes(`</${tag}`)) {
    throw new Error(`${file}: contains </${tag}, which would end the inlined element`);
  }
  return text;
};
const styles = (manifest.styles || [])
  .map((f) => `/* ${f} */\n` + guard(read(path.join(src, f), 'utf8'), 'style', f))
  .join('\n');
let page = read(path.join(src, 'index.html'), 'utf8');
const place = (mark, text) => {
  const at = page.indexOf(mark);
  if (at < 0) throw new Error(`index.html lacks ${mark}`);
  page = page.slice(0, at) + text + page.slice(at + mark.length);
};
place('/*@STYLES@*/', styles);

// A module's served name: its path with the first 12 hex digits of its
// bytes' SHA-256 before the extension.
const digestName = (served, bytes) => served.replace(/(\.m?js)$/,
  `.${crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 12)}$1`);
const modules = (manifest.scripts || []).map((f) => {
  const bytes = read(path.join(src, f));
  if (!/^(import|export) /m.test(bytes.toString('utf8'))) throw new Error(`${f}: not an ES module`);
  return {specifier: `/app/${f}`, served: digestName(`app/${f}`, bytes), bytes};
});

// ---- the icons the console uses ----
// Every source text is searched for the names it may give an icon: quoted
// words (a Lucide icon named in a template, a binding or a table), and tags,
// property reads or icon attributes naming an Element Plus icon component
// (which the console registers globally). A word that merely
// looks like an icon name ships one icon more; nothing is left out that a
// source names literally.
const sourceTexts = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (/\.(js|html)$/.test(entry.name)) sourceTexts.push(read(full, 'utf8'));
  }
})(src);
const sources = sourceTexts.join('\n');
const pascal = (name) => String(name).split('-').map((p) => (p ? p[0].toUpperCase() + p.slice(1) : '')).join('');
// A vendor script run in a sandbox of its own; returns the sandbox.
function runVendor(file, globals = {}) {
  const box = {...globals};
  box.window = box.self = box.globalThis = box;
  vm.createContext(box);
  vm.runInContext(read(path.join(webDir, file), 'utf8'), box, {filename: file});
  return box;
}
const licence = (file) => (read(path.join(webDir, file), 'utf8').match(/^\/\*\*?![^]*?\*\/|^\/\*\*[^]*?@license[^]*?\*\//) || [''])[0];

// Lucide: the icon data the LucideIcon component looks up, under the same
// names (aliases included).
function lucideSubset(file) {
  const all = runVendor(file).lucide.icons;
  const icons = {};
  for (const [, word] of sources.matchAll(/['"`]([a-z][a-z0-9-]*)['"`]/g)) {
    const key = pascal(word);
    if (Object.hasOwn(all, key)) icons[key] = all[key];
  }
  return `${licence(file)}\nexport const icons = ${JSON.stringify(icons)};\n`;
}

// Element Plus icons: each named component's SVG tree, read by running the
// library against a recording stand-in for Vue, drawn again with Vue.h.
function elementIconsSubset(file) {
  const record = (t, p, c) => ({t, p, c});
  const Vue = {defineComponent: (o) => o, openBlock: () => {}, createElementBlock: record,
    createElementVNode: record};
  const all = runVendor(file, {Vue}).ElementPlusIconsVue;
  const kebab = (n) => n.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
  const htmlTags = new Set(['link', 'menu', 'search', 'picture']);
  const trees = {};
  for (const [name, component] of Object.entries(all)) {
    const named = new RegExp(`<${name}[\\s/>]|ElementPlusIconsVue\\.${name}\\b|icon="${name}"`).test(sources) ||
      (!htmlTags.has(kebab(name)) && new RegExp(`<${kebab(name)}[\\s/>]`).test(sources));
    if (named) trees[name] = component.setup({})();
  }
  const exports = Object.keys(trees).map((name) => `export const ${name} = {name: '${name}', ` +
    `render: () => draw(trees.${name})};\n`).join('');
  return `${licence(file)}\nimport {h} from 'vue';\n` +
    `const draw = (n) => h(n.t, {...n.p}, n.c ? n.c.map(draw) : undefined);\n` +
    `const trees = ${JSON.stringify(trees)};\n${exports}`;
}

const subsets = {
  'vendor/lucide/lucide.js': lucideSubset,
  'vendor/element-plus/icons-vue.js': elementIconsSubset,
};

const files = [];
const imports = {};
for (const [served, from, name] of vendor) {
  const bytes = subsets[served] ? Buffer.from(subsets[served](from)) : read(path.join(webDir, from));
  if (name) {
    imports[name] = '/' + digestName(served, bytes);
    files.push([digestName(served, bytes), bytes]);
  } else {
    files.push([served, bytes]);
  }
}
for (const m of modules) {
  imports[m.specifier] = '/' + m.served;
  files.push([m.served, m.bytes]);
}
// A "</script" inside the map would end its element early; JSON escapes it.
place('/*@IMPORTMAP@*/', JSON.stringify({imports}, null, 1).replace(/</g, '\\u003c'));
place('<!--@PRELOADS@-->', Object.values(imports)
  .map((u) => `<link rel="modulepreload" href="${u}">`).join('\n'));
files.unshift(['index.html', Buffer.from(page)]);
const digestNamed = new Set(Object.values(imports).map((u) => u.slice(1)));
const staticDir = path.join(webDir, 'static');
(function walk(dir) {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true}).sort((a, b) =>
         a.name < b.name ? -1 : 1)) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else files.push([path.relative(webDir, full).split(path.sep).join('/'), read(full)]);
  }
})(staticDir);

// A gzip form is kept only where it saves at least a tenth of the bytes
// (images are compressed already). Zopfli writes the gzip form some 4 %
// smaller than zlib's best, at some seconds a file, so a form is made again
// only when its file's bytes changed (the name + ".gz.src" beside it names
// the bytes and the encoder it was made from). The gzip header carries no
// time or name, so the same input always gives the same bytes.
const kGzipMinSaving = 0.1;
const kZopfliIterations = 5;
let zopfli = null;
try {
  zopfli = await import('@gfx/zopfli');
} catch {
  console.warn('build.mjs: @gfx/zopfli is not installed (npm ci in web/); gzip forms come from zlib');
}
const gzipEncoder = zopfli ? `zopfli-${kZopfliIterations}` : 'zlib-9';
async function gzipForm(bytes, target) {
  const source = `${crypto.createHash('sha256').update(bytes).digest('hex')} ${gzipEncoder}\n`;
  const note = target + '.gz.src';
  if (fs.existsSync(note) && fs.readFileSync(note, 'utf8') === source && fs.existsSync(target + '.gz')) {
    return fs.readFileSync(target + '.gz');
  }
  const z = zopfli
    ? Buffer.from(await new Promise((resolve, reject) => zopfli.gzip(bytes,
      {numiterations: kZopfliIterations}, (err, out) => (err ? reject(err) : resolve(out)))))
    : zlib.gzipSync(bytes, {level: 9});
  writeIfChanged(note, source);
  return z.length <= bytes.length * (1 - kGzipMinSaving) ? z : null;
}

// The Brotli form, kept like the gzip form where it saves a tenth of the
// bytes and is smaller than the gzip form (Brotli at its best, as Node's zlib
// writes it: the same input always gives the same bytes).
function brotliForm(bytes, target, gz) {
  const source = `${crypto.createHash('sha256').update(bytes).digest('hex')} brotli-11\n`;
  const note = target + '.br.src';
  let z;
  if (fs.existsSync(note) && fs.readFileSync(note, 'utf8') === source && fs.existsSync(target + '.br')) {
    z = fs.readFileSync(target + '.br');
  } else {
    z = zlib.brotliCompressSync(bytes, {params: {[zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_LGWIN]: 24, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length}});
    writeIfChanged(note, source);
  }
  return z.length <= bytes.length * (1 - kGzipMinSaving) && (!gz || z.length < gz.length) ? z : null;
}

let asm = '  .section .rodata\n';
let table = '// Generated by web/build.mjs; do not edit.\n#include <cstddef>\n\n';
table += '#include "api/console_files.hpp"\n\nextern "C" {\n';
const rows = [];
const embed = (sym, target) => {
  asm += `  .global ${sym}_begin\n  .global ${sym}_end\n  .balign 16\n${sym}_begin:\n`;
  asm += `  .incbin "${target.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"\n${sym}_end:\n`;
  asm += '  .byte 0\n';
  table += `extern const char ${sym}_begin[];\nextern const char ${sym}_end[];\n`;
  return `{${sym}_begin, static_cast<size_t>(${sym}_end - ${sym}_begin)}`;
};
const gzipForms = await Promise.all(files.map(([served, bytes]) =>
  gzipForm(bytes, path.join(outDir, 'files', served))));
files.forEach(([served, bytes], i) => {
  const target = path.join(outDir, 'files', served);
  writeIfChanged(target, bytes);
  const data = embed(`tarsen_web_${i}`, target);
  const gz = gzipForms[i];
  let gzData = '{}';
  if (gz) {
    writeIfChanged(target + '.gz', gz);
    gzData = embed(`tarsen_web_${i}_gz`, target + '.gz');
  } else if (fs.existsSync(target + '.gz')) {
    fs.rmSync(target + '.gz');
  }
  const br = brotliForm(bytes, target, gz);
  let brData = '{}';
  if (br) {
    writeIfChanged(target + '.br', br);
    brData = embed(`tarsen_web_${i}_br`, target + '.br');
  } else if (fs.existsSync(target + '.br')) {
    fs.rmSync(target + '.br');
  }
  // The entity tag names the content, so it changes exactly when the bytes do.
  const tag = crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 32);
  const type = contentTypes[path.extname(served)] || 'application/octet-stream';
  rows.push(`    {"${served}", "${type}", ${data}, ${gzData}, ${brData}, "${tag}", ${digestNamed.has(served)}},`);
});
asm += '  .section .note.GNU-stack,"",@progbits\n';
table += '}\n\nnamespace tarsen::api {\n\nconst WebFS& EmbeddedWebFS() {\n';
table += `  static const WebFile files[] = {\n${rows.join('\n')}\n  };\n`;
table += '  static const WebFS fs{files};\n  return fs;\n}\n\n}  // namespace tarsen::api\n';

writeIfChanged(path.join(outDir, 'webfs.S'), asm);
writeIfChanged(path.join(outDir, 'webfs_table.cpp'), table);
writeIfChanged(path.join(outDir, 'webfs.deps'), inputs.join('\n') + '\n');
