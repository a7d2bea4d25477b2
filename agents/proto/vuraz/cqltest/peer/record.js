// Records real CQL driver sessions for the decoder's tests.
//
//   node record.js OUT_DIR          the test sessions
//   node record.js OUT_DIR bench    the benchmark's captures (bench-read, bench-write)
//
// Starts a fake CQL server on a loopback port (written from the native protocol v3/v4
// documents: STARTUP with password authentication, OPTIONS, REGISTER, QUERY, PREPARE,
// EXECUTE, BATCH), runs the DataStax Node.js driver against it once with maxVersion 3 and
// once with 4, and writes every frame the server read or wrote, with its capture time, to
// OUT_DIR/session-v3.jsonl and session-v4.jsonl: one JSON object a line,
//   {"conn": N, "dir": "c" | "s", "t": "<ns since the epoch>", "hex": "<frame>"}.
//
// The server's answers are chosen by the statement text: bind types come from column names
// ("c_int" is an int, "c_list" a list<int>, ...); a text with "slow" is answered after
// 150 ms; "no_such_table" gets ERROR 0x2200; "warn" gets one warning (v4).
'use strict';

const net = require('net');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const cassandra = require('cassandra-driver');

const USER = 'app_user';
const PASSWORD = 'p4ss-Secret';

// ---------------------------------------------------------------- encoding

const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const i32 = (v) => { const b = Buffer.alloc(4); b.writeInt32BE(v); return b; };
const str = (s) => { const b = Buffer.from(s, 'utf8'); return Buffer.concat([u16(b.length), b]); };
const bytes = (b) => (b === null ? i32(-1) : Buffer.concat([i32(b.length), b]));
const strList = (l) => Buffer.concat([u16(l.length), ...l.map(str)]);

// Type options by column name suffix.
const TYPES = {
  k: [0x0009], ascii: [0x0001], bigint: [0x0002], blob: [0x0003], boolean: [0x0004],
  decimal: [0x0006], double: [0x0007], float: [0x0008], int: [0x0009], text: [0x000d],
  timestamp: [0x000b], uuid: [0x000c], varint: [0x000e], timeuuid: [0x000f], inet: [0x0010],
  date: [0x0011], time: [0x0012], smallint: [0x0013], tinyint: [0x0014],
  list: [0x0020, 0x0009], set: [0x0022, 0x000d], map: [0x0021, 0x000d, 0x0009],
  tuple: [0x0031, 2, 0x0009, 0x000d],
};
function typeOption(name) {
  if (name === 'c_udt') {
    return Buffer.concat([u16(0x0030), str('ks'), str('point'), u16(2), str('x'), u16(0x0009),
                          str('y'), u16(0x0009)]);
  }
  const t = TYPES[name.replace(/^c_/, '')] || [0x000d];
  return Buffer.concat(t.map(u16));
}

function colSpecs(ks, table, cols, global) {
  const parts = [];
  if (global) parts.push(str(ks), str(table));
  for (const c of cols) {
    if (!global) parts.push(str(ks), str(table));
    parts.push(str(c), typeOption(c));
  }
  return Buffer.concat(parts);
}

function rowsBody(ks, table, cols, rows) {
  const vals = [];
  for (const r of rows) for (const v of r) vals.push(bytes(v));
  return Buffer.concat([i32(2), i32(1), i32(cols.length), colSpecs(ks, table, cols, true),
                        i32(rows.length), ...vals]);
}

function ipBytes(a) { return Buffer.from(a.split('.').map(Number)); }

