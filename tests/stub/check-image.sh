#!/usr/bin/env bash
# Static checks of the stub image that every installer carries:
#   check-image.sh IMAGE OBJDUMP WINDRES MAX_BYTES
set -euo pipefail
image=$1 objdump=$2 windres=$3 max=$4
fail=0
check() { # description, command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    fail=1
  fi
}

# shellcheck disable=SC2317 # called through check
lacks() { ! grep -q "$1" <<<"$2"; }

headers=$("$objdump" -f -p "$image")
resources=$("$windres" -i "$image" -O rc)
check "PE32 for i386" grep -q "architecture: i386" <<<"$headers"
check "PE32 magic" grep -qE "^Magic[[:space:]]+010b" <<<"$headers"
check "GUI subsystem" grep -qE "^Subsystem[[:space:]]+00000002" <<<"$headers"

# Only DLLs that come with Windows: zlib and the C++ run-time are linked in.
system_dlls="kernel32.dll user32.dll gdi32.dll shell32.dll ole32.dll msvcrt.dll advapi32.dll comctl32.dll"
while read -r dll; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  check "import $dll is a system DLL" grep -qw -- "$lower" <<<"$system_dlls"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
check "imports kernel32" grep -qi "DLL Name: kernel32.dll" <<<"$headers"

check "icon group MAINICON" grep -q '"MAINICON" 14' <<<"$resources"
check "dialog template TSTUBFORM" grep -q '"TSTUBFORM" DIALOGEX' <<<"$resources"
check "manifest" grep -q "24 /\* RT_MANIFEST \*/" <<<"$resources"
check "no version resource" lacks VERSIONINFO "$resources"
check "manifest: asInvoker" grep -aq 'level="asInvoker"' "$image"
check "manifest: common controls 6" grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$image"
check "manifest: DPI aware" grep -aq '<dpiAware[^>]*>true</dpiAware>' "$image"
check "manifest: not long-path aware" grep -aq '<longPathAware[^>]*>false</longPathAware>' "$image"

size=$(stat -c %s "$image")
echo "image size: $size bytes (limit: below $max)"
check "image below $max bytes" test "$size" -lt "$max"
exit $fail
