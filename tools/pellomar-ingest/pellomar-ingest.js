#!/usr/bin/env node
// pellomar-ingest: adds received recordings to a Parquet data set, one file
// a recording under serial=SERIAL/date=YYYY-MM-DD/ (Hive style), written by
// DuckDB. The recordings are read through yurnlog (verify, info, csv), so
// this program has no reader of the log format of its own.
//
// It is meant to run again and again over the same folders (after each
// offload): a recording already in the set is skipped, one that does not
// verify is reported and kept out, and a Parquet file appears under its
// name only when whole (written aside, synced, renamed).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');

const USAGE = `Usage: pellomar-ingest --channels DEF [--out DATASET] [--yurnlog PATH] [--jobs N] FOLDER...
Adds each new recording (NAME.yurnlog) of the FOLDERs to the Parquet data set
DATASET (default: fleet), as DATASET/serial=SERIAL/date=YYYY-MM-DD/NAME.parquet,
with a column a channel of the definition DEF (yurnlog's channel definition).

  --channels DEF   the channel definition (e.g. /usr/share/pellomar/channels/ecusim.toml)
  --out DATASET    the data set's folder, made if missing (default: fleet)
  --yurnlog PATH   the inspector to read the recordings with (default: yurnlog on the PATH)
  --jobs N         recordings converted at once (default: one a CPU)

Exit status: 0 when every new recording was added, 1 when one or more did not
verify and were kept out, 2 for a usage error or a failure to read or write.
`;

// The logger's names: SERIAL-YYYY.MM.DD-hh.mm.ss.yurnlog (a second recording
// of the same second may carry a suffix before the extension). A name that
// begins with a dot is a transfer's temporary file, never a recording.
const RECORDING = /^[^./][^/]*\.yurnlog$/;
const TEMP_SUFFIX = '.parquet.tmp';

class UsageError extends Error {}

function parseArgs(argv) {
    const o = { out: 'fleet', yurnlog: 'yurnlog', jobs: 0, folders: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new UsageError(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '-h' || a === '--help') o.help = true;
        else if (a === '--channels') o.channels = value();
        else if (a === '--out') o.out = value();
        else if (a === '--yurnlog') o.yurnlog = value();
        else if (a === '--jobs') {
            const v = value();
            o.jobs = Number(v);
            if (!/^[1-9][0-9]*$/.test(v) || o.jobs > 256) throw new UsageError(`--jobs '${v}': a whole number from 1 to 256`);
        } else if (a === '--') o.folders.push(...argv.slice(i + 1)), (i = argv.length);
        else if (a.startsWith('-')) throw new UsageError(`unknown option '${a}'`);
        else o.folders.push(a);
    }
    if (o.help) return o;
    if (!o.channels) throw new UsageError('--channels DEF is required');
    if (o.folders.length === 0) throw new UsageError('no FOLDER given');
    if (!o.jobs) o.jobs = Math.max(1, os.cpus().length);
    return o;
}

function run(file, args) {
    return new Promise((resolve) => {
        execFile(file, args, { maxBuffer: 64 << 20, encoding: 'utf8' }, (error, stdout, stderr) => {
            const status = error ? (typeof error.code === 'number' ? error.code : -1) : 0;
            resolve({ status, stdout, stderr, spawnError: error && typeof error.code !== 'number' ? error : null });
        });
    });
}

// A partition's value as a folder name: letters, digits, '.', '_' and '-'
// as they are, every other byte %XX, as Hive escapes its partition values;
// so that no serial the ECU sends can lead out of the data set or join two
// serials into one folder. (A folder named NULL reads as no value.)
function partitionValue(text) {
    let out = '';
    for (const byte of Buffer.from(text, 'utf8')) {
        const c = String.fromCharCode(byte);
        const plain = /[A-Za-z0-9_-]/.test(c) || (c === '.' && out !== '');
        out += plain ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
    }
    return out === 'NULL' ? '%4EULL' : out;
}

// The recordings already in the data set (NAME of every NAME.parquet, with
// the file's modification time, which is its recording's), and the
// leftovers of a run that was stopped while writing, which are removed.
function scanDataset(root) {
    const names = new Map();
    const walk = (dir, depth) => {
        let entries;
        try {
            entries = fs.readdirSync(dir, { withFileTypes: true });
        } catch (e) {
            if (e.code === 'ENOENT') return;
            throw e;
        }
        for (const e of entries) {
            const p = path.join(dir, e.name);
            if (e.isDirectory() && depth < 2 && e.name.includes('=')) walk(p, depth + 1);
            else if (e.isFile() && depth === 2 && e.name.endsWith(TEMP_SUFFIX)) {
                const pid = Number(e.name.slice(0, -TEMP_SUFFIX.length).split('.').pop());
                if (!alive(pid)) fs.rmSync(p, { force: true });
            } else if (e.isFile() && depth === 2 && e.name.endsWith('.parquet')) {
                names.set(e.name.slice(0, -8), { path: p, mtime: fs.statSync(p).mtimeMs });
            }
        }
    };
    walk(root, 0);
    return names;
}

