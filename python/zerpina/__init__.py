"""zerpina: model holograms of one spherical particle, their derivatives, and fits to data.

Lengths (x, y, z, r, pix, wavelength) are in one unit of the caller's choice. Images are
indexed ``[row, col]``: ``x`` goes with the rows (the first index), ``y`` with the columns.
"""

from ._core import default_threads, thread_cap
from .detection import detect, model_many
from .fitting import FitResult, estimate, estimate_many, fit, fit_many
from .hologram import jacobian, model

__version__ = "0.1.0"

__all__ = [
    "model",
    "jacobian",
    "fit",
    "fit_many",
    "estimate",
    "estimate_many",
    "detect",
    "model_many",
    "FitResult",
    "default_threads",
    "thread_cap",
]

# Recordings at scale (frame sources, tracking, detections, the command line): modules of their own.
from .frames import FrameError, FrameSource, open_frames  # noqa: E402
from .tracking import fit_detections, track  # noqa: E402

__all__ += ["track", "fit_detections", "open_frames", "FrameSource", "FrameError"]
from .frame_detections import detect_frames  # noqa: E402
from .linking import link  # noqa: E402
from .pixels import from_pixels, to_pixels  # noqa: E402
from .plotting import plot_tracks  # noqa: E402

__all__ += ["detect_frames", "link", "to_pixels", "from_pixels", "plot_tracks"]
