// The README's question of a season, taken from its ```sql block that reads
// fleet/, run as written in the current folder (which holds the data set
// that ingest_test.sh made): one row a serial and month, with the samples
// that the season's recordings hold.
//
// Usage: node ingest_test.js README  (with NODE_PATH at @duckdb/node-api)
'use strict';
const fs = require('fs');
const assert = require('assert');
const { DuckDBInstance } = require('@duckdb/node-api');

const blocks = [...fs.readFileSync(process.argv[2], 'utf8').matchAll(/```sql\n([\s\S]*?)```/g)]
    .map((m) => m[1].trim())
    .filter((b) => b.includes("'fleet/"));
assert.strictEqual(blocks.length, 1, 'the README asks one question of fleet/');

async function main() {
    const db = await (await DuckDBInstance.create(':memory:')).connect();
    const rows = (await db.runAndReadAll(blocks[0])).getRowObjectsJson();
    const got = rows.map((r) => [r.serial, String(r.month).slice(0, 7), Number(r.recordings), Number(r.samples)]);
    assert.deepStrictEqual(got, [
        ['../up/and/out', '2024-06', 1, 50],
        ['ECU-A', '2024-05', 2, 500],
        ['ECU-A', '2024-06', 1, 100],
        ['ECU-B', '2024-05', 1, 250],
        ['ECU-B', '2024-06', 1, 150],
    ]);
    // ecusim's mixture: rich at idle, leaner under load; never out of range.
    for (const r of rows) assert.ok(r.mean_afr > 10 && r.mean_afr < 18, JSON.stringify(r));
    // The columns carry the channels' names; the units are in the metadata.
    const cols = (await db.runAndReadAll("DESCRIBE SELECT * FROM read_parquet('fleet/**/*.parquet', hive_partitioning = true)"))
        .getRowObjectsJson()
        .map((r) => `${r.column_name} ${r.column_type}`);
    for (const c of ['recording VARCHAR', 'time_s DOUBLE', 'utc TIMESTAMP', 'rpm DOUBLE', 'afr DOUBLE', 'serial VARCHAR', 'date DATE'])
        assert.ok(cols.includes(c), `no column '${c}' in ${cols.join(', ')}`);
    const first = (await db.runAndReadAll(
        "SELECT min(utc) AS t, count(*) AS n FROM read_parquet('fleet/serial=ECU-B/date=2024-05-01/*.parquet')")).getRowObjectsJson()[0];
    assert.deepStrictEqual([String(first.t), Number(first.n)], ['2024-05-01 08:00:00', 250]);
    console.log('DuckDB asked the season of', rows.length, 'serial-months:', JSON.stringify(got));
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
