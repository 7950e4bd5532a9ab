"""Builds zerpina._core with the project's CMake build, so that pip builds the sources ctest does."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """Configures the top CMakeLists.txt with only the extension switched on and builds it."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake (3.25 or later) is needed to build zerpina "
                               "(Debian: apt-get install cmake)")
        # One tree per interpreter: a venv's and the system's may not share a cache.
        tag = hashlib.sha1(sys.executable.encode()).hexdigest()[:10]
        tree = os.path.join(os.path.abspath(self.build_temp), "cmake-" + tag)
        args = [
            cmake, "-S", ROOT, "-B", tree,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZERPINA_BUILD_PYTHON=ON",
            "-DZERPINA_BUILD_MEX=OFF",
            "-DZERPINA_BUILD_APPS=OFF",
            "-DZERPINA_BUILD_OCTAVE=OFF",
            "-DZERPINA_BUILD_TESTS=OFF",
            "-DZERPINA_BUILD_BENCH=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
        ]
        try:
            import pybind11

            args.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # CMake looks in its own places (Debian: pybind11-dev)
        subprocess.run(args, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([cmake, "--build", tree, "--target", "zerpina_python", "-j", jobs],
                       check=True)
        built = glob.glob(os.path.join(tree, "python", "zerpina", "_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _core module in {tree}/python/zerpina, got {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[Extension("zerpina._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
