// Test of the demo that `bash scripts/run.sh` starts: the launcher (scripts/demo/demo.py) with an
// already-built binary, a temporary state directory and RELAY_PORT=0, so that the service takes
// a port of the system's choosing and no parallel test can take it first. The example requests it
// prints must answer 200 from the local store through the service, its sample page must list the
// sample studies in headless Chromium, and SIGINT must stop everything it started. A second run
// on the same state directory must reuse it without storing the samples again.
//
//   RELAY_BINARY=/path/to/dicomweb-relay node --test demo.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const launcher = path.join(here, '..', '..', 'scripts', 'demo', 'demo.py');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const relayBinary = process.env.RELAY_BINARY;

const START_TIMEOUT_MS = 120_000;
const STOP_TIMEOUT_MS = 60_000;
const STEP_TIMEOUT_MS = 30_000;
const TEST_TIMEOUT_MS = 240_000;
const READY_LINE = 'Ctrl-C stops the service and the local store.';
const SAMPLE_PATIENTS = ['DOE^JANE', 'DOE^JOHN', 'ROE^RICHARD'];

const state = { stateDir: null, workDir: null, userDataDir: null, runs: [] };

// The launcher with its output collected line by line; `ready` resolves with the parsed banner,
// and `port` is then the service's port that the banner names.
function startLauncher() {
  const child = spawn('/usr/bin/python3', [launcher], {
    env: { ...process.env, RELAY_BINARY: relayBinary, RELAY_STATE_DIR: state.stateDir, RELAY_PORT: '0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, port: 0, lines: [], stderr: '' };
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  run.exited = exited;
  let buffer = '';
  let onLine = () => {};
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      run.lines.push(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      onLine();
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within ${START_TIMEOUT_MS} ms:\n${output(run)}`)), START_TIMEOUT_MS);
    onLine = () => {
      if (run.lines.includes(READY_LINE)) {
        clearTimeout(timer);
        onLine = () => {};
        const banner = parseBanner(run.lines);
        run.port = Number(banner.viewer.match(/^http:\/\/localhost:(\d+)\/dicomWeb$/)?.[1] ?? 0);
        resolve(banner);
      }
    };
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the launcher exited (${code ?? signal}) before its banner:\n${output(run)}`));
    });
  });
  state.runs.push(run);
  return run;
}

function output(run) {
  return `${run.lines.join('\n')}\n${run.stderr}`;
}

function parseBanner(lines) {
  const find = (label) => {
    const line = lines.find((l) => l.includes(label));
    assert.ok(line, `no "${label}" line`);
    return line.slice(line.indexOf(label) + label.length).trim();
  };
  return {
    viewer: find('Point a DICOMweb viewer at:'),
    page: find('Sample studies in the browser:'),
    loaded: lines.find((l) => l.startsWith('dicomweb-relay is running')) ?? '',
    curls: lines.filter((l) => /^\s+curl /.test(l)).map((l) => l.trim()),
  };
}

// The launcher's descendants, each with its start time so that a reused pid is not mistaken
// for a survivor.
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = procStat(Number(entry));
    if (stat) parents.set(Number(entry), stat);
  }
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const parent = queue.shift();
    for (const [child, stat] of parents) {
      if (stat.ppid === parent) {
        out.push({ pid: child, start: stat.start, name: stat.name });
        queue.push(child);
      }
    }
  }
  return out;
}

function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const name = text.slice(text.indexOf('(') + 1, close);
    const fields = text.slice(close + 2).split(' ');
    return { name, state: fields[0], ppid: Number(fields[1]), start: fields[19] };
  } catch {
    return null;
  }
}

function stillRunning(processes) {
  return processes.filter((p) => {
    const stat = procStat(p.pid);
    return stat && stat.start === p.start && stat.state !== 'Z';
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(2000);
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
    socket.on('timeout', () => { socket.destroy(); resolve(false); });
  });
}

