// The console's source files, checked as the page is built from them.
//
// Names between files: each file is one TarsenModules.define call whose list
// says what it provides and whose parameter says what it uses; it names no
// other console name, takes nothing it does not use, and returns exactly
// what it lists. Names in templates: a template names only what its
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

// Names a file may use without taking them: the language's own (those of a
// fresh context), the browser's and the libraries the page loads first.
const globalNames = new Set([
  ...vm.runInNewContext('Object.getOwnPropertyNames(globalThis)'),
  'window', 'document', 'navigator', 'console', 'fetch', 'performance', 'setTimeout', 'clearTimeout',
  'requestAnimationFrame', 'WebSocket', 'ResizeObserver', 'URL', 'TextDecoder', 'AbortController',
  'Vue', 'ElementPlus', 'ElementPlusIconsVue', 'lucide',
  'TarsenModules',
]);
const registryFile = 'lib/modules.js';

const strings = (nodes) => nodes.map((n) => (n.type === 'StringLiteral' ? n.value : null));
const keyName = (p) => (p.key.type === 'Identifier' ? p.key.name : p.key.value);
// The identifiers a piece of code reads from outside itself.
function freeNames(node) {
  const names = new Set();
  walkIdentifiers(node, (id) => names.add(id.name));
  return names;
}

// A file's define call: what it lists, what it takes and what it returns.
function defineCall(file, text, problems) {
  const body = parse(text, {sourceType: 'script'}).program.body;
  if (file === registryFile) {
    if (body.length !== 1 || body[0].declarations?.[0]?.id.name !== 'TarsenModules') {
      problems.push(`${file}: declares more than TarsenModules`);
    }
    return null;
  }
  const call = body[0]?.expression;
  const isDefine = body.length === 1 && call?.type === 'CallExpression' &&
    call.callee.object?.name === 'TarsenModules' && call.callee.property?.name === 'define';
  const [list, build] = isDefine ? call.arguments : [];
  if (!isDefine || list?.type !== 'ArrayExpression' || !/FunctionExpression$/.test(build?.type ?? '')) {
    const stray = body.flatMap((st) => st.declarations?.map((d) => d.id.name) ?? (st.id ? [st.id.name] : []));
    problems.push(`${file}: is not one TarsenModules.define([...], ({...}) => {...}) call` +
      (stray.length ? ` (declares ${stray.join(', ')} outside it)` : ''));
    return null;
  }
  const provides = strings(list.elements);
  const param = build.params[0];
  if (build.params.length > 1 || (param && (param.type !== 'ObjectPattern' ||
      !param.properties.every((p) => p.type === 'ObjectProperty' && p.shorthand)))) {
    problems.push(`${file}: takes what it uses other than as ({name, ...})`);
    return null;
  }
  const uses = param ? param.properties.map(keyName) : [];
  const statements = build.body.body;
  const last = statements[statements.length - 1];
  let returns = [];
  if (last?.type === 'ReturnStatement') {
    const props = last.argument?.type === 'ObjectExpression' ? last.argument.properties : [];
    returns = props.map((p) => (p.type === 'ObjectProperty' && p.shorthand ? p.key.name : null));
  }
  return {file, provides, uses, returns, body: build.body};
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
  walk(parse(text, {sourceType: 'script'}).program, {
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
  const calls = files.map(({file, text}) => defineCall(file, text, problems)).filter(Boolean);
  const providers = new Map();
  for (const {file, provides, returns} of calls) {
    if (provides.includes(null) || returns.includes(null)) {
      problems.push(`${file}: lists or returns a name other than as a plain name`);
    }
    if ([...provides].sort().join() !== [...returns].sort().join()) {
      problems.push(`${file}: lists [${provides}] but returns [${returns}]`);
    }
    for (const name of provides) {
      if (providers.has(name)) problems.push(`${file}: provides ${name}, which ${providers.get(name)} provides`);
      else providers.set(name, file);
    }
  }
  const order = new Map(files.map(({file}, i) => [file, i]));
  for (const {file, uses, body} of calls) {
    const named = freeNames(body);
    for (const name of uses) {
      if (!providers.has(name)) problems.push(`${file}: takes ${name}, which no file provides`);
      else if (order.get(providers.get(name)) >= order.get(file)) {
        problems.push(`${file}: takes ${name}, which ${providers.get(name)} provides only after it`);
      }
      if (!named.has(name)) problems.push(`${file}: takes ${name} but does not use it`);
    }
    for (const name of named) {
      if (uses.includes(name) || globalNames.has(name)) continue;
      problems.push(providers.has(name) ? `${file}: uses ${name} without taking it`
        : `${file}: uses ${name}, which neither a file provides nor the page has`);
    }
  }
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

test('each file says what it provides and uses, and each template names only what its setup returns', () => {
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
    ['a name used but not taken', 'lib/tasks.js', (t) => t.replace('({TarsenDomains, notify})', '({TarsenDomains})'),
      /^lib\/tasks\.js: uses notify without taking it$/],
    ['a name taken but not used', 'pages/audit.js', (t) => t.replace('useTasks})', 'useTasks, useNodes})'),
      /^pages\/audit\.js: takes useNodes but does not use it$/],
    ['a name taken before its file runs', 'lib/util.js',
      (t) => t.replace("define(['TarsenUtil'], () => {", "define(['TarsenUtil'], ({createConsole}) => {\n  void createConsole;"),
      /^lib\/util\.js: takes createConsole, which lib\/shell\.js provides only after it$/],
    ['a name provided but not listed', 'lib/clusters.js', (t) => t.replace('return {isReadyStatus,', 'return {kReadyWords, isReadyStatus,'),
      /^lib\/clusters\.js: lists \[.*\] but returns \[kReadyWords,.*\]$/],
    ['a name declared beside the call', 'lib/terminal.js', (t) => `${t}const kStray = 1;\n`,
      /^lib\/terminal\.js: is not one TarsenModules\.define.* \(declares kStray outside it\)$/],
    ['a global the page does not have', 'lib/shell_api.js', (t) => t.replace('function createApiClient(ctx) {',
      'function createApiClient(ctx) {\n    void tarsenStray;'),
      /^lib\/shell_api\.js: uses tarsenStray, which neither a file provides nor the page has$/],
  ];
  for (const [what, file, change, fault] of cases) {
    const files = allSources.map((f) => (f.file === file ? {file, text: change(f.text)} : f));
    assert.notEqual(files.find((f) => f.file === file).text, allSources.find((f) => f.file === file).text, what);
    const problems = check(files);
    assert.ok(problems.some((p) => fault.test(p)), `${what}: ${problems.join('; ')}`);
    assert.deepEqual(problems.filter((p) => !p.startsWith(file)), [], what);
  }
});
