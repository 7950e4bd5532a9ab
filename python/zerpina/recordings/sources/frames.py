"""Recordings as lazy, picklable frame sources (arrays, multi-page TIFF files, image folders) and their background."""

import json
import os

import numpy as np

from ..._optional import require
from .base import (ArrayFrames, BlockFrames, FileHandle, FrameError, FrameSource, StoredFrames,
                   close_files, digest, file_content, file_handle, file_version, natural_key)
# (close_files and the base classes stay names of this module: zerpina.frames is this module)

__all__ = ["FrameSource", "ArrayFrames", "BlockFrames", "TiffFrames", "FolderFrames",
           "FrameError", "LossyFramesWarning", "open_frames", "median_background",
           "load_background"]

_IMAGE_SUFFIXES = (".tif", ".tiff", ".png", ".bmp", ".jpg", ".jpeg")
_PILLOW_SUFFIXES = (".png", ".bmp", ".jpg", ".jpeg")
_LOSSY_SUFFIXES = (".jpg", ".jpeg")
LOSSY_IMAGES = ("JPEG images are lossy: their compression alters the fringes (fits lose "
                "precision); keep recordings as TIFF, PNG or BMP")


class TiffFrames(BlockFrames):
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
            handle = FileHandle(self.path)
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
            self._cut_short(file_size)
        else:
            self._complete = self._pages

    def _frame(self, i):
        try:
            return file_handle(self.path, self._version).tiff().pages[i].asarray()
        except FrameError:
            raise
        except Exception as err:
            raise FrameError(f"frame {i}: page unreadable ({type(err).__name__}: {err})") from None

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


class _MultiPage(Exception):
    """A TIFF of several pages where a folder holds one frame per file."""


def _read_image(path, version=None):
    """An image file's pixels; FrameError if the file is not the ``version`` expected."""
    with open(path, "rb") as f:
        if version is not None and file_version(os.fstat(f.fileno())) != list(version):
            raise FrameError(f"{path}: the file changed after the recording was opened (open "
                             f"it again)")
        if path.lower().endswith(_PILLOW_SUFFIXES):
            # PNG, BMP and JPEG through Pillow (python3-pil, which matplotlib already needs);
            # 16-bit kept.
            Image = require("PIL.Image", "reading PNG, BMP and JPEG frames")

            with Image.open(f) as im:
                return _pillow_pixels(im)
        tifffile = require("tifffile", "reading TIFF frames")

        with tifffile.TiffFile(f) as tif:
            pages = len(tif.pages)
            if pages > 1:
                raise _MultiPage(f"{path}: a TIFF of {pages} pages in a folder of one frame per "
                                 f"file; give the file itself as the recording")
            return tif.pages[0].asarray()


def _pillow_pixels(im):
    """A Pillow image's grey levels: a palette of greys (8-bit BMP) mapped to its levels."""
    if im.mode == "P":
        palette = np.asarray(im.getpalette("RGB") or [], dtype=np.uint8)
        if palette.size == 0 or palette.size % 3:
            raise FrameError("a palette image without its palette")
        rgb = palette.reshape(-1, 3)
        if not (rgb == rgb[:, :1]).all():
            raise FrameError("a palette of colours, not greyscale")
        index = np.array(im)
        if index.size and int(index.max()) >= len(rgb):
            raise FrameError("pixels beyond the palette")
        return rgb[:, 0][index]
    return np.array(im)


