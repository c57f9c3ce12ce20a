"""Builds the vornsim Python package from pyproject.toml, standard library only.

A PEP 517 build backend kept in the source tree (``backend-path``), so that
``pip install ./python`` needs nothing downloaded: it makes the wheel (and an
sdist) from the [project] table and [tool.vornsim-build] of pyproject.toml.

Run as a program, it lays out the installed files for a Debian package:

    python3 vornsim_build.py --dist-packages DIR

writes the modules and the .dist-info folder into DIR as the wheel would
install them, without the licence file (Debian's copyright file carries it).
"""

import base64
import calendar
import hashlib
import io
import os
import re
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A fixed time for archive entries (2016-09-12), so that builds repeat.
FIXED_TIME = (2016, 9, 12, 12, 0, 0)

__all__ = ["get_requires_for_build_wheel", "get_requires_for_build_sdist", "prepare_metadata_for_build_wheel",
           "build_wheel", "build_sdist"]


def _read_toml(text):
    """pyproject.toml as a dict: tomllib where there is one (Python 3.11),
    else a reader of what this file uses: [tables], and keys with a string
    or an array of strings (which may span lines)."""
    try:
        import tomllib
    except ImportError:
        pass
    else:
        return tomllib.loads(text)
    data = table = {}
    lines = iter(text.splitlines())
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        header = re.fullmatch(r"\[([A-Za-z0-9_.-]+)\]", line)
        if header:
            table = data
            for part in header.group(1).split("."):
                table = table.setdefault(part.strip('"'), {})
            continue
        key, _, value = (part.strip() for part in line.partition("="))
        while value.startswith("[") and not re.search(r"\]\s*(#.*)?$", value):
            value += " " + next(lines).strip()
        strings = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
        table[key.strip('"')] = strings if value.startswith("[") else strings[0]
    return data


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        data = _read_toml(f.read())
    return data["project"], data["tool"]["vornsim-build"]


def _license_file():
    """The licence text: beside pyproject.toml (an sdist), else at the root of
    the source tree, one folder up."""
    for folder in (HERE, os.path.dirname(HERE)):
        path = os.path.join(folder, "LICENSE")
        if os.path.isfile(path):
            return path
    raise OSError("LICENSE not found beside %s or one folder up" % HERE)


def _name_version():
    project, _ = _project()
    return project["name"], project["version"]


def _metadata():
    project, _ = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "License: " + project["license"],
             "Requires-Python: " + project["requires-python"]]
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines += ["Project-URL: %s, %s" % item for item in project.get("urls", {}).items()]
    return "\n".join(lines) + "\n"


def _entry_points():
    project, _ = _project()
    out = []
    for group, points in project.get("entry-points", {}).items():
        out.append("[%s]" % group)
        out += ["%s = %s" % item for item in points.items()]
        out.append("")
    return "\n".join(out)


def _sources():
    """(path in the archive, path on disk) of every module shipped."""
    _, tool = _project()
    found = []
    for package in tool["packages"]:
        folder = os.path.join(HERE, package)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".py"):
                found.append((package + "/" + name, os.path.join(folder, name)))
    for module in tool["modules"]:
        found.append((module + ".py", os.path.join(HERE, module + ".py")))
    return found


def _dist_info():
    name, version = _name_version()
    return "%s-%s.dist-info" % (name, version)


def _installed_files(with_license):
    """(path, bytes) of every file a wheel installs, RECORD last."""
    _, tool = _project()
    files = []
    for arcname, path in _sources():
        with open(path, "rb") as f:
            files.append((arcname, f.read()))
    info = _dist_info()
    files += [(info + "/METADATA", _metadata().encode()),
              (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: vornsim_build\nRoot-Is-Purelib: true\n"
                                b"Tag: py3-none-any\n"),
              (info + "/entry_points.txt", _entry_points().encode()),
              (info + "/top_level.txt", "".join(n + "\n" for n in tool["packages"] + tool["modules"]).encode())]
    if with_license:
        with open(_license_file(), "rb") as f:
            files.append((info + "/LICENSE", f.read()))
    record = ""
    for arcname, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += "%s,sha256=%s,%d\n" % (arcname, digest, len(data))
    record += info + "/RECORD,,\n"
    return files + [(info + "/RECORD", record.encode())]


def get_requires_for_build_wheel(config_settings=None):
    """Nothing: the backend needs the standard library alone."""
    return []


def get_requires_for_build_sdist(config_settings=None):
    """Nothing: the backend needs the standard library alone."""
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """Writes the .dist-info folder of the wheel; returns its name."""
    info = _dist_info()
    for arcname, data in _installed_files(with_license=True):
        if arcname.startswith(info + "/") and not arcname.endswith("/RECORD"):
            _write(os.path.join(metadata_directory, arcname), data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Writes the wheel into wheel_directory; returns its file name."""
    name, version = _name_version()
    wheel = "%s-%s-py3-none-any.whl" % (name, version)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in _installed_files(with_license=True):
            entry = zipfile.ZipInfo(arcname, FIXED_TIME)
            entry.external_attr = 0o644 << 16
            z.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    """Writes the source archive into sdist_directory; returns its file name."""
    name, version = _name_version()
    base = "%s-%s" % (name, version)
    files = [("pyproject.toml", os.path.join(HERE, "pyproject.toml")),
             ("build_backend/vornsim_build.py", os.path.abspath(__file__)),
             ("LICENSE", _license_file())] + _sources()
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for arcname, path in files:
            with open(path, "rb") as f:
                _add(t, base + "/" + arcname, f.read())
        _add(t, base + "/PKG-INFO", _metadata().encode())
    return base + ".tar.gz"


def _add(archive, arcname, data):
    entry = tarfile.TarInfo(arcname)
    entry.size, entry.mode, entry.mtime = len(data), 0o644, calendar.timegm(FIXED_TIME)
    archive.addfile(entry, io.BytesIO(data))


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def install_into(folder):
    """Lays out the installed files in folder (a dist-packages folder), the
    licence file left out."""
    for arcname, data in _installed_files(with_license=False):
        _write(os.path.join(folder, arcname), data)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--dist-packages":
        sys.exit("usage: vornsim_build.py --dist-packages DIR")
    install_into(sys.argv[2])
