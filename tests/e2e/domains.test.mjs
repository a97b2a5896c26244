// The console's source files, checked as the page is built from them.
//
// Names between files: each file is an ES module that imports by name every
// console name it uses, from the file that exports it, and imports nothing
// it does not use; each exported name has one file, and every file is
// reached from app.js. Names in templates: a template names only what its
// component's setup returns (or its props and options), and a page's setup
// returns exactly the names its template uses.
//
// The state split: every member read from a domain
// (`clusters.selectedClusterId`, in a script or a template) is one that
// domain's own files define, and every member read from the shell context
// (`ctx.x`) is one lib/shell.js defines.
//
// A name left behind when state or code moves would otherwise read as
// undefined and render as nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {createRequire} from 'node:module';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const webSrc = path.join(webDir, 'src');
const modules = path.resolve(process.env.TARSEN_WEB_MODULES || path.join(webDir, 'node_modules'));
const manifest = JSON.parse(fs.readFileSync(path.join(webSrc, 'manifest.json'), 'utf8'));
const allSources = manifest.scripts.map((f) => ({file: f, text: fs.readFileSync(path.join(webSrc, f), 'utf8')}));
const sources = allSources.filter(({file}) => !file.startsWith('i18n/'));

// Comments name files and words, not members.
const code = (text) => text.replace(/^\s*\/\/.*$/gm, '');
const assigned = (text, name) => new Set([...code(text).matchAll(
    new RegExp(`(?<![\\w.])${name}\\.([A-Za-z_]\\w*)\\s*=(?!=)`, 'g'))].map((m) => m[1]));

