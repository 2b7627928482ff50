// The browser client's protocol core (www/Korvex/protocol.js) against a scripted server
// on a fake transport: line reading, reply parsing, argument escaping, the one-reply-per-
// command order, uploads in pieces with backpressure, and the conversation of a job.
//
//   node --test tests/web/korvex_protocol_test.mjs   (WWW_DIR may override)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const www = process.env.WWW_DIR ?? path.resolve(here, '..', '..', 'www');
const P = await import(pathToFileURL(path.join(www, 'Korvex', 'protocol.js')).href);

// A transport whose other end is `serve(line, server)`: it answers text lines with
// server.say(...) and gets binary pieces in server.binary. Sent bytes wait in the
// transport (bufferedAmount) until drain() lets them go, as on a slow link.
function fakeTransport(serve) {
  const server = {
    texts: [], binary: [], maxBuffered: 0, buffered: 0, autoDrain: true,
    say: (...lines) => { for (const l of lines) queueMicrotask(() => t.onText(l)); },
    sayBinary: (bytes) => queueMicrotask(() => t.onBinary(bytes)),
    drain: () => { server.buffered = 0; },
  };
  const t = {
    onText: null, onBinary: null, onClose: null,
    sendText: (s) => { server.texts.push(s); serve(s, server); },
    sendBinary: (bytes) => {
      server.buffered += bytes.length;
      server.maxBuffered = Math.max(server.maxBuffered, server.buffered);
      server.binary.push(Uint8Array.from(bytes));
      serve(null, server);
      if (server.autoDrain) setTimeout(() => { server.buffered = Math.max(0, server.buffered - bytes.length); }, 1);
    },
    bufferedAmount: () => server.buffered,
    close: () => queueMicrotask(() => t.onClose?.('closed')),
  };
  return { transport: t, server };
}

const greeting = ['INFO DIDuvuvir Pro 2.6.7', 'HINT audioCDSupport', 'HINT defaultSpeed 8 4 4',
                  'HINT maxCopies 3', 'HINT maxSpeed 16', 'HINT maxMBTransferPerProject 700',
                  'HINT DVD+R DVD+RW', 'HINT writeProtection', 'INFO Welcome!', 'OK connected'];

// A server that greets at once and answers option and session commands with OK.
function simpleServer(extra = () => false) {
  return fakeTransport((line, s) => {
    if (line === null) return;
    if (extra(line, s)) return;
    s.say(/^(newSession|openSession)/.test(line) ? 'OK ' : 'OK ');
  });
}

async function started(fake) {
  const c = new P.Connection(fake.transport);
  fake.server.say(...greeting);
  const client = new P.Client(c);
  await client.start();
  return { c, client };
}

test('server lines are taken apart into replies, tagged lines and codes', () => {
  const cases = [
    ['OK connected', { kind: 'ok', text: 'connected' }],
    ['OK ', { kind: 'ok', text: '' }],
    ['OK', { kind: 'ok', text: '' }],
    ['ERR no open session', { kind: 'err', text: 'no open session' }],
    ['HINT percentDone 12.340000', { kind: 'tag', tag: 'HINT', text: 'percentDone 12.340000' }],
    ['INFO Please insert a CD-R!', { kind: 'tag', tag: 'INFO', text: 'Please insert a CD-R!' }],
    ['CDRECORD Track 01:    1 of   2 MB written', { kind: 'tag', tag: 'CDRECORD', text: 'Track 01:    1 of   2 MB written' }],
    ['701 sector 12', { kind: 'code', code: 701, text: 'sector 12' }],
    ['905 W3 invalid user ID "a b" -> eject', { kind: 'code', code: 905, writer: 3, text: 'invalid user ID "a b" -> eject' }],
    ['199 1 vdrive0 free', { kind: 'code', code: 199, text: '1 vdrive0 free' }],
    ['OKAY then', { kind: 'other', text: 'OKAY then' }],
    ['garbage', { kind: 'other', text: 'garbage' }],
  ];
  for (const [line, want] of cases) assert.deepEqual(P.parseLine(line), want, line);
});

