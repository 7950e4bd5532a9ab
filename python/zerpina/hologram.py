"""Model holograms and their derivatives, from the core through the _core extension."""

from . import _convert, _core


def model(x, y, z, r, pix, wavelength, shape, N=0, threads=None, *, model="interference"):
    """Model hologram of one spherical particle.

    Parameters
    ----------
    x, y : float
        Particle centre along the rows (first index) and along the columns (second index).
    z : float
        Axial distance from the particle to the sensor.
    r : float
        Particle radius.
    pix : float
        Pixel pitch.
    wavelength : float
        Wavelength. All lengths share one unit of your choice.
    shape : (int, int)
        Image size (rows, cols), each from 1 to 2**31 - 1.
    N : float, optional
        0 (the default) samples each pixel centre; otherwise the model is integrated over a
        window of N * pix (N > 1 widens the pitch to N * pix too). The integration is the
        model's approximation (two sinc factors): with N = 1 it is within 3e-3 of A of a true
        average over each pixel, and z fitted to truly averaged data is off by about 2e-4 of z
        for near particles (z 5-10 mm), more than its uncertainty once the noise is below about
        1 % of A (docs/model.md).
    threads : int or None, optional
        The most OpenMP threads this call uses; None uses the OpenMP default
        (``OMP_NUM_THREADS`` or the processor count). Counts above ``thread_cap()`` are lowered
        to it; small images use fewer, and on a busy machine threads that fell behind are left
        out of the following calls for a while. The image is bit for bit the same for any
        count.
    model : {"interference", "opaque"}, optional
        "interference" (the default): g, the particle's interference term, 0 far from it (a
        recorded hologram is c + a g). "opaque": |1 - U|^2, the whole image of an opaque disc
        (U its Fresnel integral) relative to a background of 1, what a frame divided by its
        background shows; far from the disc's Fresnel number 1 it is about 1 - 4 g.

    Returns
    -------
    numpy.ndarray
        float64, shape (rows, cols), C-contiguous: element [j, i] is the pixel of row j, column
        i, at x0 + j * p, y0 + i * p with x0 = floor(-rows / 2) * p (p the pitch).

    Values are not checked: z = 0 or wavelength = 0 gives NaN, r = 0 gives zeros (ones for the
    opaque model). A model name other than these two raises ValueError.
    """
    return _core.model(x, y, z, r, pix, wavelength, shape, N, threads, _convert.model_kind(model))


def jacobian(x, y, z, r, pix, wavelength, shape, N=0, threads=None, *, model="interference"):
    """Model hologram and its derivatives with respect to x, y, z and r.

    Takes the arguments of :func:`model`, ``model`` too (the opaque image's derivatives for
    "opaque").

    Returns
    -------
    g : numpy.ndarray
        The image, bit for bit what :func:`model` returns, shape (rows, cols).
    J : numpy.ndarray
        Shape (rows, cols, 4): ``J[j, i, :]`` holds dg/dx, dg/dy, dg/dz, dg/dr at pixel [j, i],
        so that ``J.reshape(-1, 4)`` is the Jacobian of ``g.ravel()``. The derivatives are the
        continuous model's: for physical inputs within about 6e-9 of each column's largest
        value on the image (up to 5.4e-8 at the particle's own pixel, 6e-7 for particles far
        off the image).
    """
    return _core.jacobian(x, y, z, r, pix, wavelength, shape, N, threads,
                          _convert.model_kind(model))
