// velstra-web beside a crowd, on loopback: while connections without the
// token drip a header line now and then (reconnecting when closed), or
// connections with it sit idle on keep-alive, the token holder asks for the
// page, a script and an API call, each on a new connection as a browser's
// new tab does. Called by bench/run-web.sh with one JSON argument:
//   {url, slow: N, idle: N, seconds: T}
// Prints one table row per crowd; exits 1 when a request of the holder
// failed.
import net from 'node:net';
import http from 'node:http';

const config = JSON.parse(process.argv[2]);
const address = new URL(config.url);
const port = Number(address.port);
const host = `127.0.0.1:${port}`;
// A slow peer sends its next header line this often: well within any idle
// timeout of a server that only times out silence.
const DripMs = 4000;
// The holder asks this often while a crowd is there.
const AskMs = 100;
// No request of the holder waits longer than this.
const RequestLimitMs = 10000;

function request(options, body) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request({host: '127.0.0.1', port, agent: false, ...options}, (res) => {
      res.resume();
      res.on('end', () => resolve({status: res.statusCode, ms: performance.now() - started,
                                   headers: res.headers}));
    });
    req.setTimeout(RequestLimitMs, () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve({status: 0, ms: performance.now() - started}));
    if (body) req.write(body);
    req.end();
  });
}

const entry = await request({path: address.pathname + address.search, headers: {host}});
const cookie = (entry.headers['set-cookie'] || [''])[0].split(';')[0];
if (!cookie) {
  console.error('no cookie from the first visit');
  process.exit(1);
}

const sockets = new Set();
// Peers of an earlier crowd do not come back.
let generation = 0;

function slowPeer(own = generation) {
  if (own !== generation) return;
  const socket = net.connect(port, '127.0.0.1');
  sockets.add(socket);
  let line = 0;
  const timer = setInterval(() => socket.write(`X-Drip-${++line}: 1\r\n`), DripMs);
  socket.on('connect', () => socket.write(`GET / HTTP/1.1\r\nHost: ${host}\r\n`));
  socket.on('error', () => {});
  socket.on('close', () => {
    clearInterval(timer);
    sockets.delete(socket);
    setTimeout(() => slowPeer(own), 10);
  });
}

function idlePeer() {
  const socket = net.connect(port, '127.0.0.1');
  sockets.add(socket);
  socket.on('connect', () => socket.write(`GET /app.js HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\n\r\n`));
  socket.on('data', () => {});
  socket.on('error', () => {});
  socket.on('close', () => sockets.delete(socket));
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

async function holder(seconds) {
  const times = [];
  let failed = 0;
  const end = performance.now() + seconds * 1000;
  const asks = [
    () => request({path: '/', headers: {host, cookie}}),
    () => request({path: '/app.js', headers: {host, cookie}}),
    () => {
      const body = 'host=no-such-host';
      return request({method: 'POST', path: '/api/refresh', headers: {
        host, cookie, origin: `http://${host}`, 'content-type': 'application/x-www-form-urlencoded',
        'content-length': body.length}}, body);
    },
  ];
  for (let i = 0; performance.now() < end; i++) {
    const answer = await asks[i % asks.length]();
    times.push(answer.ms);
    // The refresh of an unknown host is answered 400, and that is an answer.
    if (answer.status !== 200 && answer.status !== 400) failed++;
    await new Promise((resolve) => setTimeout(resolve, AskMs));
  }
  return {times, failed};
}

async function crowd(name, count, start) {
  for (let i = 0; i < count; i++) start(generation);
  // The crowd is there before the holder asks.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const open = sockets.size;
  const {times, failed} = await holder(config.seconds);
  console.log(`| ${name} | ${count} (${open} open) | ${times.length} | ${failed} | ` +
              `${percentile(times, 0.5).toFixed(1)} | ${percentile(times, 0.99).toFixed(1)} | ` +
              `${Math.max(...times).toFixed(1)} |`);
  generation++;
  for (const socket of sockets) socket.destroy();
  sockets.clear();
  return failed;
}

console.log('| crowd | connections | holder requests | failed | p50 (ms) | p99 (ms) | max (ms) |');
console.log('|---|---|---|---|---|---|---|');
let failed = await crowd('slow headers, without the token', config.slow, slowPeer);
failed += await crowd('idle keep-alive, with the cookie', config.idle, idlePeer);
process.exit(failed ? 1 : 0);
