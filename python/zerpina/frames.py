"""Recordings as lazy, picklable frame sources (arrays, multi-page TIFF files, image folders) and their background."""

import collections
import hashlib
import json
import os
import re
import threading

import numpy as np

from ._convert import scratch
from ._optional import require

__all__ = ["FrameSource", "ArrayFrames", "TiffFrames", "FolderFrames", "FrameError",
           "open_frames", "median_background", "load_background"]

_IMAGE_SUFFIXES = (".tif", ".tiff", ".png")


class FrameError(Exception):
    """One frame could not be had (unreadable, wrong size); the message says why."""


class FrameSource:
    """A recording: ``len(source)`` frames of ``source.shape`` (rows, cols) pixels.

    ``source.read(i)`` returns frame i as a float64 (rows, cols) array or raises FrameError.
    Sources that read files hold only the path, so they pickle in a few bytes and each task
    reads its own frames where it runs.
    """

    shape = None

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


def _version(st):
    """What a recording's reader checks: inode, size and time (the device differs across hosts)."""
    return [int(st.st_ino), int(st.st_size), int(st.st_mtime_ns)]


class _Handle:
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


def _handle(path, version=None):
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
            entry = _Handle(path)
        except OSError as err:
            raise FrameError(f"{path}: {err.strerror}") from None
        cache[path] = entry
        while len(cache) > _MAX_OPEN:
            cache.popitem(last=False)[1].close()
    if version is not None and list(entry.identity[1:]) != list(version):
        raise FrameError(f"{path}: the file changed after the recording was opened (open it "
                         f"again)")
    return entry


def close_files():
    """Closes the files this thread holds open for reading frames (a run's end does this)."""
    cache = getattr(_open_files, "handles", None)
    while cache:
        cache.popitem()[1].close()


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


class TiffFrames(FrameSource):
    """A multi-page TIFF file, one frame per page, each page read when it is asked for.

    A file whose frames lie one after another uncompressed (as tifffile and most cameras write
    them) is read by offset, without walking the chain of pages; any other TIFF page by page.
    A file cut short keeps the frames its header promises: those missing raise FrameError.
    The source reads the file it opened: once the file is replaced or rewritten, reads fail.
    """

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        self._layout = None
        self._pages = None
        require("tifffile", "reading TIFF frames")  # before the try below, which blames the file
        try:
            handle = _Handle(self.path)
        except OSError as err:
            raise OSError(f"{self.path}: {err.strerror}") from None
        try:
            self._version = list(handle.identity[1:])
            file_size = handle.identity[2]
            try:
                tif = handle.tiff()
                page = tif.pages[0]
                samples = int(getattr(page, "samplesperpixel", 1))
                series = tif.series[0] if tif.series else None
                if samples > 1 or (series is not None and "S" in series.axes):
                    raise _Refused(f"a colour image ({samples} samples per pixel), not greyscale")
                self._layout = _contiguous_layout(tif)
                if self._layout is not None:
                    self._count, self.shape = self._layout[2], self._layout[3]
                else:
                    self._pages = len(tif.pages)
                    self._count = max(self._pages, _claimed_frames(tif))
                    self.shape = tuple(int(s) for s in page.shape[:2])
            except _Refused:
                raise
            except Exception as err:  # tifffile raises several kinds for a file that is not TIFF
                raise OSError(f"{self.path}: not a readable TIFF file ({type(err).__name__}: "
                              f"{err})") from None
        except _Refused as err:
            raise OSError(f"{self.path}: {err}") from None
        finally:
            handle.close()
        if self._count == 0:
            raise OSError(f"{self.path}: a TIFF file without pages")
        if self._layout is not None:
            offset, dtype, _, shape = self._layout
            frame = shape[0] * shape[1] * np.dtype(dtype).itemsize
            self._complete = max(0, min(self._count, (file_size - offset) // frame))
            if self._complete == 0:
                raise OSError(f"{self.path}: the header promises {self._count} frames of "
                              f"{shape[0]} x {shape[1]} pixels, but the file ({file_size} bytes) "
                              f"ends before the first is complete")
        else:
            self._complete = self._pages

    @property
    def truncated(self):
        """Frames the header promises that the file does not hold (0 for a whole file)."""
        return self._count - self._complete

    def __len__(self):
        return self._count

    def _missing(self, i):
        return FrameError(f"frame {i}: missing, the file is cut short ({self._complete} of "
                          f"{self._count} frames complete)")

    def _stored(self, i):
        """Frame i in its stored pixel type."""
        if i >= self._complete:
            raise self._missing(i)
        try:
            if self._layout is not None:
                return _read_at(self.path, self._layout, i, version=self._version)
            return _handle(self.path, self._version).tiff().pages[i].asarray()
        except FrameError:
            raise
        except Exception as err:
            raise FrameError(f"frame {i}: page unreadable ({type(err).__name__}: {err})") from None

    def read(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i))

    def read_stored(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i), convert=False)

    def read_many(self, indices, reuse=False):
        """As FrameSource.read_many; frames stored in one block come in one read per run."""
        indices = np.asarray(indices, dtype=np.int64)
        if self._layout is None or len(indices) == 0 or indices[0] < 0 \
                or indices[-1] >= self._complete or np.any(np.diff(indices) <= 0):
            return super().read_many(indices)
        lo, hi = int(indices[0]), int(indices[-1]) + 1
        try:
            block = _read_at(self.path, self._layout, lo, hi - lo,
                             reuse and hi - lo == len(indices), version=self._version)
        except Exception:  # one frame's fault: let each frame say for itself
            return super().read_many(indices)
        if hi - lo != len(indices):  # gaps: only the frames asked for
            block = block[indices - lo]
        return block, np.ones(len(indices), dtype=bool), {}

    def content(self):
        """What a resumed run checks: the file's size, time and a digest of sampled blocks."""
        return file_content(self.path)

    def __getstate__(self):
        return {"path": self.path, "_count": self._count, "shape": self.shape,
                "_layout": self._layout, "_pages": self._pages, "_complete": self._complete,
                "_version": self._version}

    def __repr__(self):
        return f"TiffFrames({self.path!r}, {len(self)} pages)"


