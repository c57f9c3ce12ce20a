"""The package as users install it: built by setuptools with nothing
downloaded (`pip install --no-build-isolation ./python` in a virtual
environment that sees the system's setuptools, or the wheel built so), then
used from there."""

import os
import shutil
import subprocess
import sys
import zipfile

import pytest

import vornsim
from conftest import PROJECT

CHECK = os.path.join(os.path.dirname(PROJECT), "tests", "install", "check_python_plugin.sh")
WHEEL_NAME = "vornsim-2016.9.12-py3-none-any.whl"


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


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A copy of the package's folder (and the licence it links to), since
    setuptools builds where the sources are and leaves its build folders
    there."""
    root = tmp_path_factory.mktemp("source")
    shutil.copytree(PROJECT, root / "python", symlinks=True,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    shutil.copy(os.path.join(os.path.dirname(PROJECT), "LICENSE"), root / "LICENSE")
    return str(root / "python")


def venv(base, folder):
    """A fresh virtual environment of base that sees its system packages
    (Debian's pytest, setuptools and wheel); returns its python. Where base
    has a pip of its own the environment uses that one, as it sees the rest
    (copying pip in takes seconds); else it gets its own."""
    has_pip = run(base, "-c", "import pip").returncode == 0
    made = run(base, "-m", "venv", "--system-site-packages", *(["--without-pip"] if has_pip else []), str(folder))
    assert made.returncode == 0, made.stdout + made.stderr
    return str(folder / "bin" / "python")


def pip(python, *args):
    done = run(python, "-m", "pip", *args, "--no-index", "--no-cache-dir", "--disable-pip-version-check")
    assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def debian_venv(tmp_path_factory):
    """The python of a fresh virtual environment of Debian's python3."""
    return venv(sys.executable, tmp_path_factory.mktemp("venv") / "env")


@pytest.fixture(scope="module")
def wheel(source, debian_venv, tmp_path_factory):
    """The wheel that Debian's python3 builds with its setuptools, offline
    (building it installs nothing into the environment)."""
    folder = tmp_path_factory.mktemp("wheel")
    pip(debian_venv, "wheel", "--no-build-isolation", "--no-deps", "-w", str(folder), source)
    path = folder / WHEEL_NAME
    assert path.exists(), os.listdir(folder)
    return path


@pytest.fixture(scope="module", params=["debian", "other"])
def installed(request, source, tmp_path_factory):
    """The python of a fresh virtual environment (which sees its base's
    pytest) with the package installed by pip: from the source folder with
    Debian's python3 and its setuptools, from the wheel with another python3
    (which may have no setuptools to build with)."""
    if request.param == "debian":
        python = request.getfixturevalue("debian_venv")
        pip(python, "install", "--no-build-isolation", source)
        return python
    base = other_python()
    if base is None:
        pytest.skip("no other python3 on the PATH")
    python = venv(base, tmp_path_factory.mktemp("venv") / "env")
    pip(python, "install", str(request.getfixturevalue("wheel")))
    return python


def test_the_wheel_carries_the_modules_the_plugin_and_the_licence(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = "vornsim-2016.9.12.dist-info/"
        entry_points = z.read(info + "entry_points.txt").decode()
        metadata = z.read(info + "METADATA").decode()
    assert "[pytest11]\nvornsim = vornsim.plugin\n" in entry_points
    assert {"vornsim/__init__.py", "vornsim/plugin.py", "vornsim/py.typed", "vornsim_client.py",
            info + "LICENSE"} <= names
    assert not [name for name in names if name.startswith("tests/") or "/tests/" in name]
    for line in ("Name: vornsim", "Version: 2016.9.12", "License: Apache-2.0", "Requires-Python: >=3.8"):
        assert line + "\n" in metadata


def test_the_system_setuptools_meets_the_build_requirement():
    """What pip fetches for the build with an index, the system's copy
    offline: it must be a version the build asks for."""
    packaging = pytest.importorskip("packaging.requirements")
    import setuptools
    try:
        import tomllib
    except ImportError:
        pytest.skip("no tomllib (Python 3.11) to read pyproject.toml")
    with open(os.path.join(PROJECT, "pyproject.toml"), "rb") as f:
        requires = tomllib.load(f)["build-system"]["requires"]
    wanted = [packaging.Requirement(r) for r in requires if packaging.Requirement(r).name == "setuptools"]
    assert wanted and wanted[0].specifier.contains(setuptools.__version__), (requires, setuptools.__version__)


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
