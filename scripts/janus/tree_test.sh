#!/usr/bin/env bash
# Runs tree_test.py with the system's Python (python3-aiortc is Debian's).
#   tree_test.sh SEND_BIN REPO OUT_JSON
set -euo pipefail
exec /usr/bin/python3 "$(cd "$(dirname "$0")" && pwd)/tree_test.py" "$@"