class _Refused(Exception):
    pass


def _claimed_frames(tif):
    """Frames the shaped description of a tifffile-written file promises (0 if none)."""
    try:
        shape = json.loads(tif.pages[0].description)["shape"]
        return int(shape[0]) if len(shape) == 3 else 0
    except Exception:
        return 0


def _contiguous_layout(tif):
    """(offset, dtype, frames, shape) of one uncompressed series stored in one block, or None.

    The frames are those the header promises; a file cut short holds fewer.
    """
    if len(tif.series) != 1:
        return None
    series = tif.series[0]
    offset = series.dataoffset
    if offset is None or series.ndim not in (2, 3) or np.dtype(series.dtype).kind not in "iuf":
        return None
    count = int(series.shape[0]) if series.ndim == 3 else 1
    shape = tuple(int(v) for v in series.shape[-2:])
    dtype = np.dtype(series.dtype).newbyteorder(tif.byteorder)
    return (int(offset), dtype.str, count, shape)


def _read_at(path, layout, i, count=None, reuse=False, version=None):
    """Frame i (or frames i .. i+count-1 as a stack) of a file stored in one block.

    ``reuse`` reads the stack into this thread's scratch array.
    """
    offset, dtype, _, shape = layout
    dtype = np.dtype(dtype)
    size = shape[0] * shape[1] * dtype.itemsize
    n = 1 if count is None else count
    f = _handle(path, version).file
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


def _read_image(path, version=None):
    """An image file's pixels; FrameError if the file is not the ``version`` expected."""
    with open(path, "rb") as f:
        if version is not None and _version(os.fstat(f.fileno())) != list(version):
            raise FrameError(f"{path}: the file changed after the recording was opened (open "
                             f"it again)")
        if path.lower().endswith(".png"):
            # PNG through Pillow (python3-pil, which matplotlib already needs); 16-bit kept.
            Image = require("PIL.Image", "reading PNG frames")

            with Image.open(f) as im:
                return np.array(im)
        tifffile = require("tifffile", "reading TIFF frames")

        return tifffile.imread(f, key=0)


def _natural(name):
    """Sort key: the numbers in a name by value (frame_2 before frame_10), then the name."""
    parts = re.split(r"(\d+)", name)
    return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in parts], name


class FolderFrames(FrameSource):
    """A folder of TIFF or PNG images, one frame per file, in natural order of the names.

    Numbers in the names sort by value: frame_2.png comes before frame_10.png.
    """

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        names = sorted((n for n in os.listdir(self.path) if n.lower().endswith(_IMAGE_SUFFIXES)),
                       key=_natural)
        if not names:
            raise OSError(f"{self.path}: no .tif, .tiff or .png images in the folder")
        self.names = names
        # Before the loop below, which would take a missing reader for unreadable images.
        if any(not n.lower().endswith(".png") for n in names):
            require("tifffile", "reading TIFF frames")
        if any(n.lower().endswith(".png") for n in names):
            require("PIL.Image", "reading PNG frames")
        self._versions = []
        for name in names:
            try:
                self._versions.append(_version(os.stat(os.path.join(self.path, name))))
            except OSError:
                self._versions.append(None)
        first = None
        for i, name in enumerate(names):  # the size is the first readable image's
            try:
                first = np.asarray(_read_image(os.path.join(self.path, name)))
                break
            except Exception:
                continue
        if first is None:
            raise OSError(f"{self.path}: none of the {len(names)} images is readable")
        self.shape = tuple(int(s) for s in first.shape[:2])

    def __len__(self):
        return len(self.names)

    def _stored(self, i):
        name = self.names[i]
        try:
            return _read_image(os.path.join(self.path, name), self._versions[i])
        except FrameError:
            raise
        except Exception as err:
            raise FrameError(f"frame {i} ({name}): unreadable ({type(err).__name__}: {err})") \
                from None

    def read(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i))

    def read_stored(self, i):
        i = self._index(i)
        return self._checked(i, self._stored(i), convert=False)

    def content(self):
        """What a resumed run checks: each image's name, size, time and a sampled digest."""
        out = []
        for name in self.names:
            try:
                desc = file_content(os.path.join(self.path, name), whole=64 << 10, edge=4 << 10,
                                    blocks=8, block=4 << 10)
            except OSError as err:
                desc = {"error": err.strerror}
            out.append([name, desc])
        return out

    def __repr__(self):
        return f"FolderFrames({self.path!r}, {len(self)} images)"