// Each domain's members: what the files that define it assign to it.
const domains = new Map();
for (const {text} of sources) {
  for (const [, name] of text.matchAll(/TarsenDomains\.define\('(\w+)', \((\w+), ctx\)/g)) {
    if (!domains.has(name)) domains.set(name, new Set());
    for (const m of assigned(text, name)) domains.get(name).add(m);
  }
}

// The shell's members: its reactive state and what lib/shell.js assigns.
const consoleText = sources.find((s) => s.file === 'lib/shell.js').text;
const [, indent, literal] = consoleText.match(/^( *)const ctx = Vue\.reactive\(\{\n([^]*?)\n\1\}\);/m);
const shell = assigned(consoleText, 'ctx');
for (const [, key] of literal.matchAll(new RegExp(`^${indent}  (\\w+):`, 'gm'))) shell.add(key);

// Every `<name>.<member>` read in the sources, as "file: name.member".
function reads(name) {
  const out = [];
  for (const {file, text} of sources) {
    for (const m of code(text).matchAll(new RegExp(`(?<![\\w.$/-])${name}\\.([A-Za-z_]\\w*)`, 'g'))) {
      out.push({file, member: m[1]});
    }
  }
  return out;
}

test('the console has its eight domains, each with members of its own', () => {
  assert.deepEqual([...domains.keys()].sort(),
      ['clusters', 'components', 'images', 'nodes', 'planner', 'settings', 'tasks', 'terminal']);
  for (const [name, members] of domains) assert.ok(members.size > 0, name);
});

test('every member read from a domain is one the domain defines', () => {
  const missing = [];
  for (const [name, members] of domains) {
    for (const {file, member} of reads(name)) {
      if (!members.has(member)) missing.push(`${file}: ${name}.${member}`);
    }
  }
  assert.deepEqual(missing, []);
});

test('every member read from the shell context is one lib/shell.js defines', () => {
  const missing = reads('ctx').filter(({member}) => !shell.has(member))
      .map(({file, member}) => `${file}: ctx.${member}`);
  assert.deepEqual(missing, []);
  // No domain keeps its state on the shell.
  for (const [name, members] of domains) {
    const onShell = [...members].filter((m) => shell.has(m));
    assert.deepEqual(onShell, [], name);
  }
});

// ---- names between files, and names in templates ----
// Read with the parser and template compiler Vue's own build uses.
const requireWeb = createRequire(path.join(modules, 'vue', 'package.json'));
const {parse} = requireWeb('@babel/parser');
const {walkIdentifiers} = requireWeb('@vue/compiler-core');
const {compile} = requireWeb('@vue/compiler-dom');
const {walk} = requireWeb('estree-walker');

// Names a file may use without importing them: the language's own (those of
// a fresh context) and the browser's.
const globalNames = new Set([
  ...vm.runInNewContext('Object.getOwnPropertyNames(globalThis)'),
  'window', 'document', 'navigator', 'console', 'fetch', 'performance', 'setTimeout', 'clearTimeout',
  'requestAnimationFrame', 'WebSocket', 'ResizeObserver', 'URL', 'TextDecoder', 'AbortController',
]);
// The vendored libraries, by the names the page's import map gives them.
const libraries = new Set(['vue', 'element-plus', '@element-plus/icons-vue', 'lucide']);

const strings = (nodes) => nodes.map((n) => (n.type === 'StringLiteral' ? n.value : null));
const keyName = (p) => (p.key.type === 'Identifier' ? p.key.name : p.key.value);
// The identifiers a piece of code reads from outside itself.
function freeNames(node) {
  const names = new Set();
  walkIdentifiers(node, (id) => names.add(id.name));
  return names;
}

// A module's shape: what it imports (name, the console file or library it
// comes from), which files it runs first, and what it exports; its other
// statements, as one block, for the names it reads.
function moduleShape(file, text, problems) {
  const program = parse(text, {sourceType: 'module'}).program;
  const imports = [];
  const runs = [];
  const exports = [];
  const statements = [];
  for (const st of program.body) {
    if (st.type === 'ImportDeclaration') {
      const from = st.source.value;
      const target = from.startsWith('.') ? path.posix.join(path.posix.dirname(file), from) : from;
      if (!libraries.has(target) && !manifest.scripts.includes(target)) {
        problems.push(`${file}: imports ${from}, which is no console file`);
      }
      if (!st.specifiers.length) runs.push(target);
      for (const sp of st.specifiers) {
        if (sp.type === 'ImportSpecifier' && sp.imported.name !== sp.local.name) {
          problems.push(`${file}: imports ${sp.imported.name} as ${sp.local.name}`);
        }
        imports.push({name: sp.local.name, from: target, whole: sp.type !== 'ImportSpecifier'});
        runs.push(target);
      }
    } else if (st.type === 'ExportNamedDeclaration') {
      if (st.source) problems.push(`${file}: exports from another file`);
      if (st.declaration) {
        statements.push(st.declaration);
        const d = st.declaration;
        exports.push(...(d.declarations ? d.declarations.map((x) => x.id.name) : [d.id.name]));
      }
      for (const sp of st.specifiers) exports.push(sp.exported.name);
    } else if (st.type === 'ExportDefaultDeclaration' || st.type === 'ExportAllDeclaration') {
      problems.push(`${file}: exports other than by name`);
    } else {
      statements.push(st);
    }
  }
  return {file, imports, runs, exports, body: {type: 'BlockStatement', body: statements}};
}

// The names a setup function returns, or null where they cannot be seen.
function setupReturns(fn) {
  let result = fn.body;
  if (fn.body.type === 'BlockStatement') {
    const last = fn.body.body[fn.body.body.length - 1];
    if (last?.type !== 'ReturnStatement') return null;
    result = last.argument;
  }
  const fromShell = (n) => n?.type === 'CallExpression' && n.callee.name === 'fromShell' &&
    n.arguments.slice(1).every((a) => a.type === 'StringLiteral');
  if (fromShell(result)) return strings(result.arguments.slice(1));
  if (result?.type !== 'ObjectExpression') return null;
  const names = [];
  for (const p of result.properties) {
    if (p.type === 'SpreadElement' && fromShell(p.argument)) names.push(...strings(p.argument.arguments.slice(1)));
    else if (p.type === 'ObjectProperty' && !p.computed) names.push(keyName(p));
    else return null;
  }
  return names;
}

// The names a component object offers its template: its setup's, its props
// and its options' (computed, methods, data).
function offered(object, setupKey) {
  const member = (key) => object.properties.find((p) => p.key && keyName(p) === key);
  const names = [];
  const setup = member(setupKey);
  if (setup) {
    const fn = setup.type === 'ObjectMethod' ? setup : setup.value;
    const returned = setupReturns(fn);
    if (!returned) return {names, unseen: true};
    names.push(...returned);
  }
  for (const key of ['props', 'computed', 'methods']) {
    const v = member(key)?.value;
    if (v?.type === 'ObjectExpression') names.push(...v.properties.map(keyName));
    if (v?.type === 'ArrayExpression') names.push(...strings(v.elements));
  }
  const data = member('data');
  if (data) names.push(...(setupReturns(data) ?? []));
  return {names, fromSetup: setup ? setupReturns(setup.type === 'ObjectMethod' ? setup : setup.value) : []};
}

// What a template names from its component: compiled as the browser would,
// every name it reads from its instance comes out as `_ctx.<name>`.
function templateNames(text) {
  const {code: render} = compile(text, {prefixIdentifiers: true, hoistStatic: false});
  return new Set([...render.matchAll(/_ctx\.([A-Za-z_$][\w$]*)/g)].map((m) => m[1]));
}

// Every component object with a template, and each page given to
// consolePage: its template, what it offers and which member is its setup.
function templates(text) {
  const found = [];
  const literal = (n) => (n?.type === 'TemplateLiteral' && n.expressions.length === 0 ? n.quasis[0].value.cooked
    : n?.type === 'StringLiteral' ? n.value : null);
  walk(parse(text, {sourceType: 'module'}).program, {
    enter(node) {
      if (node.type === 'CallExpression' && node.callee.name === 'consolePage') {
        const [template, options] = node.arguments;
        found.push({template: literal(template), where: node, object: options, setupKey: 'setupPage', page: true});
      } else if (node.type === 'ObjectExpression') {
        // consolePage's own object forwards the page's template; it is the page's.
        const t = node.properties.find((p) => p.key && keyName(p) === 'template' && p.value.type !== 'Identifier');
        if (t) found.push({template: literal(t.value), where: node, object: node, setupKey: 'setup'});
      }
    },
  });
  return found;
}

// Every fault of the sources, as "file: what is wrong".
function check(files) {
  const problems = [];
  const shapes = files.map(({file, text}) => moduleShape(file, text, problems));
  const exporter = new Map();
  const exportsOf = new Map(shapes.map((m) => [m.file, new Set(m.exports)]));
  for (const {file, exports} of shapes) {
    for (const name of exports) {
      if (exporter.has(name)) problems.push(`${file}: exports ${name}, which ${exporter.get(name)} exports`);
      else exporter.set(name, file);
    }
  }
  for (const {file, imports, body} of shapes) {
    const named = freeNames(body);
    for (const {name, from, whole} of imports) {
      if (whole ? !libraries.has(from) : exportsOf.has(from) && !exportsOf.get(from).has(name)) {
        problems.push(`${file}: imports ${name} from ${from}, which does not export it`);
      }
      if (!named.has(name)) problems.push(`${file}: imports ${name} but does not use it`);
    }
    for (const name of named) {
      if (imports.some((i) => i.name === name) || globalNames.has(name)) continue;
      problems.push(exporter.has(name) ? `${file}: uses ${name} without importing it`
        : `${file}: uses ${name}, which neither a file exports nor the page has`);
    }
  }
  // A file that app.js does not reach never runs.
  const reached = new Set();
  const visit = (file) => {
    if (reached.has(file) || !exportsOf.has(file)) return;
    reached.add(file);
    for (const target of shapes.find((m) => m.file === file).runs) visit(target);
  };
  visit('app.js');
  for (const {file} of shapes) if (!reached.has(file)) problems.push(`${file}: no module app.js runs imports it`);
  for (const {file, text} of files) {
    for (const {template, object, setupKey, page, where} of templates(text)) {
      const at = `${file}:${where.loc.start.line}`;
      if (template === null || object?.type !== 'ObjectExpression') {
        problems.push(`${at}: a template or options the check cannot read`);
        continue;
      }
      const {names, unseen, fromSetup} = offered(object, setupKey);
      if (unseen) {
        problems.push(`${at}: its ${setupKey} returns names the check cannot see`);
        continue;
      }
      const used = templateNames(template);
      for (const name of used) {
        if (!name.startsWith('$') && !names.includes(name)) {
          problems.push(`${at}: the template names ${name}, which its ${setupKey} does not return`);
        }
      }
      if (page) {
        for (const name of fromSetup) {
          if (!used.has(name)) problems.push(`${at}: ${setupKey} returns ${name}, which its template does not use`);
        }
      }
    }
  }
  return problems;
}

test('each file imports what it uses, and each template names only what its setup returns', () => {
  assert.deepEqual(check(allSources), []);
  // The shell's members reach a page only by name.
  const shell = allSources.find((f) => f.file === 'lib/shell.js');
  assert.match(shell.text, /const fromShell = /);
});

test('a name a file or a template takes for granted is a fault the check names', () => {
  // Each case changes one file as a slip would, and names the fault.
  const cases = [
    ['a shell member left out of a page', 'pages/nodes.js',
      (t) => t.replace("fromShell(ctx, 't', 'reloadAll', 'isAdmin')", "fromShell(ctx, 't', 'reloadAll')"),
      /^pages\/nodes\.js:\d+: the template names isAdmin, which its setupPage does not return$/],
    ['a page returning a name its template does not use', 'pages/tasks.js',
      (t) => t.replace('tasks, taskRows, columns};', 'tasks, taskRows, columns, spare: 1};'),
      /^pages\/tasks\.js:\d+: setupPage returns spare, which its template does not use$/],
    ['a component returning the whole shell', 'components/language_menu.js',
      (t) => t.replace(/return fromShell\(Vue\.inject\('console'\)[^;]*;/, "return Vue.inject('console');"),
      /^components\/language_menu\.js:\d+: its setup returns names the check cannot see$/],
    ['a component template naming what nothing offers', 'components/status.js',
      (t) => t.replace('{{ label || status }}', '{{ labelText || status }}'),
      /^components\/status\.js:\d+: the template names labelText, which its setup does not return$/],
    ['a name used but not imported', 'lib/tasks.js', (t) => t.replace("import {notify} from './shell_api.js';\n", ''),
      /^lib\/tasks\.js: uses notify without importing it$/],
    ['a name imported but not used', 'pages/audit.js',
      (t) => t.replace("import {useTasks} from '../lib/tasks.js';", "$&\nimport {useNodes} from '../lib/nodes.js';"),
      /^pages\/audit\.js: imports useNodes but does not use it$/],
    ['a name imported from a file that does not export it', 'lib/tasks.js',
      (t) => t.replace("import {notify} from './shell_api.js';", "import {notify} from './util.js';"),
      /^lib\/tasks\.js: imports notify from lib\/util\.js, which does not export it$/],
    ['a name exported by two files', 'lib/terminal.js', (t) => `${t}export const TarsenUtil = 1;\n`,
      /^lib\/terminal\.js: exports TarsenUtil, which lib\/util\.js exports$/],
    ['a page no module imports', 'app.js', (t) => t.replace("import './pages/audit.js';\n", ''),
      /^pages\/audit\.js: no module app\.js runs imports it$/],
    ['a library used without its import', 'lib/domains.js', (t) => t.replace("import * as Vue from 'vue';\n", ''),
      /^lib\/domains\.js: uses Vue, which neither a file exports nor the page has$/],
    ['a global the page does not have', 'lib/shell_api.js', (t) => t.replace('function createApiClient(ctx) {',
      'function createApiClient(ctx) {\n    void tarsenStray;'),
      /^lib\/shell_api\.js: uses tarsenStray, which neither a file exports nor the page has$/],
  ];
  for (const [what, file, change, fault] of cases) {
    const files = allSources.map((f) => (f.file === file ? {file, text: change(f.text)} : f));
    assert.notEqual(files.find((f) => f.file === file).text, allSources.find((f) => f.file === file).text, what);
    const problems = check(files);
    assert.ok(problems.some((p) => fault.test(p)), `${what}: ${problems.join('; ')}`);
    assert.deepEqual(problems.filter((p) => !p.startsWith(file) && !fault.test(p)), [], what);
  }
});
