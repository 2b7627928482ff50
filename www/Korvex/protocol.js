// The browser client's side of the command protocol, without any page in it: how lines
// are read and taken apart, how arguments are escaped, and the conversations of the
// commands (one reply per line; uploads; the events of a write job). The page (korvex.js)
// drives it and shows what it reports; node's test runner drives it against a fake
// transport.
//
// A transport carries one command connection: the client sends each command line as one
// text message and upload bytes as binary messages; the server sends each line as one
// text message and the sectors of an image as binary messages. Its shape:
//   sendText(string), sendBinary(Uint8Array), bufferedAmount() -> bytes not yet sent,
//   close(); and the handlers the connection sets: onText(string), onBinary(Uint8Array),
//   onClose(reason).

// The protocol level the page speaks: arguments %-escaped, names in UTF-8.
export const PROTOCOL = 4;
// Upload pieces and how much may wait in the transport before the next piece goes.
export const PIECE = 256 * 1024;
export const HIGH_WATER = 4 * PIECE;

// ------------------------------------------------------------------ lines and texts

// Splits what arrives into lines. A message normally holds one line, with or without its
// line feed; this also copes with several lines in one message and a line split over two.
export class LineSplitter {
  constructor() { this.rest = ''; }
  // The complete lines in `text` (after what was left over), without line ends.
  push(text, messageEndsLine = true) {
    const all = this.rest + text;
    const parts = all.split('\n');
    this.rest = parts.pop();
    if (messageEndsLine && this.rest !== '') {
      parts.push(this.rest);
      this.rest = '';
    }
    return parts.map((line) => line.replace(/\r$/, ''));
  }
}

const TAGS = new Set(['INFO', 'HINT', 'CDRECORD', 'MKISOFS', 'DIDazozod']);

// One line from the server as { kind, text, ... }:
//   kind 'ok' / 'err' (the one reply of a command), 'tag' (with `tag`: INFO, HINT, tool
//   output), 'code' (with the number `code` and, at protocol levels above 4, `writer`),
//   'other' for anything else (kept so that nothing is lost).
export function parseLine(line) {
  let m = /^(OK|ERR)(?: (.*))?$/.exec(line);
  if (m) return { kind: m[1] === 'OK' ? 'ok' : 'err', text: m[2] ?? '' };
  m = /^(\d{3}) (?:W(\d{1,2}) )?(.*)$/.exec(line);
  if (m) {
    const parsed = { kind: 'code', code: Number(m[1]), text: m[3] };
    if (m[2] !== undefined) parsed.writer = Number(m[2]);
    return parsed;
  }
  m = /^(\S+) ?(.*)$/.exec(line);
  if (m && TAGS.has(m[1])) return { kind: 'tag', tag: m[1], text: m[2] };
  return { kind: 'other', text: line };
}

// An argument as the server decodes it at protocol level 4: printable ASCII other than
// '%' stays, every other character becomes %XX (up to U+00FF) or %uXXXX. The server makes
// UTF-8 names of codes above 127. Characters beyond the four digits (emoji and the like)
// cannot be said and become '_'; so does NUL, which the server would refuse anyway.
export function escapeArgument(text) {
  let out = '';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    if (code > 0x20 && code < 0x7f && ch !== '%') out += ch;
    else if (code === 0 || code > 0xffff) out += '_';
    else if (code <= 0xff) out += '%' + code.toString(16).toUpperCase().padStart(2, '0');
    else out += '%u' + code.toString(16).toUpperCase().padStart(4, '0');
  }
  return out;
}

// The reverse for names in reply lines (listings, projects): %XX and %uXXXX are codes.
export function unescapeText(text) {
  return String(text).replace(/%u([0-9A-Fa-f]{4})|%([0-9A-Fa-f]{2})/g,
    (_, four, two) => String.fromCharCode(parseInt(four ?? two, 16)));
}

