"""Frames of opaque discs drawn by numerical propagation, a reference of physics no formula of the package draws: the angular spectrum (scipy.fft) of a 0/1 disc mask on a grid finer than the pixels, intensities averaged onto the pixels."""

import numpy as np
import scipy.fft

SUB = 4  # fine samples a pixel side


def quadrature_disc(x, y, z, r, pix, wavelength, shape, nodes=48):
    """|1 - U|^2 of an opaque disc on the frame's centred grid (x along the rows): U its Fresnel
    integral by Gauss-Legendre quadrature over the disc with scipy's J0, not through zerpina."""
    from scipy.special import j0

    rows, cols = shape
    xs = (np.floor(-rows / 2) + np.arange(rows)) * pix - x
    ys = (np.floor(-cols / 2) + np.arange(cols)) * pix - y
    rho = np.sqrt(xs[:, None] ** 2 + ys[None, :] ** 2)
    t, w = np.polynomial.legendre.leggauss(nodes)
    s, w = 0.5 * r * (t + 1.0), 0.5 * r * w
    lz = wavelength * z
    radial = (np.exp(1j * np.pi * s ** 2 / lz) * s * w) @ j0(2 * np.pi * s[:, None] * rho.ravel()
                                                             / lz)
    u = 2 * np.pi / (1j * lz) * np.exp(1j * np.pi * rho ** 2 / lz) * radial.reshape(shape)
    return np.abs(1.0 - u) ** 2


def fine_positions(n, pix, sub=SUB):
    """Positions of the fine samples along an axis of n pixels: pixel j (centred where
    zerpina's grid puts it) holds samples j * sub ... j * sub + sub - 1 at the centres of its
    sub equal parts."""
    q = pix / sub
    return np.floor(-n / 2) * pix - pix / 2 + (np.arange(n * sub) + 0.5) * q


def _mask(x, y, r, pix, shape, sub):
    """The fine samples about a disc (x, y, r) and which of them its 0/1 mask holds."""
    q = pix / sub
    x0, y0 = fine_positions(shape[0], pix, sub)[0], fine_positions(shape[1], pix, sub)[0]
    kx = np.arange(np.floor((x - r - x0) / q) - 1, np.ceil((x + r - x0) / q) + 2)
    ky = np.arange(np.floor((y - r - y0) / q) - 1, np.ceil((y + r - y0) / q) + 2)
    px, py = x0 + kx * q, y0 + ky * q
    return px, py, (px[:, None] - x) ** 2 + (py[None, :] - y) ** 2 <= r * r


def effective_radius(x, y, r, pix, shape, sub=SUB):
    """The radius of the disc of the area that the 0/1 mask of (x, y, r) has on the fine
    samples of a frame of that shape: the size the propagated frame truly holds (the mask's
    staircase adds or loses up to about 1 % of the area of a disc 10 samples across)."""
    _, _, inside = _mask(x, y, r, pix, shape, sub)
    return float(np.sqrt(int(inside.sum()) / np.pi) * pix / sub)


def effective_centre(x, y, r, pix, shape, sub=SUB):
    """The centroid of the 0/1 mask of (x, y, r) on the fine samples: where the propagated
    frame's disc truly lies (the staircase moves it by up to about 0.2 um, 0.15 of a fine
    sample, for the discs of 10 to 80 um on 5.5 um pixels)."""
    px, py, inside = _mask(x, y, r, pix, shape, sub)
    count = inside.sum()
    return (float((px[:, None] * inside).sum() / count),
            float((py[None, :] * inside).sum() / count))


