#!/bin/sh
# Runs every fuzz target over its corpus for a bounded time; builds nothing. The URL target gets
# SECONDS, each other target a few seconds (NIMBREL_FUZZ_TARGET_SECONDS, default 5).
# usage: fuzz/run-short.sh BUILD_DIR SECONDS
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
each=${NIMBREL_FUZZ_TARGET_SECONDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
targets="url json panel_request accelerator host_pattern png autostart range sniff manifest"
for target in $targets; do
    if [ ! -x "$build_dir/fuzz/${target}_fuzz" ]; then
        echo "$build_dir/fuzz/${target}_fuzz not found: configure with CC=clang CXX=clang++ -DNIMBREL_BUILD_FUZZ=ON and build the *_fuzz targets" >&2
        exit 2
    fi
done
# New inputs go to a scratch directory so the checked-in corpora stay as they are; findings are
# kept there and named in the output.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=""
for target in $targets; do
    budget=$each
    [ "$target" = url ] && budget=$seconds
    echo "-- ${target}_fuzz (${budget} s)"
    mkdir -p "$scratch/$target"
    if ! "$build_dir/fuzz/${target}_fuzz" -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=0 -artifact_prefix="$scratch/$target/" "$scratch/$target" "$here/corpus/$target" \
        >"$scratch/$target.log" 2>&1; then
        tail -n 40 "$scratch/$target.log"
        for finding in "$scratch/$target"/crash-* "$scratch/$target"/leak-* "$scratch/$target"/timeout-*; do
            [ -f "$finding" ] && { echo "finding: $(basename "$finding")"; od -c "$finding" | head -n 8; }
        done
        failed="$failed ${target}_fuzz"
    else
        grep -E '^#[0-9]+.*DONE' "$scratch/$target.log" || true
    fi
done
if [ -n "$failed" ]; then
    echo "fuzz findings in:$failed" >&2
    exit 1
fi
