# Shared by the scripts: installs missing Debian packages, builds the project
# with the number of jobs it works out, and starts private X servers. Source
# it; do not run it.

VORNSIM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build needs, those the README's client examples use (nc), and
# those only the test suite needs. netbase brings /etc/protocols, without
# which the network library's protocol look-up fails (10001): every script
# runs a program that serves or connects.
VORNSIM_BUILD_PACKAGES=(g++ make cmake pkg-config libx11-dev netbase)
VORNSIM_RUN_PACKAGES=(netcat-openbsd)
VORNSIM_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# Laying out the C and C++ sources (scripts/format).
VORNSIM_FORMAT_PACKAGES=(clang-format)
# Making and checking the Debian packages (scripts/package); python3 lays out
# the Python package.
VORNSIM_PACKAGE_PACKAGES=(dpkg-dev lintian python3)
VORNSIM_TEST_PACKAGES=(libgtest-dev xvfb libxtst-dev x11-xserver-utils xfonts-base xfonts-75dpi xfonts-100dpi twm
    python3-pytest python3-venv python3-setuptools python3-wheel python3-pyvisa python3-pyvisa-py
    python3-mypy python3-pytest-xdist)

# ensure_packages PKG...: installs what is missing; as root directly, else
# through sudo when it needs no password, else prints the command to run and
# stops. Waits for another apt/dpkg run to release its lock instead of failing,
# and refreshes the package lists once, only when a package is not known yet.
# apt's and dpkg's progress goes to build/install.log, shown when they fail.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    local install=(install -y --no-install-recommends)
    if [ "$(id -u)" -eq 0 ]; then
        :
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        apt=(sudo -n "${apt[@]}")
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them as root with: apt-get update && apt-get ${install[*]} ${missing[*]}" >&2
        exit 1
    fi
    mkdir -p "$VORNSIM_ROOT/build"
    local log="$VORNSIM_ROOT/build/install.log"
    echo "Installing: ${missing[*]} (progress in build/install.log)" >&2
    {
        for p in "${missing[@]}"; do
            if ! apt-cache show "$p" >/dev/null 2>&1; then
                "${apt[@]}" update || true
                break
            fi
        done
        "${apt[@]}" "${install[@]}" "${missing[@]}"
    } >"$log" 2>&1 || {
        tail -n 40 "$log" >&2
        echo "Installing ${missing[*]} failed (the whole output is in $log)" >&2
        exit 1
    }
}

# vornsim_jobs: the number of parallel build and test jobs: VORNSIM_JOBS when
# set, else one per core, but at most one per 2 GiB of memory, so that
# parallel compilers and tests leave the machine room. Use it in an
# assignment (jobs=$(vornsim_jobs)), so that a bad value stops the script.
vornsim_jobs() {
    if [ -n "${VORNSIM_JOBS:-}" ]; then
        if ! [[ $VORNSIM_JOBS =~ ^[1-9][0-9]*$ ]]; then
            echo "$(basename "$0"): VORNSIM_JOBS must be a whole number of 1 or more, not '$VORNSIM_JOBS'" >&2
            exit 1
        fi
        echo "$VORNSIM_JOBS"
        return
    fi
    local cores kib
    cores=$(nproc 2>/dev/null || echo 1)
    kib=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
    local by_memory=$(( ${kib:-0} / (2 * 1024 * 1024) ))
    [ "$by_memory" -ge 1 ] || by_memory=1
    echo $(( cores < by_memory ? cores : by_memory ))
}

# build_project DIR CMAKE_ARGS... [-- TARGET...]: configures and builds into
# DIR (only the TARGETs when given). The options, the compiler (CXX) and the
# flags (CXXFLAGS, LDFLAGS) of the last configuration are kept in
# DIR/vornsim-configure.txt; when they differ the folder is configured afresh,
# since cmake reads the compiler and the flags only into a new cache.
build_project() {
    local dir=$1 args=() targets=()
    shift
    while [ $# -gt 0 ]; do
        if [ "$1" = -- ]; then
            shift
            targets=("$@")
            break
        fi
        args+=("$1")
        shift
    done
    local stamp="$dir/vornsim-configure.txt" wanted
    wanted=$(printf '%q\n' "${args[@]}" "CXX=${CXX:-}" "CXXFLAGS=${CXXFLAGS:-}" "LDFLAGS=${LDFLAGS:-}")
    if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
        local fresh=()
        [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
        rm -f "$stamp"
        cmake "${fresh[@]}" -S "$VORNSIM_ROOT" -B "$dir" "${args[@]}" >&2
        printf '%s\n' "$wanted" >"$stamp"
    fi
    local only=() jobs
    [ ${#targets[@]} -eq 0 ] || only=(--target "${targets[@]}")
    jobs=$(vornsim_jobs)
    cmake --build "$dir" -j"$jobs" "${only[@]}" >&2
}

# start_xvfb SCREEN WORK_DIR: starts a private Xvfb with one screen of SCREEN
# (WIDTHxHEIGHTxDEPTH) on a display it picks itself, and waits until it takes
# clients; sets xvfb_pid and xvfb_display (":N"). The caller ends it (kill
# "$xvfb_pid" in its EXIT trap). Stops the script when no server comes up
# within 10 s.
start_xvfb() {
    local screen=$1 file="$2/xvfb-display" _
    : >"$file"
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$file" ] || ! kill -0 "$xvfb_pid" 2>/dev/null && break
        sleep 0.1
    done
    if [ ! -s "$file" ]; then
        echo "$(basename "$0"): Xvfb did not start" >&2
        exit 1
    fi
    xvfb_display=":$(head -n1 "$file")"
}

# A bad VORNSIM_JOBS stops the script before it installs or builds anything.
vornsim_jobs >/dev/null
