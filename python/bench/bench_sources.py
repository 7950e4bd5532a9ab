"""Times reading a recording frame by frame from each kind of file, against the same frames in a TIFF file read by offset, in the same run."""

import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
import tifffile

import zerpina

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from test_cameras import write_cine, write_mraw, write_video, write_zarr  # noqa: E402


def frames_of(count, size, seed):
    """12-bit frames of a particle moving on every frame, 1000 (1 + g) + noise of 10, as a
    camera records them (what a codec meets)."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, size, size), dtype=np.uint16)
    for k in range(count):
        g = zerpina.model(2.0 * k - count, 0.5 * k, 8000.0 + 5 * k, 20.0, 5.5, 0.532,
                          (size, size))
        out[k] = np.clip(np.round(1000 * (1 + g) + rng.normal(0, 10, (size, size))), 0, 4095)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--size", type=int, default=512)
    p.add_argument("--repeats", type=int, default=5)
    a = p.parse_args()
    from pathlib import Path

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        stack = frames_of(a.frames, a.size, 1)
        made = {"tiff": tmp / "rec.tif", "npy": tmp / "rec.npy"}
        tifffile.imwrite(made["tiff"], stack, contiguous=True)
        np.save(made["npy"], stack)
        for bits in (12, 16):
            folder = tmp / f"mraw{bits}"
            folder.mkdir()
            made[f"mraw {bits}-bit"] = write_mraw(folder, stack, bits)
        made["cine 16-bit"] = write_cine(tmp / "rec.cine", stack, 16)
        made["zarr, 1 frame a chunk"] = write_zarr(tmp / "rec.zarr", stack, chunks=1)
        made["mkv ffv1 16-bit"] = write_video(tmp / "rec.mkv", stack, "ffv1", "gray16le")
        made["mp4 h264 8-bit"] = write_video(tmp / "rec.mp4", (stack >> 4).astype(np.uint8),
                                             "libx264", "gray", crf="18", preset="fast")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the lossy video's warning
            sources = {name: zerpina.open_frames(path) for name, path in made.items()}
        times = {name: [] for name in sources}
        for _ in range(a.repeats):  # interleaved: each kind sees the same machine
            for name, source in sources.items():
                begun = time.perf_counter()
                for i in range(len(source)):
                    source.read_stored(i)
                times[name].append((time.perf_counter() - begun) / len(source))
                zerpina.frames.close_files()
        base = statistics.median(times["tiff"])
        print(f"{a.frames} frames of {a.size} x {a.size}, medians of {a.repeats}")
        print("source,ms per frame,against tiff")
        for name, t in times.items():
            m = statistics.median(t)
            print(f"{name},{m * 1e3:.3f},{m / base:.2f}")


if __name__ == "__main__":
    main()
