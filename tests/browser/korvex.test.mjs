// The browser client (/Korvex/) in Debian's chromium against the real daemon with
// virtual drives: the page speaks the command protocol over the server's WebSocket at
// /command, writes discs that are then read back with isoinfo, and answers the disc
// checks through its dialog. Every step is photographed at 1280x800 and at 400 pixels
// wide (korvex-*-wide.png, korvex-*-narrow.png in SCREENSHOT_DIR).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { shots, viewports, launchBrowser, startDaemon, stopDaemon, newPage } from './harness.mjs';

let browser;
let daemon;
let work;          // fixtures of this run

// Drives without delays: each job's waits are its own (5-second disc checks), not the
// drive's pace.
before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-test-'));
  browser = await launchBrowser();
  daemon = await startDaemon({ VDRIVE_SPEED: '0' });
});

after(async () => {
  await browser?.close();
  await stopDaemon(daemon);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${daemon.port}`;
const run = (program, args) => execFileSync(program, args, {
  maxBuffer: 64 << 20, env: { ...process.env, VDRIVE_DIR: daemon.vdriveDir } });
const vdrive = (...args) => run(path.join(daemon.binDir, 'vdrive'), args).toString();
const medium = (drive) => path.join(daemon.vdriveDir, String(drive), 'medium.img');

// The start sectors of the disc's tracks, from the virtual drive's own table of contents
// (none on a blank disc, for which the tool fails as the real one does).
function trackStarts(drive) {
  const toc = spawnSync(path.join(daemon.binDir, 'cdrecord-dummy'), [`dev=0,${drive},0`, '-toc'],
                        { env: { ...process.env, VDRIVE_DIR: daemon.vdriveDir } }).stdout.toString();
  return [...toc.matchAll(/^track:\s*(\d+|lout) lba:\s*(\d+)/gm)].map((m) => ({ track: m[1], lba: Number(m[2]) }));
}

// Both widths of the page as it is now; the page itself never scrolls sideways.
async function photograph(page, name) {
  for (const [width, viewport] of Object.entries(viewports)) {
    await page.setViewportSize(viewport);
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scrollWidth <= viewport.width, `${name} at ${width}: ${scrollWidth} px wide`);
    await page.screenshot({ path: path.join(shots, `korvex-${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize(viewports.wide);
}

async function openClient(locale = 'en-US', options = {}) {
  const page = await newPage(browser, viewports.wide, locale, options);
  if (options.initScript) await page.addInitScript(options.initScript);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(`${base()}/Korvex/`);
  await page.locator('#connState[data-state="connected"]').waitFor({ timeout: 20000 });
  return page;
}

async function result(page) {
  try {
    await page.locator('#result').waitFor({ state: 'visible', timeout: 120000 });
  } catch (e) {
    // What the page and the server last said is what explains a job that did not end.
    const log = (await page.locator('#log').textContent()).split('\n').slice(-40).join('\n');
    throw new Error(`${e.message}\nThe conversation ended with:\n${log}`);
  }
  return { ok: await page.locator('#result').getAttribute('data-ok'),
           text: await page.locator('#resultText').innerText(),
           log: await page.locator('#resultLog').innerText() };
}

// A folder tree with names a disc has to keep as they are, and files large enough to go
// in several upload pieces.
function oddFolder(name) {
  const root = path.join(work, name);
  const files = {
    '100% sicher.txt': Buffer.from('hundert Prozent\n'),
    'it\'s "quoted" (1).txt': Buffer.from('quotes\n'),
    'a+b=c;d,e & f.txt': Buffer.from('punctuation\n'),
    'Grüße/Привет мир.txt': Buffer.from('Привет\n'),
    'Grüße/Ελληνικά/€ euro #1.bin': Buffer.from(Array.from({ length: 700 * 1024 }, (_, i) => (i * 31) % 256)),
    'Grüße/two  blanks.dat': Buffer.alloc(300 * 1024, 0x5a),
  };
  for (const [rel, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), data);
  }
  return { root, files };
}

// Every file of `folder` is in the image under its path, byte for byte, and nothing else.
function assertReadBack(image, folder, prefix) {
  const listed = run('isoinfo', ['-R', '-f', '-i', image]).toString().split('\n').filter(Boolean);
  const expected = new Set();
  for (const rel of Object.keys(folder.files)) {
    const parts = `${prefix}/${rel}`.split('/');
    for (let i = 1; i <= parts.length; i++) expected.add('/' + parts.slice(0, i).join('/'));
  }
  assert.deepEqual(new Set(listed), expected);
  for (const [rel, data] of Object.entries(folder.files)) {
    const back = run('isoinfo', ['-R', '-i', image, '-x', `/${prefix}/${rel}`]);
    assert.ok(back.equals(data), `${rel}: ${back.length} bytes read back, ${data.length} written`);
  }
}

test('a folder with odd names is burned and read back byte for byte', async () => {
  const folder = oddFolder('Ferien & Fotos 2026');
  const page = await openClient();
  assert.match(await page.locator('#greetingInfo').innerText(), /DIDuvuvir Pro 2\.6\.7/);
  assert.match(await page.locator('#whoami').innerText(), /without an account/);
  // The server's limits are the form's.
  assert.equal(await page.locator('#speed').getAttribute('max'), '8');
  assert.equal(await page.locator('#copies').getAttribute('max'), '10');
  // Beside the form: the writers as the server's status reports them.
  await page.locator('#writerTable tbody tr').nth(1).waitFor();
  assert.match(await page.locator('#writerTable tbody').innerText(), /^1\tVDRIVE CD-RW 48X 1\.0\tfree\n2\t/);
  await photograph(page, 'burn-1-connected');

  await page.setInputFiles('#pickFolder', folder.root);
  const names = await page.locator('#dataList tbody').innerText();
  for (const name of ['Ferien & Fotos 2026/', 'Grüße/', 'Ελληνικά/', '€ euro #1.bin', 'it\'s "quoted" (1).txt'])
    assert.ok(names.includes(name), `${name} in the list:\n${names}`);
  await page.fill('#volumeID', 'ODD NAMES');
  await photograph(page, 'burn-2-folder');

  await page.click('#burn');
  const r = await result(page);
  assert.equal(r.ok, 'yes', r.text);
  assert.match(r.text, /cdrecord success/);
  // The sessions-log line of this write, as the status reports it.
  assert.match(r.log, /Sessions log, entry \d+: \d{8} \d\d:\d\d:\d\d · \d+ KB · OK/);
  assert.equal(await page.locator('#jobNow').getAttribute('data-stage'), 'done');
  await photograph(page, 'burn-3-done');

  assertReadBack(medium(0), folder, 'Ferien & Fotos 2026');
  const labels = run('isoinfo', ['-d', '-i', medium(0)]).toString();
  assert.match(labels, /^Volume id: ODD NAMES$/m);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('three audio tracks are burned in the order the user set', async () => {
  const tracks = [1, 2, 3].map((seconds) => {
    const file = path.join(work, `tone ${seconds}s.wav`);
    run('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', file, 'synth', String(seconds), 'sine', String(220 * seconds)]);
    return file;
  });
  const page = await openClient();
  await page.check('input[name=discType][value=audio]');
  await page.setInputFiles('#pickTracks', tracks);
  // The three-second track moves up to the second place.
  await page.getByRole('button', { name: 'Move up tone 3s.wav' }).click();
  const order = await page.locator('#trackList tbody td:nth-child(2)').allInnerTexts();
  assert.deepEqual(order, ['tone 1s.wav', 'tone 3s.wav', 'tone 2s.wav']);
  await photograph(page, 'audio-1-tracks');

  await page.click('#burn');
  const r = await result(page);
  assert.equal(r.ok, 'yes', r.text);
  await photograph(page, 'audio-2-done');
  // On the disc: three tracks, whose lengths (75 sectors a second, with whatever gap the
  // writer leaves) follow the order of the list.
  const starts = trackStarts(0);
  assert.equal(starts.length, 4, JSON.stringify(starts));
  const lengths = [starts[1].lba - starts[0].lba, starts[2].lba - starts[1].lba, starts[3].lba - starts[2].lba];
  assert.ok(lengths[0] < lengths[2] && lengths[2] < lengths[1], `track lengths ${lengths}`);
  await page.context().close();
});

test('a disc with another key is refused in the dialog, then accepted', async () => {
  const folder = oddFolder('keyed');
  const page = await openClient();
  // First the disc of another user: written under the key "Theirs", left open.
  await page.setInputFiles('#pickFolder', folder.root);
  await page.fill('#key', 'Theirs');
  await page.check('input[name=closing][value=multi]');
  await page.click('#burn');
  assert.equal((await result(page)).ok, 'yes');
  // The person at the drive puts that disc back whenever the tray opens.
  vdrive('autoload', '0', 'same');
  try {
    await page.fill('#key', 'Mine');
    await page.click('#burn');
    const dialog = page.locator('#checkDialog');
    await dialog.waitFor({ state: 'visible', timeout: 60000 });
    assert.equal(await dialog.getAttribute('data-code'), '905');
    assert.match(await page.locator('#checkText').innerText(), /"Theirs"/);
    await photograph(page, 'key-1-dialog');

    // Refused: the server keeps waiting, and finds the same disc again.
    await page.click('#checkAnother');
    await page.locator('#jobPrompt', { hasText: 'Waiting for another disc' }).waitFor();
    await photograph(page, 'key-2-refused');
    await dialog.waitFor({ state: 'visible', timeout: 60000 });
    assert.match(await page.locator('#checkText').innerText(), /"Theirs"/);

    await page.click('#checkAccept');
    const r = await result(page);
    assert.equal(r.ok, 'yes', r.text);
    await photograph(page, 'key-3-accepted');
  } finally {
    vdrive('autoload', '0', 'fresh');
  }
  // Two sessions on the disc: theirs, and ours under our own key.
  const starts = trackStarts(0).filter((s) => s.track !== 'lout');
  assert.equal(starts.length, 2, JSON.stringify(starts));
  const preparer = (lba) => /^Data preparer id: (.*)$/m.exec(
    run('isoinfo', ['-d', '-i', medium(0), '-T', String(lba)]).toString())?.[1];
  assert.equal(preparer(starts[0].lba), 'Key: Theirs, DIDuvuvir Pro 2.6.7');
  assert.equal(preparer(starts[1].lba), 'Key: Mine, DIDuvuvir Pro 2.6.7');
  await page.context().close();
});

test('a burn is cancelled while it waits for a disc (German)', async () => {
  fs.writeFileSync(path.join(work, 'brief.txt'), 'Hallo\n');
  // Both drives stand open and empty, and nobody puts a disc in.
  for (const drive of ['0', '1']) {
    vdrive('autoload', drive, 'off');
    vdrive('eject', drive);
  }
  try {
    const page = await openClient('de-DE');
    assert.equal(await page.locator('h1').innerText(), 'Browser-Client');
    assert.equal(await page.locator('#connState').innerText(), 'Verbunden');
    await page.setInputFiles('#pickFiles', path.join(work, 'brief.txt'));
    await page.click('#burn');
    await page.locator('#jobNow[data-stage="reserved"]').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#jobNow').innerText(), 'Warten auf eine Scheibe');
    await page.locator('#jobPrompt').waitFor({ state: 'visible' });
    assert.match(await page.locator('#jobPrompt').innerText(), /CD-R/);
    await photograph(page, 'cancel-1-waiting-de');

    await page.click('#cancel');
    const r = await result(page);
    assert.equal(r.ok, 'no');
    assert.match(r.text, /^Abgebrochen: reservation cancelled$/);
    await photograph(page, 'cancel-2-cancelled-de');
    // The page is ready for the next job.
    assert.equal(await page.locator('#burn').isEnabled(), true);
    await page.context().close();
  } finally {
    // A blank disc in each drive again, and the loader back at work.
    for (const drive of ['0', '1']) {
      vdrive('autoload', drive, 'fresh');
      vdrive('insert', drive, 'CD-R');
    }
  }
});

test('an image is saved from memory where the browser cannot write files, else into the file picked', async () => {
  const folder = oddFolder('Abbild');
  // A browser without the File System Access API: the page keeps the image in memory.
  const page = await openClient('en-US', { acceptDownloads: true,
                                           initScript: () => { delete window.showSaveFilePicker; } });
  assert.match(await page.locator('#imageNote').innerText(), /kept in memory, up to 512 MiB/);
  // Files dropped on the page join the list like picked ones.
  await page.locator('#dropData').evaluate((zone) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['dropped\n'], 'dropped one.txt', { type: 'text/plain' }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await page.locator('#dataList tbody', { hasText: 'dropped one.txt' }).waitFor();
  await page.getByRole('button', { name: 'Remove dropped one.txt' }).click();
  await page.setInputFiles('#pickFolder', folder.root);
  await page.fill('#volumeID', 'IMAGE TEST');
  await page.click('#image');
  const r = await result(page);
  assert.equal(r.ok, 'yes', r.text);
  assert.match(r.text, /Image saved/);
  await photograph(page, 'image-1-ready');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'IMAGE_TEST.iso');
  const saved = path.join(work, 'saved.iso');
  await download.saveAs(saved);
  assertReadBack(saved, folder, 'Abbild');
  assert.match(run('isoinfo', ['-d', '-i', saved]).toString(), /^Volume id: IMAGE TEST$/m);

  // A browser with the File System Access API: the image goes into the file as it comes.
  const direct = await openClient('en-US', { initScript: () => {
    window.savedChunks = [];
    window.showSaveFilePicker = async () => ({
      createWritable: async () => ({
        write: async (bytes) => { window.savedChunks.push(bytes); },
        close: async () => { window.savedClosed = true; },
        abort: async () => {},
      }),
    });
  } });
  assert.match(await direct.locator('#imageNote').innerText(), /straight into the file you choose/);
  await direct.setInputFiles('#pickFolder', folder.root);
  await direct.click('#image');
  assert.equal((await result(direct)).ok, 'yes');
  assert.equal(await direct.locator('#download').isHidden(), true);
  const written = await direct.evaluate(async () => {
    const blob = new Blob(window.savedChunks);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return window.savedClosed ? btoa(text) : null;
  });
  assert.ok(written, 'the file was closed');
  const directIso = path.join(work, 'direct.iso');
  fs.writeFileSync(directIso, Buffer.from(written, 'base64'));
  assertReadBack(directIso, folder, 'Abbild');
  await direct.context().close();

  // The image, written as it is as the whole disc.
  await page.check('input[name=discType][value=iso]');
  await page.setInputFiles('#pickIso', saved);
  await page.click('#burn');
  const burned = await result(page);
  assert.equal(burned.ok, 'yes', burned.text);
  await photograph(page, 'image-2-burned');
  const image = fs.readFileSync(saved);
  assert.ok(fs.readFileSync(medium(0)).subarray(0, image.length).equals(image), 'the disc begins with the image');
  await page.context().close();
});

test('an account holder logs in, saves a project with its files, and burns it from another page', async () => {
  const accounts = await startDaemon({ VDRIVE_SPEED: '0', BROWSER_ACCOUNT: 'anna:geheim1' });
  try {
    const folder = oddFolder('Projekt');
    const login = async (page, password) => {
      await page.fill('#user', 'anna');
      await page.fill('#password', password);
      await page.click('#loginButton');
    };
    const open = async () => {
      const page = await newPage(browser, viewports.wide);
      await page.goto(`http://127.0.0.1:${accounts.port}/Korvex/`);
      await page.locator('#connState[data-state="connected"]').waitFor({ timeout: 20000 });
      return page;
    };
    const page = await open();
    // This server serves account holders only: the page asks for the login first.
    await page.locator('#loginForm').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#burn').isDisabled(), true);
    await login(page, 'falsch');
    await page.locator('#loginError', { hasText: 'Invalid password.' }).waitFor();
    await photograph(page, 'project-1-login-refused');
    await login(page, 'geheim1');
    await page.locator('#whoami', { hasText: 'Logged in as anna.' }).waitFor();
    assert.equal(await page.locator('#loginForm').isHidden(), true);

    await page.setInputFiles('#pickFolder', folder.root);
    await page.fill('#volumeID', 'PROJEKT');
    await page.check('input[name=closing][value=multi]');
    await page.fill('#projectName', 'Ferien 2026');
    await page.click('#saveProject');
    await page.locator('#projectState', { hasText: 'Project Ferien 2026 saved.' }).waitFor({ timeout: 60000 });
    await page.click('#listProjects');
    await page.locator('#projectList').waitFor({ state: 'visible' });
    const row = await page.locator('#projectList tbody tr').first().innerText();
    // Six files in one data track.
    assert.match(row, /^Ferien 2026\t6\t1\t\d+ KB\t/);
    await photograph(page, 'project-2-saved');
    await page.context().close();

    // Another page of the same user finds the project and its files on the server.
    const again = await open();
    await login(again, 'geheim1');
    await again.locator('#whoami', { hasText: 'Logged in as anna.' }).waitFor();
    await again.fill('#projectName', 'Ferien 2026');
    await again.click('#loadProject');
    await again.locator('#projectState', { hasText: 'Project Ferien 2026 loaded' }).waitFor();
    assert.equal(await again.locator('#volumeID').inputValue(), 'PROJEKT');
    assert.equal(await again.locator('input[name=closing][value=multi]').isChecked(), true);
    assert.match(await again.locator('#sessionState').innerText(), /Ferien 2026 is open again: 6 files/);
    assert.match(await again.locator('#dataList tbody').innerText(), /€ euro #1\.bin/);
    await photograph(again, 'project-3-loaded');
    await again.click('#burn');
    const r = await result(again);
    assert.equal(r.ok, 'yes', r.text);
    // Nothing was sent again: the burn took the files the session kept.
    assert.doesNotMatch(await again.locator('#log').textContent(), /^> putFile/m);
    assertReadBack(path.join(accounts.vdriveDir, '0', 'medium.img'), folder, 'Projekt');
    await photograph(again, 'project-4-burned');
    await again.context().close();
  } finally {
    await stopDaemon(accounts);
  }
});

test('a rewritable disc is blanked, and a disc is copied from one drive to the other', async () => {
  const page = await openClient();
  // A written CD-RW, put back whenever the tray opens.
  const folder = oddFolder('rewritable');
  vdrive('insert', '0', 'CD-RW');
  vdrive('autoload', '0', 'same');
  try {
    await page.selectOption('#medium', 'CD-RW');
    // The speed follows the medium: the server's default for rewritables.
    assert.equal(await page.locator('#speed').inputValue(), '4');
    await page.setInputFiles('#pickFolder', folder.root);
    await page.click('#burn');
    assert.equal((await result(page)).ok, 'yes');
    assert.ok(trackStarts(0).some((s) => s.track !== 'lout'), 'written');

    await page.selectOption('#blankMode', 'fast');
    await page.click('#blank');
    const blanked = await result(page);
    assert.equal(blanked.ok, 'yes', blanked.text);
    await photograph(page, 'blank-1-done');
    assert.deepEqual(trackStarts(0).filter((s) => s.track !== 'lout'), []);

    // The master: a data disc written in drive 0, which then reads it for drive 1.
    await page.selectOption('#medium', 'CD-R');
    await page.click('#burn');
    assert.equal((await result(page)).ok, 'yes');
    await page.click('#copy');
    const copied = await result(page);
    assert.equal(copied.ok, 'yes', copied.text);
    assert.match(await page.locator('#log').textContent(), /^< INFO Please insert the master CD into the drive No\. 1 /m);
    await photograph(page, 'copy-1-done');
    // The copy holds the master's bytes (cmp fails the run on the first difference).
    run('cmp', [medium(0), medium(1)]);
  } finally {
    vdrive('autoload', '0', 'fresh');
  }
  await page.context().close();
});

test('a write at the pace of a drive shows its stages, progress and time left, and is cancelled', async () => {
  // Drives at a quarter of their real pace: slow enough to watch, quick enough to wait for.
  const paced = await startDaemon({ VDRIVE_SPEED: '0.25' });
  try {
    const file = path.join(work, 'big.bin');
    fs.writeFileSync(file, Buffer.alloc(40 << 20, 0x42));
    const page = await newPage(browser, viewports.wide);
    await page.goto(`http://127.0.0.1:${paced.port}/Korvex/`);
    await page.locator('#connState[data-state="connected"]').waitFor({ timeout: 20000 });
    await page.setInputFiles('#pickFiles', file);
    await page.click('#burn');
    await page.locator('#jobNow[data-stage="writing"]').waitFor({ timeout: 120000 });
    await page.locator('#jobLeft', { hasText: /about .* left/ }).waitFor({ timeout: 120000 });
    const percent = await page.locator('#jobBar').evaluate((bar) => bar.value);
    assert.ok(percent > 0 && percent < 100, `${percent} %`);
    // The stages passed so far are marked, the one now stands out.
    assert.deepEqual(await page.locator('#stages li.current').allInnerTexts(), ['Writing']);
    assert.ok((await page.locator('#stages li.past').count()) >= 3);
    await photograph(page, 'progress-1-writing');
    // Cancel reaches the writing tool too.
    await page.click('#cancel');
    const r = await result(page);
    assert.equal(r.ok, 'no', r.text);
    assert.equal(r.text, 'Cancelled: write cancelled');
    await photograph(page, 'progress-2-cancelled');
    await page.context().close();
  } finally {
    await stopDaemon(paced);
  }
});
