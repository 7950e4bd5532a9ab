"""Recordings as cameras and array tools write them: raw .mraw files with their header, .cine files, compressed video, NumPy .npy and Zarr arrays, each read lazily."""

import os
import struct
import threading
import xml.etree.ElementTree as ET

import numpy as np

from ..._optional import require
from .base import (BlockFrames, FrameError, StoredFrames, closers, file_content, file_handle,
                   file_version, natural_key)

__all__ = ["NpyFrames", "MrawFrames", "CineFrames", "VideoFrames", "ZarrFrames", "kind_of"]

_VIDEO_SUFFIXES = (".avi", ".mp4", ".mkv", ".mov")
_MRAW_SUFFIXES = (".mraw", ".cih", ".cihx")

LOSSY_VIDEO = ("compressed video is lossy: its compression alters the fringes (fits lose "
               "precision, the detector finds less); record frames as TIFF, raw camera files "
               "or a lossless codec")
# Codecs that keep every pixel: their video gives no warning.
_LOSSLESS = {"ffv1", "rawvideo", "png", "huffyuv", "ffvhuff", "utvideo", "magicyuv", "r210",
             "v210", "qtrle", "zlib", "tiff", "bmp"}


def kind_of(path):
    """The source class for a path by its suffix (or a Zarr folder), None for TIFF and folders."""
    lower = path.lower().rstrip("/")
    if os.path.isdir(path):
        if lower.endswith(".zarr") or any(os.path.exists(os.path.join(path, n))
                                          for n in (".zarray", ".zgroup", "zarr.json")):
            return ZarrFrames
        return None
    if lower.endswith(".npy"):
        return NpyFrames
    if lower.endswith(_MRAW_SUFFIXES):
        return MrawFrames
    if lower.endswith(".cine"):
        return CineFrames
    if lower.endswith(_VIDEO_SUFFIXES):
        return VideoFrames
    if lower.endswith(".zip") and ".zarr" in lower:
        return ZarrFrames
    return None


def _opened(path):
    """(version, size) of a file, or OSError naming it."""
    try:
        st = os.stat(path)
    except OSError as err:
        raise OSError(f"{path}: {err.strerror}") from None
    return file_version(st), int(st.st_size)


def _pixels(value, what, header):
    """A positive count read from a header, or OSError naming the header."""
    try:
        n = int(str(value).strip())
    except (TypeError, ValueError):
        raise OSError(f"{header}: {what} is not a whole number ({value!r})") from None
    if not 0 < n < 1 << 31:
        raise OSError(f"{header}: {what} {n} is out of range")
    return n


class NpyFrames(BlockFrames):
    """A NumPy .npy file of shape (F, rows, cols), its frames read by offset (memory-mapped
    where it is stored in Fortran order)."""

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        self._version, size = _opened(self.path)
        fmt = np.lib.format
        try:
            with open(self.path, "rb") as f:
                major, _ = fmt.read_magic(f)
                read = fmt.read_array_header_1_0 if major == 1 else fmt.read_array_header_2_0
                shape, fortran, dtype = read(f)
                offset = f.tell()
        except Exception as err:
            raise OSError(f"{self.path}: not a NumPy .npy file ({err})") from None
        dtype = np.dtype(dtype)
        if dtype.kind not in "iuf" or dtype.hasobject:
            raise OSError(f"{self.path}: pixels of type {dtype}, not real numbers")
        if len(shape) != 3 or 0 in shape:
            raise OSError(f"{self.path}: an array of shape {tuple(shape)}, not (frames, rows, "
                          f"cols)")
        self._count, self.shape = int(shape[0]), (int(shape[1]), int(shape[2]))
        self._fortran = bool(fortran)
        self._layout = (offset, dtype.str, self._count, self.shape)
        self._cut_short(size)
        if self._fortran:  # frames interleaved in the file: read through a memory map
            if self._complete < self._count:
                raise OSError(f"{self.path}: cut short ({size} bytes), and in Fortran order "
                              f"no frame is whole")
            self._layout = None

    def _frame(self, i):
        file_handle(self.path, self._version)  # refuses a file changed since it was opened
        return np.array(np.load(self.path, mmap_mode="r")[i])