def _band(n, q, z, wavelength):
    """Indices (into fftfreq(n, q)) of the frequencies that the propagator keeps over z on an
    n x n patch: those whose light lands within 0.8 of the patch's half-side (with the
    wavelength's limit)."""
    half = 0.5 * n * q
    # a frequency f lands z lambda f / sqrt(1 - (lambda f)^2) away: keep those up to 0.8 half
    d = 0.8 * half
    fmax = d / (wavelength * np.hypot(z, d))
    kmax = min(int(np.ceil(fmax * n * q)) + 1, (n - 1) // 2)
    return np.concatenate([np.arange(0, kmax + 1), np.arange(n - kmax, n)])


def _transfer(f, z, wavelength, half, paraxial=False):
    """The angular spectrum's propagator over z (less the plane wave's own phase) at the
    frequencies f (rows) x f (columns), its band limited smoothly: full up to the frequencies
    whose light lands 0.6 of the patch's half-side away, none from 0.8 (nothing wraps round).
    paraxial=True takes the Fresnel approximation's phase -pi lambda z f^2 instead (to tell
    what the paraxial approximation alone leaves out)."""
    f2 = f[:, None] ** 2 + f[None, :] ** 2
    k = 1.0 / wavelength
    root = np.sqrt(np.maximum(k * k - f2, 0.0))
    # 2 pi z (sqrt(k^2 - f^2) - k) without the cancellation of two large numbers
    phase = -2.0 * np.pi * z * f2 / (root + k)
    if paraxial:
        phase = -np.pi * wavelength * z * f2
    reach = z * np.sqrt(f2) / np.maximum(root, 1e-300)
    t = np.clip((reach - 0.6 * half) / (0.2 * half), 0.0, 1.0)
    weight = np.cos(0.5 * np.pi * t) ** 2
    weight[f2 >= k * k] = 0.0
    return weight * np.cos(phase) + 1j * (weight * np.sin(phase))


def disc_field(x, y, z, r, wavelength, xs, ys, window, paraxial=False):
    """The propagated field U of an opaque disc (the light it removes: the frame's field is
    1 - U) on the fine samples xs (rows) and ys (columns), computed on a window x window patch
    of the fine grid centred on the disc and tapered to zero from 0.6 to 0.8 of its half-side
    (beyond, the band limit leaves it inexact); returns (row slice, column slice, field on
    them). paraxial as for the propagator."""
    q = xs[1] - xs[0]
    n = int(window)
    j0 = int(np.round((x - xs[0]) / q)) - n // 2
    i0 = int(np.round((y - ys[0]) / q)) - n // 2
    px = xs[0] + (j0 + np.arange(n)) * q
    py = ys[0] + (i0 + np.arange(n)) * q
    dx2 = (px - x)[:, None] ** 2
    dy2 = (py - y)[None, :] ** 2
    mask = (dx2 + dy2 <= r * r).astype(np.complex64)
    spectrum = scipy.fft.fft2(mask, workers=-1)
    band = _band(n, q, z, wavelength)
    kept = np.ix_(band, band)
    part = spectrum[kept] * _transfer(scipy.fft.fftfreq(n, q)[band], z, wavelength, 0.5 * n * q,
                                      paraxial)
    spectrum[...] = 0
    spectrum[kept] = part
    field = scipy.fft.ifft2(spectrum, workers=-1, overwrite_x=True)
    rho = np.sqrt(dx2 + dy2)
    half = 0.5 * n * q
    t = np.clip((rho - 0.6 * half) / (0.2 * half), 0.0, 1.0)
    field *= (np.cos(0.5 * np.pi * t) ** 2).astype(np.float32)
    # the part of the patch on the frame
    a0, b0 = max(j0, 0), max(i0, 0)
    a1, b1 = min(j0 + n, len(xs)), min(i0 + n, len(ys))
    if a0 >= a1 or b0 >= b1:
        return slice(0, 0), slice(0, 0), np.zeros((0, 0), np.complex64)
    return slice(a0, a1), slice(b0, b1), field[a0 - j0:a1 - j0, b0 - i0:b1 - i0]


def frame(discs, pix, wavelength, shape, sub=SUB, window=None, coherent=True, paraxial=False):
    """The intensity of a plane wave of 1 past opaque discs (rows x, y, z, r), averaged over
    each pixel from sub x sub samples: |1 - sum of the discs' fields|^2.

    coherent=False adds the discs' intensities instead, 1 + sum of (|1 - U_k|^2 - 1): the same
    frame less the interference of one disc's scattered light with another's (the terms
    2 Re(U_j conj(U_k))), which a model summing single-particle images leaves out.

    window is a disc's patch side in pixels; by default the frame's larger side or 24 Fresnel
    lengths sqrt(lambda z), whichever is more (the field near the disc is then within 3e-4 of
    the fringe amplitude of a patch twice as large). The field is that of the 0/1 mask within
    0.6 of the patch's half-side and tapered to zero by 0.8. paraxial=True propagates with
    the Fresnel approximation's transfer function.
    """
    rows, cols = shape
    xs, ys = fine_positions(rows, pix, sub), fine_positions(cols, pix, sub)
    total = np.zeros((rows * sub, cols * sub), np.complex128)
    summed = None if coherent else np.ones((rows * sub, cols * sub))
    for x, y, z, r in np.asarray(discs, dtype=np.float64).reshape(-1, 4):
        side = window if window is not None else \
            max(rows, cols, 24.0 * np.sqrt(wavelength * z) / pix)
        n = scipy.fft.next_fast_len(int(np.ceil(side)) * sub)
        n += n % 2
        sr, sc, u = disc_field(x, y, z, r, wavelength, xs, ys, n, paraxial)
        if coherent:
            total[sr, sc] += u
        else:
            summed[sr, sc] += np.abs(1.0 - u) ** 2 - 1.0
    inten = np.abs(1.0 - total) ** 2 if coherent else summed
    return inten.reshape(rows, sub, cols, sub).mean(axis=(1, 3))


def on_subsamples(image, x, y, pix, shape, sub=SUB):
    """A model image drawn on the same fine samples and averaged as frame() does:
    image(x', y', pix', shape') is a callable giving the point-sampled (N = 0) image of the
    particle at x', y' on zerpina's grid of pitch pix' and shape'."""
    rows, cols = shape
    q = pix / sub
    zx = np.floor(-rows * sub / 2) * q  # zerpina's first fine row
    zy = np.floor(-cols * sub / 2) * q
    ox = fine_positions(rows, pix, sub)[0] - zx
    oy = fine_positions(cols, pix, sub)[0] - zy
    fine = image(x - ox, y - oy, q, (rows * sub, cols * sub))
    return np.asarray(fine).reshape(rows, sub, cols, sub).mean(axis=(1, 3))
