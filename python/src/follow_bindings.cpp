// zerpina._core's follow_chain: one particle fitted frame by frame through a stretch of frames.
#include "bindings.h"
#include "fit_team.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace zerpina;
using namespace zerpina::bindings;

namespace {

// ---- following one particle through frames --------------------------------------------------

// What became of each frame of a chain, as follow_chain reports it.
enum ChainFrame : int8_t {
  kChainFitted = 0,
  kChainNoFinitePixel = 1,
  kChainUnreadable = 2,
  kChainLost = 3, // the particle's nearest pixel left the frame here
  kChainAfterLost = 4,
};

// Index offset of a length-n axis: pixel j sits at (axis_origin(n) + j) * pix.
int64_t axis_origin(int64_t n) { return n % 2 == 0 ? -(n / 2) : -((n + 1) / 2); }

// The window [lo, hi) of `size` pixels whose centre is the frame pixel nearest x, clipped to the
// frame; false when that pixel lies outside the frame. The double comparisons keep a huge or
// non-finite x clear of an integer conversion.
bool chain_window(double x, double pix, int64_t n_frame, int64_t size, int64_t &lo, int64_t &hi) {
  if (!std::isfinite(x)) {
    return false;
  }
  const double nearest = std::floor(x / pix + 0.5);
  const double first = double(axis_origin(n_frame));
  if (!(nearest >= first && nearest < first + double(n_frame))) {
    return false;
  }
  const int64_t j0 = int64_t(nearest) - axis_origin(n_frame) + axis_origin(size);
  lo = std::max<int64_t>(0, j0);
  hi = std::min<int64_t>(n_frame, j0 + size);
  return true;
}

template <typename T> const T *frame_pixels(const py::array &frames, int64_t t, int64_t pixels) {
  return static_cast<const T *>(frames.data()) + t * pixels;
}

// A frame's region cut and converted (over the background where given) into column-major order,
// kCutColumns of its columns at a time.
constexpr int64_t kCutColumns = 16;
template <typename T> struct Cut {
  const T *src;
  const double *bg;
  double *buffer;
  int64_t cols, j0, i0, h, w;
  double level;
  std::atomic<bool> any_finite{false};

  static void piece(void *context, int32_t b) {
    Cut &c = *static_cast<Cut *>(context);
    bool finite = false;
    const int64_t end = std::min<int64_t>(c.w, (int64_t{b} + 1) * kCutColumns);
    for (int64_t i = int64_t{b} * kCutColumns; i < end; ++i) {
      for (int64_t j = 0; j < c.h; ++j) {
        const int64_t at = (c.j0 + j) * c.cols + (c.i0 + i);
        double v = static_cast<double>(c.src[at]);
        if (c.bg != nullptr) {
          v = v / c.bg[at] - c.level;
        }
        c.buffer[i * c.h + j] = v;
        finite = finite || std::isfinite(v);
      }
    }
    if (finite) {
      c.any_finite.store(true, std::memory_order_relaxed);
    }
  }
};

struct ChainOut {
  double *params, *errors, *variance, *values;
  int32_t *iterations, *evaluations, *status;
  int8_t *kind;
};

// The chain itself, GIL released: each frame's region around the particle's last values, cut
// and converted (over the background where given) into column-major order, fitted from those
// values; a fit that failed keeps them for the next frame.
template <typename T>
bool run_chain(const py::array &frames, const double *bg, const bool *readable, int64_t count,
               int64_t rows, int64_t cols, int64_t size_rows, int64_t size_cols,
               const double *start, double pix, double wavelength, double N, int32_t model,
               bool lost_first, int32_t threads, double *buffer, const ChainOut &out) {
  FitWorkspace *ws = workspace();
  if (ws == nullptr) {
    return false;
  }
  // Over a background the interference model fits frame / background - 1, the opaque one the
  // ratio itself (its pattern is relative to a background of 1).
  const double level = model == kModelOpaque ? 0.0 : 1.0;
  double cur[6];
  std::copy(start, start + 6, cur);
  bool lost = false;
  const auto chain = [&](FitTeam *team) {
    for (int64_t t = 0; t < count; ++t) {
      std::copy(cur, cur + 6, out.values + 6 * t);
      std::fill(out.params + 6 * t, out.params + 6 * t + 6, std::nan(""));
      std::fill(out.errors + 6 * t, out.errors + 6 * t + 6, std::nan(""));
      out.variance[t] = std::nan("");
      out.iterations[t] = out.evaluations[t] = out.status[t] = 0;
      int64_t j0 = 0, j1 = 0, i0 = 0, i1 = 0;
      if (lost) {
        out.kind[t] = kChainAfterLost;
        continue;
      }
      const bool inside = chain_window(cur[0], pix, rows, size_rows, j0, j1) &&
                          chain_window(cur[1], pix, cols, size_cols, i0, i1);
      if (!readable[t] && !(lost_first && !inside)) {
        out.kind[t] = kChainUnreadable;
        continue;
      }
      if (!inside) {
        out.kind[t] = kChainLost;
        lost = true;
        continue;
      }
      const int64_t h = j1 - j0, w = i1 - i0;
      Cut<T> cut{frame_pixels<T>(frames, t, rows * cols), bg, buffer, cols, j0, i0, h, w, level};
      // A large region is cut on the fits' team, columns apart (the same values).
      const int32_t pieces = static_cast<int32_t>((w + kCutColumns - 1) / kCutColumns);
      if (team != nullptr && h * w >= kFitTeamPixels) {
        team->run(pieces, &Cut<T>::piece, &cut);
      } else {
        for (int32_t b = 0; b < pieces; ++b) {
          Cut<T>::piece(&cut, b);
        }
      }
      const bool any_finite = cut.any_finite.load(std::memory_order_relaxed);
      if (!any_finite) {
        out.kind[t] = kChainNoFinitePixel;
        continue;
      }
      const double sx = double(axis_origin(rows) + j0 - axis_origin(h)) * pix;
      const double sy = double(axis_origin(cols) + i0 - axis_origin(w)) * pix;
      const double first[6] = {cur[0] - sx, cur[1] - sy, cur[2], cur[3], cur[4], cur[5]};
      FitRegions fr{};
      fr.data = buffer;
      fr.rows = static_cast<int32_t>(h);
      fr.cols = static_cast<int32_t>(w);
      fr.count = 1;
      fr.pix = pix;
      fr.lambda = wavelength;
      fr.N = N;
      fr.model = model;
      FitResult res{};
      fit_region(fr, 0, first, 6, &res, ws, team);
      double found[6];
      std::copy(res.params, res.params + 6, found);
      found[0] += sx;
      found[1] += sy;
      std::copy(found, found + 6, out.params + 6 * t);
      std::copy(res.errors, res.errors + 6, out.errors + 6 * t);
      out.variance[t] = res.variance;
      out.iterations[t] = res.iterations;
      out.evaluations[t] = res.evaluations;
      out.status[t] = res.status;
      out.kind[t] = kChainFitted;
      if (res.status >= 0 &&
          std::all_of(found, found + 6, [](double v) { return std::isfinite(v); })) {
        std::copy(found, found + 6, cur);
      }
    }
  };
  // One team for the stretch's fits of large regions (the values are the same without it).
  if (size_rows * size_cols >= kFitTeamPixels && rows * cols >= kFitTeamPixels && threads > 1) {
    with_fit_team(
        threads, [](void *c, FitTeam *team) { (*static_cast<decltype(chain) *>(c))(team); },
        const_cast<void *>(static_cast<const void *>(&chain)));
  } else {
    chain(nullptr);
  }
  std::copy(cur, cur + 6, out.values + 6 * count);
  return true;
}

// One particle through a stretch of frames (L, rows, cols) as stored, on the calling thread with
// the GIL released for the whole stretch: a fit per frame from the last one's values, as a
// tracker run frame by frame gives it. background: None or (rows, cols) float64; readable: (L,)
// bool; start: x, y, z, r, a, c in frame coordinates; lost_first: a particle whose region left
// the frame is lost there even where the frame could not be read (one particle tracked alone
// looks before it reads); threads: a team for each fit of a large region (fit_region's, the same
// values for any count). Returns per frame kind, the fit's params and
// errors in frame coordinates, variance, iterations, evaluations, status, and values (L + 1, 6):
// the particle's values at the start of each frame and after the last.
py::dict follow_chain(const py::array &frames, py::handle background, const CArray &start,
                      const py::array_t<bool, py::array::c_style | py::array::forcecast> &readable,
                      int64_t size_rows, int64_t size_cols, py::handle pix, py::handle wavelength,
                      py::handle N, bool lost_first, int32_t model_kind, py::handle threads) {
  const int32_t model = to_model(model_kind);
  const int32_t nthreads = resolve_threads(threads);
  if (frames.ndim() != 3 || !(frames.flags() & py::array::c_style)) {
    throw py::value_error("frames must be a C-ordered (L, rows, cols) array");
  }
  const int64_t count = frames.shape(0), rows = frames.shape(1), cols = frames.shape(2);
  if (rows < 1 || cols < 1 || rows > INT32_MAX || cols > INT32_MAX) {
    throw py::value_error("frames must have rows and cols from 1 to 2**31 - 1");
  }
  if (start.ndim() != 1 || start.shape(0) != 6) {
    throw py::value_error("start must hold 6 values x, y, z, r, amplitude, offset");
  }
  if (readable.ndim() != 1 || readable.shape(0) != count) {
    throw py::value_error("readable must hold one flag per frame");
  }
  if (size_rows < 1 || size_cols < 1) {
    throw py::value_error("the region size must be at least 1 x 1");
  }
  const double *bg = nullptr;
  CArray bg_array;
  if (!background.is_none()) {
    bg_array = CArray::ensure(background);
    if (!bg_array || bg_array.ndim() != 2 || bg_array.shape(0) != rows ||
        bg_array.shape(1) != cols) {
      throw py::value_error("background must be a (rows, cols) array of the frames' size");
    }
    bg = bg_array.data();
  }
  const double p = to_real(pix, "pix"), w = to_real(wavelength, "wavelength"), n = to_real(N, "N");
  using Runner = bool (*)(const py::array &, const double *, const bool *, int64_t, int64_t,
                          int64_t, int64_t, int64_t, const double *, double, double, double,
                          int32_t, bool, int32_t, double *, const ChainOut &);
  Runner runner = nullptr;
  if (py::isinstance<py::array_t<uint8_t>>(frames)) {
    runner = &run_chain<uint8_t>;
  } else if (py::isinstance<py::array_t<uint16_t>>(frames)) {
    runner = &run_chain<uint16_t>;
  } else if (py::isinstance<py::array_t<int16_t>>(frames)) {
    runner = &run_chain<int16_t>;
  } else if (py::isinstance<py::array_t<uint32_t>>(frames)) {
    runner = &run_chain<uint32_t>;
  } else if (py::isinstance<py::array_t<int32_t>>(frames)) {
    runner = &run_chain<int32_t>;
  } else if (py::isinstance<py::array_t<float>>(frames)) {
    runner = &run_chain<float>;
  } else if (py::isinstance<py::array_t<double>>(frames)) {
    runner = &run_chain<double>;
  } else {
    throw py::type_error("frames must be of a native uint8, uint16, int16, uint32, int32, "
                         "float32 or float64 type");
  }
  const py::ssize_t L = static_cast<py::ssize_t>(count);
  py::array_t<double> params({L, py::ssize_t(6)}), errors({L, py::ssize_t(6)});
  py::array_t<double> values({L + 1, py::ssize_t(6)}), variance(L);
  py::array_t<int32_t> iterations(L), evaluations(L), status(L);
  py::array_t<int8_t> kind(L);
  const ChainOut out{params.mutable_data(), errors.mutable_data(),     variance.mutable_data(),
                     values.mutable_data(), iterations.mutable_data(), evaluations.mutable_data(),
                     status.mutable_data(), kind.mutable_data()};
  std::vector<double> buffer(size_t(std::min(size_rows, rows)) * size_t(std::min(size_cols, cols)));
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    ok = runner(frames, bg, readable.data(), count, rows, cols, size_rows, size_cols, start.data(),
                p, w, n, model, lost_first, nthreads, buffer.data(), out);
  }
  if (!ok) {
    throw_no_memory("follow_chain");
  }
  py::dict result;
  result["kind"] = kind;
  result["params"] = params;
  result["errors"] = errors;
  result["variance"] = variance;
  result["iterations"] = iterations;
  result["evaluations"] = evaluations;
  result["status"] = status;
  result["values"] = values;
  return result;
}

} // namespace

namespace zerpina::bindings {

void register_follow(py::module_ &m) {
  m.def("follow_chain", &follow_chain, py::arg("frames"), py::arg("background"), py::arg("start"),
        py::arg("readable"), py::arg("size_rows"), py::arg("size_cols"), py::arg("pix"),
        py::arg("wavelength"), py::arg("N"), py::arg("lost_first"), py::arg("model_kind"),
        py::arg("threads") = 1);
}

} // namespace zerpina::bindings