function localRow() {
  const cols = ['key', 'bootstrapped', 'broadcast_address', 'cluster_name', 'cql_version',
                'data_center', 'host_id', 'listen_address', 'partitioner', 'rack',
                'release_version', 'rpc_address', 'schema_version', 'tokens'];
  const typeOf = { broadcast_address: 'c_inet', listen_address: 'c_inet', rpc_address: 'c_inet',
                   host_id: 'c_uuid', schema_version: 'c_uuid', tokens: 'c_set' };
  const uuid = Buffer.from('0123456789abcdef0123456789abcdef', 'hex');
  const vals = {
    key: 'local', bootstrapped: 'COMPLETED', broadcast_address: ipBytes('127.0.0.1'),
    cluster_name: 'Fake Cluster', cql_version: '3.4.4', data_center: 'dc1', host_id: uuid,
    listen_address: ipBytes('127.0.0.1'), partitioner: 'org.apache.cassandra.dht.Murmur3Partitioner',
    rack: 'rack1', release_version: '3.11.10', rpc_address: ipBytes('127.0.0.1'),
    schema_version: uuid, tokens: Buffer.concat([i32(1), i32(1), Buffer.from('0')]),
  };
  const specs = [str('system'), str('local')];
  for (const c of cols) specs.push(str(c), typeOption(typeOf[c] || 'c_text'));
  const row = cols.map((c) => (Buffer.isBuffer(vals[c]) ? vals[c] : Buffer.from(vals[c])));
  return Buffer.concat([i32(2), i32(1), i32(cols.length), ...specs, i32(1),
                        ...row.map((v) => bytes(v))]);
}

function peersEmpty() {
  const cols = ['peer', 'data_center', 'host_id', 'rack', 'release_version', 'rpc_address', 'tokens'];
  const typeOf = { peer: 'c_inet', rpc_address: 'c_inet', host_id: 'c_uuid', tokens: 'c_set' };
  const specs = [str('system'), str('peers')];
  for (const c of cols) specs.push(str(c), typeOption(typeOf[c] || 'c_text'));
  return Buffer.concat([i32(2), i32(1), i32(cols.length), ...specs, i32(0)]);
}

// The bound column names of a statement: INSERT column lists, and "name = ?" conditions.
function bindColumns(q) {
  const ins = /INSERT\s+INTO\s+\S+\s*\(([^)]*)\)\s*VALUES\s*\(([^)]*)\)/i.exec(q);
  if (ins) {
    const cols = ins[1].split(',').map((s) => s.trim());
    const vals = ins[2].split(',').map((s) => s.trim());
    return cols.filter((c, i) => vals[i] === '?');
  }
  const out = [];
  const re = /(\w+)\s*(?:=|IN|>|<)\s*\?/gi;
  let m;
  while ((m = re.exec(q)) !== null) out.push(m[1]);
  return out;
}

// ---------------------------------------------------------------- server

class FakeServer {
  constructor(pageRows = 3) {
    this.pageRows = pageRows;
    this.frames = [];
    this.prepared = new Map();
    this.conns = 0;
    this.server = net.createServer((sock) => this.serve(sock));
  }
  listen() {
    return new Promise((res) => this.server.listen(0, '127.0.0.1', () => res(this.server.address().port)));
  }
  close() { return new Promise((res) => this.server.close(res)); }

  record(conn, dir, frame) {
    const t = process.hrtime.bigint() - this.hr0 + this.wall0;
    this.frames.push({ conn, dir, t: t.toString(), hex: frame.toString('hex') });
  }

