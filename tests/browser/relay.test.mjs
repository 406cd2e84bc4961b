// Browser test of dicomweb-relay: a viewer page on one loopback origin uses dicomweb-client
// against the relay on another origin, in Debian's headless Chromium. A second page origin that
// the relay does not allow must fail the browser's CORS check.
//
// The relay serves the viewer over TLS with a certificate from a CA made for the run, which
// Chromium trusts through an NSS database (certutil) in the HOME it is given; the study's
// requests must go over HTTP/2.
//
// The page runs the viewer configuration of deploy/viewer/app-config.js, with the example host
// of the relay replaced by the test's relay, and every call goes to the roots it names; each of
// its data-source settings is exercised below (VIEWER_SETTINGS).
//
//   RELAY_BINARY=/path/to/dicomweb-relay node --test relay.test.mjs
//
// The store side (Orthanc, nginx, token-service stand-in) and the relay are started by
// tests/e2e/peers.py in its serve mode, with Orthanc writing its BulkDataURIs and RetrieveURLs on
// the store's address as the cloud store does (--store-urls). The page stores an encapsulated PDF,
// follows its BulkDataURI (on the relay's address) and draws the document with pdf.js; the
// screenshot goes to $RELAY_BROWSER_ARTIFACTS/encapsulated-pdf.png (ctest: the build's
// test-artifacts/browser; otherwise the system's temporary directory), named in the test output.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const peersScript = path.join(here, '..', 'e2e', 'peers.py');
const clientScript = path.join(here, 'node_modules', 'dicomweb-client', 'build', 'dicomweb-client.js');
const viewerConfigFile = path.join(here, '..', '..', 'deploy', 'viewer', 'app-config.js');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const certutilPath = '/usr/bin/certutil';
const relayBinary = process.env.RELAY_BINARY;
const EXAMPLE_RELAY_ORIGIN = 'https://dicom-relay.example.org';
const pdfjsDir = path.join(here, 'node_modules', 'pdfjs-dist');
// Where the screenshots go (ctest names a directory of the build).
const artifactsDir = process.env.RELAY_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'dicomweb-relay-browser');

// The data-source settings of the viewer configuration, with the values the store offers; the
// tests below exercise each one through the relay (a setting added there must be added here,
// and tested).
const VIEWER_SETTINGS = {
  friendlyName: 'DICOM store via dicomweb-relay',
  name: 'relay',
  qidoRoot: `${EXAMPLE_RELAY_ORIGIN}/dicomWeb`, // every search
  wadoRoot: `${EXAMPLE_RELAY_ORIGIN}/dicomWeb`, // metadata, frames and the store request
  qidoSupportsIncludeField: true, // the includefield search
  supportsFuzzyMatching: true, // fuzzymatching=true reaches the store (Orthanc here ignores it)
  supportsWildcard: false, // no search relies on a wildcard
  imageRendering: 'wadors', // frames by WADO-RS
  thumbnailRendering: 'wadors', // the same frames
  enableStudyLazyLoad: true, // series metadata one series at a time
  dicomUploadEnabled: true, // STOW-RS
  supportsReject: false,
  bulkDataURI: { enabled: true }, // the encapsulated PDF opened by its BulkDataURI
};

const START_TIMEOUT_MS = 90_000;
const STOP_TIMEOUT_MS = 30_000;
const STEP_TIMEOUT_MS = 30_000;
const TEST_TIMEOUT_MS = 180_000;

const state = { servers: [], peers: null, info: null, final: null, context: null, tmpDir: null };

const INDEX_HTML = `<!doctype html>
<html><head><meta charset="utf-8"><title>relay browser test</title>
<script src="/dicomweb-client.js"></script><script src="/app-config.js"></script></head>
<body><p>dicomweb-relay browser test page</p></body></html>
`;

