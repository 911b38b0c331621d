// The page's base64 script, run as the browser would load it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const vm = require('node:vm');

function load() {
  const window = {};
  const src = fs.readFileSync(path.join(__dirname, '../../assets/client/static/js/base64.js'), 'utf8');
  vm.runInNewContext(src, { window, Uint8Array, String, Error, Math });
  return window.Base64;
}

const Base64 = load();
const bytesOf = (d) => Array.from(d.bytes);

test('decodes padded standard base64 to bytes and UTF-8 text', () => {
  const cases = [
    ['', [], ''],
    ['YQ==', [0x61], 'a'],
    ['YWI=', [0x61, 0x62], 'ab'],
    ['YWJj', [0x61, 0x62, 0x63], 'abc'],
    ['+/8=', [0xfb, 0xff], '\ufffd\ufffd'],
    ['w6TigqzwnZCA', [0xc3, 0xa4, 0xe2, 0x82, 0xac, 0xf0, 0x9d, 0x90, 0x80], 'ä€𝐀'],
  ];
  for (const [text, bytes, utf8] of cases) {
    const d = Base64.decode(text);
    assert.deepEqual(bytesOf(d), bytes, text);
    assert.equal(d.text, utf8, text);
  }
});

test('malformed UTF-8 becomes one U+FFFD per maximal bad sequence', () => {
  const cases = [
    [[0x80], '\ufffd'],
    [[0xc3], '\ufffd'],                       // truncated at the end
    [[0xe2, 0x82, 0x41], '\ufffdA'],          // truncated, next byte kept
    [[0xc0, 0xaf], '\ufffd\ufffd'],           // overlong
    [[0xed, 0xa0, 0x80], '\ufffd\ufffd\ufffd'], // a surrogate
    [[0xf4, 0x90, 0x80, 0x80], '\ufffd\ufffd\ufffd\ufffd'], // above U+10FFFF
    [[0xf0, 0x9f, 0x98, 0x80, 0x21], '😀!'],
  ];
  for (const [bytes, want] of cases) {
    assert.equal(Base64.utf8Decode(Uint8Array.from(bytes)), want, String(bytes));
    assert.equal(Base64.utf8Decode(Uint8Array.from(bytes)), Buffer.from(bytes).toString('utf8'), String(bytes));
  }
  // A byte range, as the page uses for the error offset.
  assert.equal(Base64.utf8Decode(Uint8Array.from([0x61, 0xc3, 0xa4, 0x62]), 0, 3), 'aä');
});

test('refuses what is not padded standard base64', () => {
  for (const bad of ['YQ', 'YQ=', 'Y===', 'YQ==YQ==', 'Y-8=', 'YW I', 'ab=c']) {
    assert.throws(() => Base64.decode(bad), /base64/, bad);
  }
});

test('encodes text as UTF-8 and bytes as they are', () => {
  assert.equal(Base64.encode(''), '');
  assert.equal(Base64.encode('a'), 'YQ==');
  assert.equal(Base64.encode('ab'), 'YWI=');
  assert.equal(Base64.encode('ä€𝐀'), 'w6TigqzwnZCA');
  assert.equal(Base64.encode([0xfb, 0xff]), '+/8=');
  const big = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 0xff);
  assert.equal(Base64.encode(big), Buffer.from(big).toString('base64'));
  assert.deepEqual(Buffer.from(Base64.decode(Buffer.from(big).toString('base64')).bytes), Buffer.from(big));
});