function alive(pid) {
    if (!Number.isInteger(pid) || pid <= 0) return false;
    try {
        process.kill(pid, 0);
        return true;
    } catch (e) {
        return e.code === 'EPERM';
    }
}

// The recordings of the folders, by name: the first folder that holds a name
// wins (the same recording received twice is one recording).
function findRecordings(folders) {
    const found = new Map();
    for (const folder of folders) {
        let entries;
        try {
            entries = fs.readdirSync(folder, { withFileTypes: true });
        } catch (e) {
            throw new Error(`${folder}: ${e.message}`);
        }
        for (const e of entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
            if (!e.isFile() || !RECORDING.test(e.name)) continue;
            const name = e.name.slice(0, -8);
            if (!found.has(name)) found.set(name, path.join(folder, e.name));
        }
    }
    return found;
}

// The CSV's first line: yurnlog names its columns "time (s)", "utc", then
// each channel as "name (units)" or "name", a name that could pass for a
// formula after a "'".
function parseHeading(line) {
    const cells = [];
    let cell = '', quoted = false;
    for (let i = 0; i < line.length; ++i) {
        const c = line[i];
        if (quoted) {
            if (c === '"' && line[i + 1] === '"') cell += '"', ++i;
            else if (c === '"') quoted = false;
            else cell += c;
        } else if (c === '"') quoted = true;
        else if (c === ',') cells.push(cell), (cell = '');
        else cell += c;
    }
    cells.push(cell);
    return cells;
}

