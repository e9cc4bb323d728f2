#!/bin/sh
# Compiles the sample device tree to a version-17 blob padded to exactly SIZE bytes.
#   make_dtb.sh DTC SOURCE.dts SIZE OUT
set -eu
dtc=$1 src=$2 size=$3 out=$4
"$dtc" -q -I dts -O dtb -V 17 -S "$size" -o "$out.tmp" "$src"
got=$(wc -c < "$out.tmp")
if [ "$got" -ne "$size" ]; then
  echo "make_dtb.sh: blob is $got bytes, not $size (source too large?)" >&2
  rm -f "$out.tmp"
  exit 1
fi
mv "$out.tmp" "$out"
