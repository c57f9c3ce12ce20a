#!/usr/bin/env bash
# The pytest plugin as a user meets it: a scratch folder with a test file and
# a pytest.ini (no conftest, no plugin import), pytest run on it by the given
# Python, where the package is installed or on PYTHONPATH (where a Debian
# package puts it, unpacked). The fixtures are found and pass, the ini
# option, the command-line option and the marker take effect, the factory
# makes two simulators, and the connection left open is warned about.
# Usage: check_python_plugin.sh PYTHON VORNSIM_BINARY [PYTHONPATH]
#   (an empty VORNSIM_BINARY leaves the plugin to find vornsim on the PATH)
set -euo pipefail
python=$1 binary=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; exit 1; }

cp "$(dirname "$0")/python_user/test_instrument.py" "$work/"
printf '[pytest]\nvornsim_seed = 7\n' >"$work/pytest.ini"
status=0
# Only what the command line names: no simulator or package from the caller's environment.
unset VORNSIM PYTHONPATH
[ -z "${3:-}" ] || export PYTHONPATH=$3
(cd "$work" && PYTHONDONTWRITEBYTECODE=1 \
    "$python" -m pytest -p no:cacheprovider --strict-markers ${binary:+--vornsim-binary "$binary"} .) \
    >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "pytest ended with status $status"
grep -q '6 passed, 1 warning' "$work/out" || fail "not 6 passed and 1 warning"
grep -q 'VornsimWarning: the software under test still held the command port' "$work/out" ||
    fail "no warning for the connection left open"
echo "plugin check passed: $python${3:+ with PYTHONPATH=$3}"