test('messages become lines whatever way the lines are cut', () => {
  const cases = [
    [['OK a'], ['OK a']],
    [['OK a\n'], ['OK a']],
    [['INFO x\nHINT y\nOK z\n'], ['INFO x', 'HINT y', 'OK z']],
    [['OK crlf\r\n'], ['OK crlf']],
  ];
  for (const [messages, want] of cases) {
    const s = new P.LineSplitter();
    assert.deepEqual(messages.flatMap((m) => s.push(m)), want, JSON.stringify(messages));
  }
  // A stream that cuts a line in two keeps the first half until the rest arrives.
  const s = new P.LineSplitter();
  assert.deepEqual(s.push('HINT per', false), []);
  assert.deepEqual(s.push('centDone 5\nOK', false), ['HINT percentDone 5']);
  assert.deepEqual(s.push(' x\n', false), ['OK x']);
});

test('arguments are escaped so that each stays one word the server decodes back', () => {
  const cases = [
    ['plain.txt', 'plain.txt'],
    ['My Disc', 'My%20Disc'],
    ['100%', '100%25'],
    ['tab\there', 'tab%09here'],
    ['line\nfeed', 'line%0Afeed'],
    ['Größe', 'Gr%F6%DFe'],
    ['€uro', '%u20ACuro'],
    ['日本/ファイル', '%u65E5%u672C/%u30D5%u30A1%u30A4%u30EB'],
    ['smile 😀', 'smile%20_'],
    ['nul\u0000', 'nul_'],
    ['"quotes" & <tags>', '"quotes"%20&%20<tags>'],
  ];
  for (const [text, want] of cases) {
    const escaped = P.escapeArgument(text);
    assert.equal(escaped, want, text);
    assert.doesNotMatch(escaped, /[\s\x00-\x1f\x7f]/, text);
  }
  // Names in replies come back as the user wrote them (characters within four digits).
  for (const [text] of cases.slice(0, 8)) assert.equal(P.unescapeText(P.escapeArgument(text)), text);
});

test('names the server would refuse are found before anything is sent', () => {
  const cases = [['a/b/c.txt', null], ['..x/y', null], ['a/../b', 'file name contains /../'],
                 ['..', 'file name contains /../'], ['', 'empty name'], ['//', 'empty name']];
  for (const [name, want] of cases) assert.equal(P.nameProblem(name), want, name);
});

test('the greeting hints become the settings and limits of the page', () => {
  const s = P.parseHints(greeting.filter((l) => l.startsWith('HINT ')).map((l) => l.slice(5)));
  assert.equal(s.anonymousUse, false);
  assert.equal(s.audio, true);
  assert.equal(s.maxCopies, 3);
  assert.equal(s.maxSpeed, 16);
  assert.equal(s.maxMBTransfer, 700);
  assert.deepEqual(s.defaultSpeed, { data: 8, audio: 4, rw: 4 });
  assert.deepEqual(s.dvdMedia, ['DVD+R', 'DVD+RW']);
  assert.equal(s.writeProtection, true);
  assert.equal(s.verify, false);
  assert.deepEqual(P.mediaFor(s), ['CD-R', 'CD-RW', 'DVD+R', 'DVD+RW']);
  // A server without the copy hint has maxCopies 1; anonymous use is said by its hint.
  const bare = P.parseHints(['anonymousUse']);
  assert.equal(bare.anonymousUse, true);
  assert.equal(bare.maxCopies, 1);
  assert.deepEqual(bare.dvdMedia, []);
});

test('options are sent within the server limits, and only those the user set', () => {
  const client = new P.Client(null);
  client.settings = P.parseHints(['maxSpeed 16', 'maxCopies 3', 'verify']);
  assert.deepEqual(client.optionCommands({ medium: 'DVD+R', speed: 99, copies: 5, verify: true,
                                           volumeID: 'A Volume ID longer than thirty-two chars',
                                           joliet: true, rockRidge: true, closed: true, key: 'my key' }),
                   ['setMedium DVD+R', 'setSpeed 16', 'setCopies 3', 'setVerify',
                    'setVolumeID A%20Volume%20ID%20longer%20than%20thirty-t', 'setJoliet',
                    'setRockRidge', 'setCloseCD', 'setAcceptKey my%20key']);
  assert.deepEqual(client.optionCommands({ speed: 4, copies: 1 }), ['setSpeed 4']);
  client.settings = P.parseHints([]);
  // Without the verify hint the server would answer "not supported": not asked.
  assert.deepEqual(client.optionCommands({ verify: true, copies: 2 }), ['setCopies 1']);
});

