#!/usr/bin/env node
// pellomar-ingest: folders of received recordings into a Parquet data set,
// one file a recording, laid out by ECU serial and day as Hive partitions:
// DATASET/serial=SERIAL/date=YYYY-MM-DD/NAME.parquet.
//
// Each recording is checked (yurnlog verify) and read in the channels of a
// definition (yurnlog csv --channels --absolute-time); DuckDB writes the
// Parquet file under a hidden name beside its place and it is renamed into
// place once whole, so that a reader never sees half a file. A recording
// already in the set is skipped; one that does not verify is told and kept
// out (it is tried again at the next run, as a transfer cut short becomes
// whole). Programs run with argument vectors, never through a shell.
//
// Usage: pellomar-ingest --channels DEF [--out DATASET] [--yurnlog PROGRAM] FOLDER...
// DuckDB is npm's @duckdb/node-api, found as node finds modules (NODE_PATH).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');

const USAGE = `usage: pellomar-ingest --channels DEF [--out DATASET] [--yurnlog PROGRAM] FOLDER...

Adds each recording (*.yurnlog) of the FOLDERs that the set does not hold
by name yet to the Parquet data set
DATASET (default fleet): DATASET/serial=SERIAL/date=YYYY-MM-DD/NAME.parquet,
a row a sample, a column a channel of DEF (named without its units), with
time_s (seconds into the recording) and utc (the sample's time). Recordings
already in the set are skipped; one that does not verify is told and left
out. Exit status: 0 when every recording is in the set, 1 when one was left
out, 2 for a usage error.
`;

function parseArgs(argv) {
    const o = { out: 'fleet', yurnlog: 'yurnlog', folders: [] };
    for (let i = 0; i < argv.length; ++i) {
        const a = argv[i];
        if (a === '--help') {
            process.stdout.write(USAGE);
            process.exit(0);
        } else if (a === '--channels' || a === '--out' || a === '--yurnlog') {
            if (i + 1 >= argv.length) usage(`${a} needs a value`);
            o[a.slice(2)] = argv[++i];
        } else if (a.startsWith('--')) {
            usage(`unknown option ${a}`);
        } else {
            o.folders.push(a);
        }
    }
    if (!o.channels) usage('no channel definition (--channels DEF)');
    if (o.folders.length === 0) usage('no folder of recordings given');
    return o;
}

function usage(what) {
    process.stderr.write(`pellomar-ingest: ${what} (pellomar-ingest --help)\n`);
    process.exit(2);
}

// A partition's value as a folder name: what the serial holds of a path or
// of Hive's own syntax becomes '_'.
function partValue(text) {
    const v = String(text || '').replace(/[^A-Za-z0-9._-]/g, '_');
    return v === '' || v === '.' || v === '..' ? 'NOSERIAL' : v;
}

function sqlString(s) {
    return `'${s.replace(/'/g, "''")}'`;
}

function sqlName(s) {
    return `"${s.replace(/"/g, '""')}"`;
}

