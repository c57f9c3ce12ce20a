"""Shared by the package's tests: where the package lives, and pytest runs
on scratch suites with the plugin of this tree, in this interpreter
(pytest's pytester)."""

import os

import pytest

import vornsim

pytest_plugins = ["pytester"]

HERE = os.path.dirname(os.path.abspath(__file__))
# The folder pip installs from (pyproject.toml), and the one that holds the
# modules, which PYTHONPATH names for the tests.
PROJECT = os.path.dirname(HERE)
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(vornsim.__file__)))
# The plugin of this tree, as pytest.ini loads it for this suite.
TREE_PLUGIN = ("-p", "no:vornsim", "-p", "vornsim.plugin")


class Run:
    """A finished pytest run on a scratch suite: its exit status, output and,
    per test, the outcome ("passed", "failed", "error", "skipped") and
    message and the sections of its call's report, from the reports pytest
    made."""

    def __init__(self, result: pytest.RunResult) -> None:
        self.returncode = result.ret
        self.output = "\n".join(result.outlines + result.errlines)
        self.outcomes = {}
        # Per test, the sections of the report of its call: title, text.
        self.sections = {}
        for report in result.reprec.getreports("pytest_runtest_logreport"):
            name = report.nodeid.split("::")[-1]
            if report.when == "call":
                self.sections[name] = dict(report.sections)
            if report.passed:
                self.outcomes.setdefault(name, ("passed", ""))
                continue
            outcome = "skipped" if report.skipped else "failed" if report.when == "call" else "error"
            # A test that failed and then errored at teardown: the first counts.
            if self.outcomes.get(name, ("passed", ""))[0] == "passed":
                self.outcomes[name] = (outcome, report.longreprtext)

    def __repr__(self) -> str:
        return self.output


@pytest.fixture
def run_suite(pytester):
    """Writes ``files`` (name: text) into the test's scratch folder and runs
    pytest on it with this tree's plugin; returns a Run."""
    def run(files, *args, plugin=TREE_PLUGIN):
        for name, text in files.items():
            (pytester.path / name).write_text(text)
        return Run(pytester.runpytest("-p", "no:cacheprovider", *plugin, *args))
    return run
