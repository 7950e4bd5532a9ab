"""A recording read in stretches of frames, each read once for every particle, and the single particles' chains of fits over them."""

import threading
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np

from .. import _core
from .regions import COLUMNS, STATUS_BAD_FRAME, STATUS_LOST
from .sources.base import ArrayFrames, BlockFrames, FrameError, close_files
from .sources.frames import raw_dtype, reads_stored


# Frames of a stretch: a chain's call of some tens of fits outlasts by far the wait of a thread
# for the GIL at its end; the bytes of a stretch held stay modest.
STRETCH_FRAMES = 50
STRETCH_BYTES = 16 << 20


def stretch_frames(source):
    """Frames read at once and followed by one chain call, from the frame's size as stored."""
    dtype = raw_dtype(source, 0)
    itemsize = dtype.itemsize if dtype in _CHAIN_TYPES else 8  # others become float64
    frame = itemsize * int(np.prod(source.shape))
    return max(1, min(STRETCH_FRAMES, STRETCH_BYTES // max(frame, 1)))
# The pixel types the chains read as stored; others are converted to float64 first (the same
# values the regions' conversion gives).
_CHAIN_TYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.int16, np.uint32, np.int32,
                                           np.float32, np.float64))

# follow_chain's kinds of frame
KIND_FITTED, KIND_NO_PIXEL, KIND_UNREADABLE, KIND_LOST, KIND_AFTER_LOST = range(5)


def chain_frames(stack):
    """A stack of frames as :func:`_core.follow_chain` reads it."""
    stack = np.asarray(stack)
    if stack.dtype not in _CHAIN_TYPES or not stack.dtype.isnative:
        return np.ascontiguousarray(stack, dtype=np.float64)
    return np.ascontiguousarray(stack)


class Stretch:
    """Frames [lo, end) of a stretch as read: ``chain`` as the chains read them, ``stored`` as
    stored, ``ok`` and ``messages`` per frame; ``error`` what stopped the reading at ``end``
    (an interrupt, say), raised where a frame from there on is wanted."""

    __slots__ = ("lo", "end", "chain", "stored", "ok", "messages", "error")

    def __init__(self, lo, stored, ok, messages, error=None):
        self.lo, self.stored, self.ok, self.messages = lo, stored, ok, messages
        self.end = lo + len(ok)
        self.chain = chain_frames(stored)
        self.error = error

    def frame(self, f):
        """Frame f as stored, or its FrameError."""
        if f >= self.end:
            raise self.error
        k = f - self.lo
        return self.stored[k] if self.ok[k] else FrameError(self.messages[k])


def read_stretch(source, lo, hi):
    """Frames [lo, hi) as a :class:`Stretch`; a read that raises other than FrameError ends it."""
    count = hi - lo
    if type(source).read_stored is ArrayFrames.read_stored and isinstance(source, ArrayFrames) \
            and reads_stored(source):
        return Stretch(lo, source.array[lo:hi], np.ones(count, dtype=bool), {})
    if isinstance(source, BlockFrames) and reads_stored(source) \
            and type(source).read_many is BlockFrames.read_many:
        try:
            stack, ok, messages = source.read_many(np.arange(lo, hi))
        except Exception as err:
            return Stretch(lo, np.empty((0,) + tuple(source.shape)), np.empty(0, bool), {}, err)
        return Stretch(lo, stack, np.asarray(ok, dtype=bool), dict(messages))
    got, error = [], None
    for f in range(lo, hi):
        try:
            got.append(_read(source, f))
        except BaseException as err:  # the frames before it are followed first
            error = err
            break
    readable = np.array([not isinstance(g, FrameError) for g in got], dtype=bool)
    messages = {k: str(g) for k, g in enumerate(got) if isinstance(g, FrameError)}
    images = [np.asarray(g) for g in got if not isinstance(g, FrameError)]
    kinds = {a.dtype for a in images}
    dtype = kinds.pop() if len(kinds) == 1 else np.dtype(np.float64)
    stack = np.zeros((len(got),) + tuple(source.shape), dtype=dtype)
    for k, g in enumerate(got):
        if readable[k]:
            stack[k] = g
    return Stretch(lo, stack, readable, messages, error)


