#!/bin/sh
# Prints the footprint rows of `make bench`'s table: the stripped size of each
# file that a device carries, from a -Os build for the target.
#
#   cmake/footprint.sh STRIP BUILD_DIR TRIPLET
set -eu
strip=${1:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}
build=${2:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}
triplet=${3:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}

out=$build/stripped
rm -rf "$out"
mkdir -p "$out"
printf 'footprint on %s (-Os, stripped)   bytes\n' "$triplet"
for f in lib/libvynhelper.so lib/libhelper.so lib/libubox.so lib/libubus.so bin/ubusd; do
  name=$(basename "$f")
  [ -e "$build/$f" ] || { echo "footprint: $build/$f was not built" >&2; exit 1; }
  "$strip" -o "$out/$name" "$build/$f"
  label=$name
  case $name in libubox.so | libubus.so | ubusd) label="$name (bundled)" ;; esac
  printf '  %-32s %8d\n' "$label" "$(wc -c < "$out/$name")"
done
