#!/usr/bin/env bash
# Installs the build into a private prefix, then builds and runs a consumer
# program against it through the CMake package and through pkg-config.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/vornsim bin/vornctl share/man/man1/vornctl.1 include/util/utils.h include/net/tcpip.h \
         include/ipc/ptlib.h include/toolkit/qvl.h lib/libptlib.a lib/libqvl.a share/man/man1/vornsim.1 \
         lib/libutils.a lib/libtcpip.a lib/cmake/vornsim/vornsimConfig.cmake \
         lib/pkgconfig/vornsim-tcpip.pc lib/pkgconfig/vornsim-utils.pc; do
    [ -e "$work/prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cmake -S "$source" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" -j2 >/dev/null
"$work/consumer/consumer_cmake"
"$work/consumer/consumer_pkgconfig"