// The CSV's columns as the data set names them: a channel without its
// units, "time (s)" as time_s, utc a timestamp.
function selectList(header) {
    return header.split(',').map((col) => {
        if (col === 'time (s)') return `${sqlName(col)} AS time_s`;
        if (col === 'utc') return `CAST(utc AS TIMESTAMP) AS utc`;
        const name = col.replace(/^'/, '').replace(/ \([^)]*\)$/, '');
        return `${sqlName(col)} AS ${sqlName(name)}`;
    }).join(', ');
}

// Runs a program to its end; its status and output.
function runProgram(program, args) {
    return new Promise((resolve) => {
        execFile(program, args, { encoding: 'utf8', maxBuffer: 1 << 26 }, (error, stdout, stderr) => {
            resolve({ status: error ? (typeof error.code === 'number' ? error.code : 1) : 0,
                      stdout, stderr, error });
        });
    });
}

// One recording into the set; what it added, or null when it was left out.
async function addRecording(o, db, file, name, csv) {
    const verify = await runProgram(o.yurnlog, ['verify', '--', file]);
    if (verify.status !== 0) {
        const said = (verify.stdout + verify.stderr).trim().split('\n')[0];
        process.stderr.write(`pellomar-ingest: ${file} does not verify, left out: ${said}\n`);
        return null;
    }
    const info = await runProgram(o.yurnlog, ['info', '--json', '--', file]);
    const csvRun = await runProgram(o.yurnlog, ['csv', '--channels', o.channels, '--absolute-time',
                                                '--out', csv, '--', file]);
    if (info.status !== 0 || csvRun.status !== 0) {
        process.stderr.write(`pellomar-ingest: ${file}: ${(info.stderr + csvRun.stderr).trim()}\n`);
        return null;
    }
    const { serial, start_utc: start } = JSON.parse(info.stdout)[0];
    const dir = path.join(o.out, `serial=${partValue(serial)}`, `date=${start ? start.slice(0, 10) : 'unknown'}`);
    const target = path.join(dir, name.replace(/\.yurnlog$/, '.parquet'));
    const header = fs.readFileSync(csv, 'utf8').split('\n', 1)[0];
    fs.mkdirSync(dir, { recursive: true });
    const aside = path.join(dir, `.${path.basename(target)}.tmp`);
    await db.run(`COPY (SELECT ${selectList(header)} FROM read_csv(${sqlString(csv)}, header = true))
                  TO ${sqlString(aside)} (FORMAT parquet, COMPRESSION zstd)`);
    fs.renameSync(aside, target);
    const rows = Number((await db.runAndReadAll(
        `SELECT count(*) AS n FROM read_parquet(${sqlString(target)})`)).getRowObjectsJson()[0].n);
    process.stdout.write(`added ${name}: ${rows} samples in ${dir}\n`);
    return rows;
}

async function main() {
    const o = parseArgs(process.argv.slice(2));
    const { DuckDBInstance } = require('@duckdb/node-api');
    const instance = await DuckDBInstance.create(':memory:');
    let added = 0, skipped = 0, left_out = 0, rows_added = 0;
    // What the set holds, by the recording's name (the name carries its
    // serial and start).
    const inSet = new Set();
    const walk = (dir) => {
        for (const e of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
            if (e.isDirectory()) walk(path.join(dir, e.name));
            else if (e.name.endsWith('.parquet') && !e.name.startsWith('.')) inSet.add(e.name);
        }
    };
    walk(o.out);
    const todo = [];
    for (const folder of o.folders) {
        let names;
        try {
            names = fs.readdirSync(folder).filter((n) => n.endsWith('.yurnlog') && !n.startsWith('.')).sort();
        } catch (e) {
            process.stderr.write(`pellomar-ingest: ${folder}: ${e.message}\n`);
            ++left_out;
            continue;
        }
        for (const name of names) {
            const file = path.join(folder, name);
            const parquet = name.replace(/\.yurnlog$/, '.parquet');
            if (!fs.statSync(file).isFile()) continue;
            if (inSet.has(parquet)) {
                ++skipped;
                continue;
            }
            inSet.add(parquet);
            todo.push({ file, name });
        }
    }
    // A few recordings at a time: most of each one's time is the start-up
    // of its programs and of DuckDB's reading and writing.
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pellomar-ingest-'));
    const workers = Math.max(1, Math.min(4, Math.floor(os.cpus().length / 2)));
    try {
        await Promise.all(Array.from({ length: workers }, async (_, w) => {
            const db = await instance.connect();
            const csv = path.join(tmp, `recording-${w}.csv`);
            for (let job; (job = todo.shift());) {
                const rows = await addRecording(o, db, job.file, job.name, csv);
                if (rows === null) {
                    ++left_out;
                } else {
                    ++added;
                    rows_added += rows;
                }
            }
        }));
    } finally {
        fs.rmSync(tmp, { recursive: true, force: true });
    }
    process.stdout.write(`${added} added (${rows_added} samples), ${skipped} already in ${o.out}, ` +
                         `${left_out} left out\n`);
    process.exit(left_out > 0 ? 1 : 0);
}

main().catch((e) => {
    process.stderr.write(`pellomar-ingest: ${e.message}\n`);
    process.exit(1);
});