function columnName(heading) {
    let name = heading.replace(/ \([^()]*\)$/, '');
    if (/^'[=+\-@]/.test(name)) name = name.slice(1);
    return name;
}

const quoteIdent = (s) => '"' + s.replace(/"/g, '""') + '"';
const quoteText = (s) => "'" + s.replace(/'/g, "''") + "'";

function firstLine(file) {
    const fd = fs.openSync(file, 'r');
    try {
        const buf = Buffer.alloc(65536);
        const n = fs.readSync(fd, buf, 0, buf.length, 0);
        const text = buf.subarray(0, n).toString('utf8');
        const end = text.indexOf('\n');
        return end < 0 ? text : text.slice(0, end).replace(/\r$/, '');
    } finally {
        fs.closeSync(fd);
    }
}

function syncFile(file) {
    const fd = fs.openSync(file, 'r');
    try {
        fs.fsyncSync(fd);
    } finally {
        fs.closeSync(fd);
    }
}

function syncDir(dir) {
    try {
        syncFile(dir);
    } catch {
        // A file system that cannot sync a folder still has the rename.
    }
}

async function ingestOne(ctx, db, name, file) {
    const verify = await run(ctx.yurnlog, ['verify', '--', file]);
    if (verify.spawnError) throw new Error(`${ctx.yurnlog}: ${verify.spawnError.message}`);
    if (verify.status !== 0) {
        const why = (verify.stdout + verify.stderr).trim().split('\n').filter(Boolean).slice(0, 3).join('; ');
        return { kept_out: true, why: why || `yurnlog verify ended with status ${verify.status}` };
    }
    const info = await run(ctx.yurnlog, ['info', '--json', '--', file]);
    if (info.status !== 0) throw new Error(`${file}: yurnlog info: ${info.stderr.trim()}`);
    const [summary] = JSON.parse(info.stdout);
    const serial = summary.serial === '' ? 'NOSERIAL' : summary.serial;
    // The day the recording began, as its header says; one whose header
    // holds no true date goes under date=NULL, which reads as no date.
    const m = /^(\d{4}-\d{2}-\d{2})/.exec(summary.start_utc || '');
    const t = m ? new Date(m[1] + 'T00:00:00Z') : new Date(NaN);
    const valid = !Number.isNaN(t.getTime()) && t.toISOString().startsWith(m[1]);
    const day = valid ? m[1] : 'NULL';

    const csv = path.join(ctx.tmp, `${name}.csv`);
    const exported = await run(ctx.yurnlog, ['csv', '--channels', ctx.channels, '--absolute-time', '--out', csv, '--', file]);
    if (exported.status !== 0) {
        fs.rmSync(csv, { force: true });
        if (exported.status === 1) return { kept_out: true, why: exported.stderr.trim() };
        throw new Error(`${file}: yurnlog csv: ${exported.stderr.trim()}`);
    }
    try {
        const headings = parseHeading(firstLine(csv));
        const columns = {};
        const select = [];
        const taken = new Set(['recording']);
        const units = {};
        headings.forEach((h, i) => {
            columns[h] = i === 1 ? 'TIMESTAMP' : 'DOUBLE';
            let col = i === 0 ? 'time_s' : columnName(h);
            while (taken.has(col)) col += '_';
            taken.add(col);
            const u = / \(([^()]*)\)$/.exec(h);
            if (u && i > 1) units[col] = u[1];
            select.push(`${quoteIdent(h)} AS ${quoteIdent(col)}`);
        });
        const struct = '{' + Object.entries(columns).map(([k, v]) => `${quoteText(k)}: ${quoteText(v)}`).join(', ') + '}';
        const dir = path.join(ctx.out, `serial=${partitionValue(serial)}`, `date=${day}`);
        fs.mkdirSync(dir, { recursive: true });
        const target = path.join(dir, `${name}.parquet`);
        const aside = path.join(dir, `.${name}.${process.pid}${TEMP_SUFFIX}`);
        await db.run(
            `COPY (SELECT ${quoteText(name)} AS recording, ${select.join(', ')} ` +
                `FROM read_csv(${quoteText(csv)}, header = true, auto_detect = false, delim = ',', quote = '"', ` +
                `escape = '"', columns = ${struct}, timestampformat = '%Y-%m-%d %H:%M:%S.%g')) ` +
                `TO ${quoteText(aside)} (FORMAT parquet, COMPRESSION zstd, ` +
                `KV_METADATA {pellomar_units: ${quoteText(JSON.stringify(units))}})`,
        );
        // The recording's own time on its Parquet file: a recording that
        // changes after it was added (a transfer that was cut, then carried
        // on to its end) is added again in its place.
        const { mtime } = fs.statSync(file);
        fs.utimesSync(aside, mtime, mtime);
        syncFile(aside);
        fs.renameSync(aside, target);
        syncDir(dir);
        if (ctx.present.has(name) && ctx.present.get(name).path !== target) fs.rmSync(ctx.present.get(name).path, { force: true });
        return { target: path.relative(ctx.out, target), rows: summary.samples };
    } finally {
        fs.rmSync(csv, { force: true });
    }
}

async function main() {
    let opts;
    try {
        opts = parseArgs(process.argv.slice(2));
    } catch (e) {
        if (!(e instanceof UsageError)) throw e;
        process.stderr.write(`pellomar-ingest: ${e.message}\n${USAGE}`);
        return 2;
    }
    if (opts.help) {
        process.stdout.write(USAGE);
        return 0;
    }
    try {
        fs.accessSync(opts.channels, fs.constants.R_OK);
    } catch (e) {
        process.stderr.write(`pellomar-ingest: ${opts.channels}: ${e.message}\n`);
        return 2;
    }
    let duckdb;
    try {
        duckdb = require('@duckdb/node-api');
    } catch {
        process.stderr.write(
            'pellomar-ingest: DuckDB (npm @duckdb/node-api) is not installed: ' +
                `run 'npm ci' in ${__dirname}\n`,
        );
        return 2;
    }

    fs.mkdirSync(opts.out, { recursive: true });
    const present = scanDataset(opts.out);
    const recordings = findRecordings(opts.folders);
    const todo = [...recordings].filter(([name, file]) => {
        const kept = present.get(name);
        // (The time is set to the millisecond, through a float of seconds.)
        return !kept || Math.abs(kept.mtime - fs.statSync(file).mtimeMs) >= 2;
    });
    const ctx = {
        out: opts.out,
        channels: opts.channels,
        yurnlog: opts.yurnlog,
        tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'pellomar-ingest.')),
        present,
    };
    const instance = await duckdb.DuckDBInstance.create(':memory:');
    let added = 0, rows = 0, keptOut = 0, failed = 0;
    try {
        let next = 0;
        const worker = async () => {
            const db = await instance.connect();
            while (next < todo.length) {
                const [name, file] = todo[next++];
                try {
                    const r = await ingestOne(ctx, db, name, file);
                    if (r.kept_out) {
                        ++keptOut;
                        process.stderr.write(`pellomar-ingest: ${file}: does not verify, kept out: ${r.why}\n`);
                    } else {
                        ++added;
                        rows += r.rows;
                        process.stdout.write(`added ${r.target} (${r.rows} samples)\n`);
                    }
                } catch (e) {
                    ++failed;
                    process.stderr.write(`pellomar-ingest: ${file}: ${e.message}\n`);
                }
            }
        };
        await Promise.all(Array.from({ length: Math.min(opts.jobs, Math.max(todo.length, 1)) }, worker));
    } finally {
        fs.rmSync(ctx.tmp, { recursive: true, force: true });
    }
    process.stdout.write(
        `${added} added (${rows} samples), ${recordings.size - todo.length} already in ${opts.out}, ` +
            `${keptOut} kept out, ${failed} failed\n`,
    );
    return failed ? 2 : keptOut ? 1 : 0;
}

main().then(
    (status) => {
        process.exitCode = status;
    },
    (e) => {
        process.stderr.write(`pellomar-ingest: ${e.message}\n`);
        process.exitCode = 2;
    },
);
