// The README's DuckDB queries, taken from its ```sql blocks and run as
// written in the current folder (which holds csv/): the season as one table,
// then its Parquet export read back.
//
// Usage: node duckdb_test.js README  (with NODE_PATH at @duckdb/node-api)
'use strict';
const fs = require('fs');
const assert = require('assert');
const { DuckDBInstance } = require('@duckdb/node-api');

const blocks = [...fs.readFileSync(process.argv[2], 'utf8').matchAll(/```sql\n([\s\S]*?)```/g)]
    .map((m) => m[1].trim())
    .filter((b) => !b.includes("'fleet/")); // pellomar-ingest's data set has its own test
assert.strictEqual(blocks.length, 2, 'the README shows two queries: ' + blocks.join('\n--\n'));

async function main() {
    const instance = await DuckDBInstance.create(':memory:');
    const db = await instance.connect();
    // The last statement of a block gives the rows.
    const rows = async (block) => {
        let result = null;
        for (const statement of block.split(/;\s*(?:\n|$)/).filter((s) => s.trim()))
            result = (await db.runAndReadAll(statement)).getRowObjectsJson();
        return result;
    };

    const season = await rows(blocks[0]);
    // Two recordings of ecusim's drive, 300 and 500 samples.
    assert.deepStrictEqual(season.map((r) => [r.filename, Number(r.samples)]),
                           [['csv/first.csv', 300], ['csv/second.csv', 500]]);
    for (const r of season) {
        assert.ok(800 <= Number(r.top_rpm) && Number(r.top_rpm) <= 4900, JSON.stringify(r));
        assert.ok(Number.isFinite(Number(r.hottest)), JSON.stringify(r));
    }

    const back = await rows(blocks[1]);
    assert.ok(fs.statSync('season.parquet').size > 0, 'no season.parquet');
    assert.deepStrictEqual(back.map((r) => [r.filename, Number(r.samples)]),
                           season.map((r) => [r.filename, Number(r.samples)]));
    console.log('DuckDB read', season.length, 'recordings,',
                season.reduce((n, r) => n + Number(r.samples), 0), 'samples, the same from Parquet');
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