test('the greeting is kept until asked for, and commands wait for the reply before them', async () => {
  const fake = fakeTransport((line, s) => {
    if (line === 'slow') setTimeout(() => s.say('HINT working', 'OK slow done'), 20);
    else if (line === 'bad') s.say('ERR unknown command');
    else if (line !== null) s.say('OK ');
  });
  const c = new P.Connection(fake.transport);
  fake.server.say(...greeting);
  await new Promise((r) => setTimeout(r, 5));
  const g = await c.greeting();
  assert.deepEqual(g.info, ['DIDuvuvir Pro 2.6.7', 'Welcome!']);
  assert.equal(g.text, 'connected');
  assert.equal(g.settings.maxSpeed, 16);

  const seen = [];
  const first = c.command('slow', (l) => seen.push(l.text));
  const second = c.command('bad');
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(fake.server.texts, ['slow'], 'the second command waits for the first reply');
  assert.deepEqual(await first, { ok: true, text: 'slow done', lines: [{ kind: 'tag', tag: 'HINT', text: 'working' }] });
  assert.deepEqual(seen, ['working']);
  assert.equal((await second).ok, false);
  await assert.rejects(c.must('bad'), (e) => e.message === 'unknown command');
  // The connection ending fails the command that waits, and every later one.
  const pending = c.command('never', () => {});
  fake.server.texts.length = 0;
  fake.transport.onClose('gone');
  await assert.rejects(pending, /gone/);
  await assert.rejects(c.command('noop'), /gone/);
});

test('a refused greeting is an error with the server text', async () => {
  const fake = fakeTransport(() => {});
  const c = new P.Connection(fake.transport);
  fake.server.say('INFO DIDuvuvir Pro 2.6.7', 'ERR 2 users (the maximum) are already connected');
  await assert.rejects(c.greeting(), /2 users \(the maximum\)/);
});

// A server that stores uploads: "putFile name n mode time" then n bytes in binary pieces.
function uploadServer() {
  const files = {};
  let pending = null;
  const fake = fakeTransport((line, s) => {
    if (line === null) {
      const piece = s.binary[s.binary.length - 1];
      pending.parts.push(piece);
      pending.left -= piece.length;
      if (pending.left < 0) throw new Error('more bytes than announced');
      if (pending.left === 0) {
        files[pending.name] = Buffer.concat(pending.parts);
        pending = null;
        s.say('OK file stored');
      }
      return;
    }
    const m = /^put(?:File (\S+)|Track (\S+)) (\d+)/.exec(line);
    if (m) {
      pending = { name: m[1] ?? `track:${m[2]}`, left: Number(m[3]), parts: [] };
      if (pending.left === 0) {
        files[pending.name] = Buffer.alloc(0);
        pending = null;
        s.say('OK file stored');
      }
      return;
    }
    s.say('OK ');
  });
  return { fake, files };
}

test('an upload goes in pieces behind its line, never more than the high-water mark waiting', async () => {
  const { fake, files } = uploadServer();
  const { client } = await started(fake);
  const data = new Uint8Array(P.PIECE * 5 + 1234).map((_, i) => (i * 7) % 251);
  const progress = [];
  await client.putFile('dir/Größe 1.bin', new Blob([data]), { mode: 0o600, time: 1e12,
                                                              onProgress: (p) => progress.push(p) });
  const line = fake.server.texts.find((t) => t.startsWith('putFile'));
  assert.equal(line, `putFile dir/Gr%F6%DFe%201.bin ${data.length} 600 1000000000`);
  assert.deepEqual(fake.server.binary.map((b) => b.length),
                   [P.PIECE, P.PIECE, P.PIECE, P.PIECE, P.PIECE, 1234]);
  assert.deepEqual(new Uint8Array(files['dir/Gr%F6%DFe%201.bin']), data);
  assert.ok(fake.server.maxBuffered <= P.HIGH_WATER + P.PIECE, `${fake.server.maxBuffered} buffered`);
  const last = progress[progress.length - 1];
  assert.equal(last.sent, data.length);
  assert.equal(last.total, data.length);
  assert.ok(progress.every((p, i) => i === 0 || p.sent >= progress[i - 1].sent), 'progress only grows');

  // An empty file is its line alone; a track goes the same way as a file.
  await client.putFile('empty', new Uint8Array(0));
  assert.equal(files.empty.length, 0);
  await client.putTrack('wav', new Uint8Array(100));
  assert.equal(files['track:wav'].length, 100);
  assert.ok(fake.server.texts.includes('putTrack wav 100'));
});

