"""Drawn tracks and the scoring of found rows against them, shared by the tracking benchmarks."""

import numpy as np


class Tracks:
    """Particles' true paths drawn one by one: each (frames, 4) x, y, z, r with its kind."""

    def __init__(self, rng, frames, pix):
        self.rng, self.frames, self.pix = rng, frames, pix
        self.paths, self.kinds = [], []

    def walk(self, step, zstep):
        """Random steps summed from 0 at frame 0: step pixels (each axis) and zstep a frame."""
        s = self.rng.normal(0.0, 1.0, (self.frames, 3)) * [step * self.pix, step * self.pix, zstep]
        s[0] = 0.0
        return np.cumsum(s, axis=0)

    def add(self, x, y, z, r, kind):
        self.paths.append(np.column_stack([x, y, z, np.full(self.frames, r)]))
        self.kinds.append(kind)


def match(df, truth, tol, pix):
    """For each frame and true particle (truth: frames, P, x y ...) the index of the successful
    row found within tol pixels of it (or -1), one row to each particle at most."""
    from scipy.optimize import linear_sum_assignment

    ok = df[df["success"]]
    got = np.full(truth.shape[:2], -1, dtype=np.int64)
    by_frame = {f: g for f, g in ok.groupby("frame")}
    for f in range(truth.shape[0]):
        g = by_frame.get(f)
        if g is None:
            continue
        d = np.hypot(truth[f, :, None, 0] - g["x"].to_numpy()[None, :],
                     truth[f, :, None, 1] - g["y"].to_numpy()[None, :]) / pix
        d = np.where(np.isfinite(d), d, 1e9)
        r, c = linear_sum_assignment(d)
        keep = d[r, c] < tol
        got[f, r[keep]] = g.index.to_numpy()[c[keep]]
    return got


def identity_switches(df, got):
    """A true particle's id (df's "particle" at its matched rows got) changing between the frames
    it was found in, plus each id that covers more than one true particle."""
    switches, spans = 0, {}
    for p in range(got.shape[1]):
        ids = df.loc[got[got[:, p] >= 0, p], "particle"].to_numpy()
        switches += int(np.count_nonzero(np.diff(ids)))
        for i in np.unique(ids):
            spans.setdefault(int(i), set()).add(p)
    return switches + sum(len(s) - 1 for s in spans.values())
