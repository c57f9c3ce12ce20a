"""Lays out the Python package vornsim for the Debian package python3-vornsim.

Builds the wheel with setuptools (the system's, nothing downloaded) from a
copy of the source folder, so that the build leaves nothing in the source
tree, and writes the files it installs into DIST_PACKAGES: the same files
`pip install ./python` installs, without the licence file, which the
package's copyright file carries.

Usage: python3 python_dist_packages.py SOURCE WORK DIST_PACKAGES
"""

import os
import shutil
import sys
import zipfile


def main(source, work, dist_packages):
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(dist_packages, ignore_errors=True)
    copy = os.path.join(work, "source")
    # The licence link is copied as the file it names.
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    os.chdir(copy)
    import setuptools.build_meta
    wheel = os.path.join(work, setuptools.build_meta.build_wheel(work))
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        licences = {name for name in names if "/LICENSE" in name and ".dist-info/" in name}
        for name in names:
            if name in licences or name.endswith("/"):
                continue
            data = z.read(name)
            if name.endswith(".dist-info/RECORD"):
                lines = data.decode().splitlines(keepends=True)
                data = "".join(line for line in lines if line.split(",", 1)[0] not in licences).encode()
            path = os.path.join(dist_packages, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: python_dist_packages.py SOURCE WORK DIST_PACKAGES")
    main(*sys.argv[1:])
