"""Recordings as cameras write them (BMP and JPEG folders, .mraw with its header, .cine, video, .npy, Zarr): each written here from its documented layout and read back bit for bit, cut short and refused."""

import os
import pickle
import struct
import warnings

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina import cli
from zerpina.frames import LossyFramesWarning
from zerpina.recordings.regions import STATUS_BAD_FRAME

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing

FRAMES = 6


@pytest.fixture(scope="module")
def truth():
    stack, path = diffusing(frames=FRAMES, shape=(64, 80), seed=3)
    return stack, path


def levels(stack, bits):
    """The recording scaled to fill ``bits`` bits, as whole numbers."""
    lo, hi = stack.min(), stack.max()
    top = 2 ** bits - 1
    return np.round((stack - lo) / (hi - lo) * (top - 40) + 20).astype(np.uint16 if bits > 8
                                                                       else np.uint8)


# Writers of each format from its layout.
def write_bmp(path, image, palette=None):
    """An 8-bit palette BMP: file header, info header, 256 BGRA entries, rows bottom-up padded
    to 4 bytes."""
    rows, cols = image.shape
    stride = (cols + 3) // 4 * 4
    if palette is None:
        palette = np.arange(256)
    table = b"".join(struct.pack("<BBBB", v, v, v, 0) for v in palette)
    pixels = b"".join(image[r].tobytes() + bytes(stride - cols) for r in range(rows - 1, -1, -1))
    offset = 14 + 40 + len(table)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, cols, rows, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    path.write_bytes(head + info + table + pixels)


def pack12(stack):
    flat = stack.reshape(-1).astype(np.uint16)
    a, b = flat[0::2], flat[1::2]
    out = np.empty((len(a), 3), dtype=np.uint8)
    out[:, 0] = a >> 4
    out[:, 1] = ((a & 0x0F) << 4) | (b >> 8)
    out[:, 2] = b & 0xFF
    return out.tobytes()


def write_mraw(folder, stack, bits, header="cih", frames=None, colour="Mono", order=">u2",
               depth=None):
    frames = len(stack) if frames is None else frames
    rows, cols = stack.shape[1:]
    depth = bits if depth is None else depth
    data = {8: lambda s: s.astype(np.uint8).tobytes(), 12: pack12,
            16: lambda s: s.astype(order).tobytes()}[bits if bits in (8, 12, 16) else 16](stack)
    (folder / "rec.mraw").write_bytes(data)
    if header == "cih":
        text = (f"#Camera Information Header\nDate : 2026/01/04\nRecord Rate(fps) : 5000\n"
                f"Total Frame : {frames}\nStart Frame : 0\nImage Width : {cols}\n"
                f"Image Height : {rows}\nColor Type : {colour}\nColor Bit : {bits}\n"
                f"File Format : MRaw\nEffectiveBit Depth : {depth}\nEffectiveBit Side : Lower\n")
        (folder / "rec.cih").write_text(text)
    else:
        xml = (f"<cih><fileFormat>MRaw</fileFormat><frameInfo><totalFrame>{frames}</totalFrame>"
               f"<startFrame>0</startFrame></frameInfo><imageDataInfo><resolution><width>{cols}"
               f"</width><height>{rows}</height></resolution><colorInfo><type>{colour}</type>"
               f"<bit>{bits}</bit></colorInfo><effectiveBit><depth>{depth}</depth><side>Lower"
               f"</side></effectiveBit></imageDataInfo></cih>")
        (folder / "rec.cihx").write_bytes(b"\x00\x01binary preamble\n" + xml.encode())
    return folder / "rec.mraw"


