// The browser tests' harness for the real inspector server (see
// tests/browser/inspector.test.js): INSPECTOR_HARNESS=<this file>.
//
// Every setPayload starts a fresh server (orvex_client_views_web_harness)
// that holds that payload as its recent transactions; a small TCP relay on a
// fixed port hands each new connection to the newest server, once it listens,
// so the page, its files, the feed and replays all reach the real server.
// INSPECTOR_HARNESS_BIN names the server binary (default: the build tree's).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
const BIN = process.env.INSPECTOR_HARNESS_BIN || path.join(ROOT, 'build/client/views/web/orvex_client_views_web_harness');

async function start() {
  if (!fs.existsSync(BIN)) throw new Error(`inspector harness: no server binary at ${BIN}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inspector-harness-'));
  const replays = [];
  const replayWaiters = [];
  const servers = [];
  let current = null;
  let launches = 0;

  function launch(payload) {
    const file = path.join(dir, `payload-${++launches}.json`);
    fs.writeFileSync(file, JSON.stringify(payload));
    const proc = spawn(BIN, [file], { stdio: ['pipe', 'pipe', 'inherit'] });
    const server = { proc, pushed: [] };
    server.ready = new Promise((resolve, reject) => {
      proc.on('exit', (code) => reject(new Error(`inspector harness server ended (${code})`)));
      readline.createInterface({ input: proc.stdout }).on('line', (line) => {
        const m = /^listening (\d+)$/.exec(line);
        if (m) return resolve(Number(m[1]));
        if (line === 'pushed') return server.pushed.shift()();
        const event = JSON.parse(line);
        if (event.replay) {
          replays.push(event.replay);
          replayWaiters.splice(0).forEach((w) => w());
        }
      });
    });
    server.ready.catch(() => {});
    servers.push(server);
    return server;
  }

  const relay = net.createServer((client) => {
    client.pause();
    const server = current;
    server.ready.then((port) => {
      const up = net.connect(port, '127.0.0.1', () => {
        client.pipe(up);
        up.pipe(client);
        client.resume();
      });
      up.on('error', () => client.destroy());
      client.on('error', () => up.destroy());
      up.on('close', () => client.destroy());
      client.on('close', () => up.destroy());
    }, () => client.destroy());
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  const { port } = relay.address();

  current = launch({ Txns: [], UiState: { Tunnels: [] } });
  await current.ready;

  return {
    baseUrl: `http://127.0.0.1:${port}`,
    setPayload(p) {
      current = launch(p);
    },
    async push(txn) {
      const server = current;
      await server.ready;
      const done = new Promise((resolve) => server.pushed.push(resolve));
      server.proc.stdin.write(JSON.stringify({ push: txn }) + '\n');
      await done;
    },
    async replay(n) {
      while (replays.length < n) await new Promise((r) => replayWaiters.push(r));
      return replays[n - 1];
    },
    async close() {
      await new Promise((r) => relay.close(r));
      for (const s of servers) {
        if (s.proc.exitCode === null) s.proc.kill();
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { start };
