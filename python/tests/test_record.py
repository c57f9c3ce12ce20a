"""The plugin's --vornsim-record, run by pytest (pytester) on scratch
suites: a session file for each simulator of a test, named after its id,
kept for failed tests (or all), that vornctl replay plays again without a
difference; the names of ids that are alike; the writes and round trips of
the fixtures; a folder that cannot be had; pytest-xdist's workers."""

import concurrent.futures
import json
import os
import re
import subprocess

import pytest

from conftest import TREE_PLUGIN
from vornsim import Simulator, find_vornsim, plugin


def sessions(folder):
    """Every file in the folder: its name, and its lines as JSON."""
    return {path.name: [json.loads(line) for line in path.read_text().splitlines()] for path in folder.iterdir()}


def requests(lines):
    return [line["request"] for line in lines if "request" in line]


def controls(lines):
    return [line["control"] for line in lines if "control" in line]


def headers(lines):
    return [line for line in lines if line.get("format") == "vornsim-session"]


def replay(path, seed):
    """vornctl replay -c of the session file against a fresh simulator of
    the seed (and the -e of the session's options)."""
    options = headers(sessions(path.parent)[path.name])[0]["options"]
    error_rate = int(options[options.index("-e") + 1]) if "-e" in options else None
    vornctl = os.path.join(os.path.dirname(find_vornsim()), "vornctl")
    with Simulator(seed=seed, error_rate=error_rate) as sim:
        return subprocess.run([vornctl, "replay", "-p", str(sim.port), "-c", str(sim.control_port), str(path)],
                              capture_output=True, text=True, timeout=120)


RECORDED_SUITE = '''
import pytest

WORDS = ["C01000000", "C00110000", "C", "C01110000"]

def test_before(vornsim):
    vornsim.control.fault("delay 10", always=True)
    vornsim.command.request("C01000000")

def test_closes_its_control_client(vornsim):
    vornsim.command.version()
    vornsim.control.close()
    assert False, "as it should"

def test_fails(vornsim):
    ctl, command = vornsim.control, vornsim.command
    ctl.set("error_rate", 3)
    ctl.fault("garble", times=2)
    for word in WORDS * 3:
        command.request(word)
    command.version()
    assert False, "as it should"

def test_factory_fails(vornsim, vornsim_factory):
    made = [vornsim_factory(), vornsim_factory(seed=9, error_rate=3)]
    for sim in made:
        for word in WORDS:
            sim.command.request(word)
    vornsim.command.version()
    assert False, "as it should"

@pytest.mark.vornsim(error_rate=4)
def test_own_process_fails(vornsim):
    for word in WORDS:
        vornsim.command.request(word)
    assert False, "as it should"
'''


def test_a_failed_tests_files_hold_its_own_sessions_and_replay_without_a_difference(run_suite, pytester):
    run = run_suite({"test_rec.py": RECORDED_SUITE}, "--vornsim-record", "rec", "--vornsim-seed", "1234")
    assert run.outcomes["test_before"] == ("passed", ""), run
    found = sessions(pytester.path / "rec")
    names = {"test_rec.py::" + name + ".jsonl"
             for name in ("test_closes_its_control_client", "test_fails", "test_factory_fails",
                          "test_factory_fails.factory-1", "test_factory_fails.factory-2", "test_own_process_fails")}
    assert set(found) == names, run
    for name, lines in found.items():
        assert headers(lines) == [lines[0]], name
        assert lines[0]["seed"] == (9 if name.endswith("factory-2.jsonl") else 1234), name

    # The test's own doings only: not the reset before it, nor the
    # teardown's clearing and probe after it, nor the next test's reset.
    fails = found["test_rec.py::test_fails.jsonl"]
    assert controls(fails) == ["set error_rate 3", "fault garble times 2"]
    words = ["C01000000", "C00110000", "C", "C01110000"]
    assert requests(fails) == words * 3 + ["version"]
    assert "asdf !!\r\n" in [line.get("reply") for line in fails]
    closed = found["test_rec.py::test_closes_its_control_client.jsonl"]
    assert (controls(closed), requests(closed)) == ([], ["version"])
    assert requests(found["test_rec.py::test_factory_fails.factory-2.jsonl"]) == words

    # Side by side, each against a simulator of its own: the replays wait out
    # the recorded "C" replies' delays.
    runs = [(name, lines[0]["seed"]) for name, lines in found.items()]
    # The seed decides the simulated errors: another one does not replay.
    runs.append(("test_rec.py::test_fails.jsonl", 1235))
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        replayed = list(pool.map(lambda run: replay(pytester.path / "rec" / run[0], run[1]), runs))
    for (name, _), done in zip(runs[:-1], replayed):
        assert done.returncode == 0 and " 0 differ" in done.stdout, (name, done.stdout, done.stderr)
    other = replayed[-1]
    assert other.returncode == 2 and "a frame where a simulated error was recorded" in other.stdout, other