test('an upload with a bad name sends nothing, and a refused one reports the server text', async () => {
  const { fake } = uploadServer();
  const { client } = await started(fake);
  const before = fake.server.texts.length;
  await assert.rejects(client.putFile('a/../b', new Uint8Array(10)), /file name contains/);
  await assert.rejects(client.mkdir('..'), /file name contains/);
  assert.equal(fake.server.texts.length, before);

  const refusing = simpleServer((line, s) => {
    if (line.startsWith('putFile')) { s.say('ERR no open session'); return true; }
    return false;
  });
  const r = await started(refusing);
  await assert.rejects(r.client.putFile('x', new Uint8Array(0)), /no open session/);
});

test('mkdir and sessions send what the server expects', async () => {
  const fake = simpleServer((line, s) => {
    if (line.startsWith('openSession')) { s.say('HINT files 4', 'HINT tracks 2', 'OK '); return true; }
    return false;
  });
  const { client } = await started(fake);
  await client.mkdir('Neuer Ordner/ü', { mode: 0o755, time: 86400000 });
  assert.deepEqual(await client.openSession('mein Projekt', true), { files: 4, tracks: 2 });
  assert.deepEqual(await client.openSession(), { files: 0, tracks: 0 });
  assert.deepEqual(fake.server.texts.slice(-3),
                   ['mkdir Neuer%20Ordner/%FC 755 86400', 'openSession mein%20Projekt', 'newSession']);
});

// A burn as the server tells it: queued, a writer report, reserved, a foreign disc, the
// accepted key, the image, the writing, the verification.
const burnLines = [
  'HINT rank 2', '199 1 vdrive0 reserved 00:09:58', '199 2 vdrive1 writing 40%', 'HINT rank 1',
  'INFO Please insert a CD-R!', 'HINT writer reserved', 'HINT Medium detected. Reading TOC...',
  'HINT Medium not empty. Reading user ID...', '903 Theirs', '905 invalid user ID "Theirs" -> eject',
];
const afterAccept = [
  'HINT Medium detected. Reading TOC...', '903 Theirs', 'HINT CD detected', 'HINT making image',
  'MKISOFS  50.00% done, estimate finish', 'HINT percentDone 50.000000', 'HINT image ready',
  'HINT cdrecord started', 'HINT percentDone 25.000000', 'HINT Track 01: 3 of 4', 'HINT fixating',
  'HINT percentDone 100', 'HINT verifying', 'OK cdrecord success',
];

test('a burn job reports queue, writers, stages, progress with time left and the disc check', async () => {
  let clock = 0;
  const fake = fakeTransport((line, s) => {
    if (line === 'burnSession') s.say(...burnLines);
    else if (line === 'setAcceptKey2 Theirs') s.say(...afterAccept.slice(0, 8));
    else if (line === 'next') s.say(...afterAccept.slice(8));
  });
  const c = new P.Connection(fake.transport, { now: () => clock });
  fake.server.say('OK connected');
  await c.greeting();
  const client = new P.Client(c);
  client.settings = P.parseHints([]);
  const events = [];
  const job = client.job('burnSession', (e) => events.push(e));
  await new Promise((r) => setTimeout(r, 5));
  const check = events.find((e) => e.type === 'check').check;
  assert.deepEqual(check, { code: 905, key: 'Theirs', text: 'invalid user ID "Theirs" -> eject' });
  clock = 1000;
  job.accept(check);
  await new Promise((r) => setTimeout(r, 5));
  clock = 11000;  // ten seconds into the writing stage
  c.send('next');
  const reply = await job.done;
  assert.equal(reply.ok, true);
  assert.equal(reply.text, 'cdrecord success');
  // The answer to the check is sent at once and gets no reply of its own.
  assert.deepEqual(fake.server.texts, ['burnSession', 'setAcceptKey2 Theirs', 'next']);

  const brief = events.map((e) => {
    switch (e.type) {
      case 'stage': return `stage ${e.stage}`;
      case 'rank': return `rank ${e.rank}`;
      case 'writers': return `writers ${e.writers.map((w) => `${w.number}:${w.state}`).join(',')}`;
      case 'insert': return `insert ${e.text}`;
      case 'progress': return `progress ${e.stage} ${e.percent} ${e.secondsLeft}`;
      case 'check': return `check ${e.check.code}`;
      case 'tool': return `tool ${e.tag}`;
      default: return `${e.type} ${e.text}`;
    }
  });
  assert.deepEqual(brief, [
    'rank 2', 'writers 1:reserved 00:09:58', 'writers 1:reserved 00:09:58,2:writing 40%', 'rank 1',
    'insert Please insert a CD-R!', 'stage reserved', 'stage checking', 'check 905',
    'stage detected', 'stage image', 'tool MKISOFS', 'progress image 50 null',
    'stage writing', 'progress writing 25 30', 'progress writing 75 3', 'stage fixating',
    'progress fixating 100 0', 'stage verifying', 'stage done',
  ]);
});

