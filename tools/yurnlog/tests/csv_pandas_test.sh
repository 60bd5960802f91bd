#!/usr/bin/env bash
# The CSV in channels, as the README loads it: pandas reads the files of a
# folder of recordings into one table, with the columns named as the
# definition says, every value a number, and the time in seconds from 0.
#
# Usage: csv_pandas_test.sh YURNLOG DRIVE_GEN DEFINITION
# Exit status 77 (skipped) without pandas (Debian's python3-pandas), unless
# PELLOMAR_REQUIRE_PANDAS is set, as CI does.
set -euo pipefail
yurnlog=$1 gen=$2 definition=$3
# Debian's python3 is the one with Debian's pandas, whatever else is first
# on the PATH.
python=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)}
if ! "$python" -c 'import pandas' 2>/dev/null; then
    echo "no pandas on this machine (apt-get install python3-pandas)"
    [ -n "${PELLOMAR_REQUIRE_PANDAS:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/yurnlog-pandas.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gen" "$work/first.yurnlog" 300
"$gen" "$work/second.yurnlog" 500 200:1500
"$yurnlog" csv --channels "$definition" --absolute-time --out-dir "$work/csv" \
    "$work/first.yurnlog" "$work/second.yurnlog"
"$python" - "$work/csv" <<'PY'
import glob, sys
import pandas as pd

files = sorted(glob.glob(sys.argv[1] + "/*.csv"))
df = pd.concat((pd.read_csv(f, parse_dates=["utc"]).assign(recording=f) for f in files),
               ignore_index=True)
assert len(files) == 2 and len(df) == 800, (files, len(df))
expected = ["time (s)", "utc", "sample", "rpm (RPM)", "coolant (C)", "throttle (%)",
            "map (kPa)", "battery (V)", "afr (AFR)", "advance (deg)", "warmup",
            "accel_enrich", "fuel_cut", "gear", "recording"]
assert list(df.columns) == expected, list(df.columns)
for column in expected[2:-1] + ["time (s)"]:
    assert pd.api.types.is_numeric_dtype(df[column]), (column, df[column].dtype)
assert pd.api.types.is_datetime64_any_dtype(df["utc"]), df["utc"].dtype
for name, rec in df.groupby("recording"):
    assert rec["time (s)"].iloc[0] == 0 and rec["time (s)"].is_monotonic_increasing, name
    assert rec["sample"].tolist() == list(range(len(rec))), name
assert 800 <= df["rpm (RPM)"].min() and df["rpm (RPM)"].max() <= 4900
print("pandas read", len(files), "files,", len(df), "rows,", len(df.columns), "columns")
PY
