"""Recorded-like frames of many opaque particles, drawn by physics no formula of the package draws: each disc's field summed coherently (the far-field form of its Fresnel integral with scipy's J1, or the angular spectrum of its 0/1 mask where it is near or large), seen by a camera (beam, gain, Poisson noise, 12 bits, hot and dead pixels, a dust shadow)."""

import numpy as np
from scipy.special import j1

import _propagated as pr

SUB = pr.SUB  # fine samples a pixel side
# Fresnel numbers r^2 / (lambda z) up to which a disc's far-field form is drawn: against the
# disc's exact field it is off by some 0.5 % of the fringe amplitude at 0.002, 3 % at 0.02 (at
# 0.02 that biased the depths of the well-measured discs by 2 z_err: they are propagated).
FAR_FRESNEL = 0.002
FULL_SCALE = 4095  # 12 bits


def patch_side(z, r, pix, wavelength):
    """A disc's patch side in pixels: 24 Fresnel lengths sqrt(lambda z) (its fringes are finer
    than the fine samples beyond), and at least 8 of its diameters (a near disc's shadow)."""
    return max(24.0 * np.sqrt(wavelength * z), 16.0 * r, 32.0 * pix) / pix


def _taper(rho, half):
    """1 within 0.6 of the patch's half-side, 0 from 0.8, as the angular spectrum's patch."""
    t = np.clip((rho - 0.6 * half) / (0.2 * half), 0.0, 1.0)
    return np.cos(0.5 * np.pi * t) ** 2


def far_field_disc(x, y, z, r, wavelength, xs, ys, window):
    """The far-field form of an opaque disc's field on the fine samples xs (rows), ys (columns)
    of a window x window patch around it:

        U(rho) = (1 / (i lambda z)) exp(i pi rho^2 / (lambda z)) * (pi r^2) 2 J1(v) / v,
        v = 2 pi r rho / (lambda z),

    the Fresnel integral over the disc with the quadratic phase across the disc dropped (exact
    as r^2 / (lambda z) -> 0). Returns (row slice, column slice, field on them)."""
    q = xs[1] - xs[0]
    n = int(window)
    j0 = int(np.round((x - xs[0]) / q)) - n // 2
    i0 = int(np.round((y - ys[0]) / q)) - n // 2
    a0, b0 = max(j0, 0), max(i0, 0)
    a1, b1 = min(j0 + n, len(xs)), min(i0 + n, len(ys))
    if a0 >= a1 or b0 >= b1:
        return slice(0, 0), slice(0, 0), np.zeros((0, 0), np.complex64)
    rho = np.hypot((xs[a0:a1] - x)[:, None], (ys[b0:b1] - y)[None, :])
    lz = wavelength * z
    v = 2.0 * np.pi * r * rho / lz
    safe = np.where(v > 1e-9, v, 1.0)
    airy = np.where(v > 1e-9, 2.0 * j1(safe) / safe, 1.0)
    amp = np.pi * r * r / lz * airy * _taper(rho, 0.5 * n * q)
    phase = np.pi * rho * rho / lz
    # 1 / i = -i: U = amp (sin phase - i cos phase)
    field = (amp * np.sin(phase) - 1j * (amp * np.cos(phase))).astype(np.complex64)
    return slice(a0, a1), slice(b0, b1), field


def drawn_by(z, r, wavelength):
    """"far" (the far-field form) or "spectrum" (the angular spectrum of its mask)."""
    return "far" if r * r / (wavelength * z) <= FAR_FRESNEL else "spectrum"


