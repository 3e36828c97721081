#!/usr/bin/env node
// Local S3-compatible server for the tests and the local stack.
//   node serve.js --dir DIR [--port N]   (N = 0 or absent: any free port)
// Listens on 127.0.0.1 only, checks SigV4 signatures against the built-in
// S3RVER/S3RVER key pair, prints "ready http://127.0.0.1:PORT" once it
// accepts connections, and empties DIR when stopped. Objects whose write
// a kill cut are dropped when it starts on DIR again.
'use strict';

const fs = require('fs');
const S3rver = require('@20minutes/s3rver');

function fail(msg) {
  process.stderr.write(`s3server: ${msg}\n`);
  process.exit(2);
}

const args = { port: 0, dir: '' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if ((a === '--port' || a === '--dir') && i + 1 < argv.length) {
    args[a.slice(2)] = argv[++i];
  } else {
    fail(`bad argument: ${a}\nusage: serve.js --dir DIR [--port N]`);
  }
}
const port = Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad port: ${args.port}`);
if (!args.dir) fail('--dir is required');
fs.mkdirSync(args.dir, { recursive: true });

// The server writes an object's metadata file in place, so one killed in
// the middle of a put (the fault tests do that) leaves a cut file, and from
// then on every listing of that bucket fails with 500. A real store never
// shows an object whose write was cut: on start, such an object goes.
const META = '._S3rver_metadata.json';
function dropCutObjects(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = `${dir}/${e.name}`;
    if (e.isDirectory()) {
      dropCutObjects(p);
    } else if (e.name.endsWith(META)) {
      try {
        JSON.parse(fs.readFileSync(p, 'utf8'));
      } catch (err) {
        const base = p.slice(0, -META.length);
        for (const f of [p, `${base}._S3rver_object`, `${base}._S3rver_object.md5`]) fs.rmSync(f, { force: true });
        process.stderr.write(`s3server: dropped ${base}, its write was cut\n`);
      }
    }
  }
}
dropCutObjects(args.dir);

const server = new S3rver({
  address: '127.0.0.1',
  port,
  directory: args.dir,
  silent: true,
  resetOnClose: true,
});

server.run().then(
  (addr) => {
    process.stdout.write(`ready http://127.0.0.1:${addr.port}\n`);
  },
  (err) => fail(`cannot start: ${err.message}`),
);

let stopping = false;
function stop(sig) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`s3server: stopping on ${sig}\n`);
  server.close().then(
    () => process.exit(0),
    () => process.exit(0),
  );
  // Open keep-alive connections would hold close() back.
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