class FolderFrames(StoredFrames):
    """A folder of TIFF, PNG, BMP or JPEG images, one frame per file, in natural order of the
    names; other files (a camera's metadata beside its images) are ignored.

    Numbers in the names sort by value: frame_2.png comes before frame_10.png. A TIFF of
    several pages is refused (its pages would be lost).
    """

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        names = sorted((n for n in os.listdir(self.path) if n.lower().endswith(_IMAGE_SUFFIXES)),
                       key=natural_key)
        if not names:
            raise OSError(f"{self.path}: no .tif, .tiff, .png, .bmp or .jpg images in the folder")
        self.names = names
        # Before the loop below, which would take a missing reader for unreadable images.
        if any(not n.lower().endswith(_PILLOW_SUFFIXES) for n in names):
            require("tifffile", "reading TIFF frames")
        if any(n.lower().endswith(_PILLOW_SUFFIXES) for n in names):
            require("PIL.Image", "reading PNG, BMP and JPEG frames")
        self.lossy = LOSSY_IMAGES if any(n.lower().endswith(_LOSSY_SUFFIXES)
                                         for n in names) else None
        self._versions = []
        for name in names:
            try:
                self._versions.append(file_version(os.stat(os.path.join(self.path, name))))
            except OSError:
                self._versions.append(None)
        first = problem = None
        for i, name in enumerate(names):  # the size is the first readable image's
            try:
                first = np.asarray(_read_image(os.path.join(self.path, name)))
                break
            except _MultiPage as err:
                raise OSError(str(err)) from None
            except Exception as err:
                problem = problem or f"{name}: {err}"
                continue
        if first is None:
            raise OSError(f"{self.path}: none of the {len(names)} images is readable (first: "
                          f"{problem})")
        self.shape = tuple(int(s) for s in first.shape[:2])

    def __len__(self):
        return len(self.names)

    def _stored(self, i):
        name = self.names[i]
        try:
            return _read_image(os.path.join(self.path, name), self._versions[i])
        except FrameError as err:
            if "changed after" in str(err):
                raise
            raise FrameError(f"frame {i} ({name}): {err}") from None
        except _MultiPage as err:
            raise FrameError(f"frame {i}: {err}") from None
        except Exception as err:
            raise FrameError(f"frame {i} ({name}): unreadable ({type(err).__name__}: {err})") \
                from None

    def files(self):
        return [os.path.join(self.path, n) for n in self.names]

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
    """A FrameSource for an (F, rows, cols) array, a recording's file or folder, or a source.

    Files by their suffix: .npy (NumPy), .mraw (with its .cihx or .cih header beside it, or
    the header itself), .cine, .avi/.mp4/.mkv/.mov (video), a Zarr array (a folder with its
    .zarray, or a name ending in .zarr); any other file is read as a TIFF, any other folder as
    images, one frame each. A source whose pixels are lossy (JPEG, most video) says so in
    ``source.lossy``; opening it by path also issues a :class:`LossyFramesWarning`.
    """
    if isinstance(frames, FrameSource):
        return frames
    if isinstance(frames, (list, tuple)) and frames:
        sizes = [np.shape(f) for f in frames]
        for k, size in enumerate(sizes):
            if size != sizes[0]:
                raise ValueError(f"frames of mixed sizes: frame {k} is {_size(size)}, frame 0 "
                                 f"{_size(sizes[0])} (a recording's frames share one size)")
    if isinstance(frames, (str, os.PathLike)):
        path = os.fspath(frames)
        if not os.path.exists(path):
            raise FileNotFoundError(f"{path}: no such file or folder")
        from . import cameras

        kind = cameras.kind_of(path)
        source = kind(path) if kind is not None else (
            FolderFrames(path) if os.path.isdir(path) else TiffFrames(path))
        if getattr(source, "lossy", None):
            import warnings

            warnings.warn(f"{path}: {source.lossy}", LossyFramesWarning, stacklevel=2)
        return source
    return ArrayFrames(frames)


def frame_selection(frames, count):
    """The frame numbers ``frames`` selects of a recording of ``count``: a range.

    ``frames`` is None (all), "START:STOP[:STEP]" (STOP may be empty: to the end), a slice, a
    range or (start, stop[, step]); numbers from 0, STOP excluded, STEP >= 1.
    """
    if frames is None:
        return range(count)
    text = frames
    if isinstance(frames, str):
        parts = frames.split(":")
        try:
            if not 2 <= len(parts) <= 3:
                raise ValueError
            values = [int(p) if p.strip() else None for p in parts]
        except ValueError:
            raise ValueError(f"frames must be START:STOP[:STEP] (whole numbers), got "
                             f"{frames!r}") from None
        chosen = slice(*values)
    elif isinstance(frames, (slice, range)):
        chosen = slice(frames.start, frames.stop, frames.step)
    elif isinstance(frames, (tuple, list)) and 2 <= len(frames) <= 3:
        chosen = slice(*frames)
    else:
        raise TypeError(f"frames must be START:STOP[:STEP], a slice, a range or (start, stop[, "
                        f"step]), not {type(frames).__name__}")
    for name in ("start", "stop", "step"):
        v = getattr(chosen, name)
        if v is not None and (isinstance(v, bool) or not isinstance(v, (int, np.integer))
                              or v < (1 if name == "step" else 0)):
            raise ValueError(f"frames: {name} must be a whole number >= "
                             f"{1 if name == 'step' else 0}, got {v!r}")
    selected = range(count)[chosen]
    if len(selected) == 0:
        raise ValueError(f"frames {text!s} selects none of the recording's {count} frames")
    return selected