// One static page origin: the page, the client library and the generated DICOM files.
function startPageServer(getDicomDir) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      let body = null;
      let type = 'text/plain';
      if (url.pathname === '/' || url.pathname === '/index.html') {
        body = INDEX_HTML;
        type = 'text/html; charset=utf-8';
      } else if (url.pathname === '/app-config.js' && state.relayOrigin) {
        body = fs.readFileSync(viewerConfigFile, 'utf8').replaceAll(EXAMPLE_RELAY_ORIGIN, state.relayOrigin);
        type = 'text/javascript';
      } else if (url.pathname === '/dicomweb-client.js') {
        body = fs.readFileSync(clientScript);
        type = 'text/javascript';
      } else if (/^\/pdfjs\/(build|standard_fonts)\/[A-Za-z0-9_-]+(\.[a-z]+)+$/.test(url.pathname)) {
        const file = path.join(pdfjsDir, url.pathname.slice('/pdfjs/'.length));
        if (fs.existsSync(file)) {
          body = fs.readFileSync(file);
          type = file.endsWith('.mjs') ? 'text/javascript' : 'application/octet-stream';
        }
      } else if (/^\/dicom\/[A-Za-z0-9-]+\.dcm$/.test(url.pathname) && getDicomDir()) {
        const file = path.join(getDicomDir(), path.basename(url.pathname));
        if (fs.existsSync(file)) {
          body = fs.readFileSync(file);
          type = 'application/dicom';
        }
      }
      if (body === null) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function origin(server) {
  return `http://127.0.0.1:${server.address().port}`;
}

// Reads newline-separated JSON from the serve process; resolves with the first line.
function startPeers(allowedOrigin) {
  const child = spawn('/usr/bin/python3', [peersScript, 'serve', '--relay', relayBinary,
    '--allowed-origin', allowedOrigin, '--viewer-tls', '--store-urls', '--max-seconds', '600'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let buffer = '';
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.trim()) lines.push(line);
      waiters.splice(0).forEach((w) => w());
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    waiters.splice(0).forEach((w) => w());
    resolve({ code, signal });
  }));
  const nextLine = (index, timeoutMs) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`peers: no output line ${index + 1} within ${timeoutMs} ms`)), timeoutMs);
    const check = () => {
      if (lines.length > index) {
        clearTimeout(timer);
        resolve(JSON.parse(lines[index]));
      } else if (child.exitCode !== null || child.signalCode !== null) {
        clearTimeout(timer);
        reject(new Error(`peers exited (${child.exitCode ?? child.signalCode}) before line ${index + 1}`));
      } else {
        waiters.push(check);
      }
    };
    check();
  });
  return { child, exited, nextLine };
}

async function stopPeers() {
  const peers = state.peers;
  if (!peers) return state.final;
  state.peers = null;
  // Closing standard input asks the serve mode to stop the relay and print its final counts.
  peers.child.stdin.end();
  let final = null;
  try {
    final = await peers.nextLine(1, STOP_TIMEOUT_MS);
  } catch (e) {
    peers.child.kill('SIGTERM');
  }
  const timer = setTimeout(() => peers.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
  await peers.exited;
  clearTimeout(timer);
  state.final = final;
  return final;
}

function expectedFrames(instance) {
  const data = fs.readFileSync(path.join(state.info.dicom_dir, `${instance.name}.dcm`));
  const total = instance.frame_lengths.reduce((a, b) => a + b, 0);
  const frames = [];
  let offset = data.length - total;
  for (const length of instance.frame_lengths) {
    frames.push(Array.from(data.subarray(offset, offset + length)));
    offset += length;
  }
  return frames;
}

async function openPage(pageOrigin) {
  const page = await state.context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const messages = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  await page.goto(`${pageOrigin}/index.html`);
  await page.waitForFunction(() => typeof window.DICOMwebClient !== 'undefined');
  page.messages = messages;
  return page;
}

// A HOME for Chromium whose NSS database trusts `caFile` to issue server certificates.
function homeTrusting(home, caFile) {
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync(certutilPath, ['-N', '-d', db, '--empty-password']);
  execFileSync(certutilPath, ['-A', '-d', db, '-n', 'dicomweb-relay e2e viewer CA', '-t', 'C,,', '-i', caFile]);
}

// Records what Chromium's network stack reports for the page's requests (over CDP): for each
// reply its URL, method and negotiated protocol, and each failed load's error. The page's own
// resource timing does not serve here: Chromium leaves nextHopProtocol empty for a cross-origin
// reply that carries no Timing-Allow-Origin, as the relay's replies do.
async function watchNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  const requests = new Map();
  const replies = [];
  const failures = [];
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, e.request));
  cdp.on('Network.responseReceived', (e) => replies.push({
    url: e.response.url, method: requests.get(e.requestId)?.method, protocol: e.response.protocol, type: e.type,
  }));
  cdp.on('Network.loadingFailed', (e) => failures.push({
    url: requests.get(e.requestId)?.url, error: e.errorText,
    ...(e.corsErrorStatus ? { cors: e.corsErrorStatus.corsError } : {}),
  }));
  await cdp.send('Network.enable');
  return { replies, failures };
}