KEPT_SUITE = '''
import pytest

@pytest.fixture
def fails_to_set_up(vornsim):
    raise RuntimeError("as it should")

@pytest.fixture
def fails_at_teardown(vornsim):
    yield
    raise RuntimeError("as it should")

def test_passes(vornsim):
    vornsim.command.version()

def test_fails(vornsim):
    assert False, "as it should"

def test_skipped(vornsim):
    pytest.skip("as it should")

@pytest.mark.xfail(strict=True)
def test_xfails(vornsim):
    assert False, "as it should"

def test_set_up_fails(fails_to_set_up):
    pass

def test_teardown_fails(fails_at_teardown):
    pass

def test_factory_passes(vornsim_factory):
    vornsim_factory()
'''

FAILED = ["test_fails", "test_set_up_fails", "test_teardown_fails"]
ALL = FAILED + ["test_passes", "test_skipped", "test_xfails", "test_factory_passes.factory-1"]


@pytest.mark.parametrize("args, ini, folder, kept", [
    (["--vornsim-record", "rec"], "", "elsewhere/rec", FAILED),
    (["--vornsim-record", "rec", "--vornsim-record-when", "failed"], "", "elsewhere/rec", FAILED),
    (["--vornsim-record", "rec", "--vornsim-record-when", "all"], "", "elsewhere/rec", ALL),
    # The ini's folder is taken from the ini file's, not from where pytest starts.
    ([], "vornsim_record = rec\nvornsim_record_when = all", "rec", ALL),
    (["--vornsim-record-when", "failed"], "vornsim_record = rec\nvornsim_record_when = all", "rec", FAILED),
], ids=["default", "failed", "all", "ini", "option-wins"])
def test_the_files_of_failed_tests_are_kept_or_of_all(run_suite, pytester, monkeypatch, args, ini, folder, kept):
    (pytester.path / "pytest.ini").write_text("[pytest]\n" + ini + "\n")
    (pytester.path / "elsewhere").mkdir()
    monkeypatch.chdir(pytester.path / "elsewhere")
    run = run_suite({"test_kept.py": KEPT_SUITE}, str(pytester.path / "test_kept.py"), *args)
    assert run.outcomes["test_teardown_fails"][0] == "error", run
    assert sorted(os.listdir(pytester.path / folder)) == sorted("test_kept.py::%s.jsonl" % name for name in kept), run


NAMES_SUITE = '''
import pytest

IDS = ["plain", "a/b", "a_b", "a b", "~tilde", "\\u00e9t\\u00e9", "x" * 300, "x" * 300 + "y"]

@pytest.fixture(params=range(len(IDS)), ids=IDS)
def mark(request):
    return request.param

def test_named(vornsim, mark):
    vornsim.command.request("mark %d" % mark)
'''


def test_ids_that_are_alike_get_files_of_their_own(run_suite, pytester):
    # Test ids as they are: "/" and blanks kept, non-ASCII not escaped.
    (pytester.path / "pytest.ini").write_text(
        "[pytest]\ndisable_test_id_escaping_and_forfeit_all_rights_to_community_support = true\n")
    # The second run's files replace the first's.
    for _ in range(2):
        run = run_suite({"test_names.py": NAMES_SUITE}, "--vornsim-record", "rec", "--vornsim-record-when", "all")
        assert run.returncode == 0, run
    found = sessions(pytester.path / "rec")
    assert [name for name, lines in found.items() if len(headers(lines)) != 1] == []
    assert sorted(requests(lines) for lines in found.values()) == [["mark %d" % n] for n in range(8)], run
    marks = {requests(lines)[0]: name for name, lines in found.items()}
    assert marks["mark 0"] == "test_names.py::test_named[plain].jsonl"
    assert marks["mark 5"] == "test_names.py::test_named[\u00e9t\u00e9].jsonl"
    # "a/b", "a_b" and "a b" are all "a_b" made safe: each gets its id's hash.
    for n in (1, 2, 3):
        assert marks["mark %d" % n].startswith("test_names.py::test_named[a_b]~")
    assert marks["mark 4"] == "test_names.py::test_named[_tilde].jsonl"
    for n in (6, 7):
        assert len(marks["mark %d" % n].encode()) <= 255 - len(".factory-99")
        assert marks["mark %d" % n].startswith("test_names.py::test_named[xxxx")


