"""The package's annotations, checked by Debian's mypy as pyproject.toml
configures it: every definition annotated, and no error."""

import os
import subprocess
import sys

import pytest

from conftest import PROJECT


def test_the_package_type_checks_with_every_definition_annotated():
    pytest.importorskip("mypy", reason="mypy is not installed (Debian package python3-mypy)")
    # mypy's cache where the build keeps it (seconds of reading the standard
    # library's stubs on every run), never in the source tree.
    cache = os.environ.get("VORNSIM_MYPY_CACHE")
    caching = ["--cache-dir", cache] if cache else ["--no-incremental", "--cache-dir", os.devnull]
    checked = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "pyproject.toml",
                              "--disallow-untyped-defs", *caching],
                             cwd=PROJECT, capture_output=True, text=True, timeout=600)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Success: no issues found" in checked.stdout
