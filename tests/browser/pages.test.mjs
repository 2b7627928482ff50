// Browser tests of the web pages, in Debian's chromium through playwright-core.
//
// "layout" tests load the web directory through preview.mjs (shared parts and
// translations pasted in, nothing else) and hold on their own. "[server]" tests run
// against the real daemon in a private root (browser_daemon) and check what only the
// server's page assembly produces: the tables, the editor's values and check boxes, the
// form posts. A daemon that answers them with 501 Not Implemented fails them like any
// other wrong answer; the whole run is skipped only without chromium (run.sh).
//
// Screenshots of every page at 1280x800 and at 400 pixels wide go to SCREENSHOT_DIR.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPreview } from './preview.mjs';
import { www, shots, viewports, launchBrowser, startDaemon, stopDaemon,
         newPage as openPage } from './harness.mjs';

let browser;
let preview;
let previewBase;
let daemon;        // { port, configDir, logDir, daemonOut, process }

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  browser = await launchBrowser();
  preview = await startPreview(www);
  previewBase = `http://127.0.0.1:${preview.address().port}`;
  daemon = await startDaemon();
});

after(async () => {
  await browser?.close();
  preview?.close();
  await stopDaemon(daemon);
});

const newPage = (viewport, locale = 'en-US') => openPage(browser, viewport, locale);

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// Text a reader would see that still shows template machinery.
async function leftovers(page) {
  const text = await page.locator('body').innerText();
  return ['<i18n>', '</i18n>', '<!--', '-->'].filter((t) => text.includes(t));
}

// ---------------------------------------------------------------------------- layout

const previewPages = [
  ['status', '/status.html'], ['about', '/about.html'], ['general', '/config/general.html'],
  ['writers', '/config/writers.html'], ['programs', '/config/programs.html'],
  ['password', '/config/password.html'], ['support', '/config/support.html'],
  ['help', '/config/error/help.html'], ['cdrecord-help', '/config/error/cdrecord.html'],
  ['tools', '/config/tools.html'], ['client-info', '/Korvex/4pluginRSA/info.html'],
  ['client', '/Korvex/'],
];

// The two screens load in contexts of their own, side by side: nothing of one reaches the
// other, and the static preview serves both at once.
test('layout: every page fits the wide and the narrow screen and is fully translated', async () => {
  await Promise.all(Object.entries(viewports).map(async ([vpName, viewport]) => {
    const page = await newPage(viewport);
    for (const [name, uri] of previewPages) {
      const response = await page.goto(previewBase + uri);
      assert.equal(response.status(), 200, uri);
      assert.ok(await page.locator('h1').first().isVisible(), `${uri}: heading`);
      assert.ok(await page.locator('header.site nav a').first().isVisible(), `${uri}: header`);
      assert.ok(await page.locator('footer.site').isVisible(), `${uri}: footer`);
      const text = await page.locator('body').innerText();
      assert.ok(!text.includes('i18n>'), `${uri}: untranslated text`);
      // Wide tables scroll inside their own box; the page itself never scrolls sideways.
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `${uri} at ${vpName}: ${width} px wide`);
      const css = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.ok(!/^"?Times/.test(css), `${uri}: style sheet not applied`);
      await screenshot(page, `layout-${name}-${vpName}`);
    }
    await page.context().close();
  }));
});

test('layout: the editor menu stands beside the form when wide and above it when narrow', async () => {
  const boxes = {};
  for (const [vpName, viewport] of Object.entries(viewports)) {
    const page = await newPage(viewport);
    await page.goto(previewBase + '/config/general.html');
    boxes[vpName] = { menu: await page.locator('nav.menu').boundingBox(),
                      form: await page.locator('form.editor-form').boundingBox() };
    await page.context().close();
  }
  assert.ok(boxes.wide.form.x > boxes.wide.menu.x + boxes.wide.menu.width - 1);
  assert.ok(boxes.narrow.form.y >= boxes.narrow.menu.y + boxes.narrow.menu.height - 1);
});

