"""Frames divided by their background, or by a smoothed copy of themselves where no background was recorded."""

import math

import numpy as np

from . import _convert
from ._optional import require
from .recordings.sources.base import FrameSource

__all__ = ["normalise", "SmoothedFrames", "DEFAULT_SMOOTH"]

# The smoothing's standard deviation in pixels. It must follow the beam (which varies over
# hundreds of pixels) and not the particles: a particle's pattern averages out over rings
# beyond its first Fresnel zone, sqrt(lambda z) = 35 to 50 pixels of 5.5 um at 50 to 100 mm, and
# what is left of it in the smoothed copy, about A lambda z / (2 pi sigma^2 pix^2) at its centre,
# is some 5 % of its amplitude A at 50 mm and 10 % at 100 mm for 50 pixels, spread smoothly.
DEFAULT_SMOOTH = 50.0


def _smooth(sigma):
    sigma = float(sigma)
    if not (math.isfinite(sigma) and sigma > 0):
        raise ValueError(f"smooth must be finite and > 0 (pixels), got {sigma!r}")
    return sigma


def normalise(frame, background=None, smooth=DEFAULT_SMOOTH):
    """A frame divided by its background: what the opaque model (and ``c + a g``, c about 1) fits.

    Parameters
    ----------
    frame : array_like, shape (rows, cols)
        The recorded hologram, any real dtype.
    background : array_like or None, optional
        The recorded background (the frame without particles) of the frame's shape. None:
        the frame is divided by a copy of itself smoothed by a Gaussian of ``smooth`` pixels.
    smooth : float, optional
        The Gaussian's standard deviation in pixels (default :data:`DEFAULT_SMOOTH`, 50: wide
        beside a particle's first Fresnel zone, narrow beside the beam's variation). The edges
        are mirrored; needs SciPy (Debian's python3-scipy).

    Returns
    -------
    numpy.ndarray
        float64, the frame's shape, about 1 away from the particles. NaN or infinite pixels of
        the frame, and pixels whose background is NaN, infinite, 0 or negative (dead pixels of
        the background image), are NaN: missing data, which every fit and the detector leave
        out. The smoothing leaves the frame's missing pixels out of the average. A background of
        another shape, or with no finite pixel > 0, raises ValueError.
    """
    image = np.array(_convert.real_array(frame, "frame", 2), dtype=np.float64)
    image[~np.isfinite(image)] = np.nan
    if background is not None:
        bg = np.array(_convert.real_array(background, "background", 2), dtype=np.float64)
        if bg.shape != image.shape:
            raise ValueError(f"background has shape {bg.shape}, the frame {image.shape}")
    else:
        bg = smoothed_copy(image, _smooth(smooth))
    with np.errstate(invalid="ignore"):
        usable = np.isfinite(bg) & (bg > 0)
    if not usable.any():
        if background is not None:
            raise ValueError("background has no finite pixel > 0")
        return np.full(image.shape, np.nan)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(usable, image / np.where(usable, bg, 1.0), np.nan)


def smoothed_copy(image, sigma):
    """The float64 image (NaN where missing) smoothed by a Gaussian of sigma pixels, its missing
    pixels left out of each average (NaN where none is near)."""
    ndimage = require("scipy.ndimage", "normalising by a smoothed copy of the frame")
    present = np.isfinite(image)
    if present.all():
        return ndimage.gaussian_filter(image, sigma, mode="reflect")
    total = ndimage.gaussian_filter(np.where(present, image, 0.0), sigma, mode="reflect")
    weight = ndimage.gaussian_filter(present.astype(np.float64), sigma, mode="reflect")
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(weight > 1e-12, total / weight, np.nan)


class SmoothedFrames(FrameSource):
    """A recording whose frames are each divided by a smoothed copy of itself (:func:`normalise`
    without a background): a lazy, picklable source like the one it wraps."""

    def __init__(self, inner, smooth=DEFAULT_SMOOTH):
        self.inner = inner
        self.smooth = _smooth(smooth)
        self.shape = inner.shape

    def __len__(self):
        return len(self.inner)

    def read(self, i):
        return normalise(self.inner.read(i), None, self.smooth)

    def __repr__(self):
        return f"SmoothedFrames({self.inner!r}, smooth={self.smooth!r})"


def smoothed(source, background, smooth=DEFAULT_SMOOTH):
    """(source, background) of a run: background "smooth" gives the frames over their smoothed
    copies and no background; anything else is left as it is."""
    if isinstance(background, str) and background == "smooth":
        return SmoothedFrames(source, smooth), None
    return source, background