# .mraw: frames one after another, no header; the header beside it (.cihx XML, .cih text).
def _cih_text(text):
    """The fields of a text header: "Name : value" lines, names in lower case."""
    fields = {}
    for line in text.splitlines():
        if ":" in line and not line.lstrip().startswith("#"):
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), value.strip())
    return {"width": fields.get("image width"), "height": fields.get("image height"),
            "frames": fields.get("total frame"), "bits": fields.get("color bit"),
            "colour": fields.get("color type"), "format": fields.get("file format"),
            "depth": fields.get("effectivebit depth")}


def _cih_xml(data, header):
    """The fields of an XML header (its <cih> element, wherever it starts in the file)."""
    start, end = data.find(b"<cih>"), data.rfind(b"</cih>")
    if start < 0 or end < start:
        raise OSError(f"{header}: no <cih> element: not a .cihx header")
    try:
        root = ET.fromstring(data[start:end + len(b"</cih>")])
    except ET.ParseError as err:
        raise OSError(f"{header}: not a readable .cihx header ({err})") from None

    def text(where):
        node = root.find(where)
        return None if node is None or node.text is None else node.text.strip()

    return {"width": text("./imageDataInfo/resolution/width"),
            "height": text("./imageDataInfo/resolution/height"),
            "frames": text("./frameInfo/totalFrame"), "bits": text("./imageDataInfo/colorInfo/bit"),
            "colour": text("./imageDataInfo/colorInfo/type"), "format": text("./fileFormat"),
            "depth": text("./imageDataInfo/effectiveBit/depth")}


def _header_beside(path):
    stem = os.path.splitext(path)[0]
    for suffix in (".cihx", ".cih", ".CIHX", ".CIH"):
        if os.path.isfile(stem + suffix):
            return stem + suffix
    raise OSError(f"{path}: no header beside it ({os.path.basename(stem)}.cihx or .cih, which "
                  f"give the frames' size, bit depth and count)")


def _raw_beside(header):
    stem = os.path.splitext(header)[0]
    for suffix in (".mraw", ".MRAW"):
        if os.path.isfile(stem + suffix):
            return stem + suffix
    raise OSError(f"{header}: no {os.path.basename(stem)}.mraw beside the header")


def unpack12(data, count, shape):
    """Frames of 12-bit pixels packed two in three bytes, most significant bits first."""
    b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.uint16)
    out = np.empty(2 * len(b), dtype=np.uint16)
    out[0::2] = (b[:, 0] << 4) | (b[:, 1] >> 4)
    out[1::2] = ((b[:, 1] & 0x0F) << 8) | b[:, 2]
    return out.reshape((count,) + tuple(shape))


