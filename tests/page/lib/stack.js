// The programs a console page test talks to, each a child process on a free
// loopback port: the Tally simulator, the cloud stand-in and the connector.
// Everything lives in one temporary folder with its own per-user folders
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR), so the connector never
// takes the user's single-instance lock, reads the user's settings or
// registers a link handler; stop() ends every process that was started,
// and every copy of the connector that a restart started in that folder.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The build tree the programs come from: KORVANE_BUILD_DIR, relative to the
// source tree unless absolute.
export function buildDir() {
  const dir = process.env.KORVANE_BUILD_DIR || 'build/gcc';
  return path.isAbsolute(dir) ? dir : path.join(root, dir);
}

export const programs = {
  get connector() { return path.join(buildDir(), 'src/app/korvane'); },
  get tallySim() { return path.join(buildDir(), 'tools/tally-sim/korvane-tally-sim'); },
  get devCloud() { return path.join(buildDir(), 'tools/dev-cloud/korvane-dev-cloud'); },
  get release() { return path.join(buildDir(), 'tools/release/korvane-release'); },
  get updateOld() { return path.join(buildDir(), 'tests/update/korvane-update-old'); },
  get updateNew() { return path.join(buildDir(), 'tests/update/korvane-update-new'); },
  get updateKey() { return path.join(buildDir(), 'test-update-key/private.pem'); },
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it gives something truthy, which it returns; fails
// with `what` after `timeout` ms.
export async function until(what, check, timeout = 30000, every = 100) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms: ${what}`);
    await sleep(every);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Day `offset` days from today, as YYYY-MM-DD (local time, as the
// connector and the simulator count days).
export function isoDay(offset = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A company name that runs a script wherever it is inserted as markup.
export const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

// A child process whose standard output and error go to one log file.
class Child {
  constructor(name, program, args, env, logFile) {
    this.name = name;
    this.logFile = logFile;
    // A program started again writes to the same file: this child's log
    // begins where the last one's ended.
    this.logStart = fs.existsSync(logFile) ? fs.statSync(logFile).size : 0;
    const out = fs.openSync(logFile, 'a');
    this.proc = spawn(program, args, { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        resolve();
      });
      this.proc.on('error', (err) => {
        this.spawnError = err;
        this.exitCode = -1;
        resolve();
      });
    });
  }
  get pid() { return this.proc.pid; }
  get running() { return this.exitCode === undefined; }
  log() {
    try { return fs.readFileSync(this.logFile).subarray(this.logStart).toString('utf8'); } catch { return ''; }
  }
  // Waits until the log matches `pattern`; gives the match.
  async waitFor(pattern, timeout = 30000) {
    return until(`${this.name}: ${pattern} in ${this.logFile}`, () => {
      const m = this.log().match(pattern);
      if (m) return m;
      if (!this.running) {
        throw new Error(`${this.name} ended (${this.exitCode ?? this.exitSignal}) before ` +
          `${pattern}; its log:\n${this.log().slice(-2000)}`);
      }
      return null;
    }, timeout);
  }
  // SIGTERM, then SIGKILL if it has not ended within 15 s.
  async stop() {
    if (!this.running) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

// Processes whose command line names `marker` (a path only this run uses).
export function processesNaming(marker) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (cmdline.includes(marker)) pids.push(Number(name));
    } catch { /* gone */ }
  }
  return pids;
}

const liveStacks = new Set();
// Last resort when a test file ends without its clean-up (a crash, an
// interrupt): nothing may outlive it.
process.on('exit', () => {
  for (const stack of liveStacks) stack.killNow();
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(128 + os.constants.signals[signal]));
}

export class Stack {
  // options:
  //   companies, companyNames, vouchersPerDay, days, ledgers, stockItems,
  //   latency (e.g. '80ms'): the simulated books and gateway;
  //   connectorProgram: the connector's program (copied into the folder
  //   when copyProgram is set, as an update replaces it);
  //   settings: extra keys of the connector's settings.json;
  //   tally, cloud: false to start without them.
  constructor(options = {}) {
    this.options = options;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-page-'));
    this.children = [];
    this.env = { ...process.env };
    delete this.env.DISPLAY;
    delete this.env.WAYLAND_DISPLAY;
    Object.assign(this.env, {
      XDG_RUNTIME_DIR: path.join(this.dir, 'xdg/runtime'),
      XDG_DATA_HOME: path.join(this.dir, 'xdg/data'),
      XDG_CONFIG_HOME: path.join(this.dir, 'xdg/config'),
    });
    for (const d of [this.env.XDG_RUNTIME_DIR, this.env.XDG_DATA_HOME, this.env.XDG_CONFIG_HOME,
      path.join(this.dir, 'connector')]) {
      fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    }
    this.settingsPath = path.join(this.dir, 'connector/settings.json');
    this.firstDay = isoDay(-((options.days ?? 4) - 1));
    liveStacks.add(this);
  }

  start(name, program, args) {
    const child = new Child(name, program, args, this.env, path.join(this.dir, `${name}.log`));
    this.children.push(child);
    return child;
  }

  async launch() {
    if (this.options.tally !== false) await this.startTally(0);
    if (this.options.cloud !== false) await this.startCloud();
    await this.startConnector();
    return this;
  }

  // The simulator's arguments, the same at every start so that it serves
  // the same books.
  tallyArgs() {
    const o = this.options;
    const args = ['--companies', String(o.companies ?? 3),
      '--ledgers', String(o.ledgers ?? 8), '--stock-items', String(o.stockItems ?? 6),
      '--vouchers-per-day', String(o.vouchersPerDay ?? 6), '--days', String(o.days ?? 4),
      '--first-day', this.firstDay, '--control-port', '0', '--quiet'];
    for (const name of o.companyNames ?? []) args.push(`--company-name=${name}`);
    if (o.latency) args.push('--latency', o.latency);
    return args;
  }

  // Starts the simulator on `port` (0: a free one; the same port again
  // after stopTally, as Tally coming back).
  async startTally(port = this.tallyPort ?? 0) {
    this.tally = this.start('tally-sim', programs.tallySim, ['--port', String(port), ...this.tallyArgs()]);
    const m = await this.tally.waitFor(/tally-sim: serving .* on 127\.0\.0\.1:(\d+)/);
    this.tallyPort = Number(m[1]);
    const c = await this.tally.waitFor(/tally-sim: control API on 127\.0\.0\.1:(\d+)/);
    this.tallyControl = `http://127.0.0.1:${c[1]}`;
  }

  // Applies events to the simulated books (its control API), as people
  // working in Tally would: [{ event: 'delete', company: 0 }, ...].
  async tallyEvents(events) {
    const res = await fetch(`${this.tallyControl}/events`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(events),
    });
    if (!res.ok) throw new Error(`tally events: ${res.status} ${await res.text()}`);
    return res.json();
  }

  async stopTally() {
    await this.tally.stop();
  }

  async startCloud() {
    this.cloud = this.start('dev-cloud', programs.devCloud,
      ['--port', '0', '--db', path.join(this.dir, 'dev-cloud.db'), '--quiet']);
    const m = await this.cloud.waitFor(/korvane-dev-cloud: serving[^]*?(http:\/\/127\.0\.0\.1:\d+\/api\/v1\/)/);
    this.cloudUrl = m[1];
  }

  // Adds a fault rule to the cloud stand-in (its admin API): with status
  // 0 a matching request is only delayed by delayMs.
  async cloudFault(rule) {
    await this.cloudAdmin('POST', '/admin/faults', rule);
  }

  // The stand-in's admin API takes only JSON requests, DELETEs too.
  async cloudAdmin(method, what, body) {
    const res = await fetch(new URL(what, this.cloudUrl), {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`cloud ${method} ${what} ${JSON.stringify(body)}: ${res.status} ${await res.text()}`);
  }

  async clearCloudFaults() {
    await this.cloudAdmin('DELETE', '/admin/faults');
  }

  // Makes the cloud stand-in refuse the records with these GUIDs from now
  // on, until clearCloudRefusals.
  async cloudRefuse(guids) {
    await this.cloudAdmin('POST', '/admin/refuse', { guids });
  }

  async clearCloudRefusals() {
    await this.cloudAdmin('DELETE', '/admin/refuse');
  }

  // The simulator's summary of the books it serves, from..to (YYYY-MM-DD),
  // with each company's vouchers listed by GUID.
  tallySummary(from, to) {
    const r = spawnSync(programs.tallySim, [...this.tallyArgs(), '--summary', '--from', from, '--to', to],
      { encoding: 'utf8', timeout: 60000 });
    if (r.status !== 0) throw new Error(`tally-sim --summary ended with ${r.status ?? r.signal}: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  // Writes a fresh settings.json and starts the connector on a free port.
  async startConnector() {
    this.consolePort = await freePort();
    const settings = {
      tallyHost: '127.0.0.1',
      tallyPort: this.tallyPort ?? 9,
      apiBaseUrl: this.cloudUrl ?? 'http://127.0.0.1:9/api/v1/',
      configPort: this.consolePort,
      tallyThrottleMs: 5,
      ...this.options.settings,
    };
    fs.writeFileSync(this.settingsPath, JSON.stringify(settings, null, 2));
    let program = this.options.connectorProgram ?? programs.connector;
    if (this.options.copyProgram) {
      const copy = path.join(this.dir, 'bin/korvane');
      fs.mkdirSync(path.dirname(copy), { recursive: true });
      fs.copyFileSync(program, copy);
      fs.chmodSync(copy, 0o755);
      program = copy;
    }
    this.program = program;
    this.connector = this.start('connector', program, ['-config', this.settingsPath]);
    const m = await this.connector.waitFor(/Config page: (http:\/\/\S+)/);
    this.consoleUrl = m[1];
    return this.consoleUrl;
  }

  // The console key the connector keeps beside its settings.
  consoleKey() {
    return fs.readFileSync(path.join(path.dirname(this.settingsPath), 'console.key'), 'utf8').trim();
  }

  // The address that opens the page with its key, as the user's own
  // programs give it.
  pageUrl() {
    return `${this.consoleUrl}#key=${this.consoleKey()}`;
  }

  // The connector's own log file (the diagnostic log), for its messages.
  connectorLog() {
    return this.connector.log();
  }

  // Hands a sign-in link to the running connector as the browser would: a
  // second copy started with the link.
  handOff(link) {
    const r = spawnSync(this.program, ['-config', this.settingsPath, link],
      { env: this.env, encoding: 'utf8', timeout: 60000 });
    if (r.status !== 0) {
      throw new Error(`the hand-off copy ended with ${r.status ?? r.signal}: ${r.stdout}${r.stderr}`);
    }
  }

  settings() {
    return JSON.parse(fs.readFileSync(this.settingsPath, 'utf8'));
  }

  // A request to the console's API, outside the page, with the console
  // key unless `key` is given (null: none).
  async api(pathAndQuery, init = {}, key = this.consoleKey()) {
    const headers = { ...(init.headers || {}) };
    if (key !== null) headers['X-Korvane-Key'] = key;
    const res = await fetch(new URL(pathAndQuery, this.consoleUrl), { ...init, headers });
    const text = await res.text();
    try { return JSON.parse(text); } catch { return text; }
  }

  killNow() {
    for (const c of this.children) if (c.running) c.proc.kill('SIGKILL');
    for (const pid of processesNaming(this.dir)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    if (!process.env.KORVANE_PAGE_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Stops everything, newest first (the connector before the programs it
  // talks to), then any copy a restart started, and removes the folder
  // unless KORVANE_PAGE_KEEP is set.
  async stop() {
    for (const c of [...this.children].reverse()) await c.stop();
    const strays = processesNaming(this.dir);
    for (const pid of strays) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
    }
    await until('copies started by a restart to end', () => processesNaming(this.dir).length === 0, 20000)
      .catch(() => { for (const pid of processesNaming(this.dir)) process.kill(pid, 'SIGKILL'); });
    liveStacks.delete(this);
    if (process.env.KORVANE_PAGE_KEEP) {
      console.log(`# files of the run in ${this.dir}`);
    } else {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

export async function startStack(options) {
  const stack = new Stack(options);
  try {
    return await stack.launch();
  } catch (err) {
    await stack.stop();
    throw err;
  }
}
