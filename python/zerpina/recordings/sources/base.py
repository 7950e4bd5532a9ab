"""What every frame source shares: the source interface, cached file handles checked against their file, content fingerprints, frames stored in one block."""

import collections
import hashlib
import os
import re
import threading

import numpy as np

from ..._convert import scratch
from ..._optional import require

class FrameError(Exception):
    """One frame could not be had (unreadable, wrong size); the message says why."""


class FrameSource:
    """A recording: ``len(source)`` frames of ``source.shape`` (rows, cols) pixels.

    ``source.read(i)`` returns frame i as a float64 (rows, cols) array or raises FrameError.
    Sources that read files hold only the path, so they pickle in a few bytes and each task
    reads its own frames where it runs.
    """

    shape = None
    lossy = None  # a message where the pixels went through lossy compression

    def __len__(self):
        raise NotImplementedError

    def read(self, i):
        raise NotImplementedError

    def read_many(self, indices, reuse=False):
        """Frames ``indices`` (sorted, distinct) as (stack (n, rows, cols), ok (n,), messages).

        A frame that cannot be had leaves its slice of the stack undefined, ok False and its
        message in ``messages[k]``. Sources that can read many frames in one call do so; with
        ``reuse`` they may read into this thread's scratch array, which the next such call on
        the thread overwrites.
        """
        indices = [int(i) for i in indices]
        stack = np.empty((len(indices),) + tuple(self.shape))
        ok = np.ones(len(indices), dtype=bool)
        messages = {}
        for k, i in enumerate(indices):
            try:
                stack[k] = self.read(i)
            except FrameError as err:
                ok[k], messages[k] = False, str(err)
            except IndexError:
                ok[k] = False
                messages[k] = f"frame {i}: out of range (the recording has {len(self)} frames)"
        return stack, ok, messages

    def read_stored(self, i):
        """Frame i checked as :meth:`read` checks it, in its stored pixel type where the source
        has one (regions of it are converted, not the whole frame); float64 otherwise."""
        return self.read(i)

    def _checked(self, i, image, convert=True):
        image = np.asarray(image)
        if image.ndim == 3 and image.shape[2] in (3, 4):
            raise FrameError(f"frame {i}: a colour image ({image.shape[2]} channels), not greyscale")
        if image.shape != tuple(self.shape):
            raise FrameError(f"frame {i}: size {image.shape[0] if image.ndim else 0} x "
                             f"{image.shape[1] if image.ndim > 1 else 0}, not the recording's "
                             f"{self.shape[0]} x {self.shape[1]}")
        if image.dtype.kind not in "iuf":
            raise FrameError(f"frame {i}: pixels of type {image.dtype}, not real numbers")
        return np.asarray(image, dtype=np.float64) if convert else image

    def _index(self, i):
        i = int(i)
        if not 0 <= i < len(self):
            raise IndexError(f"frame {i} out of range 0..{len(self) - 1}")
        return i


class StoredFrames(FrameSource):
    """A source whose subclass gives ``_stored(i)``, frame i (in range) in its stored pixel
    type; read and read_stored check it, as float64 or as stored."""

    def read(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i))

    def read_stored(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i), convert=False)


class ArrayFrames(FrameSource):
    """Frames held in memory: an (F, rows, cols) NumPy array (or a list of equal images)."""

    def __init__(self, array):
        if np.ma.isMaskedArray(array):  # masked pixels are missing data, as in the fits
            array = np.ma.asarray(array, dtype=np.float64).filled(np.nan)
        array = np.asarray(array)
        if array.ndim != 3 or 0 in array.shape:
            raise ValueError(f"frames must be a non-empty (F, rows, cols) array, got shape "
                             f"{array.shape}")
        if array.dtype.kind not in "iuf":
            raise TypeError(f"frames must be real numbers, not of dtype {array.dtype}")
        self.array = array
        self.shape = tuple(array.shape[1:])

    def __len__(self):
        return self.array.shape[0]

    @property
    def nbytes(self):
        return self.array.nbytes

    def read(self, i):
        return self._checked(i, self.array[self._index(i)])

    def read_stored(self, i):
        return self._checked(i, self.array[self._index(i)], convert=False)

    def __repr__(self):
        return f"ArrayFrames({len(self)} x {self.shape[0]} x {self.shape[1]})"