  serve(sock) {
    const conn = ++this.conns;
    let buf = Buffer.alloc(0);
    sock.setNoDelay(true);
    sock.on('error', () => {});
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 9) {
        const len = buf.readUInt32BE(5);
        if (buf.length < 9 + len) break;
        const frame = buf.subarray(0, 9 + len);
        buf = buf.subarray(9 + len);
        this.record(conn, 'c', frame);
        this.answer(sock, conn, frame);
      }
    });
  }

  send(sock, conn, version, stream, opcode, body, flags = 0, delayMs = 0) {
    const h = Buffer.alloc(9);
    h.writeUInt8(0x80 | version, 0);
    h.writeUInt8(flags, 1);
    h.writeInt16BE(stream, 2);
    h.writeUInt8(opcode, 4);
    h.writeUInt32BE(body.length, 5);
    const frame = Buffer.concat([h, body]);
    const go = () => { this.record(conn, 's', frame); sock.write(frame); };
    if (delayMs > 0) setTimeout(go, delayMs); else go();
  }

  answer(sock, conn, frame) {
    const version = frame[0] & 0x7f;
    const stream = frame.readInt16BE(2);
    const op = frame[4];
    const body = frame.subarray(9);
    const reply = (opcode, b, flags, delay) => this.send(sock, conn, version, stream, opcode, b, flags, delay);
    if (version !== 3 && version !== 4) {
      // Protocol error in a version the driver reads, so that it downgrades.
      this.send(sock, conn, 4, stream, 0x00, Buffer.concat([i32(0x000a), str('Invalid or unsupported protocol version')]));
      return;
    }
    switch (op) {
      case 0x05: {  // OPTIONS
        const mm = Buffer.concat([u16(2), str('CQL_VERSION'), strList(['3.4.4']), str('COMPRESSION'), strList([])]);
        return reply(0x06, mm);
      }
      case 0x01:  // STARTUP
        return reply(0x03, str('org.apache.cassandra.auth.PasswordAuthenticator'));
      case 0x0f: {  // AUTH_RESPONSE: SASL PLAIN
        const n = body.readInt32BE(0);
        const tok = body.subarray(4, 4 + n).toString('utf8').split('\0');
        if (tok[1] === USER && tok[2] === PASSWORD) return reply(0x10, i32(-1));
        return reply(0x00, Buffer.concat([i32(0x0100), str('Bad credentials')]));
      }
      case 0x0b:  // REGISTER
        return reply(0x02, Buffer.alloc(0));
      case 0x07: {  // QUERY
        const n = body.readInt32BE(0);
        return this.result(reply, version, body.subarray(4, 4 + n).toString('utf8'), null);
      }
      case 0x09: {  // PREPARE
        const n = body.readInt32BE(0);
        const q = body.subarray(4, 4 + n).toString('utf8');
        const id = crypto.createHash('md5').update(q).digest();
        this.prepared.set(id.toString('hex'), q);
        const cols = bindColumns(q);
        const parts = [i32(4), u16(id.length), id, i32(1), i32(cols.length)];
        if (version >= 4) parts.push(i32(cols.length ? 1 : 0), ...(cols.length ? [u16(0)] : []));
        parts.push(colSpecs('ks', 't', cols, true), i32(4), i32(0));
        return reply(0x08, Buffer.concat(parts));
      }
      case 0x0a: {  // EXECUTE
        const n = body.readUInt16BE(0);
        const q = this.prepared.get(body.subarray(2, 2 + n).toString('hex'));
        if (q === undefined) {
          const id = body.subarray(2, 2 + n);
          return reply(0x00, Buffer.concat([i32(0x2500), str('Unprepared'), u16(id.length), id]));
        }
        return this.result(reply, version, q, true);
      }
      case 0x0d:  // BATCH
        return reply(0x08, i32(1));
      default:
        return reply(0x00, Buffer.concat([i32(0x000a), str('unsupported opcode')]));
    }
  }

  result(reply, version, q, prepared) {
    let flags = 0;
    let prefix = Buffer.alloc(0);
    const delay = /slow/.test(q) ? 150 : 0;
    if (/warn/.test(q) && version >= 4) {
      flags |= 0x08;
      prefix = strList(['Aggregation query used without partition key']);
    }
    const r = (b) => reply(0x08, Buffer.concat([prefix, b]), flags, delay);
    if (/no_such_table/.test(q)) {
      return reply(0x00, Buffer.concat([i32(0x2200), str('unconfigured table no_such_table')]), 0, delay);
    }
    const use = /^\s*USE\s+"?(\w+)"?/i.exec(q);
    if (use) return r(Buffer.concat([i32(3), str(use[1])]));
    if (/system\.local/.test(q)) return r(localRow());
    if (/system\.peers_v2/.test(q)) {
      return reply(0x00, Buffer.concat([i32(0x2200), str('unconfigured table peers_v2')]));
    }
    if (/system\.peers/.test(q)) return r(peersEmpty());
    if (/system/.test(q)) return r(Buffer.concat([i32(2), i32(0x0004), i32(1), i32(0)]));
    if (/^\s*SELECT/i.test(q)) {
      const rows = [];
      for (let i = 0; i < this.pageRows; i++) {
        const v = this.pageRows > 3 ? 'value-' + String(i).padStart(4, '0') + '-'.repeat(30) : 'value-' + i;
        rows.push([i32(i), Buffer.from(v)]);
      }
      return r(rowsBody('ks', 'kv', ['k', 'v'], rows));
    }
    void prepared;
    return r(i32(1));
  }
}