// Stops a run with `signal` and checks that it took everything it started with it.
async function stopAndCheck(run, signal) {
  await run.ready;
  const children = descendants(run.child.pid);
  const names = children.map((c) => c.name);
  assert.ok(names.includes('dicomweb-relay'), `the service is a child of the launcher: ${names}`);
  assert.ok(names.some((n) => n.startsWith('Orthanc')), `Orthanc is a child of the launcher: ${names}`);
  assert.ok(names.includes('nginx'), `nginx is a child of the launcher: ${names}`);
  const pagePort = Number(new URL((await run.ready).page).port);
  run.child.kill(signal);
  const timer = setTimeout(() => run.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
  const { code } = await run.exited;
  clearTimeout(timer);
  assert.equal(code, 0, output(run));
  assert.deepEqual(stillRunning(children), [], 'every process the launcher started is gone');
  assert.equal(await portOpen(run.port), false, 'the service port is closed');
  assert.equal(await portOpen(pagePort), false, 'the page port is closed');
  assert.ok(run.lines.includes('Stopped the service and the local store.'), output(run));
}

// Runs one printed example as a user would paste it, in a scratch directory (the frame example
// writes frame.bin), and returns the status and what it wrote to standard output.
function runExample(command) {
  return new Promise((resolve, reject) => {
    execFile('/bin/bash', ['-c', `${command} -sS -w '\\n%{http_code}'`],
      { cwd: state.workDir, timeout: STEP_TIMEOUT_MS, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => {
        if (error) {
          reject(new Error(`${command}: ${error.message}\n${stderr}`));
          return;
        }
        const nl = stdout.lastIndexOf('\n');
        resolve({ status: Number(stdout.slice(nl + 1)), body: stdout.slice(0, nl) });
      });
  });
}

function fileHash(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

before(() => {
  assert.ok(relayBinary, 'set RELAY_BINARY to the relay binary');
  assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath} (apt-get install chromium)`);
  state.stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-demo-state-'));
  state.workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-demo-work-'));
  state.userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-demo-browser-'));
});

after(async () => {
  for (const run of state.runs) {
    if (run.child.exitCode === null && run.child.signalCode === null) {
      run.child.kill('SIGTERM');
      const timer = setTimeout(() => run.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await run.exited;
      clearTimeout(timer);
    }
  }
  for (const dir of [state.stateDir, state.workDir, state.userDataDir]) {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}, { timeout: TEST_TIMEOUT_MS });

test('the printed example requests answer 200 from the local store through the service', { timeout: TEST_TIMEOUT_MS }, async () => {
  const run = startLauncher();
  const banner = await run.ready;
  assert.ok(run.port > 0 && run.port < 65536, banner.viewer);
  assert.equal(banner.viewer, `http://localhost:${run.port}/dicomWeb`);
  assert.equal(await portOpen(run.port), true, 'the service listens on the port the banner names');
  assert.match(banner.loaded, /stored 7 sample instance\(s\) through the service/);
  assert.equal(banner.curls.length, 3, output(run));
  for (const command of banner.curls) assert.ok(command.includes(banner.viewer), command);

  const [search, metadata, frame] = await Promise.all(banner.curls.map(runExample));
  assert.equal(search.status, 200, search.body);
  const studies = JSON.parse(search.body);
  assert.deepEqual(studies.map((s) => s['00100010'].Value[0].Alphabetic).sort(), SAMPLE_PATIENTS);

  assert.equal(metadata.status, 200, metadata.body);
  const studyUid = banner.curls[1].match(/studies\/([0-9.]+)\/metadata/)[1];
  const instances = JSON.parse(metadata.body);
  assert.ok(instances.length > 0);
  for (const instance of instances) assert.equal(instance['0020000D'].Value[0], studyUid);

  assert.equal(frame.status, 200);
  const frameBytes = fs.readFileSync(path.join(state.workDir, 'frame.bin'));
  // One 64x64 frame of 16-bit pixels in a multipart reply.
  assert.ok(frameBytes.length > 64 * 64 * 2, `frame reply of ${frameBytes.length} bytes`);
  assert.equal(frameBytes.subarray(0, 2).toString(), '--');
});

test('the sample page lists the sample studies through the service in the browser', { timeout: TEST_TIMEOUT_MS }, async () => {
  const banner = await state.runs[0].ready;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(state.userDataDir, {
    executablePath: chromiumPath, headless: true, args, timeout: START_TIMEOUT_MS,
  });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    const messages = [];
    page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
    await page.goto(banner.page);
    await page.waitForFunction(() => document.body.dataset.loaded !== undefined
      || document.getElementById('status').className === 'error');
    const status = await page.textContent('#status');
    const patients = await page.$$eval('#studies tr.study', (rows) => rows.map((r) => r.cells[0].textContent));
    assert.deepEqual(patients.sort(), SAMPLE_PATIENTS, `${status}\n${messages.join('\n')}`);
    assert.equal(status, '3 studies in the store.');
  } finally {
    await context.close();
  }
});

test('SIGINT stops the service and the local store, leaving nothing running', { timeout: TEST_TIMEOUT_MS }, async () => {
  await stopAndCheck(state.runs[0], 'SIGINT');
});

test('a second run reuses the state directory and does not store the samples again', { timeout: TEST_TIMEOUT_MS }, async () => {
  const caFile = path.join(state.stateDir, 'ca', 'ca.pem');
  const keyFile = path.join(state.stateDir, 'account', 'sa.key');
  const before = [fileHash(caFile), fileHash(keyFile)];
  const run = startLauncher();
  const banner = await run.ready;
  assert.match(banner.loaded, /the sample studies were already in the store/);
  assert.deepEqual([fileHash(caFile), fileHash(keyFile)], before, 'certificates and key are reused');
  const search = await runExample(banner.curls[0]);
  assert.equal(search.status, 200, search.body);
  assert.equal(JSON.parse(search.body).length, SAMPLE_PATIENTS.length);
  await stopAndCheck(run, 'SIGTERM');
});
