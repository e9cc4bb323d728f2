#!/usr/bin/env bash
# One case of the script tests: run_script_test.sh CASE SOURCE_DIR CMAKE
set -uo pipefail
case_name=$1
src=$2
cmake=$3
run="$src/scripts/run"
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-script-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
# A stand-in device directory: the four device files with recognisable contents, and a file of
# the user's own that no option may touch.
make_device() {
  mkdir -p "$1"
  for f in user.img boot1.img boot2.img device.json; do echo "$f of the programmed device" >"$1/$f"; done
  echo "my notes" >"$1/notes.txt"
}
digest() { (cd "$1" && find . -type f | sort | xargs sha256sum); }

case "$case_name" in
RefusedOptionsLeaveTheDevice)
  # Every refused option gives exit 3 before anything is removed, --fresh or not.
  make_device "$work/dev"
  before=$(digest "$work/dev")
  touch "$work/a-file"
  cases=(
    "--fresh --capacity 4GB"
    "--fresh --capacity 1000"
    "--fresh --capacity 0"
    "--fresh --capacity 2048G"
    "--fresh --capacity"
    "--fresh --capacity --emmc"
    "--fresh --out"
    "--fresh --bogus"
    "--fresh --out $work/a-file/out"
    "--fresh -- --emmc $work/other"
    "--fresh -- --out=$work/other"
    "--fresh -- --fault no-such-rule"
    "--fresh -- --no-such-board-option"
    "--fresh -- --faults no-such-plan"
  )
  for c in "${cases[@]}"; do
    # shellcheck disable=SC2086
    output=$(cd "$work" && KEST_RUN_NO_BUILD=1 "$run" --emmc dev --out out $c 2>&1)
    status=$?
    check "'$c' exits 3 (got $status): $output" test "$status" -eq 3
    check "'$c' leaves the device as it was" test "$(digest "$work/dev")" = "$before"
    check "'$c' says why" test -n "$output"
  done
  [ ! -e "$work/other" ] || { echo "FAILED: a refused --emmc after -- made $work/other"; failures=$((failures + 1)); }
  # The help is the usage text, not the script's first lines of code.
  help=$("$run" --help)
  check "--help exits 0" test $? -eq 0
  check "--help shows the options" grep -q -- "--fresh" <<<"$help"
  # shellcheck disable=SC2016
  check "--help holds no shell code" bash -c '! grep -q "set -euo\|^cd \|dirname" <<<"$1"' _ "$help"
  ;;
FreshRunFromAnotherDirectory)
  # --fresh removes the device's four files only; relative paths are the caller's; the closing
  # lines name absolute paths that exist and explain the expected violation.
  make_device "$work/dev"
  echo "# a plan without a rule, given by a path relative to the caller" >"$work/plan"
  output=$(cd "$work" && KEST_RUN_NO_BUILD=1 "$run" --fresh --capacity 1G --emmc dev --out out -- --quiet --faults plan 2>&1)
  status=$?
  # 0 with the sample set; 1 is the run's own verdict on an image set of the user's.
  check "the run ends at address 0 (status $status): $output" test "$status" -le 1
  check "the device is made where the caller said" grep -q '"user_sectors": 2097152' "$work/dev/device.json"
  check "the user's own file stays" grep -q "my notes" "$work/dev/notes.txt"
  check "the outputs land where the caller said" test -s "$work/out/result.txt" -a -s "$work/out/summary.json"
  check "nothing lands in the tree" test ! -e "$src/dev" -a ! -e "$src/out"
  check "the banner names the image set" grep -q "^run: images: .*set" <<<"$output"
  check "the expected violation is explained" grep -q "HiSpeedEnable 0.*the documented one" <<<"$output"
  last=$(tail -n 1 <<<"$output")
  check "the last line names the absolute device directory: $last" grep -qF "the eMMC is in $work/dev " <<<"$last"
  check "the last line names the absolute output directory: $last" grep -qF "outputs in $work/out" <<<"$last"
  ;;
ImageCheckWarnsOfUnpackedFiles)
  # The staging step embeds any file but warns about one that is not a packed image; a missing
  # file stops the build.
  step="$src/firmware/ssp/fwprog/KestFWPROG_CopyImage.cmake"
  head -c 4096 /dev/zero >"$work/raw.bin"
  printf 'short' >"$work/short.bin"
  : >"$work/empty.fw"
  for f in raw short; do
    err=$("$cmake" -DNAME=rfs -DSRC="$work/$f.bin" -DDST="$work/$f.fw" -P "$step" 2>&1)
    check "$f: the step succeeds" test $? -eq 0
    check "$f: the file is staged as it is" cmp -s "$work/$f.bin" "$work/$f.fw"
    check "$f: a warning names the image and the file: $err" grep -q "CMake Warning.*" <<<"$err"
    check "$f: the warning says what is wrong: $err" grep -q "rfs image $work/$f.bin: .*\(header magic is 0x00000000\|shorter than an image header\)" <<<"$(tr -d '\n' <<<"$err" | tr -s ' ')"
  done
  err=$("$cmake" -DNAME=rfs -DSRC="$work/empty.fw" -DDST="$work/empty.out" -P "$step" 2>&1)
  check "an empty file is an absent image, without a warning: $err" test -z "$err" -a -f "$work/empty.out"
  "$cmake" -DNAME=rfs -DSRC="$work/missing.fw" -DDST="$work/missing.out" -P "$step" >/dev/null 2>&1
  check "a missing file stops the step" test $? -ne 0
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
if ((failures)); then
  echo "$case_name: $failures check(s) failed"
  exit 1
fi
echo "$case_name: passed"
