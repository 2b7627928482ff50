// A stand-in for the server's page assembly, reduced to what the layout needs: German
// variants of whole pages for a German reader, the shared
// parts (head, header, footer, the editor's menu and writeBox) pasted in place of the tags
// they replace, the <i18n> texts translated from the message files, the product name,
// version and date tags (an unreplaced <dd/> would open a list item). Other variables,
// the server's tables and the item values stay as they are; check boxes are drawn unticked. It lets the layout be looked at and
// tested before, and independently of, the server's own substitutions.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.svg': 'image/svg+xml',
                '.png': 'image/png', '.js': 'text/javascript' };

function lookup(tables, key) {
  for (const table of tables)
    for (const line of table.split('\n')) {
      if (!line.startsWith(key)) continue;
      const m = /^ *= *(.*)$/.exec(line.slice(key.length));
      if (m) return m[1];
    }
  return key;
}

export function assemble(www, uri, german) {
  const part = (name) => fs.readFileSync(path.join(www, name), 'utf8');
  // The reader's language variant of a page first (status_de.html next to status.html).
  const variant = uri.replace(/(\.[^./]*)$/, '_de$1').slice(1);
  let page = german && fs.existsSync(path.join(www, variant)) ? part(variant) : part(uri.slice(1));
  if (uri.startsWith('/config/')) {
    page = page.replace('<!-- menu -->', part('config/menu'))
               .replace('<!-- writeBox -->', part('config/writeBox'))
               // A check box pair as the server writes one, so that its place can be seen.
               .replace(/<label><!-- (\w+) --><\/label>/g, (_, name) =>
                 `<label><input type="hidden" name="${name}" value="off"><input type="checkbox"` +
                 ` name="${name}" value="on"> ${name}</label>`);
  }
  page = page.replace('<head>', part('head')).replace('<body>', part('header'))
             .replace('</body>', part('footer'));
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  page = page.replaceAll('@PRODUCT@', 'DIDuvuvir').replaceAll('@VERSION@', '2.6.7')
             .replaceAll('<yyyy/>', String(now.getFullYear()))
             .replaceAll('<mm/>', two(now.getMonth() + 1)).replaceAll('<dd/>', two(now.getDate()))
             .replaceAll('<time/>', `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`);
  const tables = (german ? ['messages_de'] : []).concat(['messages']).map(part);
  return page.replace(/<i18n>(.*?)<\/i18n>/gs, (_, key) => lookup(tables, key));
}

// Serves `www` on a free port of 127.0.0.1; resolves to the server.
export function startPreview(www) {
  const server = http.createServer((request, response) => {
    const uri = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    // A directory serves its index page, as the server does.
    const file = path.join(www, uri.endsWith('/') ? uri + 'index.html' : uri);
    if (uri.includes('..') || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end('not found');
      return;
    }
    const type = types[path.extname(file)] ?? 'application/octet-stream';
    const german = /^de\b/.test(request.headers['accept-language'] ?? '');
    const body = file.endsWith('.html') ? assemble(www, path.join('/', path.relative(www, file)), german)
                                        : fs.readFileSync(file);
    response.writeHead(200, { 'Content-Type': type }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
