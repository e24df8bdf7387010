#!/usr/bin/env bash
# Runs the JUnit suite under -Xcheck:jni; a JNI warning fails it like a test.
set -uo pipefail
java=$1 launcher=$2 classes=$3 libdir=$4

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$libdir" -jar "$launcher" \
  --class-path "$classes" --scan-class-path --fail-if-no-tests --disable-banner --details=tree 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -qE "WARNING in native method|FATAL ERROR in native method" "$log"; then
  echo "JNI checks reported a problem (see above)" >&2
  exit 1
fi
exit "$status"