// Polls `predicate` a bounded number of times (CDP events may trail the page's own results).
async function eventually(predicate) {
  for (let i = 0; i < 100 && !predicate(); i++) await new Promise((r) => setTimeout(r, 50));
}

// The kind of a viewer's request to the relay's DICOMweb root.
function requestKind(reply) {
  const { pathname } = new URL(reply.url);
  if (reply.type === 'Preflight') return 'preflight';
  if (/\/frames\/[0-9,]+$/.test(pathname)) return 'frames';
  if (pathname.endsWith('/metadata')) return 'metadata';
  if (pathname.endsWith('/dicomWeb/studies')) return reply.method === 'POST' ? 'store' : 'search';
  return 'other';
}

// The data source the viewer configuration run by the page selects.
function viewerSource(page) {
  return page.evaluate(() => {
    const config = window.config;
    return config.dataSources.find((d) => d.sourceName === config.defaultDataSourceName)?.configuration;
  });
}

before(async () => {
  assert.ok(relayBinary, 'set RELAY_BINARY to the relay binary');
  assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath} (apt-get install chromium)`);
  const dicomDir = () => state.info?.dicom_dir;
  const allowed = await startPageServer(dicomDir);
  const other = await startPageServer(dicomDir);
  state.servers.push(allowed, other);
  state.allowedOrigin = origin(allowed);
  state.otherOrigin = origin(other);
  state.peers = startPeers(state.allowedOrigin);
  state.info = await state.peers.nextLine(0, START_TIMEOUT_MS);
  state.relayOrigin = state.info.relay_origin;
  assert.equal(state.relayOrigin, `https://127.0.0.1:${state.info.relay_port}`);
  state.relayUrl = `${state.relayOrigin}/dicomWeb`;

  assert.ok(fs.existsSync(certutilPath), `no certutil at ${certutilPath} (apt-get install libnss3-tools)`);
  state.tmpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-browser-'));
  const home = path.join(state.tmpDir, 'home');
  homeTrusting(home, state.info.viewer_ca_file);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  state.context = await chromium.launchPersistentContext(path.join(state.tmpDir, 'profile'), {
    executablePath: chromiumPath, headless: true, args, timeout: START_TIMEOUT_MS,
    env: { ...process.env, HOME: home },
  });
}, { timeout: TEST_TIMEOUT_MS });

after(async () => {
  if (state.context) await state.context.close().catch(() => {});
  await stopPeers();
  for (const s of state.servers) s.close();
  if (state.tmpDir) fs.rmSync(state.tmpDir, { recursive: true, force: true });
}, { timeout: TEST_TIMEOUT_MS });

test('the viewer configuration names the relay and only the settings tested here', { timeout: TEST_TIMEOUT_MS }, async () => {
  const page = await openPage(state.allowedOrigin);
  const source = await viewerSource(page);
  const local = (value) => (typeof value === 'string' ? value.replaceAll(EXAMPLE_RELAY_ORIGIN, state.relayOrigin) : value);
  const expected = Object.fromEntries(Object.entries(VIEWER_SETTINGS).map(([k, v]) => [k, local(v)]));
  assert.deepEqual(source, expected, page.messages.join('\n'));
  await page.close();
});

