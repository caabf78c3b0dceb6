#!/bin/sh
# Prints the footprint rows of `make bench`'s table: the stripped size of each
# file that a device carries, from a -Os build for the target; then the
# library's size by source file: the machine code (.text), read-only data
# (.rodata) and writable data (.data, .bss) of each of its objects, as
# compiled before the link-time optimisation and the dropping of unused
# sections, which the linked library has been through.
#
#   cmake/footprint.sh STRIP BUILD_DIR TRIPLET [LIMIT]
#
# With LIMIT, a stripped libvynhelper.so larger than LIMIT bytes fails it
# (after the table), with one line saying by how much.
set -eu
strip=${1:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}
build=${2:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}
triplet=${3:?usage: footprint.sh STRIP BUILD_DIR TRIPLET}
limit=${4:-}
size=${strip%strip}size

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

objects=$build/src/CMakeFiles/vyn_objects.dir
[ -d "$objects" ] || { echo "footprint: no objects in $objects" >&2; exit 1; }
printf '\nlibvynhelper.so by source file (objects before link-time optimisation)\n'
printf '  %-32s %8s %8s %8s %8s\n' "file" "text" "rodata" "data" "total"
find "$objects" -name '*.o' | sort | while read -r o; do
  "$size" -A "$o" | awk -v name="${o#"$objects"/}" '
    $1 ~ /^\.text/ { text += $2 }
    $1 ~ /^\.rodata/ { rodata += $2 }
    $1 ~ /^\.(s?data|s?bss)/ { data += $2 }
    END { printf "  %-32s %8d %8d %8d %8d\n", name, text, rodata, data, text + rodata + data }'
done | sort -k5 -n -r | awk '
  { print; text += $2; rodata += $3; data += $4 }
  END { printf "  %-32s %8d %8d %8d %8d\n", "all objects", text, rodata, data, text + rodata + data }'
"$size" -A "$build/lib/libvynhelper.so" | awk '
  $1 ~ /^\.text/ { text += $2 }
  $1 ~ /^\.rodata/ { rodata += $2 }
  $1 ~ /^\.(s?data|s?bss|data\.rel\.ro|got)/ { data += $2 }
  END { printf "  %-32s %8d %8d %8d %8d\n", "linked library", text, rodata, data, text + rodata + data }'

if [ -n "$limit" ]; then
  library=$(wc -c < "$out/libvynhelper.so")
  if [ "$library" -gt "$limit" ]; then
    echo "footprint: libvynhelper.so is $library bytes, $((library - limit)) over its bound of $limit" >&2
    exit 1
  fi
  printf '
libvynhelper.so: %d bytes, %d under its bound of %d\n' "$library" "$((limit - library))" "$limit"
fi
