// What the browser tests share: the browser, the daemon in its private root, and pages
// that ask for a language the way a browser set to it does.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const www = process.env.WWW_DIR ?? path.join(repo, 'www');
export const mimeTypes = process.env.MIME_TYPES ?? path.join(repo, 'etc', 'mime.types');
export const shots = process.env.SCREENSHOT_DIR ?? path.join(repo, 'build', 'screenshots');
const nodeDir = process.env.NODE_DIR ?? here;
export const { chromium } = createRequire(path.join(nodeDir, 'package.json'))('playwright-core');

export const viewports = { wide: { width: 1280, height: 800 }, narrow: { width: 400, height: 800 } };

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
                           args: ['--no-sandbox', '--disable-gpu'] });
}

// The daemon of browser_daemon: resolves to { port, configDir, logDir, daemonOut, binDir,
// vdriveDir, process } once it listens. `env` is added to the daemon's environment.
export function startDaemon(env = {}) {
  const launcher = process.env.BROWSER_DAEMON;
  if (!launcher) return Promise.reject(new Error('BROWSER_DAEMON is not set'));
  const child = spawn(launcher, [www, mimeTypes], { stdio: ['pipe', 'pipe', 'inherit'],
                                                    env: { ...process.env, ...env } });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ ...JSON.parse(line), process: child }));
    child.once('exit', (code) => reject(new Error(`browser_daemon ended with ${code}`)));
  });
}

export async function stopDaemon(daemon) {
  if (!daemon) return;
  daemon.process.stdin.end();
  await new Promise((resolve) => daemon.process.once('exit', resolve));
}

// The header a browser set to `locale` sends: the locale, then its language alone
// ("de-DE,de;q=0.9"). The server takes each entry as it stands (a page or message file
// for de_DE, then for de), so a header of "de-DE" alone would find no German files.
export function acceptLanguage(locale) {
  const language = locale.split('-')[0];
  return language === locale ? locale : `${locale},${language};q=0.9`;
}

// The context gets no `locale` option: with one, playwright sends the bare locale as
// the Accept-Language of every navigation, whatever extraHTTPHeaders says.
export async function newPage(browser, viewport, locale = 'en-US', options = {}) {
  const context = await browser.newContext({
    viewport, extraHTTPHeaders: { 'Accept-Language': acceptLanguage(locale) }, ...options });
  return context.newPage();
}
