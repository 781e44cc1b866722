#!/usr/bin/env bash
# Runs a command that must not see any Boost headers of the system: in a private
# mount namespace whose /usr/include/boost and /usr/local/include/boost are
# empty, read-only directories (root only). Where that cannot be had, it says
# so and runs the command as it is; tools/check_boost_headers.py then still shows,
# from the compiler's own record, which Boost headers the build read.
# Usage: hide-system-boost.sh COMMAND [ARG...]
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private bash -c '
    for d in /usr/include/boost /usr/local/include/boost; do
      if [ -d "$d" ]; then mount -t tmpfs -o ro,size=4k empty "$d"; echo "hidden: $d"; fi
    done
    exec "$@"' bash "$@"
fi
echo "hide-system-boost: no private mount namespace here (root needed); system Boost headers stay visible" >&2
exec "$@"