test('a viewer on an allowed origin stores, searches and retrieves through the relay over HTTP/2', { timeout: TEST_TIMEOUT_MS }, async () => {
  const page = await openPage(state.allowedOrigin);
  const network = await watchNetwork(page);
  const names = state.info.instances.map((i) => i.name);
  const result = await page.evaluate(async ({ names }) => {
    const config = window.config;
    const source = config.dataSources.find((d) => d.sourceName === config.defaultDataSourceName).configuration;
    const client = new DICOMwebClient.api.DICOMwebClient({ url: source.wadoRoot });
    const datasets = [];
    for (const name of names) {
      const r = await fetch(`/dicom/${name}.dcm`);
      datasets.push(await r.arrayBuffer());
    }
    const stored = await client.storeInstances({ datasets });
    return { stored: typeof stored === 'string' ? JSON.parse(stored) : stored };
  }, { names });
  const referenced = result.stored['00081199']?.Value ?? [];
  assert.deepEqual(referenced.map((r) => r['00081155'].Value[0]).sort(),
    state.info.instances.map((i) => i.sop_uid).sort(), page.messages.join('\n'));

  const multi = state.info.instances.find((i) => i.number_of_frames === 3);
  const single = state.info.instances.find((i) => i.number_of_frames === 1);
  const read = await page.evaluate(async ({ multi, single }) => {
    const config = window.config;
    const source = config.dataSources.find((d) => d.sourceName === config.defaultDataSourceName).configuration;
    const qido = new DICOMwebClient.api.DICOMwebClient({ url: source.qidoRoot });
    const client = new DICOMwebClient.api.DICOMwebClient({ url: source.wadoRoot });
    const relayUrl = source.wadoRoot;
    const name = (d) => d['00100010']?.Value?.[0]?.Alphabetic;
    const all = await qido.searchForStudies();
    const does = await qido.searchForStudies({ queryParams: { PatientName: 'DOE*', fuzzymatching: 'true' } });
    const described = await qido.searchForStudies({
      queryParams: { StudyInstanceUID: multi.study_uid, includefield: '00081030' },
    });
    const metadata = await client.retrieveStudyMetadata({ studyInstanceUID: multi.study_uid });
    const seriesMetadata = await client.retrieveSeriesMetadata({
      studyInstanceUID: multi.study_uid, seriesInstanceUID: multi.series_uid,
    });
    const bytes = (buffers) => buffers.map((b) => Array.from(new Uint8Array(b)));
    const frames = await client.retrieveInstanceFrames({
      studyInstanceUID: multi.study_uid, seriesInstanceUID: multi.series_uid,
      sopInstanceUID: multi.sop_uid, frameNumbers: [1, 3],
    });
    const singleFrame = await client.retrieveInstanceFrames({
      studyInstanceUID: single.study_uid, seriesInstanceUID: single.series_uid,
      sopInstanceUID: single.sop_uid, frameNumbers: [1],
      mediaTypes: [{ mediaType: 'application/octet-stream', transferSyntaxUID: '*' }],
    });
    const reply = await fetch(`${relayUrl}/studies`, { headers: { Accept: 'application/dicom+json' } });
    let notFound = null;
    try {
      await client.retrieveStudyMetadata({ studyInstanceUID: '1.2.826.0.1.999999.404' });
    } catch (e) {
      notFound = e.status;
    }
    return {
      all: all.map(name).sort(),
      does: does.map(name).sort(),
      descriptions: described.map((d) => d['00081030']?.Value?.[0]),
      metadataCount: metadata.length,
      seriesMetadata: seriesMetadata.map((d) => d['00080018'].Value[0]).sort(),
      frames: bytes(frames),
      singleFrame: bytes(singleFrame),
      link: reply.headers.get('Link'),
      linkStatus: reply.status,
      notFound,
    };
  }, { multi, single });

  assert.deepEqual(read.all, ['DOE^JANE', 'DOE^JOHN', 'ROE^RICHARD']);
  assert.deepEqual(read.does, ['DOE^JANE', 'DOE^JOHN']);
  assert.deepEqual(read.descriptions, [multi.study_description]);
  assert.equal(read.metadataCount, 2);
  assert.deepEqual(read.seriesMetadata, state.info.instances
    .filter((i) => i.series_uid === multi.series_uid).map((i) => i.sop_uid).sort());
  const multiFrames = expectedFrames(multi);
  assert.deepEqual(read.frames, [multiFrames[0], multiFrames[2]]);
  assert.deepEqual(read.singleFrame, expectedFrames(single));
  assert.equal(read.linkStatus, 200);
  assert.equal(read.link, state.info.link_headers[0], 'Link must be readable by the page');
  assert.equal(read.notFound, 404, 'the store error must reach the page with its status');

  // Every reply of the relay, the CORS preflights among them, came over HTTP/2, as Chromium
  // negotiated it by ALPN with the relay.
  const kinds = ['preflight', 'search', 'metadata', 'frames', 'store'];
  const fromRelay = () => network.replies.filter((r) => r.url.startsWith(`${state.relayUrl}/`));
  await eventually(() => kinds.every((k) => fromRelay().some((r) => requestKind(r) === k)));
  const protocols = {};
  for (const r of fromRelay()) (protocols[requestKind(r)] ??= new Set()).add(r.protocol);
  const seen = Object.fromEntries(Object.entries(protocols).map(([k, v]) => [k, [...v]]));
  assert.deepEqual(seen, Object.fromEntries(kinds.map((k) => [k, ['h2']])), JSON.stringify(fromRelay()));
  await page.close();
});

