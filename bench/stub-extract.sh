#!/usr/bin/env bash
# How long the real stub takes to extract many small files under wine64 (not a test):
#   bench/stub-extract.sh BUILD_DIR [FILES] [STUB_IMAGE...]
# Writes FILES (default 10000) files of 200 to 600 bytes in folders of 100 with velmora-bench,
# once per stub image (default: BUILD_DIR's x86_64 stub), runs each installer in one throwaway
# prefix with a configured target directory and the tests' marker program started after
# extraction (no dialog, no box), and prints per image: "files N", "extract s X" (the
# installer's wall time) and whether every file came out byte for byte.
set -euo pipefail
build=$(cd "$1" && pwd)
files=${2:-10000}
shift $(($# < 2 ? $# : 2))
stubs=("$@")
[ ${#stubs[@]} -gt 0 ] || stubs=("$build/stub/x86_64/stub.exe")

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$build" "$files" "${stubs[@]}"
fi

work=$(mktemp -d /tmp/stub-extract-XXXXXX)
export HOME=$work/home WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  timeout 30 /usr/lib/wine/wineserver -w || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$HOME"

src=$work/src
python3 - "$src" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(12)
for i in range(n):
    d = os.path.join(root, "dir%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.txt" % i), "wb") as f:
        f.write(bytes(rng.randrange(32, 127) for _ in range(rng.randrange(200, 601))))
PY
cp "$build/tests/stub/marker.exe" "$src/run.exe" # writes marker.txt where it runs, and ends

timeout 300 /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
timeout 120 /usr/lib/wine/wineserver -w

i=0
for stub in "${stubs[@]}"; do
  i=$((i + 1))
  out=$work/out$i
  target="Z:${out//\//\\}"
  "$build/bench/velmora-bench" win "$src" --out "$work/inst$i.exe" --stub "$stub" \
    --program run.exe --run --target "$target" >/dev/null
  start=$(date +%s.%N)
  timeout 1800 /usr/lib/wine/wine64 "$work/inst$i.exe" >/dev/null 2>&1
  timeout 120 /usr/lib/wine/wineserver -w
  end=$(date +%s.%N)
  echo "stub $stub"
  echo "files $(find "$out" -type f ! -name marker.txt | wc -l)"
  echo "extract s $(awk "BEGIN { printf \"%.1f\", $end - $start }")"
  if diff -r -x marker.txt "$src" "$out" >/dev/null; then echo "tree identical"; else echo "tree DIFFERS"; fi
done