class Stretches:
    """The recording in stretches of frames, each read once (by whichever thread needs it
    first) for every particle, and dropped once the accepted frames are past it."""

    READ_AHEAD = 2  # stretches

    def __init__(self, source, n, length, ahead=False):
        self.source, self.n, self.length = source, n, length
        self.lock = threading.Lock()
        self.held = {}  # stretch: Future of its Stretch
        # With ahead, the stretches after the one first asked for are read on a thread of their
        # own meanwhile, so that the chains seldom wait for a read.
        self.reader = ThreadPoolExecutor(max_workers=1, thread_name_prefix="zerpina-reader") \
            if ahead else None

    def bounds(self, k):
        return k * self.length, min(self.n, (k + 1) * self.length)

    def _claim(self, k):
        """(k's Future, whether the caller is to read it)."""
        with self.lock:
            fut = self.held.get(k)
            if fut is not None:
                return fut, False
            fut = self.held[k] = Future()
            return fut, True

    def _load(self, k, fut):
        try:
            fut.set_result(read_stretch(self.source, *self.bounds(k)))
        except BaseException as err:  # an interrupt too: raised where the frames are used
            fut.set_exception(err)

    def _read_ahead(self, first, last):
        for j in range(first, last):
            if self.bounds(j)[0] < self.n:
                fut, read = self._claim(j)
                if read:
                    self.reader.submit(self._load, j, fut)

    def get(self, k):
        fut, mine = self._claim(k)
        # The next ones read ahead whoever read k: a stretch the reader read must start the
        # reads after it too, or every few stretches a chain reads one itself and the others
        # wait for it.
        if self.reader is not None:
            self._read_ahead(k + 1, k + 1 + self.READ_AHEAD)
        if mine:
            self._load(k, fut)
        return fut.result()

    def close(self):
        if self.reader is not None:
            self.reader.submit(close_files).result()  # the files the reader holds open
            self.reader.shutdown(wait=True)

    def frame(self, f):
        """Frame f as stored, or its FrameError."""
        k = f // self.length
        if self.reader is not None and self.length > 1:
            with self.lock:
                unread = k not in self.held
            if unread:
                # The run's first frame: read alone and fitted while the reader reads its stretch.
                self._read_ahead(k, k + 1 + self.READ_AHEAD)
                return read_stretch(self.source, f, f + 1).frame(f)
        return self.get(k).frame(f)

    def drop_before(self, f):
        with self.lock:
            for k in [k for k in self.held if self.bounds(k)[1] <= f]:
                del self.held[k]



def chain_columns(res, lo, particle, stretch, lost=None):
    """One particle's rows of frames lo, lo + 1, ... from a chain's result: (columns, its lost
    message or None). ``stretch`` gives the messages of frames that could not be read."""
    count = len(res["kind"])
    kind = res["kind"]
    status = res["status"].astype(np.int64)
    status[(kind == KIND_NO_PIXEL) | (kind == KIND_UNREADABLE)] = STATUS_BAD_FRAME
    status[kind >= KIND_LOST] = STATUS_LOST
    kinds, which = np.unique(status, return_inverse=True)
    message = np.array([_core.status_message(int(v)) for v in kinds.tolist()],
                       dtype=object)[which]
    for t in np.flatnonzero(kind != KIND_FITTED).tolist():
        fr = lo + t
        if kind[t] == KIND_NO_PIXEL:
            message[t] = f"frame {fr}: no pixel of the region is finite"
        elif kind[t] == KIND_UNREADABLE:
            message[t] = str(stretch.frame(fr))
        else:
            if kind[t] == KIND_LOST:
                v = res["values"][t]
                lost = (f"lost in frame {fr}: its region around x={v[0]!r}, y={v[1]!r} leaves "
                        f"the frame")
            message[t] = lost
    cols = {"frame": np.arange(lo, lo + count, dtype=np.int64),
            "particle": np.full(count, particle, dtype=np.int64)}
    for i, name in enumerate(("x", "y", "z", "r", "amplitude", "offset")):
        cols[name] = res["params"][:, i]
        cols[name + "_err"] = res["errors"][:, i]
    cols["variance"] = res["variance"]
    cols["iterations"] = res["iterations"].astype(np.int64)
    cols["evaluations"] = res["evaluations"].astype(np.int64)
    cols["status"] = status
    cols["success"] = status > 0
    cols["message"] = message
    return {c: cols[c] for c in COLUMNS}, lost


def _read(source, f):
    """Frame f as stored (regions are converted, not the frame), or the FrameError."""
    try:
        return source.read_stored(f) if reads_stored(source) else source.read(f)
    except FrameError as err:
        return err

