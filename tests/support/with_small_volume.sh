#!/bin/sh
# Runs CMD with LINDEVAR_SMALL_VOLUME naming a folder that is a volume of 512 KiB of its own (a
# tmpfs), for tests of what a file system without room does, then removes the volume. Where no
# volume can be mounted (not root, or no right to mount), CMD runs without it, and the tests that
# need one skip. The mount is not private to CMD: under Wine the wineserver opens the files.
#
#   tests/support/with_small_volume.sh CMD [ARG...]
#
# Exits with CMD's exit code, or 125 when its folder could not be made.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/lindevar-small-volume.XXXXXX") || exit 125
mounted=false
cleanup() {
  if $mounted; then umount "$folder" 2>/dev/null || umount -l "$folder"; fi
  rmdir "$folder"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if mount -t tmpfs -o size=512k,mode=0700 lindevar-small-volume "$folder" 2>/dev/null; then
  mounted=true
  export LINDEVAR_SMALL_VOLUME="$folder"
else
  echo "with_small_volume: no volume can be mounted here; the tests that need one skip" >&2
fi
"$@"