def write_cine(path, stack, bits, compression=0, bi_compression=0, top_down=False,
               annotation=b"annotation text"):
    """Header (44 bytes), bitmap info header (40), setup (a stand-in), the offsets table, and
    each image after its annotation: its size, the text, the image's size; rows bottom-up."""
    count, rows, cols = stack.shape
    item = bits // 8
    stride = (cols * item + 3) // 4 * 4
    size = stride * rows
    off_bitmap, off_setup = 44, 84
    off_offsets = off_setup + 64
    first = off_offsets + 8 * count
    ann = 8 + len(annotation)
    offsets = [first + k * (ann + size) for k in range(count)]
    head = struct.pack("<2sHHHiIiIIIIQ", b"CI", 44, compression, 1, 0, count, 0, count,
                       off_bitmap, off_setup, off_offsets, 0)
    info = struct.pack("<IiiHHIIiiII", 40, cols, -rows if top_down else rows, 1, bits,
                       bi_compression, size, 0, 0, 0, 0)
    body = []
    for image in stack:
        image = image.astype("u1" if bits == 8 else "<u2")
        ordered = image if top_down else image[::-1]
        pixels = b"".join(r.tobytes() + bytes(stride - cols * item) for r in ordered)
        body.append(struct.pack("<I", ann) + annotation + struct.pack("<I", size) + pixels)
    path.write_bytes(head + info + bytes(64) + struct.pack(f"<{count}q", *offsets)
                     + b"".join(body))
    return path


def write_video(path, stack, codec, pix_fmt, **options):
    av = pytest.importorskip("av", reason="Debian: apt-get install python3-av")
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=25)
        stream.width, stream.height = stack.shape[2], stack.shape[1]
        stream.pix_fmt = pix_fmt
        stream.options = options
        fmt = "gray" if stack.dtype == np.uint8 else "gray16le"
        for image in stack:
            frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(image), format=fmt)
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode():
            out.mux(packet)
    return path


def write_zarr(path, stack, chunks=2):
    zarr = pytest.importorskip("zarr", reason="Debian: apt-get install python3-zarr")
    z = zarr.open(str(path), mode="w", shape=stack.shape, chunks=(chunks,) + stack.shape[1:],
                  dtype=stack.dtype)
    z[:] = stack
    return path


def need_pillow():
    return pytest.importorskip("PIL.Image", reason="Debian: apt-get install python3-pil")


def bmp_folder(tmp, stack):
    folder = tmp / "bmp"
    folder.mkdir()
    for k, image in enumerate(stack):
        # A reversed palette: the file's indices are not its levels.
        write_bmp(folder / f"img_{k + 1}.bmp", (255 - image).astype(np.uint8), 255 - np.arange(256))
    (folder / "img.cih").write_text("Total Frame : 6\n")  # the software's metadata: ignored
    return folder


