#!/bin/sh
# Runs the URL fuzz target over its corpus for a bounded time; builds nothing.
# usage: fuzz/run-short.sh BUILD_DIR SECONDS
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
binary="$build_dir/fuzz/url_fuzz"
if [ ! -x "$binary" ]; then
    echo "$binary not found: configure with CC=clang CXX=clang++ -DNIMBREL_BUILD_FUZZ=ON and build url_fuzz" >&2
    exit 2
fi
# New inputs go to a scratch directory so the checked-in corpus stays as it is.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$scratch/" "$scratch" "$here/corpus/url"