// The client-side form of the server's name rule: no component may be "..", and a name
// must say something. Returns a reason, or null for a good name.
export function nameProblem(name) {
  if (typeof name !== 'string' || name.replace(/\//g, '') === '') return 'empty name';
  if (name.split('/').some((part) => part === '..')) return 'file name contains /../';
  return null;
}

// The greeting's HINT lines as the settings a client needs.
export function parseHints(hints) {
  const out = { anonymousUse: false, managedAccounts: false, verify: false,
                writeProtection: false, audio: false, mp3: false, ogg: false, copy: false,
                saveImageAs: false, cdrdao: false, overburn: false, askForProjectInfo: false,
                maxSpeed: null, maxCopies: 1, maxMBTransfer: null, defaultSpeed: null,
                dvdMedia: [] };
  const flags = { anonymousUse: 'anonymousUse', managedAccounts: 'managedAccounts',
                  verify: 'verify', writeProtection: 'writeProtection',
                  audioCDSupport: 'audio', mp3: 'mp3', ogg: 'ogg', copySupport: 'copy',
                  saveImageAs: 'saveImageAs', cdrdao: 'cdrdao', overburnSupport: 'overburn',
                  askForProjectInfo: 'askForProjectInfo' };
  for (const hint of hints) {
    const words = hint.trim().split(/\s+/);
    if (words[0] in flags) out[flags[words[0]]] = true;
    else if (words[0] === 'maxSpeed') out.maxSpeed = Number(words[1]);
    else if (words[0] === 'maxCopies') out.maxCopies = Number(words[1]);
    else if (words[0] === 'maxMBTransferPerProject') out.maxMBTransfer = Number(words[1]);
    else if (words[0] === 'defaultSpeed')
      out.defaultSpeed = { data: Number(words[1]), audio: Number(words[2]), rw: Number(words[3]) };
    else if (words.length && words.every((w) => /^DVD[-+]RW?$/.test(w))) out.dvdMedia = words;
  }
  return out;
}

// The media a user may choose, given what the server said it writes.
export function mediaFor(hints) {
  return ['CD-R', 'CD-RW', ...hints.dvdMedia];
}

// ------------------------------------------------------------------ job conversations

// Stage names of a job, in the order a write passes them. The page has a text for each.
export const STAGES = ['queued', 'reserved', 'checking', 'detected', 'blanking', 'image',
                       'writing', 'fixating', 'verifying', 'done'];

const STAGE_HINTS = [
  ['writer reserved', 'reserved'],
  ['Medium detected. Reading TOC...', 'checking'],
  ['Medium not empty. Reading user ID...', 'checking'],
  ['CD detected', 'detected'],
  ['blanking TOC', 'blanking'],
  ['making image', 'image'],
  ['image ready', 'image'],
  ['cdrecord started', 'writing'],
  ['growisofs started', 'writing'],
  ['dvd-format started', 'writing'],
  ['fixating', 'fixating'],
  ['verifying', 'verifying'],
];

// The commands that answer a disc check while the job waits; none of them gets a reply.
export function acceptCommand(check) {
  switch (check.code) {
    case 901: return 'setAcceptMedium';
    case 902: return 'setAcceptEmptyCD';
    case 904: return 'setAcceptWithoutUserID';
    case 905: return 'setAcceptKey2 ' + (check.key === '' ? 'default' : escapeArgument(check.key));
    default: return null;
  }
}

// Follows one job's lines and turns them into what a user is shown. `emit(event)` gets:
//   { type: 'stage', stage }                       a new stage (STAGES)
//   { type: 'rank', rank }                         place in the writer queue (1 = next)
//   { type: 'writers', writers: [{number, name, state}] }   the writer report of a wait
//   { type: 'insert', text }                       the server's request for a disc
//   { type: 'progress', stage, percent, secondsLeft }       secondsLeft null until known
//   { type: 'check', check: {code, found, wanted, key, text} }   a disc was refused
//   { type: 'info', text } / { type: 'tool', tag, text }     other lines, for the log
//   { type: 'dummy', text }                        a 702 placeholder in an image
// `now()` gives milliseconds (injected so that the estimate can be tested).
export class JobTracker {
  constructor(emit, now = () => Date.now()) {
    this.emit = emit;
    this.now = now;
    this.stage = 'queued';
    this.stageStart = now();
    this.lastKey = null;
    this.foundMedium = null;
    this.writers = [];
  }

  setStage(stage) {
    if (stage === this.stage) return;
    this.stage = stage;
    this.stageStart = this.now();
    this.emit({ type: 'stage', stage });
  }

  // Time left in the stage from the progress made in it so far: a straight line through
  // the start of the stage and now.
  estimate(percent) {
    const elapsed = (this.now() - this.stageStart) / 1000;
    if (percent <= 0 || percent >= 100 || elapsed <= 0) return percent >= 100 ? 0 : null;
    return Math.round(elapsed * (100 - percent) / percent);
  }

  progress(percent) {
    const p = Math.max(0, Math.min(100, percent));
    this.emit({ type: 'progress', stage: this.stage, percent: p, secondsLeft: this.estimate(p) });
  }

  // Takes one parsed line of the job (not its final OK or ERR).
  line(parsed) {
    if (parsed.kind === 'tag' && parsed.tag === 'HINT') return this.hint(parsed.text);
    if (parsed.kind === 'tag' && parsed.tag === 'INFO') {
      if (/^Please insert/.test(parsed.text)) this.emit({ type: 'insert', text: parsed.text });
      else this.emit({ type: 'info', text: parsed.text });
      return;
    }
    if (parsed.kind === 'tag') return this.emit({ type: 'tool', tag: parsed.tag, text: parsed.text });
    if (parsed.kind === 'code') return this.code(parsed.code, parsed.text);
    this.emit({ type: 'info', text: parsed.text });
  }

  hint(text) {
    let m = /^rank (\d+)$/.exec(text);
    if (m) {
      this.setStage('queued');
      return this.emit({ type: 'rank', rank: Number(m[1]) });
    }
    m = /^percentDone (-?[\d.]+)$/.exec(text);
    if (m) return this.progress(Number(m[1]));
    m = /^Track \d+: (\d+) of (\d+)$/.exec(text);
    if (m) return Number(m[2]) > 0 ? this.progress(Number(m[1]) * 100 / Number(m[2])) : undefined;
    for (const [hint, stage] of STAGE_HINTS) {
      if (text === hint) {
        this.setStage(stage);
        if (stage === 'reserved') this.foundMedium = null;
        return;
      }
    }
    this.emit({ type: 'info', text });
  }

  code(code, text) {
    if (code === 199) {
      const m = /^(\d+) (\S+) (.*)$/.exec(text);
      if (!m) return;
      const entry = { number: Number(m[1]), name: m[2], state: m[3] };
      // A report begins again at writer 1.
      if (entry.number === 1) this.writers = [];
      this.writers.push(entry);
      return this.emit({ type: 'writers', writers: [...this.writers] });
    }
    if (code === 901) {
      const m = /^(.*) expected, (.*) found -> eject$/.exec(text);
      if (!m) {
        this.foundMedium = text;
        return;
      }
      return this.emit({ type: 'check', check: { code, wanted: m[1], found: m[2], text } });
    }
    if (code === 903) {
      this.lastKey = text;
      return;
    }
    if (code === 905) {
      const m = /^invalid user ID "(.*)" -> eject$/.exec(text);
      const key = m ? m[1] : (this.lastKey ?? '');
      return this.emit({ type: 'check', check: { code, key, text } });
    }
    if (code === 902 || code === 904) return this.emit({ type: 'check', check: { code, text } });
    if (code === 702) return this.emit({ type: 'dummy', text });
    if (code === 701) return;
    this.emit({ type: 'info', text: `${code} ${text}` });
  }
}

// ------------------------------------------------------------------ the connection

// A refusal by the server (with its reply) or the end of the connection.
export class ProtocolError extends Error {
  constructor(message, reply) {
    super(message);
    this.reply = reply;
  }
}

// Upload data: a Uint8Array, or anything with `size` and `slice(a, b).arrayBuffer()`
// (a browser File or Blob).
async function pieceOf(data, start, end) {
  if (data instanceof Uint8Array) return data.subarray(start, end);
  return new Uint8Array(await data.slice(start, end).arrayBuffer());
}
const sizeOf = (data) => (data instanceof Uint8Array ? data.length : data.size);

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One command connection. Commands run one at a time, each ending with its one OK or ERR;
// `send` puts a line out at once without waiting for a reply (cancel, and the answers to
// disc checks, which get none).
export class Connection {
  constructor(transport, { now = () => Date.now() } = {}) {
    this.transport = transport;
    this.now = now;
    this.splitter = new LineSplitter();
    this.waiting = [];          // lines that came while nobody listened
    this.current = null;        // { onLine, resolve, reject, lines } of the running command
    this.queue = Promise.resolve();
    this.closed = null;
    this.onBinary = null;       // set by a job that receives image data
    this.onEvent = null;        // every line, for the page's log
    transport.onText = (text) => {
      for (const line of this.splitter.push(text)) {
        this.onEvent?.(line);
        this.take(line);
      }
    };
    transport.onBinary = (bytes) => {
      if (this.onBinary) this.onBinary(bytes);
    };
    transport.onClose = (reason) => this.fail(reason || 'connection closed');
  }

  take(line) {
    const parsed = parseLine(line);
    const c = this.current;
    if (!c) {
      // The greeting comes before anyone asks for it; it waits for the first listener.
      this.waiting.push(line);
      return;
    }
    if (parsed.kind === 'ok' || parsed.kind === 'err') {
      this.current = null;
      const reply = { ok: parsed.kind === 'ok', text: parsed.text, lines: c.lines };
      c.resolve(reply);
      return;
    }
    c.lines.push(parsed);
    c.onLine?.(parsed);
  }

  fail(reason) {
    if (this.closed) return;
    this.closed = String(reason);
    const c = this.current;
    this.current = null;
    c?.reject(new ProtocolError(this.closed));
  }

  // Waits for one reply (OK or ERR) and the lines before it; the lines go to onLine too.
  expectReply(onLine) {
    if (this.closed) return Promise.reject(new ProtocolError(this.closed));
    const reply = new Promise((resolve, reject) => {
      this.current = { onLine, resolve, reject, lines: [] };
    });
    while (this.current && this.waiting.length) this.take(this.waiting.shift());
    return reply;
  }

  // The greeting: INFO and HINT lines, then OK connected or ERR why not.
  async greeting() {
    const reply = await this.serial(() => this.expectReply());
    const info = reply.lines.filter((l) => l.kind === 'tag' && l.tag === 'INFO').map((l) => l.text);
    const hints = reply.lines.filter((l) => l.kind === 'tag' && l.tag === 'HINT').map((l) => l.text);
    if (!reply.ok) throw new ProtocolError(reply.text, reply);
    return { info, hints, settings: parseHints(hints), text: reply.text };
  }

  // Runs `task` after every command before it has its reply.
  serial(task) {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => {});
    return run;
  }

  // Sends a line now, outside the order of replies.
  send(line) {
    if (this.closed) throw new ProtocolError(this.closed);
    this.transport.sendText(line);
  }

  // One command; resolves with { ok, text, lines } (ERR too); rejects only when the
  // connection ends first.
  command(line, onLine) {
    return this.serial(() => {
      if (this.closed) throw new ProtocolError(this.closed);
      const reply = this.expectReply(onLine);
      this.send(line);
      return reply;
    });
  }

  // As `command`, but an ERR rejects with the server's text.
  async must(line, onLine) {
    const reply = await this.command(line, onLine);
    if (!reply.ok) throw new ProtocolError(reply.text, reply);
    return reply;
  }

  // Sends `data` as binary pieces behind the line, never letting more than HIGH_WATER
  // wait in the transport; `onProgress({sent, total, rate})` follows the bytes that left.
  async stream(line, data, onProgress) {
    return this.serial(async () => {
      if (this.closed) throw new ProtocolError(this.closed);
      const total = sizeOf(data);
      const reply = this.expectReply();
      this.send(line);
      const start = this.now();
      let queued = 0;
      const report = () => {
        const sent = Math.max(0, queued - this.transport.bufferedAmount());
        const seconds = (this.now() - start) / 1000;
        onProgress?.({ sent, total, rate: seconds > 0 ? sent / seconds : 0 });
      };
      for (let at = 0; at < total && !this.closed; at += PIECE) {
        while (this.transport.bufferedAmount() > HIGH_WATER && !this.closed) {
          report();
          await pause(20);
        }
        if (this.closed) break;
        const piece = await pieceOf(data, at, Math.min(total, at + PIECE));
        this.transport.sendBinary(piece);
        queued += piece.length;
      }
      while (this.transport.bufferedAmount() > 0 && !this.closed) {
        report();
        await pause(20);
      }
      report();
      return reply;
    });
  }

  close() {
    this.transport.close();
    this.fail('connection closed');
  }
}

// ------------------------------------------------------------------ the client

// Mode and time arguments of an upload: octal mode, seconds since the epoch.
const modeOf = (mode) => (mode ?? 0o644).toString(8);
const secondsOf = (ms) => Math.floor((ms ?? Date.now()) / 1000);

// The operations of the page, each one command conversation. Every method resolves with
// the final reply or rejects with a ProtocolError carrying the server's text.
export class Client {
  constructor(connection) {
    this.c = connection;
    this.settings = null;
    this.greetingInfo = [];
    this.hints = [];
    this.loggedIn = false;
  }

  // Greeting, then the protocol level this client speaks and who it is.
  async start() {
    const g = await this.c.greeting();
    this.settings = g.settings;
    this.greetingInfo = g.info;
    this.hints = g.hints;
    await this.c.must(`setProtocol ${PROTOCOL}`);
    await this.c.must('system Browser Korvex');
    return g;
  }

  // True when the server serves nobody who has not logged in.
  get needsLogin() { return !this.settings.anonymousUse; }

  async login(user, password) {
    await this.c.must(`login ${escapeArgument(user)} ${escapeArgument(password)}`);
    this.loggedIn = true;
  }

  // A new session, or (with a name) the session of that name, opened again when it
  // exists. Returns the file and track counts the server reports for a reopened one.
  async openSession(name, reopen = false) {
    const word = reopen ? 'openSession' : 'newSession';
    const reply = await this.c.must(name ? `${word} ${escapeArgument(name)}` : word);
    const counts = { files: 0, tracks: 0 };
    for (const l of reply.lines) {
      const m = /^(files|tracks) (\d+)$/.exec(l.text);
      if (l.kind === 'tag' && m) counts[m[1]] = Number(m[2]);
    }
    return counts;
  }

  closeSession() { return this.c.must('closeSession'); }

  mkdir(name, { mode = 0o755, time } = {}) {
    const problem = nameProblem(name);
    if (problem) return Promise.reject(new ProtocolError(problem));
    return this.c.must(`mkdir ${escapeArgument(name)} ${modeOf(mode)} ${secondsOf(time)}`);
  }

  // The whole file behind one "putFile". A name the server would refuse is refused here,
  // before any byte goes: the server reads no bytes of a command that fails its checks.
  async putFile(name, data, { mode = 0o644, time, onProgress } = {}) {
    const problem = nameProblem(name);
    if (problem) throw new ProtocolError(problem);
    const line = `putFile ${escapeArgument(name)} ${sizeOf(data)} ${modeOf(mode)} ${secondsOf(time)}`;
    const reply = await this.c.stream(line, data, onProgress);
    if (!reply.ok) throw new ProtocolError(reply.text, reply);
    return reply;
  }

  // A whole track: "wav", "mp3", "ogg" (converted by the server), "iso" (a ready image).
  async putTrack(type, data, { onProgress } = {}) {
    const reply = await this.c.stream(`putTrack ${type} ${sizeOf(data)}`, data, onProgress);
    if (!reply.ok) throw new ProtocolError(reply.text, reply);
    return reply;
  }

  // The options of the next job, as commands; the session must be open (opening one
  // resets them). Numbers beyond the server's limits are brought within them.
  optionCommands(o) {
    const s = this.settings ?? parseHints([]);
    const lines = [];
    if (o.medium) lines.push(`setMedium ${o.medium}`);
    if (o.speed) lines.push(`setSpeed ${s.maxSpeed ? Math.min(o.speed, s.maxSpeed) : o.speed}`);
    if (o.copies && o.copies > 1) lines.push(`setCopies ${Math.min(o.copies, s.maxCopies)}`);
    if (o.verify && s.verify) lines.push('setVerify');
    if (o.volumeID) lines.push(`setVolumeID ${escapeArgument(o.volumeID.slice(0, 32))}`);
    if (o.joliet) lines.push('setJoliet');
    if (o.rockRidge) lines.push('setRockRidge');
    if (o.closed) lines.push('setCloseCD');
    if (o.key) lines.push(`setAcceptKey ${escapeArgument(o.key.slice(0, 32))}`);
    return lines;
  }

  async setOptions(o) {
    for (const line of this.optionCommands(o)) await this.c.must(line);
  }

  // A job: "burnSession", "createImage", "blank MODE", "burnCopy". Returns a handle with
  // `done` (the final reply), `cancel()` and `accept(check)`; `emit` gets the events of
  // JobTracker. For createImage, `onData(bytes)` gets the image as it comes.
  job(line, emit, { onData } = {}) {
    const tracker = new JobTracker(emit, this.c.now);
    const c = this.c;
    let sectors = 0;
    const done = c.serial(async () => {
      if (c.closed) throw new ProtocolError(c.closed);
      const reply = c.expectReply((parsed) => tracker.line(parsed));
      if (onData) {
        c.onBinary = (bytes) => {
          sectors += bytes.length / 2048;
          onData(bytes);
        };
      }
      c.send(line);
      try {
        const r = await reply;
        r.sectors = sectors;
        if (r.ok) tracker.setStage('done');
        return r;
      } finally {
        c.onBinary = null;
      }
    });
    return {
      done,
      tracker,
      cancel: () => { if (!c.closed) c.send('cancel'); },
      accept: (check) => {
        const command = acceptCommand(check);
        if (command && !c.closed) c.send(command);
      },
    };
  }

  // The projects of the logged-in user: [{name, files, tracks, kilobytes, time}].
  async listProjects() {
    const reply = await this.c.must('listProjects');
    return reply.lines.filter((l) => l.kind === 'tag' && l.tag === 'HINT').map((l) => {
      const [name, files, tracks, kilobytes, time] = l.text.split(' ');
      return { name: unescapeText(name), files: Number(files), tracks: Number(tracks),
               kilobytes: Number(kilobytes), time: Number(time) };
    });
  }

  // Saves a project: its lines (project words only: medium, type, add, mkdir, ...) are
  // recorded by the server as they are sent.
  async saveProject(name, lines) {
    await this.c.must(`saveProject ${escapeArgument(name)}`);
    for (const line of lines) await this.c.must(line);
    // Any other command ends the recording.
    await this.c.must('noop');
  }

  async loadProject(name) {
    const reply = await this.c.must(`loadProject ${escapeArgument(name)}`);
    return reply.lines.filter((l) => l.kind === 'tag' && l.tag === 'HINT').map((l) => l.text);
  }
}

// ------------------------------------------------------------------ projects

// A project as lines of the project words. The plan: options in one "medium" line, then
// one "mkdir" / "add" / "type" line per entry, names escaped so that each stays one word.
export function projectLines(plan) {
  const o = plan.options ?? {};
  const opts = [o.medium || 'CD-R', `speed=${o.speed ?? 0}`, `copies=${o.copies ?? 1}`,
                `verify=${o.verify ? 1 : 0}`, `joliet=${o.joliet ? 1 : 0}`,
                `rockRidge=${o.rockRidge ? 1 : 0}`, `closed=${o.closed ? 1 : 0}`,
                `volumeID=${escapeArgument(o.volumeID ?? '')}`];
  const lines = [`medium ${opts.join(' ')}`, `type ${plan.type ?? 'data'}`];
  for (const e of plan.entries ?? []) {
    if (e.dir) lines.push(`mkdir ${escapeArgument(e.path)}`);
    else lines.push(`add ${escapeArgument(e.path)} ${e.size}`);
  }
  return lines;
}

// The reverse of projectLines (unknown lines are passed over).
export function parseProject(lines) {
  const plan = { options: {}, type: 'data', entries: [] };
  for (const line of lines) {
    const words = line.trim().split(/\s+/);
    if (words[0] === 'medium') {
      plan.options.medium = words[1];
      for (const w of words.slice(2)) {
        const [k, v = ''] = w.split('=');
        if (['speed', 'copies'].includes(k)) plan.options[k] = Number(v);
        else if (['verify', 'joliet', 'rockRidge', 'closed'].includes(k)) plan.options[k] = v === '1';
        else if (k === 'volumeID') plan.options.volumeID = unescapeText(v);
      }
    } else if (words[0] === 'type') plan.type = words[1];
    else if (words[0] === 'mkdir') plan.entries.push({ path: unescapeText(words[1]), dir: true });
    else if (words[0] === 'add') plan.entries.push({ path: unescapeText(words[1]), size: Number(words[2]) });
  }
  return plan;
}

// ------------------------------------------------------------------ the browser's transport

// A transport over the browser's WebSocket to GET /command on the page's own server.
export function webSocketTransport(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    const transport = {
      onText: null, onBinary: null, onClose: null,
      sendText: (s) => ws.send(s),
      sendBinary: (bytes) => ws.send(bytes),
      bufferedAmount: () => ws.bufferedAmount,
      close: () => ws.close(),
    };
    let opened = false;
    ws.onopen = () => { opened = true; resolve(transport); };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') transport.onText?.(e.data);
      else transport.onBinary?.(new Uint8Array(e.data));
    };
    ws.onclose = (e) => {
      if (!opened) reject(new Error(`cannot connect (${e.code})`));
      transport.onClose?.(e.reason || `connection closed (${e.code})`);
    };
  });
}