def intensity(discs, pix, wavelength, shape, extra=(), sub=SUB):
    """|1 - sum of the fields|^2 averaged over each pixel's sub x sub samples, for discs (rows x,
    y, z, r) and ``extra`` ones (a dust shadow, say) drawn alike. Returns (image, the x, y, r
    the frame truly holds, a row a disc: the mask's centroid and the radius of its area where a
    disc was propagated as a mask, whose staircase moves the centre by up to 0.2 um)."""
    rows, cols = shape
    xs, ys = pr.fine_positions(rows, pix, sub), pr.fine_positions(cols, pix, sub)
    total = np.zeros((rows * sub, cols * sub), np.complex64)
    held = []
    every = [*np.asarray(discs, np.float64).reshape(-1, 4),
             *np.asarray(extra, np.float64).reshape(-1, 4)]
    for k, (x, y, z, r) in enumerate(every):
        n = int(np.ceil(patch_side(z, r, pix, wavelength))) * sub
        if drawn_by(z, r, wavelength) == "far":
            sr, sc, u = far_field_disc(x, y, z, r, wavelength, xs, ys, n)
            kept = (x, y, r)
        else:
            import scipy.fft

            n = scipy.fft.next_fast_len(n)
            n += n % 2
            sr, sc, u = pr.disc_field(x, y, z, r, wavelength, xs, ys, n)
            kept = (*pr.effective_centre(x, y, r, pix, shape, sub),
                    pr.effective_radius(x, y, r, pix, shape, sub))
        total[sr, sc] += u
        held.append(kept)
    total *= -1
    total += 1
    inten = (total.real ** 2 + total.imag ** 2).reshape(rows, sub, cols, sub).mean(axis=(1, 3))
    return inten.astype(np.float64), np.array(held[:len(np.asarray(discs).reshape(-1, 4))],
                                              np.float64).reshape(-1, 3)


class Camera:
    """A sensor under a Gaussian beam: fixed per-pixel gain, Poisson (shot) and read noise, a
    frame-to-frame flicker of the laser's power, 12-bit counts, stuck hot and dead pixels and a
    few hot ones per frame, and a dust particle on its window (a static shadow, drawn coherently
    with the particles' fields)."""

    def __init__(self, shape, pix, wavelength, seed, level=2600.0, gain_sd=0.01, read=2.5,
                 flicker=0.01, stuck=2e-4, flashes=2e-5):
        rng = np.random.default_rng([seed, 99])
        rows, cols = shape
        self.shape, self.pix, self.wavelength = tuple(shape), pix, wavelength
        xs = (np.floor(-rows / 2) + np.arange(rows)) * pix
        ys = (np.floor(-cols / 2) + np.arange(cols)) * pix
        cx, cy = 0.1 * rows * pix, -0.07 * cols * pix
        wx, wy = 0.9 * rows * pix, 1.0 * cols * pix  # falls to about 60 % at the corners
        self.beam = level * np.exp(-0.5 * (((xs[:, None] - cx) / wx) ** 2
                                           + ((ys[None, :] - cy) / wy) ** 2))
        self.gain = 1.0 + gain_sd * rng.standard_normal(shape)
        self.read, self.flicker, self.flashes = read, flicker, flashes
        count = max(1, int(stuck * rows * cols))
        where = rng.choice(rows * cols, 2 * count, replace=False)
        self.hot, self.dead = where[:count], where[count:]
        # Dust on the sensor's window, below any depth searched: its shadow is in every frame.
        self.dust = np.array([[-0.23 * rows * pix, 0.31 * cols * pix, 900.0, 35.0]])

    def record(self, image, rng):
        """The 12-bit counts (uint16) of an intensity image (1 where nothing is in the way)."""
        power = 1.0 + self.flicker * rng.standard_normal()
        electrons = rng.poisson(np.maximum(self.beam * self.gain * power * image, 0.0))
        counts = np.round(electrons + self.read * rng.standard_normal(self.shape))
        counts = np.clip(counts, 0, FULL_SCALE).astype(np.uint16)
        flat = counts.reshape(-1)
        flat[self.hot] = FULL_SCALE
        flat[self.dead] = 0
        n = rng.poisson(self.flashes * flat.size)
        flat[rng.integers(0, flat.size, n)] = FULL_SCALE
        return counts

    def frame(self, discs, rng, sub=SUB):
        """(counts, the x, y, r held as intensity() gives them) of the discs (rows x, y, z, r)
        with the dust before them."""
        image, held = intensity(discs, self.pix, self.wavelength, self.shape, self.dust, sub)
        return self.record(image, rng), held


def median_background(frames):
    """The recording's median frame, as zerpina's --background median takes it."""
    return np.median(np.asarray(frames, dtype=np.float64), axis=0)