test('cancel is sent at once during a wait, and the job ends with the server reason', async () => {
  const fake = fakeTransport((line, s) => {
    if (line === 'burnSession') s.say('INFO Please insert a CD-R!', 'HINT writer reserved');
    else if (line === 'cancel') s.say('ERR reservation cancelled');
    else if (line === 'noop') s.say('OK ');
  });
  const c = new P.Connection(fake.transport);
  fake.server.say('OK connected');
  await c.greeting();
  const client = new P.Client(c);
  const stages = [];
  const job = client.job('burnSession', (e) => e.type === 'stage' && stages.push(e.stage));
  const after = c.command('noop');
  await new Promise((r) => setTimeout(r, 5));
  job.cancel();
  const reply = await job.done;
  assert.deepEqual(reply.ok, false);
  assert.equal(reply.text, 'reservation cancelled');
  assert.deepEqual(stages, ['reserved']);
  assert.deepEqual(fake.server.texts, ['burnSession', 'cancel']);
  // The command queued behind the job goes only after the job's reply.
  assert.equal((await after).ok, true);
  assert.deepEqual(fake.server.texts, ['burnSession', 'cancel', 'noop']);
});

test('a job whose connection ends fails with the reason, and sends nothing after it', async () => {
  const fake = fakeTransport((line, s) => {
    if (line === 'burnSession') s.say('HINT writer reserved');
  });
  const c = new P.Connection(fake.transport);
  fake.server.say('OK connected');
  await c.greeting();
  const job = new P.Client(c).job('burnSession', () => {});
  await new Promise((r) => setTimeout(r, 5));
  fake.transport.onClose('connection closed (1006)');
  await assert.rejects(job.done, /connection closed \(1006\)/);
  job.cancel();
  job.accept({ code: 902 });
  assert.deepEqual(fake.server.texts, ['burnSession']);
});

test('each disc check has its answer, and a refused medium names both types', async () => {
  const cases = [
    [{ code: 901 }, 'setAcceptMedium'],
    [{ code: 902 }, 'setAcceptEmptyCD'],
    [{ code: 904 }, 'setAcceptWithoutUserID'],
    [{ code: 905, key: 'Theirs' }, 'setAcceptKey2 Theirs'],
    [{ code: 905, key: 'a b,ü' }, 'setAcceptKey2 a%20b,%FC'],
    [{ code: 905, key: '' }, 'setAcceptKey2 default'],
    [{ code: 903 }, null],
  ];
  for (const [check, want] of cases) assert.equal(P.acceptCommand(check), want, JSON.stringify(check));

  const events = [];
  const t = new P.JobTracker((e) => events.push(e));
  for (const line of ['901 DVD-RW', '901 DVD+R expected, DVD-RW found -> eject', '902 medium is blank -> eject',
                      '904 no user ID -> eject'])
    t.line(P.parseLine(line));
  assert.deepEqual(events.map((e) => e.check), [
    { code: 901, wanted: 'DVD+R', found: 'DVD-RW', text: 'DVD+R expected, DVD-RW found -> eject' },
    { code: 902, text: 'medium is blank -> eject' },
    { code: 904, text: 'no user ID -> eject' },
  ]);
});

