#!/usr/bin/env bash
# Runs janus_browser_test.py in a network namespace of its own.
#   janus_browser_test.sh SEND_BIN REPO OUT_JSON
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ns=(-n)
[ "$(id -u)" -eq 0 ] || ns=(-r -n)  # a user namespace gives the rights to set up its network
exec env VANTREL_IN_NETNS=1 unshare "${ns[@]}" -- /usr/bin/python3 "$here/janus_browser_test.py" "$@"
