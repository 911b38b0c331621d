// The inspector page in a real browser: headless Chromium driven by
// playwright-core, against the stand-in server (or another harness named by
// INSPECTOR_HARNESS, a module whose start() resolves to the same interface:
// baseUrl, setPayload, push, replay, close).
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { chromium } = require('playwright-core');

const fx = require('./fixtures');
const { findChromium } = require('./chromium');

const SHOTS = process.env.INSPECTOR_SHOTS || '/tmp';

let harness;
let browser;

before(async () => {
  const mod = process.env.INSPECTOR_HARNESS
    ? require(path.resolve(process.env.INSPECTOR_HARNESS))
    : require('./standin');
  harness = await mod.start();
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Chromium refuses to run its sandbox as root.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.close();
});

// Loads the page with the given built-in data; resolves once its feed is open.
async function openPage(payload) {
  harness.setPayload(payload);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  const connected = page.waitForEvent('console', {
    predicate: (m) => m.text() === 'connected websocket for real-time updates',
    timeout: 10000,
  });
  await page.goto(harness.baseUrl + '/http/in');
  await connected;
  return page;
}

async function closePage(page) {
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
}

const payload = (txns, tunnels) => ({ Txns: txns, UiState: { Tunnels: tunnels || fx.TUNNELS } });

// The visible text of a section's tab, after clicking it.
async function showTab(page, section, name) {
  await page.locator(`${section} .nav-pills a`, { hasText: name }).click();
  const tab = page.locator(`${section} .tab-${name.toLowerCase()}`);
  await tab.waitFor({ state: 'visible' });
  return tab;
}

async function keyvalRows(locator) {
  return locator.locator('tr').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent]));
}

describe('before any request', () => {
  test('the page shows the tunnel links, and a pushed transaction replaces them', async () => {
    const page = await openPage(payload([]));
    assert.equal(await page.title(), 'VELMOR');
    const start = page.locator('#get-started');
    assert.ok(await start.isVisible());
    const text = await start.innerText();
    assert.match(text, /No requests to display yet/);
    assert.match(text, /To get started, make a request to one of your tunnel URLs:/);
    const links = await start.locator('a.tunnel-link').evaluateAll((as) =>
      as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('target')]));
    assert.deepEqual(links, [
      ['http://demo.velmor.example.net', 'http://demo.velmor.example.net', '_blank'],
      ['https://demo.velmor.example.net', 'https://demo.velmor.example.net', '_blank'],
    ]);
    assert.equal(await page.locator('#txn-list').isVisible(), false);
    await page.screenshot({ path: `${SHOTS}/velmor-inspector-empty.png` });

    await harness.push(fx.getJson);
    const row = page.locator('#txn-list tr');
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    assert.equal(await start.isVisible(), false);
    const cells = await row.locator('td').allInnerTexts();
    assert.deepEqual(cells.map((c) => c.trim()), ['GET /search', '200 OK', '1.5ms']);
    // The first arrival becomes the active transaction.
    assert.match(await row.getAttribute('class'), /\bselected\b/);
    assert.equal(await page.locator('#request h3').innerText(), 'GET /search');
    await closePage(page);
  });
});