// The page of the PDF test: what the viewer shows of an encapsulated PDF, drawn by pdf.js.
async function showPdfInPage(page, bytes, caption) {
  return page.evaluate(async ({ bytes, caption }) => {
    const pdfjs = await import(`${location.origin}/pdfjs/build/pdf.min.mjs`);
    pdfjs.GlobalWorkerOptions.workerSrc = `${location.origin}/pdfjs/build/pdf.worker.min.mjs`;
    // The viewer hands its PDF viewport a blob URL of the retrieved document.
    const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'application/pdf' }));
    const heading = document.createElement('h1');
    heading.textContent = caption;
    heading.style.font = '16px sans-serif';
    const canvas = document.createElement('canvas');
    canvas.style.border = '1px solid #888';
    document.body.replaceChildren(heading, canvas);
    const doc = await pdfjs.getDocument({
      url, useSystemFonts: false, standardFontDataUrl: `${location.origin}/pdfjs/standard_fonts/`,
    }).promise;
    const pdfPage = await doc.getPage(1);
    const viewport = pdfPage.getViewport({ scale: 1 });
    canvas.width = viewport.width;
    canvas.height = viewport.height;
    const context = canvas.getContext('2d');
    await pdfPage.render({ canvasContext: context, canvas, viewport }).promise;
    const content = await pdfPage.getTextContent();
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let dark = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i + 3] > 0 && pixels[i] + pixels[i + 1] + pixels[i + 2] < 3 * 128) dark += 1;
    }
    return {
      pages: doc.numPages,
      text: content.items.map((item) => item.str).join(''),
      dark,
      total: pixels.length / 4,
    };
  }, { bytes, caption });
}

test('the viewer opens an encapsulated PDF by its BulkDataURI through the relay', { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const pdf = state.info.pdf;
  const page = await openPage(state.allowedOrigin);
  const got = await page.evaluate(async ({ pdf }) => {
    const config = window.config;
    const source = config.dataSources.find((d) => d.sourceName === config.defaultDataSourceName).configuration;
    const qido = new DICOMwebClient.api.DICOMwebClient({ url: source.qidoRoot });
    const client = new DICOMwebClient.api.DICOMwebClient({ url: source.wadoRoot });
    const dataset = await (await fetch(`/dicom/${pdf.name}.dcm`)).arrayBuffer();
    const stored = await client.storeInstances({ datasets: [dataset] });
    const stow = typeof stored === 'string' ? JSON.parse(stored) : stored;
    const found = await qido.searchForInstances({ studyInstanceUID: pdf.study_uid });
    // The viewer loads a study series by series (enableStudyLazyLoad).
    const metadata = await client.retrieveSeriesMetadata({
      studyInstanceUID: pdf.study_uid, seriesInstanceUID: pdf.series_uid,
    });
    const element = metadata.find((m) => m['00080018'].Value[0] === pdf.sop_uid)?.[pdf.tag];
    const result = {
      stowUrls: [stow['00081190']?.Value?.[0], ...(stow['00081199']?.Value ?? []).map((r) => r['00081190']?.Value?.[0])],
      searchUrls: found.map((d) => d['00081190']?.Value?.[0]),
      element,
      bytes: null,
    };
    // As the viewer does: bulk data only by BulkDataURI when the data source enables it, and the
    // first non-empty part of the reply.
    if (source.bulkDataURI?.enabled && element?.BulkDataURI) {
      const parts = await client.retrieveBulkData({ BulkDataURI: element.BulkDataURI, StudyInstanceUID: pdf.study_uid });
      const part = (Array.isArray(parts) ? parts : [parts]).find((b) => b?.byteLength);
      result.bytes = part ? Array.from(new Uint8Array(part)) : [];
    }
    return result;
  }, { pdf });
  const messages = page.messages.join('\n');
  const storeBase = `https://127.0.0.1:${state.info.store_port}${state.info.store_base_path}`;
  const onRelay = (url, what) => {
    assert.equal(typeof url, 'string', `${what}: no URL (${messages})`);
    assert.ok(url.startsWith(`${state.relayUrl}/studies/${pdf.study_uid}`), `${what} ${url} is not on the relay`);
    assert.ok(!url.includes(storeBase), `${what} ${url} names the store`);
  };
  assert.equal(got.stowUrls.length, 2, messages);
  got.stowUrls.forEach((url) => onRelay(url, 'the STOW-RS RetrieveURL'));
  assert.equal(got.searchUrls.length, 1, messages);
  onRelay(got.searchUrls[0], 'the search result RetrieveURL');
  assert.equal(got.element?.vr, 'OB', JSON.stringify(got.element));
  assert.equal(got.element.Value, undefined, 'the document must come as bulk data, not inline');
  onRelay(got.element.BulkDataURI, 'the EncapsulatedDocument BulkDataURI');
  assert.ok(got.bytes, 'the page followed no BulkDataURI');
  assert.deepEqual(Buffer.from(got.bytes), fs.readFileSync(pdf.document), 'the bulk data must be the stored PDF');

  const shown = await showPdfInPage(page, got.bytes, `EncapsulatedDocument from ${got.element.BulkDataURI}`);
  fs.mkdirSync(artifactsDir, { recursive: true });
  const screenshot = path.join(artifactsDir, 'encapsulated-pdf.png');
  await page.screenshot({ path: screenshot, fullPage: true });
  t.diagnostic(`screenshot: ${screenshot}`);
  assert.equal(shown.pages, 1);
  assert.equal(shown.text, pdf.text);
  assert.ok(shown.dark > 0 && shown.dark < shown.total / 10, `the rendered page is blank or black: ${JSON.stringify(shown)}`);
  await page.close();
});