test('layout: a German reader gets the German texts', async () => {
  const page = await newPage(viewports.wide, 'de-DE');
  await page.goto(previewBase + '/status.html');
  assert.equal(await page.locator('h1').innerText(), 'Serverstatus');
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  await page.goto(previewBase + '/config/password.html');
  assert.match(await page.locator('form').innerText(), /Neues Passwort wiederholen/);
  await screenshot(page, 'layout-password-de');
  await page.goto(previewBase + '/Korvex/4pluginRSA/info.html');
  assert.match(await page.locator('h2').first().innerText(), /Kommandozeilen-Client/);
  assert.match(await page.locator('body').innerText(), /Eine Scheibe brennen/);
  await page.context().close();
});

// ---------------------------------------------------------------------------- [server]

function serverTest(name, body) {
  test(`[server] ${name}`, body);
}

const base = () => `http://127.0.0.1:${daemon.port}`;
const editorPassword = () => fs.readFileSync(path.join(daemon.configDir, 'password'), 'utf8').trim();

serverTest('the status page shows its tables, filled in', async () => {
  for (const [vpName, viewport] of Object.entries(viewports)) {
    const page = await newPage(viewport);
    const response = await page.goto(base() + '/status.html');
    assert.equal(response.status(), 200);
    assert.match(await page.title(), /Status/);
    for (const id of ['connections', 'statistics', 'store', 'writers', 'sessions'])
      assert.ok(await page.locator(`#${id} table`).isVisible(), id);
    // Two virtual writers in the private root: the header row and one row each.
    assert.equal(await page.locator('#writers tr').count(), 3);
    assert.match(await page.locator('#connections').innerText(), /Connections/);
    assert.match(await page.locator('p.meta').innerText(), /\d/);
    assert.deepEqual(await leftovers(page), []);
    assert.doesNotMatch(await page.locator('body').innerText(), /@[A-Z]+@/);
    await screenshot(page, `server-status-${vpName}`);
    await page.context().close();
  }
});

// Every box of the status page and every table in it, with how far its content reaches
// beyond what it shows: a positive overflow is a clipped table or a card that scrolls.
async function statusBoxes(page) {
  return page.evaluate(() => [...document.querySelectorAll('section, section .scroll, section table')]
    .map((box) => ({ name: `${box.closest('section').id} ${box.tagName.toLowerCase()}.${box.className}`,
                     overflow: box.scrollWidth - box.clientWidth,
                     width: box.getBoundingClientRect().width,
                     right: box.getBoundingClientRect().right,
                     parentRight: box.parentElement.getBoundingClientRect().right })));
}

serverTest('the status cards hold their tables whole in both languages', async () => {
  for (const locale of ['en-US', 'de-DE']) {
    for (const [vpName, viewport] of Object.entries(viewports)) {
      const page = await newPage(viewport, locale);
      await page.goto(base() + '/status.html');
      const where = `${locale} at ${viewport.width} px`;
      await screenshot(page, `server-status-cards-${locale}-${vpName}`);
      for (const box of await statusBoxes(page)) {
        // At 400 px only the many-columned sessions history may scroll, inside its box.
        if (vpName === 'narrow' && box.name.startsWith('sessions')) continue;
        assert.ok(box.overflow <= 0, `${where}: ${box.name} overflows by ${box.overflow} px`);
        assert.ok(box.right <= box.parentRight + 0.5, `${where}: ${box.name} sticks out`);
      }
      // Readable: the page never scrolls sideways, the text keeps its size, and each card
      // gets most of a narrow screen rather than a sliver of it.
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `${where}: the page is ${width} px wide`);
      const fontSize = await page.locator('#statistics td').first().evaluate(
          (cell) => parseFloat(getComputedStyle(cell).fontSize));
      assert.ok(fontSize >= 14, `${where}: ${fontSize} px text`);
      if (vpName === 'narrow') {
        for (const id of ['connections', 'statistics', 'store', 'writers']) {
          const box = await page.locator(`#${id}`).boundingBox();
          assert.ok(box.width >= viewport.width * 0.8, `${where}: #${id} is ${box.width} px wide`);
        }
      }
      await page.context().close();
    }
  }
});