// ---------------------------------------------------------------- the driver's session

async function session(port, maxVersion) {
  const { types } = cassandra;
  const client = new cassandra.Client({
    contactPoints: ['127.0.0.1'],
    localDataCenter: 'dc1',
    keyspace: 'ks',
    authProvider: new cassandra.auth.PlainTextAuthProvider(USER, PASSWORD),
    protocolOptions: { port, maxVersion },
    isMetadataSyncEnabled: false,
    pooling: { coreConnectionsPerHost: { [types.distance.local]: 1 }, warmup: true },
    socketOptions: { readTimeout: 10000 },
  });
  await client.connect();
  await client.execute('SELECT v FROM kv WHERE k = 1');
  await client.execute("INSERT INTO kv (k, v) VALUES (2, 'it''s two')");
  await client.execute('SELECT v FROM kv WHERE k = 3 /* slow */');
  await client.execute('SELECT count(*) FROM kv /* warn */');
  await client.execute('SELECT v FROM no_such_table').catch(() => {});
  await client.execute('SELECT v FROM kv WHERE k = ?', [4], { prepare: true });
  await client.execute('SELECT v FROM kv WHERE k = ?', [5], { prepare: true });
  const all = ['k', 'c_ascii', 'c_bigint', 'c_blob', 'c_boolean', 'c_decimal', 'c_double', 'c_float',
               'c_int', 'c_text', 'c_timestamp', 'c_uuid', 'c_varint', 'c_timeuuid', 'c_inet', 'c_date',
               'c_time', 'c_smallint', 'c_tinyint', 'c_list', 'c_set', 'c_map', 'c_tuple', 'c_udt'];
  const values = [
    1, 'plain ascii', types.Long.fromString('-9000000000'), Buffer.from('cafe', 'hex'), true,
    types.BigDecimal.fromString('-12.345'), 1.5, 0.25, 42, "O'Neil\\x",
    new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 600)), types.Uuid.fromString('00112233-4455-6677-8899-aabbccddeeff'),
    types.Integer.fromString('-123456789012345678901234567890'),
    types.TimeUuid.fromString('50554d6e-29bb-11e5-b345-feff819cdc9f'), types.InetAddress.fromString('::ffff:10.0.0.1'),
    types.LocalDate.fromString('1999-12-31'), types.LocalTime.fromString('12:34:56.789'), -2, 7,
    [1, 2], ['a'], { a: 1 }, new types.Tuple(1, 'x'), { x: 1, y: 2 },
  ];
  const insertAll = `INSERT INTO alltypes (${all.join(', ')}) VALUES (${all.map(() => '?').join(', ')})`;
  await client.execute(insertAll, values, { prepare: true });
  await client.execute('INSERT INTO alltypes (k, c_text, c_inet) VALUES (?, ?, ?)',
                       [2, null, types.InetAddress.fromString('2001:db8::1')], { prepare: true });
  await client.batch([
    { query: 'INSERT INTO kv (k, v) VALUES (?, ?)', params: [10, 'ten'] },
    { query: 'INSERT INTO kv (k, v) VALUES (?, ?)', params: [11, 'eleven'] },
  ], { prepare: true });
  await client.batch(["INSERT INTO kv (k, v) VALUES (12, 'twelve')", 'DELETE FROM kv WHERE k = 13'],
                     { prepare: false });
  await client.shutdown();
}