# A few open files per thread, each keyed by path and checked against the file the path names
# now (device, inode, size, modification time): a replaced file is never read from an old handle.
_open_files = threading.local()
_MAX_OPEN = 8


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def file_version(st):
    """What a recording's reader checks: inode, size and time (the device differs across hosts)."""
    return [int(st.st_ino), int(st.st_size), int(st.st_mtime_ns)]


class FileHandle:
    """An open file and, for page-by-page reads, the TiffFile parsed from it."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.tif = None
        self.identity = _identity(os.fstat(self.file.fileno()))

    def tiff(self):
        if self.tif is None:
            tifffile = require("tifffile", "reading TIFF frames")

            self.tif = tifffile.TiffFile(self.file)
        return self.tif

    def close(self):
        if self.tif is not None:
            self.tif.close()
        self.file.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def file_handle(path, version=None):
    """This thread's open handle of path; FrameError if the file is not the ``version`` expected."""
    cache = getattr(_open_files, "handles", None)
    if cache is None:
        cache = _open_files.handles = collections.OrderedDict()
    try:
        now = _identity(os.stat(path))
    except OSError as err:
        raise FrameError(f"{path}: {err.strerror}") from None
    entry = cache.get(path)
    if entry is not None and entry.identity == now:
        cache.move_to_end(path)
    else:
        if entry is not None:
            cache.pop(path).close()
        for old in [k for k, h in cache.items() if os.fstat(h.file.fileno()).st_nlink == 0]:
            cache.pop(old).close()  # deleted files: their space is freed
        try:
            entry = FileHandle(path)
        except OSError as err:
            raise FrameError(f"{path}: {err.strerror}") from None
        cache[path] = entry
        while len(cache) > _MAX_OPEN:
            cache.popitem(last=False)[1].close()
    if version is not None and list(entry.identity[1:]) != list(version):
        raise FrameError(f"{path}: the file changed after the recording was opened (open it "
                         f"again)")
    return entry


# Other readers' per-thread state (open decoders of video files), closed with the files.
closers = []


def close_files():
    """Closes the files this thread holds open for reading frames (a run's end does this)."""
    cache = getattr(_open_files, "handles", None)
    while cache:
        cache.popitem()[1].close()
    for close in closers:
        close()


def _sampled_digest(f, size, whole, edge, blocks, block):
    """SHA-256 of a whole small file, or of its first and last ``edge`` bytes and ``blocks``
    evenly spaced blocks of a large one (any rewrite of headers or frames shows in practice)."""
    h = hashlib.sha256()
    if size <= whole:
        f.seek(0)
        for part in iter(lambda: f.read(1 << 20), b""):
            h.update(part)
        return h.hexdigest()
    spans = [(0, edge), (size - edge, edge)]
    step = (size - block) / max(1, blocks - 1)
    spans += [(int(k * step), block) for k in range(blocks)]
    for offset, length in spans:
        f.seek(offset)
        h.update(f.read(length))
    return h.hexdigest()


def file_content(path, whole=64 << 20, edge=1 << 20, blocks=256, block=64 << 10):
    """Size, modification time and a digest of a file (sampled beyond ``whole`` bytes)."""
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        return {"size": int(st.st_size), "mtime_ns": int(st.st_mtime_ns),
                "sha256": _sampled_digest(f, st.st_size, whole, edge, blocks, block)}


