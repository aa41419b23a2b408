"""The package installs without a network: with pip and Debian's setuptools
into a virtual environment, and with CMake into Debian's path."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
PACKAGE_FILES = {"__init__.py", "_framing.py", "_native.py", "_version.py", "errors.py", "plot.py",
                 "py.typed", "recording.py", "subscription.py", "tables.py"}

PROBE = """
import pathlib, tarvik
print(tarvik.__version__, tarvik.library_version(), pathlib.Path(tarvik.__file__).parent)
"""


def probe(python: str, **environment: str) -> list[str]:
    result = subprocess.run([python, "-c", PROBE], capture_output=True, text=True, timeout=60,
                            env={**os.environ, **environment}, cwd="/")
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_pip_installs_the_package_offline(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    python = str(venv / "bin" / "python")
    # pip builds in the folder it is given, so it gets a copy of the sources.
    sources = tmp_path / "sources"
    sources.mkdir()
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(SOURCE / name, sources)
    shutil.copytree(SOURCE / "tarvik", sources / "tarvik",
                    ignore=shutil.ignore_patterns("__pycache__"))
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                    "--no-cache-dir", "--quiet", str(sources)],
                   check=True, timeout=300, env={**os.environ, "PYTHONPATH": ""})
    version, library, where = probe(python, PYTHONPATH="")
    assert version == library
    assert Path(where).is_relative_to(venv)
    assert PACKAGE_FILES <= {path.name for path in Path(where).iterdir()}


def test_cmake_installs_the_package_where_debian_looks(tmp_path):
    build = os.environ.get("TARVIK_BUILD_DIR")
    assert build, "TARVIK_BUILD_DIR must name the build tree (CTest sets it)"
    subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix",
                    str(tmp_path)], check=True, capture_output=True, timeout=120)
    installed = tmp_path / "lib" / "python3" / "dist-packages" / "tarvik"
    assert {path.name for path in installed.iterdir()} == PACKAGE_FILES
    _, _, where = probe(sys.executable, PYTHONPATH=str(installed.parent))
    assert Path(where) == installed
