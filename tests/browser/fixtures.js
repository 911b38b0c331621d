// Serialised transactions as the inspector's feed writes them, by hand.
'use strict';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

const TUNNEL = {
  PublicUrl: 'http://demo.velmor.example.net',
  Protocol: { Txns: {} },
  LocalAddr: '127.0.0.1:8080',
};

const TUNNELS = [
  TUNNEL,
  { PublicUrl: 'https://demo.velmor.example.net', Protocol: { Txns: {} }, LocalAddr: '127.0.0.1:8080' },
];

function body(contentType, text, extra) {
  return Object.assign({
    RawContentType: contentType,
    ContentType: contentType.split(';')[0].trim(),
    Text: b64(text),
    Length: Buffer.byteLength(text),
    Error: '',
    ErrorOffset: -1,
    Form: null,
  }, extra);
}

const NO_BODY = body('', '');

const EMPTY_RESP = {
  Raw: '',
  Status: '',
  Header: null,
  Body: { RawContentType: '', ContentType: '', Text: '', Length: 0, Error: '', ErrorOffset: 0, Form: null },
  Binary: false,
};

const GET_REQ_RAW = 'GET /search?q=tunnel&page=2 HTTP/1.1\r\nHost: demo.velmor.example.net\r\n' +
  'User-Agent: curl/8.0\r\nAccept: */*\r\n\r\n';
const JSON_RESP_BODY = '{"items":[1,2],"ok":true}';

// A GET answered with JSON: 1.5 ms, from a visitor with a port.
const getJson = {
  Id: '0a1b2c3d4e5f6071',
  Duration: 1500000,
  Start: 1700000000,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '203.0.113.7:51234' },
  Req: {
    Raw: b64(GET_REQ_RAW),
    MethodPath: 'GET /search',
    Params: { page: ['2'], q: ['tunnel'] },
    Header: { Accept: ['*/*'], 'User-Agent': ['curl/8.0'] },
    Body: NO_BODY,
    Binary: false,
  },
  Resp: {
    Raw: b64('HTTP/1.1 200 OK\r\nContent-Length: 25\r\nContent-Type: application/json\r\n\r\n' + JSON_RESP_BODY),
    Status: '200 OK',
    Header: { 'Content-Length': ['25'], 'Content-Type': ['application/json'] },
    Body: body('application/json', JSON_RESP_BODY),
    Binary: false,
  },
};

// The JSON body lacks a comma before "x"; the offset counts bytes, and "ü"
// and "€" take 3 more bytes than characters before it.
const BROKEN_JSON = '{"city": "Zürich €", "zip": 8000 "x": 1}';
const postBrokenJson = {
  Id: '1111222233334444',
  Duration: 2500000000,
  Start: 1700000100,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '127.0.0.1' },
  Req: {
    Raw: b64('POST /api/places HTTP/1.1\r\nHost: demo.velmor.example.net\r\nContent-Length: 43\r\n' +
      'Content-Type: application/json; charset=utf-8\r\n\r\n' + BROKEN_JSON),
    MethodPath: 'POST /api/places',
    Params: {},
    Header: { 'Content-Length': ['43'], 'Content-Type': ['application/json; charset=utf-8'] },
    Body: body('application/json; charset=utf-8', BROKEN_JSON, {
      Error: "invalid character '\"' after object key:value pair",
      ErrorOffset: 36,
    }),
    Binary: false,
  },
  Resp: {
    Raw: b64('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n'),
    Status: '400 Bad Request',
    Header: { 'Content-Length': ['0'] },
    Body: NO_BODY,
    Binary: false,
  },
};

const FORM = 'user=ana&note=hi+there%21';
const postForm = {
  Id: '5555666677778888',
  Duration: 1000000000,
  Start: 1700000200,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '198.51.100.4:40000' },
  Req: {
    Raw: b64('POST /login HTTP/1.1\r\nHost: demo.velmor.example.net\r\nContent-Length: 25\r\n' +
      'Content-Type: application/x-www-form-urlencoded\r\n\r\n' + FORM),
    MethodPath: 'POST /login',
    Params: {},
    Header: { 'Content-Length': ['25'], 'Content-Type': ['application/x-www-form-urlencoded'] },
    Body: body('application/x-www-form-urlencoded', FORM, { Form: { note: ['hi there!'], user: ['ana'] } }),
    Binary: false,
  },
  Resp: {
    Raw: b64('HTTP/1.1 302 Found\r\nLocation: /home\r\nContent-Length: 0\r\n\r\n'),
    Status: '302 Found',
    Header: { 'Content-Length': ['0'], Location: ['/home'] },
    Body: NO_BODY,
    Binary: false,
  },
};