describe('the active transaction', () => {
  let page;
  before(async () => {
    page = await openPage(payload([]));
    await harness.push(fx.getJson);
    await page.locator('#request h3').waitFor();
  });
  after(async () => closePage(page));

  test('the header row shows start, duration and the visitor without port', async () => {
    const meta = page.locator('#txn-detail .txn-meta');
    assert.equal(await meta.locator('abbr.start-time').getAttribute('title'), '2023-11-14T22:13:20.000Z');
    assert.match(await meta.locator('abbr.start-time').innerText(), /ago$/);
    assert.equal(await meta.locator('.duration').innerText(), '1.5ms');
    assert.equal(await meta.locator('.client-ip').innerText(), '203.0.113.7');
  });

  test('Summary shows the query and the JSON response pretty-printed', async () => {
    const req = page.locator('#request .tab-summary');
    assert.ok(await req.isVisible());
    assert.deepEqual(await keyvalRows(req.locator('keyval')), [['page', '["2"]'], ['q', '["tunnel"]']]);
    assert.equal(await req.locator('h6').first().innerText(), 'Query Params');
    // No request body: no size heading and no code block.
    assert.equal(await req.locator('[body] h6.body-size').isVisible(), false);

    const resp = page.locator('#response .tab-summary');
    assert.equal(await resp.locator('[body] h6.body-size').innerText(), '25 bytes application/json');
    const code = resp.locator('[body] pre code');
    assert.equal(await code.textContent(),
      '{\n    "items": [\n        1,\n        2\n    ],\n    "ok": true\n}');
    // Coloured as JSON.
    assert.ok(await code.locator('span.hljs-attr').count() >= 2);
    assert.equal(await resp.locator('.alert').isVisible(), false);
    assert.match(await page.locator('#response h3').getAttribute('class'), /\btext-info\b/);
  });

  test('Headers lists the header fields of both sides', async () => {
    const req = await showTab(page, '#request', 'Headers');
    assert.equal(await page.locator('#request .tab-summary').isVisible(), false);
    assert.deepEqual(await keyvalRows(req), [['Accept', '["*/*"]'], ['User-Agent', '["curl/8.0"]']]);
    const resp = await showTab(page, '#response', 'Headers');
    assert.deepEqual(await keyvalRows(resp),
      [['Content-Length', '["25"]'], ['Content-Type', '["application/json"]']]);
  });

  test('Raw shows the message text and Binary its hex dump', async () => {
    const raw = await showTab(page, '#request', 'Raw');
    assert.equal(await raw.locator('code').textContent(), fx.GET_REQ_RAW);
    const bin = await showTab(page, '#request', 'Binary');
    const dump = await bin.locator('code').textContent();
    const lines = dump.split('\n');
    assert.equal(lines[0], '47 45 54 20 2f 73 65 61 \tG E T   / s e a ');
    assert.equal(lines[1], '72 63 68 3f 71 3d 74 75 \tr c h ? q = t u ');
    // 106 bytes: thirteen full lines and the closing CR LF.
    assert.equal(lines.length, 14);
    assert.equal(lines[12], '74 3a 20 2a 2f 2a 0d 0a \tt :   * / * . . ');
    assert.equal(lines[13], '0d 0a                   \t. . ');
  });
});