serverTest('a refresh link makes the status page reload itself', async () => {
  const page = await newPage(viewports.wide);
  await page.goto(base() + '/status.html?interval=30');
  const content = await page.locator('meta[http-equiv="Refresh"]').getAttribute('content');
  assert.match(content, /^30; url=http:\/\/127\.0\.0\.1:\d+\/status\.html\?interval=30$/);
  await page.context().close();
});

serverTest('the About page names the version and the tools in use', async () => {
  for (const [vpName, viewport] of Object.entries(viewports)) {
    const page = await newPage(viewport);
    await page.goto(base() + '/about.html');
    assert.match(await page.title(), /About/);
    const text = await page.locator('body').innerText();
    assert.match(text, /2\.6\.7/);
    assert.match(text, /mkisofs|genisoimage/);
    assert.deepEqual(await leftovers(page), []);
    await screenshot(page, `server-about-${vpName}`);
    await page.context().close();
  }
});

serverTest('the editor pages show the items, check boxes and speed selections', async () => {
  for (const [vpName, viewport] of Object.entries(viewports)) {
    const page = await newPage(viewport);
    await page.goto(base() + '/config/general.html');
    assert.match(await page.title(), /Configuration/);
    // The private root runs in simulation with verification off.
    assert.ok(await page.locator('input[type=checkbox][name=simulation]').isChecked());
    assert.ok(!await page.locator('input[type=checkbox][name=verify]').isChecked());
    assert.ok(await page.locator('nav.menu').isVisible());
    assert.deepEqual(await leftovers(page), []);
    await screenshot(page, `server-general-${vpName}`);

    await page.goto(base() + '/config/writers.html');
    assert.equal(await page.locator('select[name$=".CD-R"]').count(), 2);
    assert.equal(await page.locator('#defaultSpeed').inputValue(), '8');
    // On a wide screen all eight speed columns are in view, without scrolling the table.
    if (vpName === 'wide') {
      const [scrollWidth, clientWidth] = await page.locator('table.speeds').evaluate(
          (table) => [table.parentElement.scrollWidth, table.parentElement.clientWidth]);
      assert.ok(scrollWidth <= clientWidth, `speed table ${scrollWidth} px in ${clientWidth} px`);
    }
    assert.deepEqual(await leftovers(page), []);
    await screenshot(page, `server-writers-${vpName}`);
    await page.context().close();
  }
});

serverTest('a wrong editor password is refused on the page, which keeps what was typed', async () => {
  const page = await newPage(viewports.wide);
  await page.goto(base() + '/config/options.html');
  const before = await page.locator('#logLevel').inputValue();
  // Markup and a page variable in a text field come back as typed, never as markup or
  // as the server's directory.
  const typed = '"><b>x</b> @CONFIGDIR@ 100%';
  await page.fill('#logLevel', '7');
  await page.fill('#debug', typed);
  await page.fill('#password', 'not-the-password');
  await Promise.all([page.waitForNavigation(), page.click('.writebox button[type=submit]')]);
  assert.match(await page.locator('.writebox .error').innerText(), /Invalid password/);
  assert.equal(await page.locator('p.outcome').innerText(), 'Not saved');
  assert.equal(await page.locator('#logLevel').inputValue(), '7');
  assert.equal(await page.locator('#debug').inputValue(), typed);
  assert.equal(await page.locator('form b').count(), 0);
  assert.equal(await page.locator('#password').inputValue(), '');
  assert.doesNotMatch(fs.readFileSync(path.join(daemon.configDir, 'config'), 'utf8'), /logLevel=/);
  await screenshot(page, 'server-options-refused-wide');
  // Nobody else sees any of it.
  await page.goto(base() + '/config/options.html');
  assert.equal(await page.locator('#logLevel').inputValue(), before);
  assert.equal(await page.locator('#debug').inputValue(), '');
  assert.equal(await page.locator('p.outcome').count(), 0);
  await page.context().close();
});

