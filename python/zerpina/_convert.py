"""Conversion of array arguments through NumPy, with errors that name the argument."""

import threading

import numpy as np

_scratch = threading.local()
_SCRATCH_MAX = 32 * 2**20  # larger buffers are allocated afresh and not kept


def scratch(key, shape, dtype):
    """An uninitialised C-ordered array of this thread, the same memory at each call with ``key``.

    Chunk tasks allocate a few same-sized megabyte arrays each; fresh ones cost page faults and
    kernel locks shared by all threads, reused ones do not. The caller must be done with the
    previous array of ``key`` on this thread.
    """
    dtype = np.dtype(dtype)
    count = int(np.prod(shape, dtype=np.int64))
    if count * dtype.itemsize > _SCRATCH_MAX:
        return np.empty(shape, dtype=dtype)
    buffers = getattr(_scratch, "buffers", None)
    if buffers is None:
        buffers = _scratch.buffers = {}
    buf = buffers.get(key)
    if buf is None or buf.nbytes < count * dtype.itemsize:
        buf = buffers[key] = np.empty(max(count * dtype.itemsize, 1), dtype=np.uint8)
    return buf[:count * dtype.itemsize].view(dtype).reshape(shape)


def real_array(value, name, ndim):
    """``value`` as a NumPy array of real numbers with ``ndim`` dimensions (no copy if it is one).

    A :class:`numpy.ma.MaskedArray` gives a float64 copy with NaN at its masked elements (missing
    values, which the fits leave out); an ``np.matrix`` is taken as the plain 2-D array it holds.
    """
    if np.ma.isMaskedArray(value):
        if value.dtype.kind == "c":
            raise TypeError(f"{name} must be real, not complex")
        if value.dtype.kind not in "iuf":
            raise TypeError(f"{name} must be an array of real numbers, not of dtype {value.dtype}")
        arr = np.ma.getdata(value).astype(np.float64)
        arr[np.ma.getmaskarray(value)] = np.nan
        arr = np.asarray(arr)
    elif isinstance(value, np.matrix):
        arr = np.asarray(value)
    elif isinstance(value, np.ndarray):
        arr = value
    else:
        try:
            arr = np.asarray(value)
        except ValueError as err:  # e.g. ragged nested lists
            raise ValueError(f"{name} must be a {ndim}-D array of real numbers: {err}") from None
    kind = arr.dtype.kind
    if kind == "c":
        raise TypeError(f"{name} must be real, not complex")
    if kind not in "iuf":
        raise TypeError(f"{name} must be an array of real numbers, not of dtype {arr.dtype}")
    if arr.ndim != ndim:
        raise ValueError(f"{name} must be a {ndim}-D array, got shape {arr.shape}")
    return arr


def real_pair(value, name):
    """Two finite real numbers (min, max) with 0 < min <= max, as a tuple of floats."""
    arr = real_array(value, name, 1)
    if arr.shape != (2,):
        raise ValueError(f"{name} must be a pair (min, max), got shape {arr.shape}")
    low, high = (float(v) for v in arr)
    if not (np.isfinite(low) and np.isfinite(high) and 0 < low <= high):
        raise ValueError(f"{name} must be finite with 0 < min <= max, got ({low!r}, {high!r})")
    return low, high


def column_major_regions(stack, name, reuse=False):
    """A (K, rows, cols) stack as the core reads it: each region column-major, one after another.

    Region k indexed [row, col] is ``stack[k].T`` in memory terms, i.e. a C-ordered
    (K, cols, rows) array; this copies only when the input is not laid out so already, with
    ``reuse`` into this thread's scratch array.
    """
    if stack.shape[1] == 0 or stack.shape[2] == 0:
        raise ValueError(f"{name} must not have empty regions, got shape {stack.shape}")
    if max(stack.shape[1:]) > 2**31 - 1:
        raise ValueError(f"{name} is too large: shape {stack.shape}")
    view = stack.transpose(0, 2, 1)
    if reuse and not (view.flags.c_contiguous and view.dtype == np.float64):
        out = scratch("column_major", view.shape, np.float64)
        np.copyto(out, view, casting="unsafe")
        return out
    return np.ascontiguousarray(view, dtype=np.float64)


# The models a fit, a start search, a detection or an image can use, by the names callers give.
MODELS = {"interference": 0, "opaque": 1}


def model_kind(model):
    """The core's number of a model name: "interference" (c + a g) or "opaque" (c |1 - U|^2)."""
    kind = MODELS.get(model) if isinstance(model, str) else None
    if kind is None:
        raise ValueError(f"model must be 'interference' or 'opaque', not {model!r}")
    return kind