def open_frames(frames):
    """A FrameSource for an (F, rows, cols) array, a TIFF file, a folder of images or a source."""
    if isinstance(frames, FrameSource):
        return frames
    if isinstance(frames, (str, os.PathLike)):
        path = os.fspath(frames)
        if os.path.isdir(path):
            return FolderFrames(path)
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: no such file or folder")
        return TiffFrames(path)
    return ArrayFrames(frames)


def median_background(source, memory=256 * 2**20):
    """The per-pixel median of every readable frame of ``source`` (float64, shape source.shape).

    Frames are streamed through in bands of rows sized so that a band of all frames fits in
    ``memory`` bytes (each band one pass over the recording), kept in their own pixel type; frames
    that cannot be read or have another size are left out, NaN pixels are ignored.
    """
    rows, cols = source.shape
    count = len(source)
    probe = None
    for i in range(count):
        try:
            probe = source._checked(i, _raw(source, i))
            break
        except FrameError:
            continue
    if probe is None:
        raise ValueError("median background: no frame of the recording is readable")
    itemsize = max(_raw_dtype(source, i).itemsize, 1)
    band = max(1, min(rows, memory // max(1, count * cols * itemsize)))
    out = np.empty((rows, cols), dtype=np.float64)
    good = None
    for r0 in range(0, rows, band):
        r1 = min(rows, r0 + band)
        block = None
        kept = []
        for i in range(count) if good is None else good:
            try:
                image = _raw(source, i)
                source._checked(i, image)
            except FrameError:
                continue
            image = np.asarray(image)
            if block is None:
                block = np.empty((count, r1 - r0, cols), dtype=image.dtype)
            block[len(kept)] = image[r0:r1]
            kept.append(i)
        good = kept
        part = block[: len(kept)]
        if part.dtype.kind == "f":
            out[r0:r1] = np.nanmedian(part.astype(np.float64), axis=0)
        else:
            out[r0:r1] = np.median(part, axis=0)
    return out


def _raw(source, i):
    """Frame i in its stored pixel type (for the median's compact bands)."""
    if isinstance(source, ArrayFrames):
        return source.array[i]
    if isinstance(source, (TiffFrames, FolderFrames)):
        return source._stored(i)
    return source.read(i)


def _raw_dtype(source, i):
    try:
        return np.asarray(_raw(source, i)).dtype
    except FrameError:
        return np.dtype(np.float64)


def load_background(background, source):
    """None, the median frame ("median"), an image array or an image file, as float64 or None."""
    if background is None:
        return None
    if isinstance(background, str) and background == "median":
        return median_background(source)
    if isinstance(background, (str, os.PathLike)):
        path = os.fspath(background)
        try:
            image = np.asarray(_read_image(path))
        except Exception as err:
            raise OSError(f"{path}: background image unreadable ({err})") from None
    elif np.ma.isMaskedArray(background):
        image = np.ma.asarray(background, dtype=np.float64).filled(np.nan)
    else:
        image = np.asarray(background)
    if image.dtype.kind not in "iuf":
        raise TypeError(f"background must be real numbers, not of dtype {image.dtype}")
    if image.shape != tuple(source.shape):
        raise ValueError(f"background has shape {image.shape}, the frames {tuple(source.shape)}")
    return np.array(image, dtype=np.float64)


def normalise(frame, background, level=1.0):
    """The data fitted: the frame itself, or frame / background - level (1 for the
    interference model, whose pattern is about 0; 0 for the opaque one, whose image is about 1)."""
    if background is None:
        return frame
    with np.errstate(divide="ignore", invalid="ignore"):
        return frame / background - level


def reads_stored(source):
    """Whether read_stored reads what read does: not where a subclass has its own read alone."""
    for cls in type(source).__mro__:
        if "read" in vars(cls):
            return "read_stored" in vars(cls)
    return False
