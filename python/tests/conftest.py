"""Shared fixtures: the core's own output through the raw_reference helper, and one physical setup."""

import os
import subprocess

import numpy as np
import pytest

# Lengths in micrometres: 5.5 um pixels, 532 nm light.
PIX = 5.5
WAVELENGTH = 0.532


@pytest.fixture(scope="session")
def core_reference(tmp_path_factory):
    """core_reference(mode, x, y, z, r, pix, wavelength, N, rows, cols) -> the core's arrays.

    mode "model" gives the (rows, cols) image, "jacobian" the image and a (4, rows, cols) stack
    of derivatives, both read from the core's raw column-major output.
    """
    helper = os.environ.get("ZERPINA_RAW_REFERENCE")
    if not helper or not os.path.exists(helper):
        pytest.skip("ZERPINA_RAW_REFERENCE (the build's zerpina_raw_reference) not set; "
                    "run through ctest -L python")
    folder = tmp_path_factory.mktemp("raw")

    def run(mode, x, y, z, r, pix, wavelength, N, rows, cols):
        out = folder / "out.raw"
        args = [helper, mode] + [repr(float(v)) for v in (x, y, z, r, pix, wavelength, N)]
        args += [str(rows), str(cols), "1", str(out)]
        subprocess.run(args, check=True, timeout=120)
        planes = 5 if mode == "jacobian" else 1
        raw = np.fromfile(out, dtype="<f8")
        assert raw.size == planes * rows * cols
        # Plane k, column i, row j at offset (k * cols + i) * rows + j.
        cube = raw.reshape(planes, cols, rows).transpose(0, 2, 1)
        return cube[0] if mode == "model" else (cube[0], cube[1:])

    return run


def bits(a):
    """The array's doubles as integers, so that comparisons are bit for bit (NaN and -0 too)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)
