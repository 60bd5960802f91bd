// Runs pellomar-ingest twice over car1/ and car2/ (see ingest_test.sh), then
// reads the data set back through DuckDB and runs the README's question
// over the season (its ```sql fleet block) as written.
//
// Usage: node ingest_test.js INGEST DEFINITION README YURNLOG
'use strict';
const fs = require('fs');
const path = require('path');
const assert = require('assert');
const { spawnSync } = require('child_process');
const { DuckDBInstance } = require('@duckdb/node-api');

const [ingest, definition, readme, yurnlog] = process.argv.slice(2);
const run = () => spawnSync(process.execPath, [ingest, '--channels', definition, '--out', 'fleet',
                                               '--yurnlog', yurnlog, 'car1', 'car2'],
                            { encoding: 'utf8' });

// Every file of the data set, relative to it.
function files(dir, base = dir) {
    return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const p = path.join(dir, e.name);
        return e.isDirectory() ? files(p, base) : [path.relative(base, p)];
    }).sort();
}

const expected = [
    'serial=CAR-1/date=2024-05-01/CAR-1-2024.05.01-08.00.00.parquet',
    'serial=CAR-1/date=2024-05-01/CAR-1-2024.05.01-17.30.00.parquet',
    'serial=CAR-1/date=2024-06-02/CAR-1-2024.06.02-09.15.00.parquet',
    'serial=CAR-2/date=2024-05-03/CAR-2-2024.05.03-07.45.00.parquet',
];

async function main() {
    const first = run();
    // The recording cut short is told and kept out; the rest go in.
    assert.strictEqual(first.status, 1, first.stdout + first.stderr);
    assert.match(first.stderr, /CAR-2-2024\.05\.04-07\.45\.00\.yurnlog does not verify, left out/);
    assert.match(first.stdout, /^4 added \(850 samples\), 0 already in fleet, 1 left out$/m);
    assert.deepStrictEqual(files('fleet'), expected);

    const instance = await DuckDBInstance.create(':memory:');
    const db = await instance.connect();
    const rows = async (sql) => (await db.runAndReadAll(sql)).getRowObjectsJson();
    const counts = async () => (await rows(`
        SELECT serial, CAST(date AS VARCHAR) AS date, count(*) AS n
        FROM read_parquet('fleet/**/*.parquet', hive_partitioning = true)
        GROUP BY ALL ORDER BY ALL`)).map((r) => [r.serial, r.date, Number(r.n)]);
    const season = [['CAR-1', '2024-05-01', 500], ['CAR-1', '2024-06-02', 100],
                    ['CAR-2', '2024-05-03', 250]];
    assert.deepStrictEqual(await counts(), season);

    const second = run();
    assert.strictEqual(second.status, 1, second.stdout + second.stderr);
    assert.match(second.stdout, /^0 added \(0 samples\), 4 already in fleet, 1 left out$/m);
    assert.deepStrictEqual(files('fleet'), expected);
    assert.deepStrictEqual(await counts(), season);

    // The README's question, as written.
    const blocks = [...fs.readFileSync(readme, 'utf8').matchAll(/```sql fleet\n([\s\S]*?)```/g)]
        .map((m) => m[1].trim());
    assert.strictEqual(blocks.length, 1, 'the README shows one question over the fleet');
    const answer = await rows(blocks[0]);
    assert.deepStrictEqual(answer.map((r) => [r.serial, String(r.month).slice(0, 7)]),
                           [['CAR-1', '2024-05'], ['CAR-1', '2024-06'], ['CAR-2', '2024-05']]);
    for (const r of answer) {
        const afr = Number(r.mean_afr);
        assert.ok(10 <= afr && afr <= 20, JSON.stringify(r));
    }
    console.log('pellomar-ingest: 4 recordings in 3 partitions, twice; the README\'s question ran');
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