test('time left follows the progress of the stage it is in', () => {
  const cases = [
    // [seconds into the stage, percent, seconds left]
    [0, 0, null], [10, 0, null], [10, 50, 10], [30, 25, 90], [5, 99.5, 0], [60, 100, 0], [0, 40, null],
  ];
  for (const [seconds, percent, left] of cases) {
    let clock = 0;
    const t = new P.JobTracker(() => {}, () => clock);
    clock = seconds * 1000;
    assert.equal(t.estimate(percent), left, `${percent}% after ${seconds} s`);
  }
});

test('an image arrives as sectors behind their 701 lines, with dummies named by 702', async () => {
  const sector = (n) => new Uint8Array(2048).fill(n);
  const fake = fakeTransport((line, s) => {
    if (line !== 'createImage') return;
    s.say('HINT writer reserved', 'HINT CD detected', 'HINT making image', '701 sector 1');
    s.sayBinary(sector(1));
    s.say('702 5000 big.bin', '701 sector 3');
    s.sayBinary(sector(3));
    s.say('MKISOFS 99.9% done', '701 sector 4');
    s.sayBinary(sector(4));
    s.say('OK cdrecord success');
  });
  const c = new P.Connection(fake.transport);
  fake.server.say('OK connected');
  await c.greeting();
  const client = new P.Client(c);
  const received = [];
  const events = [];
  const job = client.job('createImage', (e) => events.push(e), { onData: (b) => received.push(b[0]) });
  const reply = await job.done;
  assert.equal(reply.ok, true);
  assert.equal(reply.sectors, 3);
  assert.deepEqual(received, [1, 3, 4]);
  assert.deepEqual(events.filter((e) => e.type === 'dummy'), [{ type: 'dummy', text: '5000 big.bin' }]);
  // Binary messages after the job are nobody's: they do not reach its sink.
  fake.transport.onBinary(sector(9));
  assert.deepEqual(received, [1, 3, 4]);
});

test('a project is kept as project words and read back the same', async () => {
  const plan = { type: 'data',
                 options: { medium: 'DVD+RW', speed: 4, copies: 2, verify: true, joliet: true,
                            rockRidge: false, closed: true, volumeID: 'Ferien 2026 €' },
                 entries: [{ path: 'Fotos/Strand & Meer', dir: true },
                           { path: 'Fotos/Strand & Meer/bild 1.jpg', size: 123456 }] };
  const lines = P.projectLines(plan);
  for (const line of lines) {
    assert.match(line.split(' ')[0], /^(add|boot|medium|mkdir|mv|rm|type)$/, line);
    assert.ok(line.length < 1024, line);
  }
  assert.deepEqual(P.parseProject(lines), plan);

  const saved = [];
  const fake = simpleServer((line, s) => {
    if (line.startsWith('listProjects')) {
      s.say('HINT Ferien%202026 3 0 2048 1767225600', 'HINT b 0 1 10 0', 'OK ');
      return true;
    }
    if (line.startsWith('loadProject')) { s.say(...saved.map((l) => `HINT ${l}`), 'OK '); return true; }
    saved.push(line);
    return false;
  });
  const { client } = await started(fake);
  saved.length = 0;
  await client.saveProject('Ferien 2026', lines);
  assert.deepEqual(saved, ['saveProject Ferien%202026', ...lines, 'noop']);
  saved.splice(0, 1);
  saved.pop();
  assert.deepEqual(P.parseProject(await client.loadProject('Ferien 2026')), plan);
  assert.deepEqual(await client.listProjects(), [
    { name: 'Ferien 2026', files: 3, tracks: 0, kilobytes: 2048, time: 1767225600 },
    { name: 'b', files: 0, tracks: 1, kilobytes: 10, time: 0 }]);
});

test('the client announces its protocol level and logs in with escaped words', async () => {
  const fake = simpleServer((line, s) => {
    if (line.startsWith('login ')) {
      s.say(line === 'login anna p%20w' ? 'OK LOGIN completed' : 'ERR Invalid password.');
      return true;
    }
    return false;
  });
  const { client } = await started(fake);
  assert.deepEqual(fake.server.texts.slice(0, 2), ['setProtocol 4', 'system Browser Korvex']);
  assert.equal(client.needsLogin, true);
  await assert.rejects(client.login('anna', 'wrong'), /Invalid password/);
  assert.equal(client.loggedIn, false);
  await client.login('anna', 'p w');
  assert.equal(client.loggedIn, true);
});
