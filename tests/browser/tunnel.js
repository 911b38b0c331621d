// The real client behind a real tunnel for the browser tests: the local
// tunnel service (tools/tunnel_service), a small local web service and the
// velmor binary (VELMOR_BIN, default build/main/orvex/velmor), each in a
// directory of its own with its log beside it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const BIN = process.env.VELMOR_BIN || path.join(ROOT, 'build/main/orvex/velmor');
const PYTHON = process.env.PYTHON || '/usr/bin/python3';
const TOKEN = 'browser-authtoken';
// The capture keeps this much of a body.
const STORED = 1024 * 1024;

// The local service: "/big" answers 2 MiB, anything else a short text naming
// the path.
function startLocal() {
  const big = Buffer.alloc(2 * STORED, 'b');
  const server = http.createServer((req, res) => {
    if (req.url === '/big') {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': big.length });
      res.end(big);
      return;
    }
    const body = `hello ${req.url}\n`;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  server.keepAliveTimeout = 60000;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of the child's output, parsed as JSON.
function readyLine(proc, what) {
  return new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error(`${what} ended (${code}) before it was ready`)));
    readline.createInterface({ input: proc.stdout }).once('line', (line) => resolve(JSON.parse(line)));
  });
}

function stopProcess(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => proc.kill('SIGKILL'), 5000);
    proc.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    proc.kill('SIGTERM');
  });
}

async function start() {
  if (!fs.existsSync(BIN)) throw new Error(`no velmor binary at ${BIN} (build first, or set VELMOR_BIN)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-browser-'));
  const local = await startLocal();
  const inspect = `127.0.0.1:${await freePort()}`;
  const service = spawn(PYTHON, ['-m', 'tools.tunnel_service', '--authtoken', TOKEN,
    '--tunnel', `web=http:127.0.0.1:${local.address().port}`, '--inspect-addr', inspect,
    '--cert-dir', path.join(dir, 'certs'), '--log', path.join(dir, 'service.log'), '--no-admin'],
  { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'] });
  const info = await readyLine(service, 'the tunnel service');
  const url = new URL(info.tunnels[0].url);

  const clientDir = path.join(dir, 'client');
  fs.mkdirSync(clientDir);
  fs.symlinkSync(path.resolve(BIN), path.join(clientDir, 'velmor'));
  fs.writeFileSync(path.join(clientDir, 'config.ini'), [
    '[default]', `api_url = ${info.api_url}`, `ca_file = ${info.ca_file}`, `api_key = ${info.api_key}`,
    `api_secret = ${info.api_secret}`, `authtoken = ${TOKEN}`, 'logto = stdout', 'loglevel = INFO', '',
  ].join('\n'));

  let client = null;
  let runs = 0;
  // Visitors' connections to the tunnel's public address.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });

  const rig = {
    dir,
    inspectUrl: `http://${inspect}`,
    // The client's log of its current run.
    log: () => fs.readFileSync(path.join(clientDir, `velmor-${runs}.log`), 'utf8'),
    // One request through the tunnel: resolves to { status, body }.
    visit(target, opts = {}) {
      return new Promise((resolve, reject) => {
        const req = http.request({
          host: '127.0.0.1', port: Number(url.port), path: target, agent: opts.agent || agent,
          headers: { Host: url.host },
        }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
        });
        req.on('error', reject);
        req.end();
      });
    },
    // count requests with distinct paths (prefix + number) on `connections`
    // connections at once; resolves to the statuses' counts.
    async flood(prefix, count, connections = 8, from = 0) {
      const statuses = {};
      let next = from;
      const one = async () => {
        while (next < from + count) {
          const i = next++;
          const { status } = await rig.visit(`${prefix}${i}`);
          statuses[status] = (statuses[status] || 0) + 1;
        }
      };
      await Promise.all(Array.from({ length: connections }, one));
      return statuses;
    },
    // Starts the client and waits until a visit through the tunnel is answered.
    async startClient() {
      runs++;
      const out = fs.openSync(path.join(clientDir, `velmor-${runs}.log`), 'w');
      client = spawn(path.join(clientDir, 'velmor'), [], { cwd: clientDir, stdio: ['ignore', out, out] });
      fs.closeSync(out);
      const deadline = Date.now() + 30000;
      const probe = new http.Agent({ keepAlive: false });
      for (;;) {
        if (client.exitCode !== null) throw new Error('velmor ended:\n' + rig.log());
        try {
          if ((await rig.visit('/ready', { agent: probe })).status === 200) return;
        } catch {
          // the service is not answering for the tunnel yet
        }
        if (Date.now() > deadline) throw new Error('the tunnel did not come up:\n' + rig.log());
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    stopClient: () => stopProcess(client),
    async close() {
      agent.destroy();
      await stopProcess(client);
      await stopProcess(service);
      await new Promise((r) => local.close(r));
      local.closeAllConnections();
    },
  };
  return rig;
}

module.exports = { start, STORED };
