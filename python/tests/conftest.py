"""Runs of pytest on scratch test folders, as a user of the plugin runs them."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

import vornsim

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(vornsim.__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
# The plugin of this tree, as pytest.ini loads it for this suite.
TREE_PLUGIN = ("-p", "no:vornsim", "-p", "vornsim.plugin")


class Run:
    """A finished pytest run: its exit status, output and, per test, the
    outcome ("passed", "failed", "error", "skipped") and message."""

    def __init__(self, process, junit):
        self.returncode, self.output = process.returncode, process.stdout + process.stderr
        self.outcomes = {}
        for case in ElementTree.parse(junit).getroot().iter("testcase"):
            outcome, message = "passed", ""
            for child in case:
                if child.tag in ("failure", "error", "skipped"):
                    outcome, message = child.tag, (child.get("message") or "") + "\n" + (child.text or "")
                    break
            # A test that failed and then errored at teardown shows both: keep the first.
            self.outcomes.setdefault(case.get("name"), (outcome.replace("failure", "failed"), message))

    def __repr__(self):
        return self.output


def run_pytest(folder, files, *args, python=sys.executable, env=None, plugin=TREE_PLUGIN, timeout=240):
    """Runs pytest on folder after writing ``files`` (name: text) into it,
    with this tree's plugin (and this folder's helpers) on the path; returns
    a Run. ``env`` replaces variables of this process's environment (None
    removes one); ``python`` and ``plugin`` run another installation."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (folder / name).write_text(text)
    junit = folder.parent / (folder.name + ".junit.xml")
    merged = dict(os.environ, PYTHONPATH=os.pathsep.join([SOURCE, HERE]), PYTHONDONTWRITEBYTECODE="1")
    for name, value in (env or {}).items():
        if value is None:
            merged.pop(name, None)
        else:
            merged[name] = value
    env = merged
    process = subprocess.run([python, "-m", "pytest", "-p", "no:cacheprovider", *plugin, "--junitxml",
                              str(junit), *args, str(folder)],
                             cwd=folder, env=env, capture_output=True, text=True, timeout=timeout)
    assert junit.exists(), process.stdout + process.stderr
    return Run(process, junit)


@pytest.fixture
def scratch_pytest(tmp_path):
    """run_pytest on a scratch folder of the test's own."""
    return lambda files, *args, **kwargs: run_pytest(tmp_path / "suite", files, *args, **kwargs)
