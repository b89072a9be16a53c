#!/bin/sh
# Runs COMMAND... --out DIR with DIR a new folder under PARENT, so that two
# runs in one build tree never share files. The folder is removed when the run
# passes and left for a look when it fails.
#   smoke.sh PARENT COMMAND...
set -eu
parent=$1
shift
mkdir -p "$parent"
out=$(mktemp -d "$parent/run.XXXXXX")
status=0
"$@" --out "$out" || status=$?
if [ "$status" -eq 0 ]; then rm -rf "$out"; else echo "files of the failed run: $out" >&2; fi
exit "$status"