serverTest('a number the browser would not send is named in its own error slot', async () => {
  const page = await newPage(viewports.wide, 'de-DE');
  await page.goto(base() + '/config/options.html');
  assert.equal(await page.locator('#logLevel').getAttribute('required'), '');
  await page.locator('#logLevel').evaluate((input) => input.removeAttribute('required'));
  await page.fill('#logLevel', '');
  await page.fill('#password', editorPassword());
  await Promise.all([page.waitForNavigation(), page.click('.writebox button[type=submit]')]);
  assert.equal(await page.locator('p.outcome').innerText(), 'Nicht gespeichert');
  assert.equal(await page.locator('#logLevel + .error').innerText(), 'Bitte eine Zahl eingeben');
  assert.doesNotMatch(fs.readFileSync(path.join(daemon.configDir, 'config'), 'utf8'), /logLevel=/);
  await screenshot(page, 'server-options-field-error-de');
  await page.context().close();
});

serverTest('posting an editor page saves the value into the configuration file', async () => {
  const page = await newPage(viewports.wide);
  await page.goto(base() + '/config/options.html');
  await page.fill('#logLevel', '3');
  await page.fill('#password', editorPassword());
  await Promise.all([page.waitForNavigation(), page.click('.writebox button[type=submit]')]);
  assert.equal(await page.locator('.writebox .error').innerText(), '');
  assert.match(await page.locator('p.outcome').innerText(), /^Saved/);
  // The page answering the post never hands the password back.
  assert.equal(await page.locator('#password').inputValue(), '');
  assert.ok(!(await page.content()).includes(editorPassword()));
  assert.match(fs.readFileSync(path.join(daemon.configDir, 'config'), 'utf8'), /^logLevel=3$/m);
  await screenshot(page, 'server-options-posted-wide');
  // The page shows the saved value from now on (whether or not the reload already ran).
  await page.goto(base() + '/config/options.html');
  assert.equal(await page.locator('#logLevel').inputValue(), '3');
  await page.context().close();
});

// Runs after the post above raised the log level, so the log holds at least that post.
serverTest('the support form shows the log', async () => {
  const page = await newPage(viewports.wide);
  await page.goto(base() + '/config/support.html');
  await page.fill('#password', editorPassword());
  await Promise.all([page.waitForNavigation(), page.click('.writebox button[type=submit]')]);
  assert.ok((await page.locator('#log').innerText()).length > 0);
  assert.equal(await page.locator('#password').inputValue(), '');
  assert.ok(!(await page.content()).includes(editorPassword()));
  await screenshot(page, 'server-support-posted-wide');
  await page.context().close();
});

serverTest('the active configuration page gets the shared parts once', async () => {
  const page = await newPage(viewports.wide);
  await page.goto(base() + '/config.html');
  assert.equal(await page.locator('header.site').count(), 1);
  assert.equal(await page.locator('footer.site').count(), 1);
  assert.match(await page.locator('h1').innerText(), /Configuration of DIDuvuvir/);
  await screenshot(page, 'server-config-wide');
  await page.context().close();
});

serverTest('without the client archive its start page explains the command-line client', async () => {
  const page = await newPage(viewports.narrow);
  await page.goto(base() + '/Korvex/4pluginRSA.html');
  assert.match(await page.locator('h1').innerText(), /Browser client/);
  assert.match(await page.locator('body').innerText(), new RegExp(`/dev/tcp/127\\.0\\.0\\.1/${daemon.port}`));
  await screenshot(page, 'server-client-info-narrow');
  await page.context().close();
});

serverTest('a German reader gets the German pages and texts', async () => {
  const page = await newPage(viewports.narrow, 'de-DE');
  await page.goto(base() + '/Korvex/4pluginRSA.html');
  assert.match(await page.locator('h1').innerText(), /Browser-Client/);
  assert.match(await page.locator('body').innerText(), /Eine Scheibe brennen/);
  await page.goto(base() + '/status.html');
  assert.equal(await page.locator('h1').innerText(), 'Serverstatus');
  assert.match(await page.locator('#connections').innerText(), /Verbindungen/);
  await screenshot(page, 'server-status-de-narrow');
  await page.context().close();
});