class MrawFrames(BlockFrames):
    """A raw .mraw recording and its header (.cihx or .cih) beside it: greyscale frames of 8,
    12 (packed, two pixels in three bytes, most significant bits first) or 16 bits
    (big-endian; little-endian where only that fits the header's effective bit depth), one
    after another."""

    def __init__(self, path):
        path = os.path.abspath(os.fspath(path))
        if path.lower().endswith((".cih", ".cihx")):
            self.header, self.path = path, _raw_beside(path)
        else:
            self.path, self.header = path, _header_beside(path)
        self._version, size = _opened(self.path)
        self._header_version, _ = _opened(self.header)
        with open(self.header, "rb") as f:
            data = f.read(1 << 22)
        if self.header.lower().endswith(".cihx"):
            info = _cih_xml(data, self.header)
        else:
            info = _cih_text(data.decode("latin-1"))
        for name, what in (("width", "image width"), ("height", "image height"),
                           ("frames", "total frame count"), ("bits", "colour bit depth")):
            if info[name] is None:
                raise OSError(f"{self.header}: no {what}: not a header of an .mraw recording")
        if info["format"] is not None and info["format"].lower() != "mraw":
            raise OSError(f"{self.header}: file format {info['format']}, not MRaw")
        if info["colour"] is not None and not info["colour"].lower().startswith("mono"):
            raise OSError(f"{self.header}: a colour recording ({info['colour']}), not greyscale")
        width = _pixels(info["width"], "the image width", self.header)
        height = _pixels(info["height"], "the image height", self.header)
        self._count = _pixels(info["frames"], "the frame count", self.header)
        self.bits = _pixels(info["bits"], "the bit depth", self.header)
        self.shape = (height, width)
        if self.bits not in (8, 12, 16):
            raise OSError(f"{self.header}: frames of {self.bits} bits; .mraw frames of 8, 12 "
                          f"(packed) or 16 bits are read")
        if self.bits == 12 and (width * height) % 2:
            raise OSError(f"{self.header}: packed 12-bit frames of an odd pixel count "
                          f"({height} x {width}) do not end on a byte")
        self._frame_bytes = width * height * self.bits // 8
        if size > self._count * self._frame_bytes:
            raise OSError(f"{self.path}: {size} bytes, more than the {self._count} frames of "
                          f"{height} x {width} pixels at {self.bits} bits that {self.header} "
                          f"describes: the header does not fit the file")
        # 12-bit frames are unpacked after the read; others are read by offset.
        order = self._order(info.get("depth"), size) if self.bits == 16 else ">u2"
        self._layout = (0, np.dtype(order if self.bits == 16 else "u1").str, self._count,
                        self.shape) if self.bits != 12 else None
        self._complete = min(self._count, size // self._frame_bytes)
        if self._complete == 0:
            raise OSError(f"{self.path}: the header promises {self._count} frames of {height} x "
                          f"{width} pixels at {self.bits} bits, but the file ({size} bytes) ends "
                          f"before the first is complete")

    def _order(self, depth, size):
        """16-bit pixels big-endian, as the packed ones are; little-endian where the first
        frame's values fit the header's effective depth only so (a file of another writer)."""
        try:
            depth = int(str(depth).strip())
        except ValueError:
            return ">u2"
        if not 0 < depth < 16 or size < self._frame_bytes:
            return ">u2"
        with open(self.path, "rb") as f:
            data = f.read(self._frame_bytes)
        big = int(np.frombuffer(data, dtype=">u2").max())
        little = int(np.frombuffer(data, dtype="<u2").max())
        return "<u2" if big >> depth and not little >> depth else ">u2"

    def _frame(self, i):
        f = file_handle(self.path, self._version).file
        f.seek(i * self._frame_bytes)
        data = f.read(self._frame_bytes)
        if len(data) != self._frame_bytes:
            raise FrameError(f"frame {i}: the file ends inside it")
        return unpack12(data, 1, self.shape)[0]

    def files(self):
        return [self.path, self.header]


# .cine: a file header, a bitmap info header, a table of each image's offset; at each offset
# an annotation (its size first) and then the image, rows bottom-up as in a bitmap.
_CINE_HEADER = struct.Struct("<2sHHHiIiIIIIQ")
_BITMAP_INFO = struct.Struct("<IiiHHIIiiII")
# 0: images as they are; 2: uninterpolated (a monochrome sensor's images, or a colour sensor's
# mosaic, read as stored); 1: JPEG.
_CINE_COMPRESSION = {1: "JPEG-compressed images"}
_BITMAP_COMPRESSION = {256: "packed 10-bit images (their levels need the camera's own "
                       "linearisation table)", 1024: "packed 12-bit images"}
_MAX_ANNOTATION = 1 << 24


class CineFrames(BlockFrames):
    """A .cine recording: greyscale images of 8 or 16 bits (little-endian), each at the offset
    its table gives, after its annotation; rows stored bottom-up are returned top row first."""

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        self._version, size = _opened(self.path)
        with open(self.path, "rb") as f:
            head = f.read(_CINE_HEADER.size)
            if len(head) < _CINE_HEADER.size or head[:2] != b"CI":
                raise OSError(f"{self.path}: not a .cine file (it does not start with 'CI')")
            (_, header_size, compression, _, _, _, _, count, off_bitmap, _, off_offsets,
             _) = _CINE_HEADER.unpack(head)
            if header_size != _CINE_HEADER.size:
                raise OSError(f"{self.path}: a header of {header_size} bytes, not 44: not a "
                              f".cine file this reader knows")
            if compression not in (0, 2):
                what = _CINE_COMPRESSION.get(compression, f"images of compression {compression}")
                raise OSError(f"{self.path}: {what}; greyscale images are read")
            f.seek(off_bitmap)
            info = f.read(_BITMAP_INFO.size)
            if len(info) < _BITMAP_INFO.size:
                raise OSError(f"{self.path}: the file ends inside its bitmap info header")
            (bi_size, width, height, planes, bit_count, bi_compression, size_image, _, _, _,
             _) = _BITMAP_INFO.unpack(info)
            if bi_size < _BITMAP_INFO.size or width <= 0 or height == 0 or planes != 1:
                raise OSError(f"{self.path}: a bitmap info header of size {bi_size}, {width} x "
                              f"{height} pixels, {planes} planes: not a .cine image header")
            if bi_compression != 0:
                what = _BITMAP_COMPRESSION.get(bi_compression,
                                               f"images of bitmap compression {bi_compression}")
                raise OSError(f"{self.path}: {what}; 8 and 16-bit images are read")
            if bit_count in (24, 32, 48):
                raise OSError(f"{self.path}: colour images ({bit_count} bits a pixel), not "
                              f"greyscale")
            if bit_count not in (8, 16):
                raise OSError(f"{self.path}: images of {bit_count} bits a pixel; 8 and 16-bit "
                              f"images are read")
            if count == 0:
                raise OSError(f"{self.path}: a .cine file of no images")
            if off_offsets + 8 * count > size:
                raise OSError(f"{self.path}: the header promises {count} images, but the file "
                              f"({size} bytes) ends inside their table of offsets")
            f.seek(off_offsets)
            self._offsets = np.frombuffer(f.read(8 * count), dtype="<i8").astype(np.int64)
            first = int(self._offsets[0]) if len(self._offsets) else -1
            if not 0 <= first < size:
                raise OSError(f"{self.path}: its first image lies beyond the file's end")
            f.seek(first)
            annotation = f.read(4)
        rows = abs(height)
        self.shape = (rows, width)
        self._count = count
        self._bottom_up = height > 0
        self._dtype = np.dtype("u1" if bit_count == 8 else "<u2").str
        item = bit_count // 8
        self._image_bytes = size_image or rows * width * item
        stride = self._image_bytes // rows
        if self._image_bytes != stride * rows or stride < width * item or stride % item:
            raise OSError(f"{self.path}: images of {self._image_bytes} bytes do not hold {rows} "
                          f"rows of {width} pixels at {bit_count} bits")
        self._stride = stride // item
        self._annotation = struct.unpack("<I", annotation)[0] if len(annotation) == 4 else 0
        if not 8 <= self._annotation <= _MAX_ANNOTATION:
            raise OSError(f"{self.path}: the first image's annotation is {self._annotation} "
                          f"bytes: not a .cine image")
        # Whole where the table gives an offset and the file holds the image after it.
        ends = self._offsets + self._annotation + self._image_bytes
        self._whole = (self._offsets >= 0) & (ends <= size)
        self._complete = int(self._whole.sum())
        if self._complete == 0:
            raise OSError(f"{self.path}: the header promises {count} images of {rows} x {width} "
                          f"pixels, but the file ({size} bytes) holds none of them whole")

    def _has(self, i):
        return bool(self._whole[i])

    def _frame(self, i):
        f = file_handle(self.path, self._version).file
        offset = int(self._offsets[i])
        f.seek(offset)
        annotation = struct.unpack("<I", f.read(4))[0]
        if not 8 <= annotation <= _MAX_ANNOTATION:
            raise FrameError(f"frame {i}: an annotation of {annotation} bytes: not a .cine image")
        f.seek(offset + annotation)
        data = f.read(self._image_bytes)
        if len(data) != self._image_bytes:
            raise FrameError(f"frame {i}: the file ends inside it")
        image = np.frombuffer(data, dtype=self._dtype).reshape(self.shape[0], self._stride)
        image = image[:, :self.shape[1]]
        return image[::-1] if self._bottom_up else image


# Compressed video through PyAV: each thread keeps a decoder per file, which decodes on from
# where it stopped, or seeks to the key frame before a frame further off.
_decoders = threading.local()
_SEEK_BEYOND = 32  # frames ahead beyond which seeking beats decoding on


def _close_decoders():
    cache = getattr(_decoders, "open", None)
    while cache:
        cache.popitem()[1].close()


closers.append(_close_decoders)


def _luma(frame):
    """A decoded frame's grey levels: its own plane for greyscale, the luma plane of YUV
    (as stored, uint8 or uint16), other formats converted to grey."""
    name = frame.format.name
    if name.startswith(("gray", "yuv", "nv12", "nv21")) and not name.startswith("grayf"):
        plane = frame.planes[0]
        bits = frame.format.components[0].bits
        dtype = np.dtype("u1" if bits <= 8 else ">u2" if name.endswith("be") else "<u2")
        rows = np.frombuffer(plane, dtype=dtype).reshape(plane.height, -1)
        return np.array(rows[:, :plane.width])
    return frame.to_ndarray(format="gray")


class _Decoder:
    def __init__(self, path, version, pts):
        av = require("av", "reading video frames")
        self.path = path
        self.container = av.open(path)
        self.version = version
        self.stream = self.container.streams.video[0]
        self.index_of = None if pts is None else {p: k for k, p in enumerate(pts)}
        self.pts = pts
        self.frames = None
        self.position = None  # index of the next frame the decoder gives, where known

    def close(self):
        self.container.close()

    def _restart(self, i):
        if self.pts is not None:
            self.container.seek(int(self.pts[i]), stream=self.stream, backward=True,
                                any_frame=False)
            self.position = None  # known from the first frame decoded
        else:  # frames counted as decoded: from the start, in a container opened anew
            self.container.close()
            self.container = require("av", "reading video frames").open(self.path)
            self.stream = self.container.streams.video[0]
            self.position = 0
        self.frames = self.container.decode(self.stream)

    def frame(self, i):
        if self.frames is None or self.position is None or self.position > i \
                or i - self.position > _SEEK_BEYOND:
            self._restart(i)
        for decoded in self.frames:
            if self.index_of is not None:
                k = self.index_of.get(decoded.pts)
                if k is None:
                    continue
            else:
                k = self.position
            self.position = k + 1
            if k == i:
                return _luma(decoded)
            if k > i:
                break
        self.frames = None
        raise FrameError(f"frame {i}: missing, the video holds fewer frames than its index")


def _decoder(path, version, pts):
    cache = getattr(_decoders, "open", None)
    if cache is None:
        cache = _decoders.open = {}
    file_handle(path, version)  # refuses a file changed since it was opened
    entry = cache.get(path)
    if entry is not None and entry.version != version:
        cache.pop(path).close()
        entry = None
    if entry is None:
        while len(cache) >= 4:
            cache.pop(next(iter(cache))).close()
        entry = cache[path] = _Decoder(path, version, pts)
    return entry


class VideoFrames(StoredFrames):
    """A video file (.avi, .mp4, .mkv, .mov) through PyAV: its first video stream, each frame's
    luma (greyscale as stored, the Y plane of YUV, others converted), frames indexed in
    presentation order. Lossy codecs are flagged in ``lossy``."""

    def __init__(self, path):
        av = require("av", "reading video frames")
        self.path = os.path.abspath(os.fspath(path))
        self._version, _ = _opened(self.path)
        try:
            container = av.open(self.path)
        except Exception as err:
            raise OSError(f"{self.path}: not a video file PyAV can read ({err})") from None
        try:
            if not container.streams.video:
                raise OSError(f"{self.path}: a file without a video stream")
            stream = container.streams.video[0]
            codec = stream.codec_context.name
            self.lossy = None if codec in _LOSSLESS else f"{codec}: {LOSSY_VIDEO}"
            try:
                pts = [p.pts for p in container.demux(stream) if p.size]
                container.seek(0, stream=stream)
                first = next(iter(container.decode(stream)), None)
            except Exception as err:
                raise OSError(f"{self.path}: its video cannot be decoded ({type(err).__name__}: "
                              f"{err})") from None
            if first is None or not pts:
                raise OSError(f"{self.path}: a video without frames")
            image = _luma(first)
        finally:
            container.close()
        # Frames in presentation order by their time stamps; without them, in decoding order.
        self._pts = sorted(pts) if None not in pts and len(set(pts)) == len(pts) else None
        self._count = len(pts)
        self.shape = tuple(int(v) for v in image.shape[:2])

    def __len__(self):
        return self._count

    def _stored(self, i):
        try:
            return _decoder(self.path, self._version, self._pts).frame(i)
        except FrameError:
            raise
        except Exception as err:
            raise FrameError(f"frame {i}: undecodable ({type(err).__name__}: {err})") from None

    def files(self):
        return [self.path]

    def content(self):
        return file_content(self.path)

    def __repr__(self):
        return f"VideoFrames({self.path!r}, {len(self)} frames)"


class ZarrFrames(StoredFrames):
    """A Zarr array of shape (F, rows, cols) (its folder, or a .zarr folder holding one such
    array), read a frame at a time. Frames with a chunk missing from the store raise
    FrameError, as frames missing from a file cut short."""

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        array = self._open()
        self.shape = (int(array.shape[1]), int(array.shape[2]))
        self._count = int(array.shape[0])
        self._missing_frames = _missing_chunks(array)
        self._array = array

    def _open(self):
        zarr = require("zarr", "reading Zarr arrays")
        try:
            node = zarr.open(self.path, mode="r")
        except Exception as err:
            raise OSError(f"{self.path}: not a readable Zarr array ({type(err).__name__}: "
                          f"{err})") from None
        if not hasattr(node, "shape"):  # a group: its one array of frames
            arrays = [a for _, a in node.arrays()]
            if len(arrays) != 1:
                names = ", ".join(sorted(n for n, _ in node.arrays())) or "none"
                raise OSError(f"{self.path}: a Zarr group of {len(arrays)} arrays ({names}); "
                              f"give the folder of the array of frames")
            node = arrays[0]
        if node.dtype.kind not in "iuf":
            raise OSError(f"{self.path}: pixels of type {node.dtype}, not real numbers")
        if node.ndim != 3 or 0 in node.shape:
            raise OSError(f"{self.path}: an array of shape {tuple(node.shape)}, not (frames, "
                          f"rows, cols)")
        return node

    @property
    def truncated(self):
        """Frames with a chunk missing from the store."""
        return len(self._missing_frames)

    def __len__(self):
        return self._count

    def _stored(self, i):
        if i in self._missing_frames:
            raise FrameError(f"frame {i}: missing, a chunk of it is not in the store "
                             f"({self.truncated} of {self._count} frames incomplete)")
        if getattr(self, "_array", None) is None:
            self._array = self._open()
        try:
            return self._array[i]
        except Exception as err:
            raise FrameError(f"frame {i}: unreadable ({type(err).__name__}: {err})") from None

    def files(self):
        return []

    def content(self):
        """Each file of the store: its name, size, time and a sampled digest."""
        out = []
        if not os.path.isdir(self.path):
            return [[os.path.basename(self.path), file_content(self.path)]]
        for folder, dirs, names in os.walk(self.path):
            dirs.sort(key=natural_key)
            for name in sorted(names, key=natural_key):
                full = os.path.join(folder, name)
                try:
                    desc = file_content(full, whole=64 << 10, edge=4 << 10, blocks=8,
                                        block=4 << 10)
                except OSError as err:
                    desc = {"error": err.strerror}
                out.append([os.path.relpath(full, self.path), desc])
        return out

    def __getstate__(self):
        state = dict(vars(self))
        state["_array"] = None  # opened again where the source is used
        return state

    def __repr__(self):
        return f"ZarrFrames({self.path!r}, {len(self)} frames)"


def _missing_chunks(array):
    """Frames a chunk of which is not in the store (a copy cut short), as a frozenset."""
    try:
        if array.nchunks_initialized == array.nchunks:
            return frozenset()
        keys = set(array.store.keys())
        grid = [-(-s // c) for s, c in zip(array.shape, array.chunks)]
        missing = set()
        for c0 in range(grid[0]):
            for c1 in range(grid[1]):
                for c2 in range(grid[2]):
                    if array._chunk_key((c0, c1, c2)) not in keys:
                        lo = c0 * array.chunks[0]
                        missing.update(range(lo, min(array.shape[0], lo + array.chunks[0])))
        return frozenset(missing)
    except Exception:  # a store that cannot list its keys: chunks read as zarr gives them
        return frozenset()