@pytest.mark.parametrize("ids, names", [
    (["t.py::a[x/y]"], ["t.py::a[x_y]"]),
    (["t.py::a[x y\tz\n]"], ["t.py::a[x_y_z_]"]),
    (["../t.py::a"], ["_._t.py::a"]),
    (["t.py::a[~1]"], ["t.py::a[_1]"]),
    (["t.py::a[x/y]", "t.py::a[x_y]"], ["t.py::a[x_y]~", "t.py::a[x_y]~"]),
    (["t.py::a", "t.py::a.factory-1"], ["t.py::a", "t.py::a.factory-1~"]),
    (["t.py::" + "\u00e9" * 150], ["t.py::" + "\u00e9" * 97 + "~"]),
], ids=["slash", "blanks", "hidden", "tilde", "alike", "factory-like", "cut"])
def test_a_file_name_is_the_id_made_safe_and_unique(ids, names):
    made = plugin._file_names(ids)
    # A hash as "~" alone.
    assert [re.sub(r"~[0-9a-f]{8}$", "~", made[i]) for i in ids] == names
    assert len(set(made.values())) == len(ids)
    for name in made.values():
        assert len(name.encode()) <= plugin.NAME_MOST + 9


COUNTED_CONFTEST = '''
import json, os
import pytest
from vornsim import control

COUNTS = {"writes": 0, "round_trips": 0}
PHASES = []

@pytest.fixture(scope="session", autouse=True)
def count_the_control_channel():
    real_send, real_exchange = control._send, control.ControlClient._exchange

    def send(*args):
        COUNTS["writes"] += 1
        return real_send(*args)

    def exchange(*args):
        COUNTS["round_trips"] += 1
        return real_exchange(*args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(control, "_send", send)
        patch.setattr(control.ControlClient, "_exchange", exchange)
        yield
    with open(os.environ["COUNTS"], "w") as f:
        json.dump(PHASES, f)

def counted(item, phase):
    before = dict(COUNTS)
    yield
    PHASES.append([item.name, phase] + [COUNTS[key] - before[key] for key in ("writes", "round_trips")])

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    yield from counted(item, "setup")

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield from counted(item, "teardown")
'''

COUNTED_SUITE = '''
import pytest

def test_first(vornsim):
    vornsim.command.version()

def test_plain(vornsim):
    vornsim.control.fault("error")

@pytest.mark.vornsim(seed=5)
def test_seed_of_its_own(vornsim):
    vornsim.command.request("C01000000")

def test_last(vornsim):
    vornsim.control.freeze()
'''


def test_without_the_option_nothing_changes_and_with_it_no_round_trip_is_added(run_suite, pytester, monkeypatch):
    def counts(*args):
        monkeypatch.setenv("COUNTS", str(pytester.path / "counts.json"))
        run = run_suite({"test_counted.py": COUNTED_SUITE, "conftest.py": COUNTED_CONFTEST}, *args)
        assert run.returncode == 0, run
        return json.loads((pytester.path / "counts.json").read_text())

    plain = counts()
    assert [path for path in pytester.path.rglob("*") if path.name != "__pycache__" and path.suffix == ".jsonl"] == []
    recorded = counts("--vornsim-record", "rec", "--vornsim-record-when", "all")
    assert len(os.listdir(pytester.path / "rec")) == 4
    assert [phase[:2] + phase[3:] for phase in recorded] == [phase[:2] + phase[3:] for phase in plain]
    # The lines that start and end a session go in the writes made anyway;
    # a set-up that only reads the reset sent ahead now sends one.
    for (test, phase, writes, _), (_, _, plain_writes, _) in zip(recorded, plain):
        assert writes == (max(plain_writes, 1) if phase == "setup" else plain_writes), (test, phase)


