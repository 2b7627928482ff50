// Checks the installed web directory against what the server does with it: every text
// the pages mark for translation has an English and a German entry, every local link
// and every help page the configuration checks name exists, the pages that receive the
// shared parts carry the tags those parts replace, and the editor pages name real items.
//
//   node --test tests/web/web_directory_test.mjs   (WWW_DIR and SRC_DIR may override)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const www = process.env.WWW_DIR ?? path.join(repo, 'www');
const src = process.env.SRC_DIR ?? path.join(repo, 'src');

const read = (p) => fs.readFileSync(p, 'latin1');

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else out.push(full);
  }
  return out;
}

const files = walk(www);
const rel = (p) => path.relative(www, p);
const isTemplate = (p) => /\.(html|htm|jnlp)$/.test(p);
// Parts that the server pastes into pages: they are translated as part of those pages.
const parts = ['head', 'header', 'footer', 'config/menu', 'config/writeBox'];
const translated = files.filter(
  (p) => isTemplate(p) || parts.includes(rel(p)) || /^(head|header|footer|config\/menu|config\/writeBox)_[a-z]{2}(_[A-Z]{2})?$/.test(rel(p)));

// The lookup the server does: the key at the start of a line, then blanks, then '='.
function hasEntry(table, key) {
  for (const line of table.split('\n')) {
    if (!line.startsWith(key)) continue;
    if (/^ *=/.test(line.slice(key.length))) return true;
  }
  return false;
}

function keysOf(text) {
  const keys = [];
  for (const m of text.matchAll(/<i18n>(.*?)<\/i18n>/gs)) keys.push(m[1]);
  return keys;
}

