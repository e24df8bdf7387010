#!/usr/bin/env bash
# Runs JUnit tests under -Xcheck:jni; any message of the JNI checks fails the
# run like a test.
#   run-junit.sh JAVA LAUNCHER CLASSES LIBDIR [JVM-OPTION...] [-- LAUNCHER-OPTION...]
set -uo pipefail
# The JNI checks' messages, one list for every run under them.
checks=$(grep '^[^#]' "$(dirname "${BASH_SOURCE[0]}")/../jni-check-messages.txt") || exit 1
java=$1 launcher=$2 classes=$3 libdir=$4
shift 4
jvm_options=()
while (($#)) && [[ $1 != -- ]]; do
  jvm_options+=("$1")
  shift
done
(($#)) && shift
launcher_options=("$@")

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni "${jvm_options[@]}" -Djava.library.path="$libdir" -jar "$launcher" \
  --class-path "$classes" --scan-class-path --fail-if-no-tests --disable-banner --details=tree \
  "${launcher_options[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if complaints=$(grep -F -e "$checks" "$log"); then
  echo "JNI checks reported a problem:" >&2
  echo "$complaints" >&2
  exit 1
fi
exit "$status"
