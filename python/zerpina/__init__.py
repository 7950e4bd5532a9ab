"""zerpina: model holograms of one spherical particle, their derivatives, and fits to data.

Lengths (x, y, z, r, pix, wavelength) are in one unit of the caller's choice. Images are
indexed ``[row, col]``: ``x`` goes with the rows (the first index), ``y`` with the columns.
"""

import importlib

__version__ = "0.1.0"

# Each public name and its module, imported on first use: a program that needs one part (the
# command line above all) loads only that, not NumPy's and pandas' whole weight up front.
_HOME = {
    # The extension itself: its load starts the OpenMP runtime, which reads its settings once
    # (the command sets its wait policy first).
    "default_threads": "_core", "thread_cap": "_core",
    "model": "hologram", "jacobian": "hologram",
    "fit": "fitting", "fit_many": "fitting", "estimate": "fitting", "estimate_many": "fitting",
    "FitResult": "fitting", "region_side": "fitting", "normalise": "normalising",
    "detect": "detection", "model_many": "detection",
    # Recordings at scale (frame sources, tracking, detections, the command line).
    "track": "recordings.follow", "fit_detections": "recordings.fit_detections",
    "open_frames": "recordings.sources.frames", "FrameSource": "recordings.sources.base",
    "FrameError": "recordings.sources.base", "detect_frames": "recordings.detect_frames",
    "link": "linking", "filter_stubs": "linking",
    "to_pixels": "pixels", "from_pixels": "pixels", "plot_tracks": "plotting",
}

__all__ = ["model", "jacobian", "fit", "fit_many", "estimate", "estimate_many", "detect",
           "model_many", "FitResult", "region_side", "normalise", "default_threads", "thread_cap",
           "track", "fit_detections", "open_frames", "FrameSource", "FrameError",
           "detect_frames", "link", "filter_stubs", "to_pixels", "from_pixels", "plot_tracks"]


def __getattr__(name):
    home = _HOME.get(name)
    if home is not None:
        value = getattr(importlib.import_module(f".{home}", __name__), name)
        globals()[name] = value
        return value
    try:  # a module of the package, as zerpina.store after a plain "import zerpina"
        return importlib.import_module(f".{name}", __name__)
    except ModuleNotFoundError as err:
        if err.name != f"{__name__}.{name}":
            raise
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