// The benchmark's traffic: mostly prepared SELECTs answered by 100-row pages of about 5 KB,
// prepared INSERTs, plain QUERYs, BATCHes and a few PREPAREs; or writes only.
async function benchSession(port, writeOnly) {
  const client = new cassandra.Client({
    contactPoints: ['127.0.0.1'],
    localDataCenter: 'dc1',
    keyspace: 'ks',
    authProvider: new cassandra.auth.PlainTextAuthProvider(USER, PASSWORD),
    protocolOptions: { port, maxVersion: 4 },
    isMetadataSyncEnabled: false,
    pooling: { coreConnectionsPerHost: { [cassandra.types.distance.local]: 1 } },
  });
  await client.connect();
  const ops = [];
  for (let i = 0; i < 4000; i++) {
    const r = i % 20;
    if (writeOnly) {
      if (r < 16) ops.push(() => client.execute('INSERT INTO kv (k, v) VALUES (?, ?)', [i, 'v' + i], { prepare: true }));
      else if (r < 18) ops.push(() => client.execute(`INSERT INTO kv (k, v) VALUES (${i}, 'plain ${i}')`));
      else ops.push(() => client.batch([{ query: 'INSERT INTO kv (k, v) VALUES (?, ?)', params: [i, 'a'] },
                                       { query: 'INSERT INTO log (k, c_text) VALUES (?, ?)', params: [i, 'b'] }],
                                      { prepare: true }));
    } else if (r < 14) {
      ops.push(() => client.execute('SELECT k, v FROM kv WHERE k = ?', [i], { prepare: true }));
    } else if (r < 17) {
      ops.push(() => client.execute('INSERT INTO kv (k, v) VALUES (?, ?)', [i, 'v' + i], { prepare: true }));
    } else if (r < 19) {
      ops.push(() => client.execute(`SELECT k, v FROM kv WHERE k = ${i}`));
    } else {
      ops.push(() => client.batch([{ query: 'INSERT INTO kv (k, v) VALUES (?, ?)', params: [i, 'a'] },
                                   { query: 'INSERT INTO kv (k, v) VALUES (?, ?)', params: [i + 1, 'b'] }],
                                  { prepare: true }));
    }
    if (i % 1000 === 999) {
      ops.push(() => client.execute(`SELECT v FROM kv WHERE k = ? AND c_int = ${i}`, [i], { prepare: true }));
    }
  }
  // 16 requests in flight, so that the capture has many streams.
  for (let i = 0; i < ops.length; i += 16) await Promise.all(ops.slice(i, i + 16).map((f) => f()));
  await client.shutdown();
}

async function record(out, name, pageRows, run) {
  const srv = new FakeServer(pageRows);
  srv.hr0 = process.hrtime.bigint();
  srv.wall0 = BigInt(Date.now()) * 1000000n;
  const port = await srv.listen();
  await run(port);
  await srv.close();
  fs.writeFileSync(path.join(out, name), srv.frames.map((f) => JSON.stringify(f)).join('\n') + '\n');
}

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node record.js OUT_DIR [bench]');
  if (process.argv[3] === 'bench') {
    await record(out, 'bench-read.jsonl', 100, (port) => benchSession(port, false));
    await record(out, 'bench-write.jsonl', 100, (port) => benchSession(port, true));
    return;
  }
  for (const v of [3, 4]) await record(out, `session-v${v}.jsonl`, 3, (port) => session(port, v));
}

main().catch((e) => { console.error(e); process.exit(1); });