test('a page on an origin the relay does not allow fails the CORS check', { timeout: TEST_TIMEOUT_MS }, async () => {
  const page = await openPage(state.otherOrigin);
  const network = await watchNetwork(page);
  const instance = state.info.instances[0];
  const outcome = await page.evaluate(async ({ relayUrl, instance }) => {
    const client = new DICOMwebClient.api.DICOMwebClient({ url: relayUrl });
    const settle = async (promise) => {
      try {
        await promise;
        return 'succeeded';
      } catch (e) {
        return e instanceof TypeError ? 'network error' : `failed with status ${e.status}`;
      }
    };
    const dataset = await (await fetch(`/dicom/${instance.name}.dcm`)).arrayBuffer();
    return {
      fetch: await settle(fetch(`${relayUrl}/studies`, { headers: { Accept: 'application/dicom+json' } })),
      search: await settle(client.searchForStudies()),
      metadata: await settle(client.retrieveStudyMetadata({ studyInstanceUID: instance.study_uid })),
      frames: await settle(client.retrieveInstanceFrames({
        studyInstanceUID: instance.study_uid, seriesInstanceUID: instance.series_uid,
        sopInstanceUID: instance.sop_uid, frameNumbers: [1],
      })),
      store: await settle(client.storeInstances({ datasets: [dataset] })),
    };
  }, { relayUrl: state.relayUrl, instance });
  assert.deepEqual(outcome, {
    fetch: 'network error',
    // XMLHttpRequest reports a blocked cross-origin reply as status 0.
    search: 'failed with status 0',
    metadata: 'failed with status 0',
    frames: 'failed with status 0',
    store: 'failed with status 0',
  });
  // Each was refused by the CORS check, after the TLS handshake with the relay succeeded.
  await eventually(() => network.failures.length >= 5);
  const refused = network.failures.filter((f) => f.url.startsWith(`${state.relayUrl}/`) && f.cors);
  assert.equal(refused.length, 5, JSON.stringify(network.failures));
  await page.close();
});

test('a server whose certificate comes from a CA the browser does not trust is refused', { timeout: TEST_TIMEOUT_MS }, async () => {
  // The store front serves a certificate for the same addresses from the store side's CA, which
  // only the relay trusts: the browser must refuse it, whatever the reply would be.
  const page = await openPage(state.allowedOrigin);
  const network = await watchNetwork(page);
  const storeUrl = `https://127.0.0.1:${state.info.store_port}/`;
  const outcome = await page.evaluate(async (url) => {
    try {
      await fetch(url, { mode: 'no-cors' });
      return 'succeeded';
    } catch (e) {
      return e instanceof TypeError ? 'network error' : String(e);
    }
  }, storeUrl);
  assert.equal(outcome, 'network error');
  await eventually(() => network.failures.length > 0);
  assert.deepEqual(network.failures, [{ url: storeUrl, error: 'net::ERR_CERT_AUTHORITY_INVALID' }]);
  await page.close();
});

test('the relay fetched one token and shut down cleanly', { timeout: TEST_TIMEOUT_MS }, async () => {
  await state.context.close();
  state.context = null;
  const final = await stopPeers();
  assert.ok(final, 'the serve mode printed no final counts');
  assert.deepEqual(final.token_stats.rejections, []);
  assert.equal(final.token_stats.requests, 1);
  assert.equal(final.relay_exit, 0, final.relay_output_tail);
});