@pytest.mark.parametrize("make, args, ini, expected", [
    ("file", ["--vornsim-record", "rec"], "", "--vornsim-record: {path}/rec is not a folder"),
    ("file", ["--vornsim-record", "rec/sub"], "",
     "--vornsim-record: cannot make the folder {path}/rec/sub: Not a directory"),
    (None, ["--vornsim-record", "/sys"], "", "--vornsim-record: cannot write into the folder /sys: "),
    (None, ["--vornsim-record", "my rec"], "",
     "--vornsim-record: '{path}/my rec' holds a blank or a control character"),
    (None, ["--vornsim-record", "r" * 800], "", "is longer than the 761 bytes"),
    ("file", [], "vornsim_record = rec", "ini option vornsim_record: {path}/rec is not a folder"),
    (None, ["--vornsim-record", "rec"], "vornsim_record_when = sometimes",
     "ini option vornsim_record_when: takes failed or all, not 'sometimes'"),
    (None, ["--vornsim-record", "rec", "--vornsim-record-when", "sometimes"], "",
     "argument --vornsim-record-when: invalid choice: 'sometimes'"),
], ids=["a-file", "under-a-file", "not-writable", "blank", "too-long", "ini", "ini-when", "option-when"])
def test_a_record_folder_that_cannot_be_had_is_a_usage_error_at_the_start(pytester, make, args, ini, expected):
    if make == "file":
        (pytester.path / "rec").write_text("")
    (pytester.path / "pytest.ini").write_text("[pytest]\n" + ini + "\n")
    (pytester.path / "test_any.py").write_text("def test_any(vornsim):\n    pass\n")
    result = pytester.runpytest("-p", "no:cacheprovider", *TREE_PLUGIN, *args)
    output = "\n".join(result.outlines + result.errlines)
    assert result.ret == pytest.ExitCode.USAGE_ERROR, output
    assert expected.format(path=pytester.path) in output, output
    assert "test_any" not in output


GONE_SUITE = '''
import os, shutil
import pytest

def test_removes_the_folder(vornsim):
    shutil.rmtree(os.environ["RECORDS"])

def test_after(vornsim):
    pass

@pytest.mark.vornsim(error_rate=2)
def test_own_after(vornsim):
    pass

def test_factory_after(vornsim_factory):
    vornsim_factory()
'''


def test_a_session_file_the_simulator_cannot_open_fails_its_test_saying_why(run_suite, pytester, monkeypatch):
    monkeypatch.setenv("RECORDS", str(pytester.path / "rec"))
    run = run_suite({"test_gone.py": GONE_SUITE}, "--vornsim-record", "rec")
    assert run.outcomes["test_removes_the_folder"] == ("passed", ""), run
    for test, outcome in (("test_after", "error"), ("test_own_after", "error"), ("test_factory_after", "failed")):
        assert run.outcomes[test][0] == outcome, run
        assert ("--vornsim-record: vornsim did not record the test's session: record %s/rec/test_gone.py::%s"
                % (pytester.path, test)) in run.outcomes[test][1], run
        assert "open() failed (No such file or directory)" in run.outcomes[test][1], run


XDIST_SUITE = '''
import pytest

@pytest.mark.parametrize("mark", range(8))
def test_marked(vornsim, mark):
    vornsim.command.request("mark %d" % mark)
    assert mark % 2 == 0
'''


def test_xdist_workers_write_their_tests_files_into_one_folder(run_suite, pytester):
    pytest.importorskip("xdist", reason="pytest-xdist is not installed (Debian package python3-pytest-xdist)")
    run = run_suite({"test_workers.py": XDIST_SUITE}, "-n", "2", "--vornsim-record", "rec",
                    "--vornsim-record-when", "all")
    assert {name: outcome for name, (outcome, _) in run.outcomes.items()} == {
        "test_marked[%d]" % n: "failed" if n % 2 else "passed" for n in range(8)}, run
    found = sessions(pytester.path / "rec")
    assert sorted(found) == ["test_workers.py::test_marked[%d].jsonl" % n for n in range(8)], run
    for name, lines in found.items():
        assert headers(lines) == [lines[0]]
        assert requests(lines) == ["mark " + name[len("test_workers.py::test_marked["):-len("].jsonl")]]
    # Each worker's own simulator wrote some of them.
    ports = {lines[0]["options"][lines[0]["options"].index("-p") + 1] for lines in found.values()}
    assert len(ports) == 2, run
