// A stand-in for the inspector server, just enough for the page: the page
// route with its built-in data, the static files at their asset paths, the
// WebSocket feed and the replay route. It serves the same files the client
// embeds, as listed in client/assets/manifest.txt.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');

function readManifest() {
  const assets = new Map();
  const text = fs.readFileSync(path.join(ROOT, 'client/assets/manifest.txt'), 'utf8');
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const [asset, source, option] = line.split(/\s+/);
    assets.set(asset, { source: path.join(ROOT, source), global: option && option.replace(/^global=/, '') });
  }
  return assets;
}

function readAsset(assets, assetPath) {
  const a = assets.get(assetPath);
  if (!a) return null;
  const data = fs.readFileSync(a.source);
  if (!a.global) return data;
  // The same wrapping the asset generator applies to a CommonJS file.
  return Buffer.concat([
    Buffer.from('(function () {\nvar module = { exports: {} }, exports = module.exports;\n'),
    data,
    Buffer.from(`\n;window.${a.global} = module.exports;\n})();\n`),
  ]);
}

// The template's one action as the page handler fills it: the payload's JSON
// text as a quoted JavaScript string, with <, > and & (and the two line
// separators JavaScript does not allow in strings) as \u escapes.
function jsStringLiteral(text) {
  return JSON.stringify(text).replace(/[<>&\u2028\u2029]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function fillTemplate(template, payload) {
  const action = '{%.%}';
  const at = template.indexOf(action);
  if (at < 0 || template.indexOf('{%', at + 1) >= 0) throw new Error('page.html: want exactly one {%.%}');
  return template.slice(0, at) + jsStringLiteral(JSON.stringify(payload)) + template.slice(at + action.length);
}

function wsFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

// Starts the stand-in on a free port of 127.0.0.1.
async function start() {
  const assets = readManifest();
  const sockets = new Set();
  const socketWaiters = [];
  const replays = [];
  const replayWaiters = [];
  let payload = { Txns: [], UiState: { Tunnels: [] } };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/http/in') {
      const template = readAsset(assets, 'assets/client/page.html').toString('utf8');
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(fillTemplate(template, payload));
    } else if (url.pathname === '/http/in/replay') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const id = new URLSearchParams(body).get('txnid') || url.searchParams.get('txnid') || '';
        replays.push({ method: req.method, contentType: req.headers['content-type'] || '', txnid: id });
        replayWaiters.splice(0).forEach((w) => w());
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('OK');
      });
    } else if (url.pathname.startsWith('/static/')) {
      // "/static/js/orvex.js" is the asset assets/client/static/js/orvex.js.
      const assetPath = path.posix.normalize('assets/client/' + decodeURIComponent(url.pathname).slice(1));
      const data = readAsset(assets, assetPath);
      if (!data) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
        return;
      }
      const type = assetPath.endsWith('.png') ? 'image/png' : 'text/plain; charset=utf-8';
      res.writeHead(200, { 'Content-Type': type });
      res.end(data);
    } else {
      res.writeHead(302, { Location: '/http/in' });
      res.end();
    }
  });

  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (new URL(req.url, 'http://x').pathname !== '/_ws' || !key) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sockets.add(socket);
    socketWaiters.splice(0).forEach((w) => w());
    // Like the real feed, nothing from the browser is read.
    socket.on('data', () => {});
    socket.on('error', () => sockets.delete(socket));
    socket.on('close', () => sockets.delete(socket));
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    baseUrl: `http://127.0.0.1:${port}`,
    // What the next page load carries as its built-in data (a SerializedPayload).
    setPayload(p) {
      payload = p;
    },
    // Sends one completed SerializedTxn to every open page, once one is connected.
    async push(txn) {
      while (sockets.size === 0) await new Promise((r) => socketWaiters.push(r));
      const frame = wsFrame(JSON.stringify(txn));
      for (const s of sockets) s.write(frame);
    },
    // Resolves with the n-th replay request (counting from 1) once it arrived.
    async replay(n) {
      while (replays.length < n) await new Promise((r) => replayWaiters.push(r));
      return replays[n - 1];
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

module.exports = { start, jsStringLiteral, fillTemplate };