CASES = {
    # name: (bits, writer(tmp, stack) -> path)
    "bmp": (8, lambda t, s: need_pillow() and bmp_folder(t, s)),
    "mraw-8-cih": (8, lambda t, s: write_mraw(t, s, 8)),
    "mraw-12-cihx": (12, lambda t, s: write_mraw(t, s, 12, "cihx")),
    "mraw-16-cih": (16, lambda t, s: write_mraw(t, s, 16)),
    # 12 bits in 16, little-endian: only that order fits the effective depth.
    "mraw-16-little-endian-cihx": (12, lambda t, s: write_mraw(t, s, 16, "cihx", order="<u2",
                                                              depth=12)),
    "cine-8": (8, lambda t, s: write_cine(t / "rec.cine", s, 8)),  # 77 columns: rows padded
    "cine-16-top-down": (16, lambda t, s: write_cine(t / "rec.cine", s, 16, top_down=True)),
    "cine-12-uninterpolated": (12, lambda t, s: write_cine(t / "rec.cine", s, 16, compression=2)),
    "mkv-ffv1-8": (8, lambda t, s: write_video(t / "rec.mkv", s, "ffv1", "gray")),
    "mkv-ffv1-16": (16, lambda t, s: write_video(t / "rec.mkv", s, "ffv1", "gray16le")),
    "avi-ffv1": (8, lambda t, s: write_video(t / "rec.avi", s, "ffv1", "gray")),
    "mp4-lossless-h264": (8, lambda t, s: write_video(t / "rec.mp4", s, "libx264", "gray",
                                                     qp="0", preset="ultrafast")),
    "npy": (16, lambda t, s: np.save(t / "rec.npy", s) or t / "rec.npy"),
    "npy-big-endian": (12, lambda t, s: np.save(t / "rec.npy", s.astype(">u2")) or t / "rec.npy"),
    "npy-fortran": (16, lambda t, s: np.save(t / "rec.npy", np.asfortranarray(s)) or
                    t / "rec.npy"),
    "zarr": (16, lambda t, s: write_zarr(t / "rec.zarr", s)),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_format_reads_back_bit_for_bit_and_fits_as_the_array(tmp_path, truth, name):
    bits, write = CASES[name]
    stack = levels(truth[0], bits)
    if name == "cine-8":
        stack = stack[:, :, :77]
    path = write(tmp_path, stack)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        source = zerpina.open_frames(path)
    lossy = [w for w in caught if issubclass(w.category, LossyFramesWarning)]
    assert bool(lossy) == (name == "mp4-lossless-h264"), [str(w.message) for w in caught]
    assert len(source) == FRAMES and source.shape == stack.shape[1:]
    assert getattr(source, "truncated", 0) == 0
    # Out of order, as tasks ask: each frame as written.
    for i in (4, 1, 5, 0, 2, 3):
        got = source.read_stored(i)
        assert np.array_equal(got, stack[i]) and got.dtype.kind == "u", i
    again = pickle.loads(pickle.dumps(source))
    assert np.array_equal(again.read(3), stack[3])
    assert again.content() == source.content()
    # A run over the file gives the bits of a run over the array.
    table = {"frame": np.arange(FRAMES), "x": truth[1][:, 0], "y": truth[1][:, 1],
             "z": truth[1][:, 2], "r": RADIUS}
    want = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, region=32, chunk=4, threads=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", LossyFramesWarning)
        got = zerpina.fit_detections(path, table, PIX, WAVELENGTH, region=32, chunk=4, threads=2)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got["success"].all()


def test_jpeg_folders_are_read_with_a_warning(tmp_path, truth, capsys):
    Image = need_pillow()
    stack = levels(truth[0], 8)
    folder = tmp_path / "jpg"
    folder.mkdir()
    for k, image in enumerate(stack):
        Image.fromarray(image).save(folder / f"{k:03d}.jpg", quality=95)
    with pytest.warns(LossyFramesWarning, match="JPEG images are lossy"):
        source = zerpina.open_frames(folder)
    assert source.lossy and len(source) == FRAMES
    assert np.abs(source.read(2) - stack[2]).max() < 12
    code = cli.main([str(folder), "--pix", str(PIX), "--wavelength", str(WAVELENGTH), "--start",
                     ",".join(map(str, truth[1][0])) + f",{RADIUS}", "--region", "32", "-o",
                     str(tmp_path / "out.csv")])
    err = capsys.readouterr().err.splitlines()
    assert code == 0 and f"zerpina-fit: warning: {folder}: JPEG images are lossy" in err[0], err


def test_a_tiff_of_many_pages_in_a_folder_is_refused(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    folder = tmp_path / "frames"
    folder.mkdir()
    tifffile.imwrite(folder / "rec.tif", np.zeros((5, 8, 8), np.uint16))
    with pytest.raises(OSError, match="a TIFF of 5 pages in a folder of one frame per file"):
        zerpina.open_frames(folder)


def put(path, data):
    path.write_bytes(data)
    return path


def cut(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[:keep(len(data))])
    return path


# Files cut short keep the frames promised: the missing ones fail with status -10.
@pytest.mark.parametrize("name, write, whole", [
    ("mraw-12", lambda t, s: cut(write_mraw(t, s, 12), lambda n: n * 4 // 6 + 5), 4),
    ("mraw-16-promising-more", lambda t, s: write_mraw(t, s, 16, frames=9), 6),
    ("cine-16", lambda t, s: cut(write_cine(t / "rec.cine", s, 16), lambda n: n - 100), 5),
    ("npy", lambda t, s: cut(np.save(t / "rec.npy", s) or t / "rec.npy",
                             lambda n: n - 2 * 64 * 80 * 2 - 7), 3),
    ("zarr-chunk-lost", lambda t, s: (write_zarr(t / "rec.zarr", s), os.unlink(
        t / "rec.zarr" / "1.0.0"))[0], 4),
])
def test_files_cut_short_fail_only_their_missing_frames(tmp_path, truth, name, write, whole):
    stack = levels(truth[0], 12)
    path = write(tmp_path, stack)
    source = zerpina.open_frames(path)
    promised = len(source)
    assert source.truncated == promised - whole
    table = {"frame": np.arange(promised), "x": 0.0, "y": 0.0, "z": 8000.0, "r": RADIUS}
    df = zerpina.fit_detections(path, table, PIX, WAVELENGTH, region=32)
    bad = df["status"] == STATUS_BAD_FRAME
    assert bad.sum() == promised - whole
    assert all("missing" in m for m in df.loc[bad, "message"])
    assert np.array_equal(source.read_stored(0), stack[0])


def _bmp_colour(t, s):
    need_pillow()
    folder = t / "bmp"
    folder.mkdir()
    palette = np.arange(256)
    write_bmp(folder / "a.bmp", s[0].astype(np.uint8), palette)
    data = bytearray((folder / "a.bmp").read_bytes())
    data[54 + 4 * 7] = 200  # one palette entry's blue: a colour palette
    (folder / "a.bmp").write_bytes(bytes(data))
    return folder


# Files of the wrong kind, headers they do not fit, depths not read: one line naming the file.
@pytest.mark.parametrize("write, message", [
    (lambda t, s: (write_mraw(t, s, 16), os.unlink(t / "rec.cih"))[0], "no header beside it"),
    (lambda t, s: write_mraw(t, s, 10), "frames of 10 bits"),
    (lambda t, s: write_mraw(t, s, 16, colour="Color"), "a colour recording"),
    (lambda t, s: write_mraw(t, np.concatenate([s, s]), 16, frames=6),
     "the header does not fit the file"),
    (lambda t, s: cut(write_mraw(t, s, 16), lambda n: 100), "ends before the first"),
    (lambda t, s: put(t / "rec.cine", b"not a cine file at all" * 4), "not a .cine file"),
    (lambda t, s: write_cine(t / "rec.cine", s, 16, bi_compression=256), "packed 10-bit"),
    (lambda t, s: write_cine(t / "rec.cine", s, 16, compression=1), "JPEG-compressed"),
    (lambda t, s: cut(write_cine(t / "rec.cine", s, 16), lambda n: 44 + 40 + 64 + 20),
     "ends inside their table of offsets"),
    (lambda t, s: put(t / "rec.npy", b"frame,x\n"), "not a NumPy"),
    (lambda t, s: np.save(t / "rec.npy", s[0]) or t / "rec.npy", "not (frames, rows, cols)"),
    (lambda t, s: put(t / "rec.mp4", bytes(range(256)) * 8), "not a video file"),
    (lambda t, s: (write_zarr(t / "g.zarr/a", s), write_zarr(t / "g.zarr/b", s),
                   (t / "g.zarr" / ".zgroup").write_text('{"zarr_format": 2}'))[0].parent,
     "a Zarr group of 2 arrays"),
    (_bmp_colour, "a palette of colours"),
])
def test_bad_recordings_are_refused_in_one_line_naming_the_file(tmp_path, truth, capsys, write,
                                                                message):
    stack = levels(truth[0], 12)
    path = write(tmp_path, stack)
    with pytest.raises(OSError) as err:
        zerpina.open_frames(path)
    text = str(err.value)
    assert message in text and "\n" not in text and str(tmp_path) in text, text
    # The command says so in one line and writes nothing.
    out = tmp_path / "out.csv"
    code = cli.main([str(path), "--pix", str(PIX), "--wavelength", str(WAVELENGTH), "--start",
                     f"0,0,8000,{RADIUS}", "-o", str(out)])
    err = capsys.readouterr().err.splitlines()
    assert code == 1 and len(err) == 1 and message in err[0], err
    assert not out.exists() and not os.path.exists(str(out) + ".parts")


def test_video_frames_are_found_in_any_order_across_key_frames(tmp_path):
    rng = np.random.default_rng(4)
    stack = rng.integers(0, 256, (45, 16, 24), dtype=np.uint8)
    path = write_video(tmp_path / "rec.mp4", stack, "libx264", "gray", qp="0", preset="ultrafast",
                       g="6", bf="2")  # key frames every 6, B-frames between: decode order differs
    with pytest.warns(LossyFramesWarning):
        source = zerpina.open_frames(path)
    assert len(source) == 45
    for i in (44, 3, 40, 41, 5, 0, 38, 12, 12, 44):  # far ahead, back, on, repeated
        assert np.array_equal(source.read_stored(i), stack[i]), i
