#!/bin/sh
# Installs a built tree into a fresh prefix, builds the host of this directory against it with
# find_package and with pkg-config, and runs both with the simulated driver.
#   run.sh BUILD_DIR
# Environment: CMAKE (default cmake), ZT_CONSUMER_CXX and ZT_CONSUMER_CC (the C++ and C
# compilers), ZT_CONSUMER_CXX_FLAGS (flags the library was built with that a host must share,
# e.g. the sanitizers'; given to both), ZT_CONSUMER_PYTHON (0: the library cannot be loaded by
# the system's Python, as an instrumented one cannot; the installed module is then not run).
set -eu

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}
work=$(mktemp -d "${TMPDIR:-/tmp}/ztdesfire-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

fail() {
    echo "consumer: FAILED: $*" >&2
    exit 1
}

# Only the driver's directory goes on the loader's path; the DES library must be found from
# libztdesfire's own place.
driver_path=$build/sim
[ -f "$driver_path/libftd2xx.so" ] || fail "no simulated driver in $driver_path"
# The user's own simulator settings would change what the hosts see.
unset ZTSIM_CARD_FILE ZTSIM_DEVICES ZTSIM_EMPTY_FIELD 2>/dev/null || true

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install into $prefix"; }
library=$(find "$prefix" -name 'libztdesfire.so.*.*' -type f | head -n 1)
[ -n "$library" ] || fail "no versioned libztdesfire.so installed"
libdir=$(dirname "$library")
# Both libraries with their versioned names: the link a host's linker uses, the soname the
# loader looks for, and the file itself.
for name in libztdesfire libAnsiCDesLib_I1; do
    for file in "$name.so" "$name.so.1"; do
        [ -e "$libdir/$file" ] || fail "$file not installed in $libdir"
    done
    ls "$libdir/$name.so.1."* >/dev/null 2>&1 || fail "no versioned $name.so.1.* in $libdir"
done
[ -f "$libdir/cmake/ztdesfire/ztdesfireConfig.cmake" ] || fail "no CMake package in $libdir/cmake"
[ -f "$libdir/pkgconfig/ztdesfire.pc" ] || fail "no ztdesfire.pc in $libdir/pkgconfig"
[ -f "$prefix/include/ZTDESFireProtocol.h" ] && [ -f "$prefix/include/ZTHostStrings.h" ] &&
    [ -f "$prefix/include/ztdesfire.h" ] || fail "headers not installed"
# The licence goes with the files, and both package files name it.
[ -f "$prefix/share/doc/ztdesfire/LICENSE" ] || fail "no LICENSE in $prefix/share/doc/ztdesfire"
grep -q '^License: MIT$' "$libdir/pkgconfig/ztdesfire.pc" || fail "ztdesfire.pc names no licence"
grep -q 'set(ztdesfire_LICENSE "MIT")' "$libdir/cmake/ztdesfire/ztdesfireConfig.cmake" ||
    fail "the CMake package names no licence"
des=$(env -u LD_LIBRARY_PATH ldd "$library" | grep 'libAnsiCDesLib_I1' || true)
case "$des" in
*"$libdir/"*) ;;
*) fail "libztdesfire does not find its DES library in $libdir: $des" ;;
esac

for way in find_package pkg-config; do
    host_build=$work/host-$way
    CMAKE_PREFIX_PATH=$([ "$way" = find_package ] && echo "$prefix" || echo "") \
    PKG_CONFIG_PATH=$([ "$way" = pkg-config ] && echo "$libdir/pkgconfig" || echo "") \
        "$cmake" -S "$here" -B "$host_build" -DZT_CONSUMER_WAY="$way" \
        ${ZT_CONSUMER_CXX:+"-DCMAKE_CXX_COMPILER=$ZT_CONSUMER_CXX"} \
        ${ZT_CONSUMER_CC:+"-DCMAKE_C_COMPILER=$ZT_CONSUMER_CC"} \
        -DCMAKE_CXX_FLAGS="${ZT_CONSUMER_CXX_FLAGS:-}" \
        -DCMAKE_C_FLAGS="${ZT_CONSUMER_CXX_FLAGS:-}" >"$work/configure-$way.log" 2>&1 ||
        { cat "$work/configure-$way.log" >&2; fail "configure the host with $way"; }
    "$cmake" --build "$host_build" >"$work/build-$way.log" 2>&1 ||
        { cat "$work/build-$way.log" >&2; fail "build the host with $way"; }
    LD_LIBRARY_PATH=$driver_path "$host_build/consumer" >"$work/run-$way.log" 2>&1 ||
        { cat "$work/run-$way.log" >&2; fail "run the host built with $way"; }
    cat "$work/run-$way.log"
    grep -q '^encoder: .* (SN:.*)$' "$work/run-$way.log" || fail "$way: no encoder listed"
    grep -q '^activated: UID' "$work/run-$way.log" || fail "$way: card not activated"
    grep -q '^formatted$' "$work/run-$way.log" || fail "$way: card not formatted"
    LD_LIBRARY_PATH=$driver_path "$host_build/consumer_c" >"$work/run-c-$way.log" 2>&1 ||
        { cat "$work/run-c-$way.log" >&2; fail "run the C host built with $way"; }
    grep -q '^card issued through the C interface$' "$work/run-c-$way.log" ||
        fail "$way: the C host issued no card"
    echo "consumer: $way ok (C++ and C hosts)"
