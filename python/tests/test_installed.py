"""The package as users install it: `pip install ./python` into a fresh
virtual environment, with nothing downloaded, then used from there."""

import os
import subprocess
import sys

import pytest

import vornsim
from conftest import SOURCE

CHECK = os.path.join(os.path.dirname(SOURCE), "tests", "install", "check_python_plugin.sh")


def other_python():
    """The python3 on the PATH when it is not this one (pyenv, a local build)."""
    try:
        found = subprocess.run(["python3", "-c", "import sys; print(sys.executable)"], capture_output=True,
                               text=True, timeout=60)
    except OSError:
        return None
    path = found.stdout.strip()
    return path if found.returncode == 0 and os.path.realpath(path) != os.path.realpath(sys.executable) else None


def run(*argv, **kwargs):
    # The source tree stays off the path: only what pip installed counts.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    return subprocess.run(argv, capture_output=True, text=True, timeout=300,
                          env=dict(env, PYTHONDONTWRITEBYTECODE="1"), **kwargs)


@pytest.fixture(scope="module", params=["debian", "other"])
def installed(request, tmp_path_factory):
    """The python of a fresh virtual environment (which sees its base's
    pytest) with the package installed by pip from the source tree."""
    base = sys.executable if request.param == "debian" else other_python()
    if base is None:
        pytest.skip("no other python3 on the PATH")
    folder = tmp_path_factory.mktemp("venv") / "env"
    made = run(base, "-m", "venv", "--system-site-packages", str(folder))
    assert made.returncode == 0, made.stdout + made.stderr
    python = str(folder / "bin" / "python")
    pip = run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check", SOURCE)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return python


def test_the_package_and_the_old_module_import_from_the_environment(installed):
    found = run(installed, "-c", "import vornsim, vornsim_client; print(vornsim.__file__); "
                                 "print(vornsim_client.__all__ == vornsim.__all__)")
    assert found.returncode == 0, found.stderr
    path, same = found.stdout.split()
    assert path.startswith(os.path.dirname(os.path.dirname(installed))) and same == "True"


def test_the_metadata_names_the_licence_and_the_plugin(installed):
    shown = run(installed, "-m", "pip", "show", "-f", "vornsim")
    assert shown.returncode == 0, shown.stderr
    for line in ("Name: vornsim", "Version: 2016.9.12", "License: Apache-2.0", "vornsim/plugin.py",
                 "vornsim-2016.9.12.dist-info/LICENSE", "vornsim-2016.9.12.dist-info/entry_points.txt"):
        assert line in shown.stdout, shown.stdout


def test_pydoc_documents_every_public_name(installed):
    page = run(installed, "-m", "pydoc", "vornsim")
    assert page.returncode == 0, page.stderr
    names = run(installed, "-c", "import vornsim; print(' '.join(vornsim.__all__))").stdout.split()
    assert set(vornsim.client.__all__) <= set(names)
    for name in names:
        assert name in page.stdout, name


def test_the_plugin_serves_a_users_tests(installed):
    has_pytest = run(installed, "-c", "import pytest")
    if has_pytest.returncode != 0:
        pytest.skip("no pytest for this python: the plugin is checked with Debian's")
    check = run("bash", CHECK, installed, vornsim.find_vornsim())
    assert check.returncode == 0, check.stdout + check.stderr