// Markup in every place a visitor controls: none of it may run in the page.
const HOSTILE_HTML = '<html><body><script>window.pwned = 1</script>' +
  '<img src=x onerror="window.pwned = 2"></body></html>';
const HOSTILE_TEXT = 'a < b && <img src=x onerror="window.pwned = 6">';
const getHostile = {
  Id: '9999aaaabbbbcccc',
  Duration: 3000000,
  Start: 1700000300,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '[2001:db8::7]:443' },
  Req: {
    Raw: b64('GET /</script><img src=x onerror="window.pwned=3"> HTTP/1.1\r\nHost: x\r\n' +
      'Content-Type: text/plain\r\n\r\n' + HOSTILE_TEXT),
    MethodPath: 'GET /</script><img src=x onerror="window.pwned=3">',
    Params: { '<b>q</b>': ['<img src=x onerror="window.pwned=4">'] },
    Header: { 'Content-Type': ['text/plain'], 'X-Note': ['</script><script>window.pwned=5</script>'] },
    Body: body('text/plain', HOSTILE_TEXT),
    Binary: false,
  },
  Resp: {
    Raw: b64('HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n' + HOSTILE_HTML),
    Status: '500 Internal Server Error',
    Header: { 'Content-Type': ['text/html'] },
    Body: body('text/html', HOSTILE_HTML),
    Binary: false,
  },
};

// Broken XML: the error names line 3, whose first byte is 21.
const BROKEN_XML = '<order>\n  <id>7</id>\n  <item>box</order>\n';
const postBrokenXml = {
  Id: '2222333344445555',
  Duration: 4000000,
  Start: 1700000150,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '127.0.0.1' },
  Req: {
    Raw: b64('POST /orders HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n\r\n' + BROKEN_XML),
    MethodPath: 'POST /orders',
    Params: {},
    Header: { 'Content-Type': ['text/xml'] },
    Body: body('text/xml', BROKEN_XML, {
      Error: 'XML syntax error on line 3: element <item> closed by </order>',
      ErrorOffset: 21,
    }),
    Binary: false,
  },
  Resp: EMPTY_RESP,
};

// An image: the response is not UTF-8, so only its size and its hex dump show.
const PNG_HEAD = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff]);
const IMAGE_RESP_RAW = Buffer.concat([
  Buffer.from('HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n'),  // 44 bytes
  PNG_HEAD,
]);
const getImage = {
  Id: 'eeee000011112222',
  Duration: 999999,
  Start: 1700000400,
  ConnCtx: { Tunnel: TUNNEL, ClientAddr: '192.0.2.1:1' },
  Req: {
    Raw: b64('GET /logo.png HTTP/1.1\r\nHost: x\r\n\r\n'),
    MethodPath: 'GET /logo.png',
    Params: {},
    Header: {},
    Body: NO_BODY,
    Binary: false,
  },
  Resp: {
    Raw: IMAGE_RESP_RAW.toString('base64'),
    Status: '200 OK',
    Header: { 'Content-Type': ['image/png'] },
    Body: {
      RawContentType: 'image/png', ContentType: 'image/png', Text: PNG_HEAD.toString('base64'),
      Length: 10, Error: '', ErrorOffset: -1, Form: null,
    },
    Binary: true,
  },
};

// A request still waiting for its response, as the page's built-in data
// carries it, and the same transaction as the feed later pushes it.
const waiting = Object.assign({}, getJson, { Id: 'dddd000011112222', Duration: 0, Resp: EMPTY_RESP });
const waitingDone = Object.assign({}, getJson, { Id: 'dddd000011112222', Duration: 42000000 });

module.exports = {
  TUNNELS, getJson, postBrokenJson, postBrokenXml, BROKEN_XML, getHostileText: HOSTILE_TEXT, postForm, getHostile, getImage, waiting, waitingDone,
  GET_REQ_RAW, BROKEN_JSON,
};
