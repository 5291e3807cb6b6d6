// A Sentry-compatible receiver for the launcher's telemetry tests.
//
// Runs sentry-testkit's local server (store and envelope endpoints) on
// 127.0.0.1 with an ephemeral port and prints one line
//   LISTENING <port> <project>
// on stdout. Each line "dump" on stdin is answered with one JSON line holding
// what arrived so far: the testkit's parsed reports and logs plus the raw
// requests (method, path, headers, body). The process ends when stdin closes
// or on SIGTERM.
'use strict';

const http = require('http');
const readline = require('readline');
const sentryTestkit = require('sentry-testkit');

const project = process.argv[2] || '4242';
const requests = [];

// The testkit listens on every interface; keep it on loopback and note every
// request as it came in.
const createServer = http.createServer;
http.createServer = (...args) => {
  const server = createServer(...args);
  const listen = server.listen.bind(server);
  server.listen = (cb) => listen(0, '127.0.0.1', cb);
  server.on('request', (req) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({
        method: req.method,
        path: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      });
    });
  });
  return server;
};

const { testkit, localServer } = sentryTestkit();

localServer.start(`http://0123456789abcdef0123456789abcdef@127.0.0.1/${project}`).then(() => {
  const port = new URL(localServer.getDsn()).port;
  process.stdout.write(`LISTENING ${port} ${project}\n`);
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() !== 'dump') return;
  const state = {
    reports: testkit.reports().map((r) => r.originalReport),
    logs: testkit.logs(),
    requests,
  };
  process.stdout.write(JSON.stringify(state) + '\n');
});
input.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