describe('bodies', () => {
  test('a broken JSON body shows the error box and marks the offset', async () => {
    const page = await openPage(payload([fx.postBrokenJson]));
    const summary = page.locator('#request .tab-summary');
    await summary.waitFor();
    assert.equal(await summary.locator('[body] h6.body-size').innerText(), '43 bytes application/json; charset=utf-8');
    const code = summary.locator('[body] pre code');
    // Shown as it came, not re-indented.
    assert.equal(await code.textContent(), fx.BROKEN_JSON);
    assert.equal(await summary.locator('.alert').innerText(), "invalid character '\"' after object key:value pair");
    // Byte 36 is the character 33: the quote that opens "x".
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#request code *')].some((e) => e.style.backgroundColor === 'orange'));
    const marked = await code.evaluate((c) =>
      [...c.querySelectorAll('*')].filter((e) => e.style.backgroundColor === 'orange').map((e) => e.textContent));
    assert.deepEqual(marked, ['"x"']);
    // The visitor address had no port and shows whole; 2.5 s reads in seconds.
    assert.equal(await page.locator('.client-ip').innerText(), '127.0.0.1');
    assert.equal(await page.locator('.duration').innerText(), '2.5s');
    assert.match(await page.locator('#response h3').getAttribute('class'), /\btext-warning\b/);

    await page.screenshot({ path: `${SHOTS}/velmor-inspector-broken-json.png`, fullPage: true });

    await closePage(page);
  });

  test('a broken XML body marks where its error line starts, and the mark goes with it', async () => {
    const page = await openPage(payload([fx.getJson, fx.postBrokenXml]));
    await page.locator('#txn-list tr').nth(1).click();
    const code = page.locator('#request [body] pre code');
    await page.locator('#request h3', { hasText: 'POST /orders' }).waitFor();
    assert.equal(await code.textContent(), fx.BROKEN_XML);  // not re-indented
    assert.equal(await page.locator('#request .alert').innerText(),
      'XML syntax error on line 3: element <item> closed by </order>');
    // Byte 21 is white space between two tags: a text node of the block itself.
    await page.waitForFunction(() => document.querySelector('#request code').style.backgroundColor === 'orange');
    const painted = () => page.evaluate(() =>
      [...document.querySelectorAll('code, code *')].filter((e) => e.style.backgroundColor).length);
    assert.equal(await painted(), 1);

    await page.locator('#txn-list tr').nth(0).click();
    await page.locator('#response [body] h6.body-size', { hasText: '25 bytes' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#request code').style.backgroundColor);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await painted(), 0);
    await closePage(page);
  });

  test('a form body shows Form Params instead of the text', async () => {
    const page = await openPage(payload([fx.postForm]));
    const summary = page.locator('#request .tab-summary');
    await summary.waitFor();
    assert.equal(await summary.locator('[body] h6.body-size').innerText(),
      '25 bytes application/x-www-form-urlencoded');
    assert.equal(await summary.locator('[body] pre').isVisible(), false);
    const form = summary.locator('[body] keyval');
    assert.equal(await form.locator('h6').innerText(), 'Form Params');
    assert.deepEqual(await keyvalRows(form), [['note', '["hi there!"]'], ['user', '["ana"]']]);
    // Query Params has no keys and stays hidden.
    assert.equal(await summary.locator('keyval').first().locator('div').isVisible(), false);
    assert.match(await page.locator('#response h3').getAttribute('class'), /\bmuted\b/);
    await closePage(page);
  });

  test('a binary response shows its size only, and the hex dump of the whole message', async () => {
    const page = await openPage(payload([fx.getImage]));
    const summary = page.locator('#response .tab-summary');
    await summary.waitFor();
    assert.equal(await summary.locator('[body] h6.body-size').innerText(), '10 bytes image/png');
    assert.equal(await summary.locator('[body] pre').isVisible(), false);
    const raw = await showTab(page, '#response', 'Raw');
    assert.equal(await raw.locator('code').textContent(), '');
    const bin = await showTab(page, '#response', 'Binary');
    const lines = (await bin.locator('code').textContent()).split('\n');
    assert.equal(lines.length, 7);
    assert.equal(lines[5], '0d 0a 0d 0a 89 50 4e 47 \t. . . . . P N G ');
    assert.equal(lines[6], '0d 0a 1a 0a 00 ff       \t. . . . . . ');
    assert.equal(await page.locator('.duration').innerText(), '1ms');
    await closePage(page);
  });

  test('markup from the traffic is shown as text and never runs', async () => {
    const page = await openPage(payload([fx.getHostile]));
    await page.locator('#response [body] pre').waitFor();
    assert.equal(await page.locator('#request h3').innerText(), 'GET /</script><img src=x onerror="window.pwned=3">');
    assert.equal(await page.locator('.client-ip').innerText(), '2001:db8::7');
    // text/html is coloured as XML but not re-indented.
    const code = page.locator('#response [body] pre code');
    assert.equal(await code.textContent(), '<html><body><script>window.pwned = 1</script>' +
      '<img src=x onerror="window.pwned = 2"></body></html>');
    assert.ok(await code.locator('span.hljs-tag').count() > 0);
    assert.equal(await page.locator('#request [body] pre code').textContent(), fx.getHostileText);
    await showTab(page, '#request', 'Headers');
    await showTab(page, '#response', 'Raw');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.match(await page.locator('#response h3').getAttribute('class'), /\btext-error\b/);
    await closePage(page);
  });
});

describe('built-in data and the feed', () => {
  test('a request waiting for its response, then pushed complete, is listed twice', async () => {
    const page = await openPage(payload([fx.waiting]));
    const rows = page.locator('#txn-list tr');
    await rows.first().waitFor();
    assert.deepEqual((await rows.first().locator('td').allInnerTexts()).map((c) => c.trim()),
      ['GET /search', '', '0ms']);
    assert.equal(await page.locator('#response h3').innerText(), '');
    const respSummary = page.locator('#response .tab-summary');
    assert.equal((await respSummary.innerText()).trim(), '');

    await harness.push(fx.waitingDone);
    await page.waitForFunction(() => document.querySelectorAll('#txn-list tr').length === 2);
    assert.deepEqual((await rows.nth(0).locator('td').allInnerTexts()).map((c) => c.trim()),
      ['GET /search', '200 OK', '42ms']);
    assert.deepEqual((await rows.nth(1).locator('td').allInnerTexts()).map((c) => c.trim()),
      ['GET /search', '', '0ms']);
    await closePage(page);
  });

  test('clicking a row activates it; newest first', async () => {
    const page = await openPage(payload([fx.postForm, fx.getJson]));
    const rows = page.locator('#txn-list tr');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('td:first-child').allInnerTexts(), ['POST /login', 'GET /search']);
    assert.match(await rows.nth(0).getAttribute('class'), /\bselected\b/);
    await rows.nth(1).click();
    await page.locator('#request h3', { hasText: 'GET /search' }).waitFor();
    assert.doesNotMatch(await rows.nth(0).getAttribute('class'), /\bselected\b/);
    assert.match(await rows.nth(1).getAttribute('class'), /\bselected\b/);
    // The selected row is white on black.
    const colours = await rows.nth(1).locator('td').first().evaluate((td) => {
      const s = getComputedStyle(td);
      return [s.backgroundColor, s.color];
    });
    assert.deepEqual(colours, ['rgb(0, 0, 0)', 'rgb(255, 255, 255)']);
    await page.screenshot({ path: `${SHOTS}/velmor-inspector.png`, fullPage: true });
    await closePage(page);
  });

  test('Replay posts the active transaction id to /http/in/replay', async () => {
    const page = await openPage(payload([fx.postForm, fx.getJson]));
    await page.locator('#txn-list tr').nth(1).click();
    await page.locator('#request h3', { hasText: 'GET /search' }).waitFor();
    const answered = page.waitForResponse((r) => r.url().endsWith('/http/in/replay'));
    await page.locator('#request button', { hasText: 'Replay' }).click();
    const got = await harness.replay(1);
    assert.equal(got.method, 'POST');
    assert.match(got.contentType, /^application\/x-www-form-urlencoded/);
    assert.equal(got.txnid, fx.getJson.Id);
    assert.equal((await answered).status(), 200);
    // Only the request section carries the button.
    assert.equal(await page.locator('#response button').count(), 0);
    await closePage(page);
  });
});

describe('page helpers', () => {
  let page;
  before(async () => {
    page = await openPage(payload([]));
  });
  after(async () => closePage(page));

  test('hex dump', async () => {
    const cases = [
      [[], ''],
      [[0x41], '41                      \tA '],
      [[0x00, 0x1f, 0x20, 0x7e, 0x7f, 0xff, 0x61, 0x62], '00 1f 20 7e 7f ff 61 62 \t. .   ~ . . a b '],
      [[0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x0a],
        '61 62 63 64 65 66 67 68 \ta b c d e f g h \n0a                      \t. '],
      [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
        '01 02 03 04 05 06 07 08 \t. . . . . . . . \n09 0a 0b 0c 0d 0e 0f 10 \t. . . . . . . . '],
    ];
    for (const [bytes, want] of cases) {
      assert.equal(await page.evaluate((b) => window.orvex.hexRepr(new Uint8Array(b)), bytes), want, String(bytes));
    }
  });

  test('duration text', async () => {
    const cases = [
      [0, '0ms'], [1500000, '1.5ms'], [1234567, '1.23ms'], [999, '0ms'], [6000, '0.01ms'],
      [1000000000, '1000ms'], [1000010000, '1s'], [1006000000, '1.01s'], [2500000000, '2.5s'],
      [61234000000, '61.23s'],
    ];
    const got = await page.evaluate((cs) => cs.map(([ns]) => window.orvex.durationText(ns)), cases);
    assert.deepEqual(got, cases.map(([, text]) => text));
  });

  test('visitor address without port', async () => {
    const cases = [
      ['203.0.113.7:51234', '203.0.113.7'], ['127.0.0.1', '127.0.0.1'], ['[::1]:8080', '::1'],
      ['2001:db8::1', '2001:db8::1'], ['', ''],
    ];
    const got = await page.evaluate((cs) => cs.map(([a]) => window.orvex.clientIp(a)), cases);
    assert.deepEqual(got, cases.map(([, ip]) => ip));
  });
});
