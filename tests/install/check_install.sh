#!/usr/bin/env bash
# Checks an installed tree as other programs use it: the files, consumers
# through the CMake package (by components) and through pkg-config, and the
# refusals for an unknown component and too high a version.
# Usage: check_install.sh --build BUILD_DIR LIBDIR CONSUMER_SOURCE
#   (CONSUMER_SOURCE is the C++ consumer; the C one is consumer_c beside it)
#          (installs the build into a private prefix first)
#        check_install.sh --prefix PREFIX LIBDIR CONSUMER_SOURCE
#          (an installed or unpacked tree, for example ROOT/usr)
set -euo pipefail
mode=$1 where=$2 libdir=$3 source=$4
source_c=$(dirname "$source")/consumer_c
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$mode" = --build ]; then
    prefix="$work/prefix"
    cmake --install "$where" --prefix "$prefix" >/dev/null
else
    prefix=$where
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

for f in bin/vornsim bin/vornctl share/man/man1/vornsim.1.gz share/man/man1/vornctl.1.gz \
         share/man/man5/vornsim-session.5.gz \
         include/vornsim/util/utils.h include/vornsim/net/tcpip.h include/vornsim/ipc/ptlib.h \
         include/vornsim/toolkit/qvl.h; do
    [ -e "$prefix/$f" ] || fail "missing after install: $f"
done
for l in utils tcpip ptlib qvl; do
    for f in "$libdir/libvornsim_$l.a" "$libdir/pkgconfig/vornsim-$l.pc" \
             "$libdir/cmake/vornsim/vornsim_${l}Targets.cmake"; do
        [ -e "$prefix/$f" ] || fail "missing after install: $f"
    done
done
# Nothing lands in the system's own folders under generic names.
for f in include/net include/util include/ipc include/toolkit "$libdir/libutils.a" "$libdir/libtcpip.a"; do
    [ ! -e "$prefix/$f" ] || fail "installed under a generic name: $f"
done

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# configure SOURCE ARGS...: a fresh consumer build folder, output in $work/log.
configure() {
    local from=$1
    shift
    rm -rf "$work/consumer"
    cmake -S "$from" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/log" 2>&1
}

# tcpip and utils alone must not need X11: forbid CMake to find it.
configure "$source" -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON || { cat "$work/log" >&2; fail "components tcpip utils need X11"; }
cmake --build "$work/consumer" -j2 >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "consumer build"; }
"$work/consumer/consumer_cmake"
"$work/consumer/consumer_pkgconfig"

# The toolkit and the primitives, from a project that knows only C.
configure "$source_c" || { cat "$work/log" >&2; fail "components qvl ptlib"; }
cmake --build "$work/consumer" -j2 >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "C consumer build"; }
"$work/consumer/consumer_c"

# An unknown component is refused with CMake's not-found message.
if configure "$source" -DEXTRA_COMPONENT=nosuch; then
    fail "component nosuch was accepted"
fi
grep -q 'NOT FOUND' "$work/log" && grep -q 'no such component: nosuch' "$work/log" ||
    { cat "$work/log" >&2; fail "no clear message for component nosuch"; }

# pkg-config refuses a version above the installed one, with its own message.
pkg-config --exists 'vornsim-tcpip >= 2016.9.12' || fail "pkg-config: installed version refused"
if pkg-config --print-errors --exists 'vornsim-tcpip > 2016.9.12' 2>"$work/log"; then
    fail "pkg-config accepted a version above the installed one"
fi
grep -q "version of vornsim-tcpip is 2016.9.12\|has version '2016.9.12'" "$work/log" ||
    { cat "$work/log" >&2; fail "no clear pkg-config message"; }
# Its flags point into the tree, whatever the depth of the library folder.
cflags=$(pkg-config --cflags vornsim-tcpip)
[ -e "$(echo ${cflags#-I})/net/tcpip.h" ] || fail "pkg-config include folder is wrong: $cflags"
echo "install check passed: $prefix ($libdir)"
