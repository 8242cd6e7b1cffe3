#!/bin/sh
# Installs a built tree into a scratch prefix and checks that what is
# installed is usable: the program runs, the man page is there, and the C
# example builds against the library through find_package and pkg-config.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR LIBDIR BINDIR [C_FLAGS]
# C_FLAGS: the sanitizer flags of a sanitized build, which a program linking
# the sanitized library needs too.
set -eu
build=$1 src=$2 libdir=$3 bindir=$4 flags=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

"$prefix/$bindir/brelk" --help >/dev/null
"$prefix/$bindir/brelk" send --help >/dev/null
"$prefix/$bindir/brelk" receive --help >/dev/null
"$prefix/$bindir/brelk" --version | grep -q '^brelk [0-9]'
test -f "$prefix/share/man/man1/brelk.1"
test -f "$prefix/include/brelk.h"
# The versioned soname and the link name.
ls "$prefix/$libdir"/libbrelk.so.[0-9]* >/dev/null
test -L "$prefix/$libdir/libbrelk.so"
# The library exports exactly its API: the functions brelk.h declares.
grep -v '^#' "$src/include/brelk.h" | grep -o 'BRELK_API [^(;{]*(' | sed 's/.*[ *]\([A-Za-z0-9_]*\)($/\1/' | sort -u >"$tmp/api"
nm -D --defined-only "$prefix/$libdir/libbrelk.so" | awk '{print $3}' | sort >"$tmp/exports"
diff -u "$tmp/api" "$tmp/exports" >"$tmp/exports.diff" ||
  { echo "the library's exports differ from its API:"; cat "$tmp/exports.diff"; exit 1; }
# The receiver's unit names the program where it was installed.
unit="$prefix/lib/systemd/system/brelk-receiver.service"
grep -q "^ExecStart=/.*/brelk receive$" "$unit"

cmake -S "$src/examples" -B "$tmp/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build "$tmp/examples" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
# Without arguments the example prints its usage and exits 2: it loaded.
status=0
"$tmp/examples/hello_send" 2>/dev/null || status=$?
test "$status" -eq 2

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror $flags "$src/examples/hello_send.c" \
  $(pkg-config --cflags --libs brelk) -o "$tmp/hello_pc" 2>"$tmp/cc.log" ||
  { cat "$tmp/cc.log"; exit 1; }
status=0
LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/hello_pc" 2>/dev/null || status=$?
test "$status" -eq 2
echo "install check passed"
