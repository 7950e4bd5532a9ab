"""A stand-in for zerpina.detect in tests of what is built around it: it knows a recording's particles and reports those still present in the data it is given."""

import numpy as np
import pandas as pd

from _recordings import PIX, RADIUS, WAVELENGTH, hologram


class StandIn:
    """detect(frame, pix, wavelength, N=0, *, z_range, r_range, ...) for one recording.

    The frame is told apart by its corner (left alone by the particles' models), a particle is
    reported where the data projected on its model has at least half its amplitude, so that a
    residual without it reports nothing; values a little off the truth, as a detector's.
    """

    def __init__(self, stack, truth, level=1000.0):
        self.corners = np.asarray(stack)[:, :6, :6].reshape(len(stack), -1)
        self.truth = truth  # per frame: (K, 3) x, y, z of the particles in it
        self.level = level
        self.calls = []

    def __call__(self, frame, pix, wavelength, N=0, *, z_range, r_range, threshold=5.0,
                 margin=0, max_particles=None, threads=None):
        frame = np.asarray(frame, dtype=np.float64)
        f = int(np.nanargmin(np.abs(self.corners - frame[:6, :6].reshape(-1)).sum(axis=1)))
        self.calls.append(f)
        rows = []
        for x, y, z in self.truth[f]:
            j = int(np.floor(x / PIX + 0.5)) + frame.shape[0] // 2
            i = int(np.floor(y / PIX + 0.5)) + frame.shape[1] // 2
            lo_j, lo_i = max(0, j - 32), max(0, i - 32)
            cut = frame[lo_j:j + 32, lo_i:i + 32]
            full = hologram(x, y, z, RADIUS, frame.shape)[lo_j:j + 32, lo_i:i + 32]
            present = np.isfinite(cut)  # missing pixels left out, as the detector does
            g, d = full[present], cut[present]
            g, d = g - g.mean(), d - d.mean()
            a = float((g * d).sum() / (g * g).sum())
            if a < 0.5 * self.level:
                continue
            rows.append({"x": x + 0.2 * PIX, "y": y - 0.2 * PIX, "z": z * 1.01, "r": RADIUS,
                         "amplitude": a, "offset": float(np.nanmean(cut)), "x_err": 0.1,
                         "y_err": 0.1, "z_err": 10.0, "r_err": 0.1, "amplitude_err": 1.0,
                         "offset_err": 1.0, "snr": 20 * a / self.level, "variance": 100.0,
                         "iterations": 5, "status": 1, "success": True})
        return pd.DataFrame(rows, columns=["x", "y", "z", "r", "amplitude", "offset", "x_err",
                                           "y_err", "z_err", "r_err", "amplitude_err",
                                           "offset_err", "snr", "variance", "iterations",
                                           "status", "success"])


def crossing(frames=30, shape=(256, 256), seed=1, enter=None, noise=10.0):
    """Two particles that cross 8 pixels apart at mid-recording (and one entering at frame
    ``enter``): (stack of 1000 * (1 + sum of holograms) + noise, per-frame truth, tracks)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)
    mid = (frames - 1) / 2
    tracks = [np.stack([10 * (t - mid), np.full(frames, 22.0), 8000 + 5 * t], axis=1),
              np.stack([-10 * (t - mid), np.full(frames, -22.0), 9000 - 5 * t], axis=1)]
    if enter is not None:
        tracks.append(np.stack([np.full(frames, 60.0), 250 - 3 * t, np.full(frames, 8500.0)],
                               axis=1))
    stack = np.empty((frames,) + tuple(shape))
    truth = []
    for f in range(frames):
        here = [tr[f] for k, tr in enumerate(tracks) if k < 2 or f >= enter]
        g = sum(hologram(x, y, z, RADIUS, shape) for x, y, z in here)
        stack[f] = 1000.0 * (1.0 + g) + rng.normal(0.0, noise, shape)
        truth.append(np.array(here))
    return stack, truth, tracks
