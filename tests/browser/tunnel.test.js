// The inspector page of the real client, with traffic through a real
// tunnel: every transaction of a burst reaches the open page, a long session
// keeps the newest 1,000 and stays fast and small, a cut body says so, and a
// page whose feed closed shows it and picks up a restarted client.
// BROWSER_TUNNEL_REQUESTS sets the long session's size (default 10000).
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { chromium } = require('playwright-core');

const { findChromium } = require('./chromium');
const tunnel = require('./tunnel');

const SHOTS = process.env.INSPECTOR_SHOTS || '/tmp';
const LONG_SESSION = Number(process.env.BROWSER_TUNNEL_REQUESTS || 10000);
const MAX_ROWS = 1000;
const LONG_BATCH = 2000;
const MB = 1024 * 1024;

// The harness run (INSPECTOR_HARNESS) is about the page against a stand-in
// controller; this file brings its own client.
const skip = process.env.INSPECTOR_HARNESS ? 'runs without INSPECTOR_HARNESS' : false;

let rig;
let browser;

before(async () => {
  if (skip) return;
  rig = await tunnel.start();
  await rig.startClient();
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (rig) await rig.close();
});

// Opens the inspector; every message its feed delivers is also recorded by
// the test, beside the page's own handling.
async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.addInitScript(() => {
    window.feedPaths = [];
    const Real = window.WebSocket;
    window.WebSocket = function (url) {
      const ws = new Real(url);
      ws.addEventListener('message', (m) => window.feedPaths.push(JSON.parse(m.data).Req.MethodPath));
      return ws;
    };
  });
  const connected = page.waitForEvent('console', {
    predicate: (m) => m.text() === 'connected websocket for real-time updates',
    timeout: 15000,
  });
  await page.goto(rig.inspectUrl + '/http/in');
  await connected;
  return page;
}

async function closePage(page) {
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
}

// Waits until the page's feed has delivered n messages with the prefix.
async function waitFeed(page, prefix, n, timeout) {
  await page.waitForFunction(([p, want]) => window.feedPaths.filter((x) => x.startsWith(p)).length >= want,
    [prefix, n], { timeout, polling: 100 });
}

const rows = (page) => page.locator('#txn-list tr');

describe('the inspector page behind a tunnel', { skip }, () => {
  test('3,000 requests on 8 connections at once all reach the open page', async () => {
    const page = await openPage();
    const statuses = await rig.flood('/burst/', 3000, 8);
    assert.deepEqual(statuses, { 200: 3000 });
    await waitFeed(page, 'GET /burst/', 3000, 60000);
    const got = await page.evaluate(() => window.feedPaths.filter((p) => p.startsWith('GET /burst/')));
    assert.equal(new Set(got).size, 3000);
    // The list keeps the newest 1,000 and says how many came.
    await page.locator('.txn-count', { hasText: 'newest 1,000 of 3,00' }).waitFor();
    assert.equal(await rows(page).count(), MAX_ROWS);
    assert.equal(await rows(page).first().locator('.path').innerText(), got[got.length - 1]);
    assert.doesNotMatch(rig.log(), /Not sent to a page/);
    await closePage(page);
  });

  test(`after ${LONG_SESSION} requests the list holds 1,000 rows, a click renders at once, the heap stays small`,
    async () => {
      const page = await openPage();
      // In batches the page keeps up with: sent all at once, the requests
      // can outrun a headless page by more than the feed's backlog, whose
      // oldest messages are then left out (the burst above stays within it).
      const statuses = {};
      for (let from = 0; from < LONG_SESSION; from += LONG_BATCH) {
        const n = Math.min(LONG_BATCH, LONG_SESSION - from);
        for (const [s, k] of Object.entries(await rig.flood('/long/', n, 8, from))) statuses[s] = (statuses[s] || 0) + k;
        await waitFeed(page, 'GET /long/', from + n, 60000);
      }
      assert.deepEqual(statuses, { 200: LONG_SESSION });
      await waitFeed(page, 'GET /long/', LONG_SESSION, 120000);
      await page.locator('#txn-list tr .path', { hasText: `GET /long/${LONG_SESSION - 1}` }).first().waitFor();
      // The batch that holds the last message is rendered.
      await page.waitForFunction(() => document.querySelectorAll('#txn-list tr').length === 1000);
      assert.equal(await rows(page).count(), MAX_ROWS);
      assert.equal(await rows(page).last().locator('.path').innerText(), `GET /long/${LONG_SESSION - MAX_ROWS}`);

      // From the click to the detail painted: rows far apart, median of 5.
      const times = [];
      for (const i of [999, 10, 500, 250, 750]) {
        const ms = await page.evaluate(async (n) => {
          const row = document.querySelectorAll('#txn-list tr')[n];
          const want = row.querySelector('.path').textContent;
          const t0 = performance.now();
          row.click();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const shown = document.querySelector('#request h3').textContent;
          if (shown !== want) throw new Error(`detail shows ${shown}, not ${want}`);
          return performance.now() - t0;
        }, i);
        times.push(ms);
      }
      times.sort((a, b) => a - b);
      console.log(`# click to detail, ms: ${times.map((t) => t.toFixed(1)).join(' ')}`);
      assert.ok(times[2] < 100, `median click ${times[2]} ms`);

      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      console.log(`# JS heap after ${LONG_SESSION} requests: ${(usedSize / MB).toFixed(1)} MB`);
      assert.ok(usedSize < 60 * MB, `heap ${usedSize} bytes`);
      await page.screenshot({ path: `${SHOTS}/velmor-inspector-long-session.png` });
      await closePage(page);
    });

  test('a body the capture cut says how much of it was stored', async () => {
    const page = await openPage();
    const { status, body } = await rig.visit('/big');
    assert.equal(status, 200);
    assert.equal(body.length, 2 * tunnel.STORED);
    const row = page.locator('#txn-list tr', { hasText: 'GET /big' }).first();
    await row.waitFor();
    await row.click();
    const size = page.locator('#response [body] h6.body-size');
    await size.waitFor({ state: 'visible' });
    assert.equal(await size.innerText(), 'first 1,048,576 of 2,097,152 bytes stored text/plain');
    await closePage(page);
  });

  test('a closed feed shows the disconnected state, and a restarted client carries on in the same tab',
    async () => {
      const page = await openPage();
      const state = page.locator('#feed-state');
      assert.equal(await state.isVisible(), false);
      await rig.stopClient();
      await state.waitFor({ state: 'visible', timeout: 10000 });
      assert.equal(await state.innerText(), 'disconnected — reconnecting');
      await page.screenshot({ path: `${SHOTS}/velmor-inspector-disconnected.png` });

      const reconnected = page.waitForEvent('console', {
        predicate: (m) => m.text() === 'connected websocket for real-time updates',
        timeout: 60000,
      });
      await rig.startClient();
      await reconnected;
      await state.waitFor({ state: 'hidden' });
      assert.equal((await rig.visit('/after-restart')).status, 200);
      await page.locator('#txn-list tr .path', { hasText: 'GET /after-restart' }).waitFor();
      await closePage(page);
    });
});