class SelectedFrames(FrameSource):
    """Frames ``numbers`` (a range) of a recording, as a recording of their own: frame k here is
    frame ``numbers[k]`` there."""

    def __init__(self, source, numbers):
        self.source, self.numbers = source, numbers
        self.shape = source.shape
        self.lossy = getattr(source, "lossy", None)

    def __len__(self):
        return len(self.numbers)

    @property
    def truncated(self):
        return getattr(self.source, "truncated", 0)

    def read(self, i):
        return self.source.read(self.numbers[self._index(i)])

    def read_stored(self, i):
        i = self.numbers[self._index(i)]
        return self.source.read_stored(i) if reads_stored(self.source) else self.source.read(i)

    def _stored(self, i):
        return _raw(self.source, self.numbers[self._index(i)])

    def read_many(self, indices, reuse=False):
        picked = [self.numbers[self._index(i)] for i in indices]
        return self.source.read_many(picked)

    def files(self):
        return list(getattr(self.source, "files", lambda: [])())

    def content(self):
        return {"frames": [self.numbers.start, self.numbers.stop, self.numbers.step],
                "of": source_description(self.source)}

    def __repr__(self):
        n = self.numbers
        return f"SelectedFrames({self.source!r}, {n.start}:{n.stop}:{n.step})"


def source_description(source):
    """The recording by content, so that a resumed run never takes chunks of another file."""
    if hasattr(source, "inner"):  # frames over their smoothed copies
        return {"kind": type(source).__name__, "smooth": source.smooth,
                "of": source_description(source.inner)}
    desc = {"kind": type(source).__name__, "frames": len(source), "shape": list(source.shape)}
    if hasattr(source, "path"):
        desc["path"] = source.path
    if hasattr(source, "content"):
        desc["content"] = source.content()
    if hasattr(source, "array"):
        desc["digest"] = digest(source.array)
    return desc


def _size(shape):
    return " x ".join(map(str, shape)) or "a number"


class LossyFramesWarning(UserWarning):
    """The recording's pixels went through lossy compression (JPEG images, most video)."""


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
    itemsize = max(raw_dtype(source, i).itemsize, 1)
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
    if isinstance(source, (BlockFrames, FolderFrames)) or hasattr(source, "_stored"):
        return source._stored(i)
    return source.read(i)


def raw_dtype(source, i):
    try:
        return np.asarray(_raw(source, i)).dtype
    except FrameError:
        return np.dtype(np.float64)


def load_background(background, source):
    """None, the median frame ("median"), an image array or an image file, as float64 or None.

    Frames are divided by it: a background that is zero or not finite at any pixel (not masked)
    is refused (ValueError), as every region there would fail. Masked pixels are NaN: missing
    data to the fits; so are the median's dead pixels (zero or not finite), unless all are.
    """
    if background is None:
        return None
    masked = None
    if isinstance(background, str) and background == "median":
        image = median_background(source)
        # A dead pixel (zero or missing in most frames) is missing data, not a fault of the
        # user's: only a median with no usable pixel is refused.
        with np.errstate(invalid="ignore"):
            masked = ~np.isfinite(image) | (image == 0)
        if masked.all():
            raise ValueError("the median background is zero or not finite at every pixel: "
                             "frames are divided by it; give a background image")
        image = np.where(masked, np.nan, image)
        where = "the median background"
    else:
        if isinstance(background, (str, os.PathLike)):
            path = os.fspath(background)
            where = f"background {path}"
            try:
                if path.lower().endswith(".npy"):
                    image = np.load(path, allow_pickle=False)
                else:
                    image = np.asarray(_read_image(path))
            except Exception as err:
                raise OSError(f"{path}: background image unreadable ({err})") from None
        elif np.ma.isMaskedArray(background):
            masked = np.ma.getmaskarray(background)
            image = np.ma.asarray(background, dtype=np.float64).filled(np.nan)
            where = "background"
        else:
            image = np.asarray(background)
            where = "background"
        if image.dtype.kind not in "iuf":
            raise TypeError(f"background must be real numbers, not of dtype {image.dtype}")
        if image.shape != tuple(source.shape):
            raise ValueError(f"background has shape {image.shape}, the frames "
                             f"{tuple(source.shape)}")
    image = np.array(image, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(image) | (image == 0)
    if masked is not None:
        bad &= ~masked
    if bad.any():
        row, col = (int(v) for v in np.argwhere(bad)[0])
        raise ValueError(f"{where} is {image[row, col]!r} at pixel ({row}, {col}) "
                         f"({int(bad.sum())} such pixels): frames are divided by it, so it "
                         f"must be finite and non-zero everywhere")
    return image


def divided(frame, background, level=1.0):
    """One frame as the detector sees it over a background: frame / background - level, the
    background an image (array or file) checked as :func:`load_background` checks it."""
    image = np.asarray(frame)
    if isinstance(background, str) and background == "median":
        raise ValueError("background \"median\" is the median of a recording's frames: give "
                         "detect_frames the recording, or detect an image of the background")
    if image.ndim != 2 or image.dtype.kind not in "iuf":
        return image  # the detector's own checks say what is wrong

    class _Frame:
        shape = image.shape

    return normalise(np.asarray(image, dtype=np.float64), load_background(background, _Frame),
                     level)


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
