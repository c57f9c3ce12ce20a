"""What the pytest fixture ``vornsim`` costs per test: the session's simulator
reset before each test, side by side with a process of its own per test
(the marker's way), over TESTS tests each, trivial ones and ones that made
1000 requests on the command port; pytest's own set-up and teardown of the
same tests without the fixture (those that make requests make them to a
simulator the suite starts itself: a test that waited on a socket makes
pytest's own set-up and teardown slower too); and the control channel's
``reset`` alone. Prints a Markdown table; with --check the exit status is 1
when the fixture adds more than 0.5 ms to a test with the shared simulator.

Usage: fixture_bench.py [--check] VORNSIM [TESTS (default 50)]
(python/src/ of the source tree and Debian's pytest on the path)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import vornsim
from vornsim import Simulator

TARGET_MS = 0.5
BUSY_REQUESTS = 1000
SUITE = '''
import pytest

{mark}
@pytest.mark.parametrize("case", range({tests}))
def test_one({fixture}case):
{body}
'''
# Without the fixture: a simulator of the suite's own, started with it.
BARE = '''
import atexit
from vornsim import Simulator
vornsim = Simulator(binary={binary!r}).start()
atexit.register(vornsim.cleanup)
'''
TRIVIAL = "    pass"
# The history then holds a thousand entries for the teardown to pass by.
BUSY = '''    for _ in range(%d):
        vornsim.command.request("version")''' % BUSY_REQUESTS
# A process per test: options of its own (-r is accepted and ignored).
OWN_PROCESS = 'pytestmark = pytest.mark.vornsim(args=["-r"])'
# Each test's set-up and teardown, as pytest measures them: the call, the
# test's own work, is left out.
TIMING = '''
import json, os
seconds = {}

def pytest_runtest_logreport(report):
    if report.when != "call":
        seconds[report.nodeid] = seconds.get(report.nodeid, 0) + report.duration

def pytest_sessionfinish(session):
    with open(os.environ["SECONDS_FILE"], "w") as f:
        json.dump(list(seconds.values()), f)
'''


def per_test_ms(binary, tests, mark="", body=TRIVIAL, fixture=True):
    """Milliseconds of set-up and teardown of each test, and the wall time
    of the whole run."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "test_one.py"), "w") as f:
            f.write((SUITE if fixture else BARE.format(binary=binary) + SUITE).format(
                mark=mark, tests=tests, body=body, fixture="vornsim, " if fixture else ""))
        with open(os.path.join(folder, "conftest.py"), "w") as f:
            f.write(TIMING)
        seconds = os.path.join(folder, "seconds.json")
        # The plugin of the package this script imports.
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", SECONDS_FILE=seconds,
                   PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vornsim.__file__))))
        started = time.monotonic()
        subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:vornsim",
                        "-p", "vornsim.plugin", "--vornsim-binary", binary, folder],
                       env=env, cwd=folder, check=True, stdout=subprocess.DEVNULL)
        wall = time.monotonic() - started
        with open(seconds) as f:
            times = [value * 1000 for value in json.load(f)]
    return times, wall


def reset_ms(binary, count=1000):
    with Simulator(seed=42, binary=binary) as sim:
        times = []
        for _ in range(count):
            started = time.perf_counter()
            sim.control.reset(42)
            times.append((time.perf_counter() - started) * 1000)
    return times


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def main(argv):
    check = argv[:1] == ["--check"]
    argv = argv[1:] if check else argv
    if not 1 <= len(argv) <= 2:
        sys.exit(__doc__)
    binary, tests = os.path.abspath(argv[0]), int(argv[1]) if len(argv) > 1 else 50
    kinds = (("a trivial test", TRIVIAL), ("a test that made %d command-port requests" % BUSY_REQUESTS, BUSY))
    rows = []
    for what, body in kinds:
        bare, _ = per_test_ms(binary, tests, body=body, fixture=False)
        shared, shared_wall = per_test_ms(binary, tests, body=body)
        own, own_wall = per_test_ms(binary, tests, OWN_PROCESS, body=body)
        rows.append((what, quartiles(bare), quartiles(shared), quartiles(own), shared_wall, own_wall))
    resets = reset_ms(binary)
    print("| measure | shared simulator, reset per test | process per test | ratio (median) | IQR | target |")
    print("|---|---|---|---|---|---|")
    for what, b, s, o, _, _ in rows:
        print("| `vornsim` fixture, set-up + teardown of %s (median of %d) | %.2f ms | %.1f ms | %.4f "
              "| %.2f-%.2f ms / %.1f-%.1f ms | <= %.1f ms beyond pytest's own |"
              % (what, tests, s[1], o[1], s[1] / o[1], s[0], s[2], o[0], o[2], TARGET_MS))
        print("| pytest's own set-up + teardown of %s without the fixture (median of %d) | %.2f ms | | "
              "| %.2f-%.2f ms | |" % (what, tests, b[1], b[0], b[2]))
    _, _, _, _, shared_wall, own_wall = rows[0]
    print("| whole pytest run of %d trivial tests | %.2f s | %.2f s | %.3f | | |"
          % (tests, shared_wall, own_wall, shared_wall / own_wall))
    r = quartiles(resets)
    print("| control channel `reset 42` round trip (median of %d) | %.3f ms | | | %.3f-%.3f ms | |"
          % (len(resets), r[1], r[0], r[2]))
    added = [s[1] - b[1] for _, b, s, _, _, _ in rows]
    if max(added) > TARGET_MS:
        print("fixture_bench: target missed: the fixture adds %.2f ms to a test with the shared simulator"
              % max(added), file=sys.stderr)
        return 1 if check else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