function tableKeys(table) {
  const keys = [];
  for (const line of table.split('\n')) {
    const m = /^([^#\s][^=]*?) *=/.exec(line);
    if (m) keys.push(m[1]);
  }
  return keys;
}

// The texts the server's own tables, About page and problem box mark for translation.
const serverKeys = [
  'Name', 'Date', 'Size', 'Solve', 'anonymous', 'Connections', 'Projects', 'No', 'Time', 'User',
  'Result', 'Initiator', 'Addressee', 'Project', 'Contents', 'Sessions', 'GB written', 'projects',
  'MB', 'per project', 'free', 'reserved', 'by', 'blanking CD-RW', 'creating image', 'writing',
  'fixating', 'verifying', 'reading', 'About', 'Translation', 'Translator(s)', 'The local', 'uses',
  'colorTableGrid', 'colorTableHeaderBackground', 'colorTableCellBackground',
  // The outcome of an editor post and the faults of its fields.
  'Saved', 'Saved; reload pending', 'Not saved', 'Enter a number', 'Not a whole number',
  'Number out of range', 'Expected on or off', 'Invalid character', 'Too long',
];

test('every marked text has an English and a German entry', () => {
  const tables = { messages: read(path.join(www, 'messages')),
                   messages_de: read(path.join(www, 'messages_de')) };
  const missing = [];
  const used = new Map();
  for (const file of translated)
    for (const key of keysOf(read(file))) used.set(key, rel(file));
  for (const key of serverKeys) used.set(key, '(server)');
  for (const [key, where] of used)
    for (const [name, table] of Object.entries(tables))
      if (!hasEntry(table, key)) missing.push(`${name}: "${key}" (${where})`);
  assert.deepEqual(missing, []);
});

test('the German table has every key of the English one', () => {
  const de = read(path.join(www, 'messages_de'));
  const missing = tableKeys(read(path.join(www, 'messages'))).filter((k) => !hasEntry(de, k));
  assert.deepEqual(missing, []);
});

test('message files have no tabs around the equals sign and no dangling continuation', () => {
  for (const name of ['messages', 'messages_de']) {
    const lines = read(path.join(www, name)).split('\n');
    lines.forEach((line, i) => {
      assert.ok(!/^[^#=]*\t=|^[^#=]*=\t/.test(line), `${name}:${i + 1}: tab around '='`);
      assert.ok(!line.endsWith('\\'), `${name}:${i + 1}: continuation line`);
    });
  }
});

test('the colours the server asks for are colours', () => {
  for (const name of ['messages', 'messages_de']) {
    const table = read(path.join(www, name));
    for (const key of ['colorTableGrid', 'colorTableHeaderBackground', 'colorTableCellBackground']) {
      const m = new RegExp(`^${key} *= *(.*)$`, 'm').exec(table);
      assert.ok(m && /^#[0-9a-fA-F]{6}$/.test(m[1]), `${name}: ${key}`);
    }
  }
});

// The client's start pages exist only with the client; without it the server serves
// this page in their place.
const startPages = ['/Korvex/4netscape.html', '/Korvex/4MJR.html', '/Korvex/4pluginIE.html',
                    '/Korvex/4pluginRSA.html'];

function idsOf(file) {
  return new Set([...read(file).matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
}

// Checks one local link target (absolute or relative to `from`); returns a complaint.
function checkTarget(target, from) {
  if (/^(https?:|mailto:|#|data:)/.test(target) || target.includes('@')) return null;
  const [pathPart, fragment] = target.split('#');
  const clean = pathPart.split('?')[0];
  if (startPages.includes(clean))
    return fs.existsSync(path.join(www, 'Korvex/4pluginRSA/info.html')) ? null : `${target}: no info.html`;
  const file = clean.startsWith('/') ? path.join(www, clean)
                                      : path.join(path.dirname(path.join(www, from)), clean);
  if (!fs.existsSync(file)) return `${target} (in ${from}) does not exist`;
  if (fragment && !idsOf(file).has(fragment)) return `${target} (in ${from}): no id "${fragment}"`;
  return null;
}

test('every local link, image and form target exists', () => {
  const problems = [];
  for (const file of translated.concat(files.filter((p) => p.endsWith('.css')))) {
    const text = read(file);
    for (const m of text.matchAll(/\s(?:href|src|action)="([^"]*)"/g)) {
      const complaint = checkTarget(m[1], rel(file));
      if (complaint) problems.push(complaint);
    }
  }
  assert.deepEqual(problems, []);
});

test('every help page the configuration checks link to exists', () => {
  const sources = fs.readdirSync(path.join(src, 'config')).filter((f) => f.endsWith('.cc') && !f.endsWith('_test.cc'));
  const text = sources.map((f) => read(path.join(src, 'config', f))).join('\n');
  const targets = new Set();
  for (const m of text.matchAll(/"(\/config\/[^"#]*\.html(?:#[^"]*)?)"/g)) targets.add(m[1]);
  for (const m of text.matchAll(/href=\\"(\/config\/[^\\"]*)\\"/g)) targets.add(m[1]);
  // Names that reach the per-tool pages and anchors at run time.
  const tools = new Set();
  for (const m of text.matchAll(/\b(?:checkTool|checkForResMgrPatch)\("([\w+.-]+)"/g)) tools.add(m[1]);
  for (const m of text.matchAll(/checkAudioTool\(config_, "([\w+.-]+)"/g)) tools.add(m[1]);
  assert.ok(tools.has('cdrecord') && tools.has('mkisofs'), `tools found: ${[...tools]}`);
  if (text.includes('String("/config/error/") +'))
    for (const t of tools) targets.add(`/config/error/${t}.html`);
  if (text.includes('String("/config/tools.html#") +'))
    for (const t of tools) targets.add(`/config/tools.html#${t}`);
  for (const must of ['/config/error/noOriginalCdrecord.html', '/config/error/resmgrPatch.html',
                      '/config/error/help.html'])
    targets.add(must);
  const problems = [...targets].map((t) => checkTarget(t, 'status.html')).filter(Boolean);
  assert.deepEqual(problems, []);
});

test('pages that receive the shared parts carry the tags those parts replace', () => {
  assert.match(read(path.join(www, 'head')), /<head>/);
  assert.match(read(path.join(www, 'head')), /href="\/default\.css"/);
  assert.match(read(path.join(www, 'header')), /<body>/);
  assert.match(read(path.join(www, 'footer')), /<\/body>/);
  for (const file of files.filter(isTemplate)) {
    const name = rel(file);
    const text = read(file);
    // The configuration page is nothing but its marker: the text that replaces it is a
    // whole document, whose own tags then receive the shared parts.
    if (name === 'config.html') {
      assert.match(text, /<!-- config -->/);
      assert.doesNotMatch(text, /<head>|<body>/);
      continue;
    }
    for (const tag of ['<head>', '<body>', '</body>', '<title>'])
      assert.equal(text.split(tag).length - 1, 1, `${name}: ${tag} once`);
    assert.match(text, /^<!DOCTYPE html>/, `${name}: doctype`);
    // The browser client alone runs scripts, and only from files beside it: no inline
    // code and nothing from elsewhere.
    const scripts = [...text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    if (name.startsWith('Korvex/') && !name.includes('/4')) {
      for (const [, attributes, body] of scripts) {
        assert.match(attributes, /\ssrc="\/Korvex\/[\w.-]+\.js"/, `${name}: script from a file of the client`);
        assert.equal(body.trim(), '', `${name}: inline script`);
      }
    } else {
      assert.doesNotMatch(text, /<script/i, `${name}: no scripts`);
    }
  }
});

test('every language variant of a page has its base page', () => {
  for (const file of files.filter(isTemplate)) {
    const m = /^(.*)_[a-z]{2}(?:_[A-Z]{2})?(\.[a-z]+)$/.exec(rel(file));
    if (m) assert.ok(fs.existsSync(path.join(www, m[1] + m[2])), `${rel(file)} without ${m[1]}${m[2]}`);
  }
});

test('the status page carries every marker of the status tables', () => {
  const text = read(path.join(www, 'status.html'));
  for (const marker of ['<!-- connects -->', '<!-- sessions -->', '<!-- statistics -->',
                        '<!-- store -->', '<!-- writers -->', '@STATUSNO@',
                        'href="/status.html?interval='])
    assert.ok(text.includes(marker), marker);
});

// Items as the server creates them.
function itemNames() {
  const text = read(path.join(src, 'config', 'config_items.cc'));
  return new Set([...text.matchAll(/^\s*(?:boolean|integer|text)\("([^"]+)"/gm)].map((m) => m[1]));
}

test('editor pages name real items in their variables, check boxes and fields', () => {
  const items = itemNames();
  const lower = new Set([...items].map((n) => n.toLowerCase()));
  assert.ok(items.has('portNo') && items.has('simulation'));
  const variables = new Set(['PRODUCT', 'VERSION', 'CONFIGDIR', 'HTTPDIR', 'USER', 'GROUP',
                             'SERVER', 'PORT', 'LANGUAGE', 'COUNTRY', 'LOCALES']);
  const markers = new Set(['menu', 'writeBox', 'writers', 'log', 'firstErrorHelp', 'formResult']);
  const problems = [];
  const editorFiles = files.filter((p) => rel(p).startsWith('config/') && (isTemplate(p) || parts.includes(rel(p))));
  for (const file of editorFiles) {
    const name = rel(file);
    const text = read(file);
    // The server pairs '@' signs from the left; every pair must be a variable or an item.
    const ats = [...text.matchAll(/@/g)].map((m) => m.index);
    if (ats.length % 2) problems.push(`${name}: odd number of '@'`);
    for (let i = 0; i + 1 < ats.length; i += 2) {
      const word = text.slice(ats[i] + 1, ats[i + 1]);
      if (word.length >= 23) problems.push(`${name}: @${word}@ too long`);
      else if (!variables.has(word) && !items.has(word)) problems.push(`${name}: @${word}@`);
    }
    for (const m of text.matchAll(/<!-- (.*?) -->/g)) {
      const word = m[1];
      if (word.length + 5 >= 30) problems.push(`${name}: <!-- ${word} --> too long`);
      else if (!markers.has(word) && !items.has(word) && !(word.endsWith('Error') && items.has(word.slice(0, -5))))
        problems.push(`${name}: <!-- ${word} -->`);
    }
    // A number field the browser checks before it posts: never empty, whole, not negative.
    for (const input of text.matchAll(/<input\b[^>]*\btype="number"[^>]*>/g))
      for (const attribute of [/\srequired[\s>]/, /\smin="0"/, /\sstep="1"/])
        if (!attribute.test(input[0])) problems.push(`${name}: ${input[0]} lacks ${attribute.source}`);
    // Posted pages say at the top how the post ended.
    if (/<form\b/.test(text) && !name.endsWith('support.html') && !text.includes('<!-- formResult -->'))
      problems.push(`${name}: no <!-- formResult -->`);
    for (const form of text.matchAll(/<form\b[\s\S]*?<\/form>/g)) {
      const body = form[0].replace('<!-- writeBox -->', read(path.join(www, 'config/writeBox')));
      if (!/name="password"/.test(body)) problems.push(`${name}: form without password field`);
      for (const f of body.matchAll(/\sname="([^"]+)"/g))
        if (!['password', 'newPassword', 'newPassword2', 'submit'].includes(f[1]) && !lower.has(f[1].toLowerCase()))
          problems.push(`${name}: field ${f[1]} is no item`);
      const action = /action="([^"]+)"/.exec(form[0]);
      if (!action || !action[1].startsWith('/config/')) problems.push(`${name}: form does not post under /config/`);
    }
  }
  const password = read(path.join(www, 'config/password.html'));
  for (const field of ['password', 'newPassword', 'newPassword2'])
    assert.match(password, new RegExp(`name="${field}"`));
  assert.match(read(path.join(www, 'config/support.html')), /<!-- log -->/);
  assert.match(read(path.join(www, 'config/writers.html')), /<!-- writers -->/);
  assert.deepEqual(problems, []);
});

test('the support form is served from the document root as well', () => {
  // A failed post of the support form is answered with /support.html of the root. It is
  // a copy rather than a link, so that a server that refuses links still serves it.
  assert.equal(read(path.join(www, 'support.html')), read(path.join(www, 'config/support.html')));
});

test('the browser client script finds every element and text it names in its page', () => {
  const page = read(path.join(www, 'Korvex/index.html'));
  const script = fs.readFileSync(path.join(www, 'Korvex/korvex.js'), 'utf8');
  const ids = idsOf(path.join(www, 'Korvex/index.html'));
  const texts = new Set([...page.matchAll(/\sdata-t="([^"]+)"/g)].map((m) => m[1]));
  const missing = [];
  for (const m of script.matchAll(/\$\('([^']+)'\)/g)) if (!ids.has(m[1])) missing.push(`#${m[1]}`);
  for (const m of script.matchAll(/\bt\('([^']+)'/g)) if (!texts.has(m[1])) missing.push(`text ${m[1]}`);
  // Texts named by a computed key: the stages.
  for (const m of page.matchAll(/\sdata-stage="([^"]+)"/g))
    if (!texts.has(`stage.${m[1]}`)) missing.push(`text stage.${m[1]}`);
  assert.deepEqual(missing, []);
});
