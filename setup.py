"""The build of pip install .: the compiled core tarsel._core comes from the
project's CMake build (the target tarsel_python), the pure-Python modules and
the stubs from python/tarsel.

The CMake build lives in build-pip/ (TARSEL_PIP_BUILD names another folder),
so a second install builds only what changed. Extra configure arguments come
from TARSEL_CMAKE_ARGS, split on spaces.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("TARSEL_PIP_BUILD") or TOP / "build-pip")


def project_version():
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"project\(tarsel VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = BUILD / "cmake"
        # The module is built for the interpreter that runs pip: a venv's
        # python, which finds the system's numpy with --system-site-packages.
        configure = ["cmake", "-S", str(TOP), "-B", str(cmake), "-DCMAKE_BUILD_TYPE=Release",
                     "-DTARSEL_BUILD_PYTHON=ON", "-DTARSEL_BUILD_TESTS=OFF", "-DTARSEL_BUILD_BENCH=OFF",
                     "-DBUILD_SHARED_LIBS=OFF", "-DPython_EXECUTABLE=" + sys.executable]
        configure += os.environ.get("TARSEL_CMAKE_ARGS", "").split()
        compile = ["cmake", "--build", str(cmake), "--target", "tarsel_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            compile += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(configure, check=True)
        subprocess.run(compile, check=True)
        built = cmake / "python" / "tarsel" / os.path.basename(self.get_ext_filename(ext.name))
        if not built.is_file():
            raise RuntimeError("the CMake build made no %s" % built)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# setuptools' own build folder would be build/, the project's CMake folder.
(BUILD / "egg-info").mkdir(parents=True, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("tarsel._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD / "egg-info")}},
)