done

# The run path is relative to the library's own place: a moved tree still finds its DES
# library.
moved=$work/moved
mv "$prefix" "$moved"
moved_library=$moved${library#"$prefix"}
des=$(env -u LD_LIBRARY_PATH ldd "$moved_library" | grep 'libAnsiCDesLib_I1' || true)
case "$des" in
*"$moved/"*) ;;
*) fail "a moved libztdesfire does not find its DES library beside it: $des" ;;
esac
echo "consumer: moved tree ok"
prefix=$moved

if [ -x "$prefix/bin/ztdesfire-demo" ]; then
    LD_LIBRARY_PATH=$driver_path "$prefix/bin/ztdesfire-demo" --list >"$work/demo.log" 2>&1 ||
        { cat "$work/demo.log" >&2; fail "installed demo --list"; }
    grep -q '(SN:' "$work/demo.log" || fail "installed demo lists no encoder"
    echo "consumer: installed demo ok"
fi

# The simulated driver is installed in a directory of its own, never beside libztdesfire on
# the loader's default path; the installed demo runs a whole issuance with only that directory
# named.
sim_dir=$prefix/lib/ztdesfire/simulator
[ -f "$sim_dir/libftd2xx.so" ] || fail "no simulated driver installed in $sim_dir"
[ ! -e "$libdir/libftd2xx.so" ] && [ ! -e "$prefix/lib/libftd2xx.so" ] ||
    fail "the simulated driver is installed on the library's own path"
if [ -x "$prefix/bin/ztdesfire-demo" ]; then
    LD_LIBRARY_PATH=$sim_dir "$prefix/bin/ztdesfire-demo" --size 64 >"$work/demo-sim.log" 2>&1 ||
        { cat "$work/demo-sim.log" >&2; fail "installed demo with the installed simulator"; }
    grep -q '^card issued' "$work/demo-sim.log" || fail "installed demo issued no card"
    echo "consumer: installed simulator ok"
fi

# Each optional component installs on its own, and only itself: the simulated driver into its
# directory, the Python module where the whole install puts it.
for component in simulator python; do
    alone=$work/alone-$component
    mkdir -p "$alone"
    "$cmake" --install "$build" --prefix "$alone" --component "$component" \
        >"$work/install-$component.log" 2>&1 ||
        { cat "$work/install-$component.log" >&2; fail "install the $component component"; }
    files=$(cd "$alone" && find . -type f | sed 's|^\./||' | sort)
    [ -n "$files" ] || fail "the $component component alone installs nothing"
    for file in $files; do
        case $component/$file in
        simulator/lib/ztdesfire/simulator/*) ;;
        python/*-packages/ztdesfire.py) ;;
        *) fail "the $component component alone installs $file" ;;
        esac
    done
    [ "$component" != simulator ] || [ -f "$alone/lib/ztdesfire/simulator/libftd2xx.so" ] ||
        fail "the simulator component alone does not install libftd2xx.so"
done
echo "consumer: components alone ok"

# The Python module is installed where that prefix's Python looks; with the library's
# directory named it loads and lists the simulated encoder.
module=$(find "$prefix" -name ztdesfire.py -path '*-packages/*' | head -n 1)
[ -n "$module" ] || fail "no Python module installed under $prefix"
python=$(command -v /usr/bin/python3 || command -v python3 || true)
if [ -n "$python" ] && [ "${ZT_CONSUMER_PYTHON:-1}" = 1 ]; then
    LD_LIBRARY_PATH=$(dirname "$moved_library"):$sim_dir \
    PYTHONPATH=$(dirname "$module") PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import ztdesfire
with ztdesfire.Card() as card:
    print("python:", card.list_devices()[0])
' >"$work/python.log" 2>&1 || { cat "$work/python.log" >&2; fail "installed Python module"; }
    grep -q '^python: .*(SN:' "$work/python.log" || fail "installed Python module lists no encoder"
    echo "consumer: installed Python module ok"
fi
