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
const { execFileSync, spawnSync } = require('child_process');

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

async function main() {
    const o = parseArgs(process.argv.slice(2));
    const { DuckDBInstance } = require('@duckdb/node-api');
    const instance = await DuckDBInstance.create(':memory:');
    const db = await instance.connect();
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pellomar-ingest-'));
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
    try {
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
                if (!fs.statSync(file).isFile()) continue;
                const parquet = name.replace(/\.yurnlog$/, '.parquet');
                if (inSet.has(parquet)) {
                    ++skipped;
                    continue;
                }
                const verify = spawnSync(o.yurnlog, ['verify', '--', file], { encoding: 'utf8' });
                if (verify.status !== 0) {
                    const said = (verify.stdout + verify.stderr).trim().split('\n')[0];
                    process.stderr.write(`pellomar-ingest: ${file} does not verify, left out: ${said}\n`);
                    ++left_out;
                    continue;
                }
                const info = JSON.parse(execFileSync(o.yurnlog, ['info', '--json', '--', file],
                                                     { encoding: 'utf8' }))[0];
                const day = info.start_utc ? info.start_utc.slice(0, 10) : 'unknown';
                const dir = path.join(o.out, `serial=${partValue(info.serial)}`, `date=${day}`);
                const target = path.join(dir, parquet);
                const csv = path.join(tmp, 'recording.csv');
                execFileSync(o.yurnlog, ['csv', '--channels', o.channels, '--absolute-time',
                                         '--out', csv, '--', file]);
                const header = fs.readFileSync(csv, 'utf8').split('\n', 1)[0];
                fs.mkdirSync(dir, { recursive: true });
                const aside = path.join(dir, `.${path.basename(target)}.tmp`);
                await db.run(`COPY (SELECT ${selectList(header)} FROM read_csv(${sqlString(csv)},
                              header = true, all_varchar = false)) TO ${sqlString(aside)}
                              (FORMAT parquet, COMPRESSION zstd)`);
                fs.renameSync(aside, target);
                const rows = Number((await db.runAndReadAll(
                    `SELECT count(*) AS n FROM read_parquet(${sqlString(target)})`)).getRowObjectsJson()[0].n);
                rows_added += rows;
                inSet.add(parquet);
                ++added;
                process.stdout.write(`added ${name}: ${rows} samples in ${dir}\n`);
            }
        }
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
