# Shared by scripts/run and scripts/test: installs missing Debian packages
# and builds the project. Source it; do not run it.

VORNSIM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build needs, those the README's client examples use (nc), and
# those only the test suite needs.
VORNSIM_BUILD_PACKAGES=(g++ make cmake pkg-config libx11-dev)
VORNSIM_RUN_PACKAGES=(netcat-openbsd)
VORNSIM_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
VORNSIM_TEST_PACKAGES=(libgtest-dev xvfb libxtst-dev x11-xserver-utils xfonts-base xfonts-75dpi xfonts-100dpi twm)

# ensure_packages PKG...: installs what is missing; as root directly, else
# through sudo when available, else prints the command to run and stops.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
    if [ "$(id -u)" -eq 0 ]; then
        :
    elif command -v sudo >/dev/null 2>&1; then
        apt=(sudo "${apt[@]}")
    else
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them as root with: apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}" >&2
    "${apt[@]}" update -qq >&2 || true
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# build_project DIR CMAKE_ARGS...: configures (once) and builds into DIR.
build_project() {
    local dir=$1
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$VORNSIM_ROOT" -B "$dir" "$@" >&2
    fi
    cmake --build "$dir" -j2 >&2
}
