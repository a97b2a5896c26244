// The console's state split, checked on the source files the page is built
// from: every member read from a domain (`clusters.selectedClusterId`, in a
// script or a template) is one that domain's own files define, and every
// member read from the shell context (`ctx.x`) is one lib/shell.js defines.
// A name left behind when state moves between the shell and a domain would
// otherwise read as undefined and render as nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const webSrc = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/src');
const manifest = JSON.parse(fs.readFileSync(path.join(webSrc, 'manifest.json'), 'utf8'));
const sources = manifest.scripts.filter((f) => !f.startsWith('i18n/'))
    .map((f) => ({file: f, text: fs.readFileSync(path.join(webSrc, f), 'utf8')}));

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