class BlockFrames(StoredFrames):
    """A recording file whose frames are read by offset: a source reads only what a task asks.

    ``_layout`` (offset, dtype, frames, shape) describes frames stored one after another,
    uncompressed; a subclass with another layout sets it None and reads frames in
    :meth:`_frame`. A file cut short keeps the frames its header promises (``_count``), the
    first ``_complete`` readable: the others raise FrameError. The source reads the file it
    opened: once the file is replaced or rewritten, reads fail.
    """

    _layout = None

    def _cut_short(self, file_size, what="header"):
        """Sets ``_complete`` from the file's size; OSError if not one frame is whole."""
        offset, dtype, _, shape = self._layout
        frame = shape[0] * shape[1] * np.dtype(dtype).itemsize
        self._complete = max(0, min(self._count, (file_size - offset) // max(1, frame)))
        if self._complete == 0:
            raise OSError(f"{self.path}: the {what} promises {self._count} frames of "
                          f"{shape[0]} x {shape[1]} pixels, but the file ({file_size} bytes) "
                          f"ends before the first is complete")

    @property
    def truncated(self):
        """Frames the header promises that the file does not hold (0 for a whole file)."""
        return self._count - self._complete

    def __len__(self):
        return self._count

    def _missing(self, i):
        return FrameError(f"frame {i}: missing, the file is cut short ({self._complete} of "
                          f"{self._count} frames complete)")

    def _has(self, i):
        """Whether the file holds frame i whole."""
        return i < self._complete

    def _frame(self, i):
        """Frame i as stored, where ``_layout`` is None."""
        raise NotImplementedError

    def _stored(self, i):
        """Frame i in its stored pixel type."""
        if not self._has(i):
            raise self._missing(i)
        try:
            if self._layout is not None:
                return read_at(self.path, self._layout, i, version=self._version)
            return self._frame(i)
        except FrameError:
            raise
        except Exception as err:
            raise FrameError(f"frame {i}: unreadable ({type(err).__name__}: {err})") from None

    def read_many(self, indices, reuse=False):
        """As FrameSource.read_many; frames stored in one block come in one read per run."""
        indices = np.asarray(indices, dtype=np.int64)
        if self._layout is None or len(indices) == 0 or indices[0] < 0 \
                or indices[-1] >= self._complete or np.any(np.diff(indices) <= 0):
            return super().read_many(indices)
        lo, hi = int(indices[0]), int(indices[-1]) + 1
        try:
            block = read_at(self.path, self._layout, lo, hi - lo,
                            reuse and hi - lo == len(indices), version=self._version)
        except Exception:  # one frame's fault: let each frame say for itself
            return super().read_many(indices)
        if hi - lo != len(indices):  # gaps: only the frames asked for
            block = block[indices - lo]
        return block, np.ones(len(indices), dtype=bool), {}

    def files(self):
        """The files the source reads (which a run's output must not be)."""
        return [self.path]

    def content(self):
        """What a resumed run checks: each file's size, time and a digest of sampled blocks."""
        found = [file_content(p) for p in self.files()]
        return found[0] if len(found) == 1 else found

    def __getstate__(self):
        return dict(vars(self))

    def __repr__(self):
        return f"{type(self).__name__}({self.path!r}, {len(self)} frames)"


def read_at(path, layout, i, count=None, reuse=False, version=None):
    """Frame i (or frames i .. i+count-1 as a stack) of a file stored in one block.

    ``reuse`` reads the stack into this thread's scratch array.
    """
    offset, dtype, _, shape = layout
    dtype = np.dtype(dtype)
    size = shape[0] * shape[1] * dtype.itemsize
    n = 1 if count is None else count
    f = file_handle(path, version).file
    f.seek(offset + i * size)
    if reuse and count is not None:
        frames = scratch("frames", (n,) + tuple(shape), dtype)
        got = f.readinto(frames.reshape(-1).view(np.uint8))
        if got != size * n:
            raise FrameError(f"frame {i + got // size}: the file ends inside it")
        return frames
    buf = f.read(size * n)
    if len(buf) != size * n:
        raise FrameError(f"frame {i + len(buf) // size}: the file ends inside it")
    frames = np.frombuffer(buf, dtype=dtype)
    return frames.reshape(shape) if count is None else frames.reshape((n,) + shape)


def natural_key(name):
    """Sort key: the numbers in a name by value (frame_2 before frame_10), then the name."""
    parts = re.split(r"(\d+)", name)
    return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in parts], name


def digest(array):
    """A short fingerprint of an array's bytes, for the run description."""
    import hashlib

    a = np.ascontiguousarray(array)
    return hashlib.sha256(a.tobytes() + str(a.shape).encode() + str(a.dtype).encode()).hexdigest()
