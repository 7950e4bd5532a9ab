// zerpina._core's model and jacobian: the core's column-major planes laid out in the arrays' C
// order, by the call's team for large images (without the threads that fell behind).
#include "bindings.h"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace zerpina;
using namespace zerpina::bindings;

namespace {

// The core's column-major output, before it is laid out in the array's C order. Kept between calls
// up to a modest size; larger blocks are freed after their call.
constexpr size_t kKeptScratch = size_t(1) << 23; // doubles (64 MB)
struct Scratch {
  double *data = nullptr;
  size_t capacity = 0;
  ~Scratch() { std::free(data); }
  double *get(size_t n) {
    if (n > capacity) {
      std::free(data);
      data = static_cast<double *>(std::malloc(n * sizeof(double)));
      capacity = data ? n : 0;
    }
    return data;
  }
  void trim() {
    if (capacity > kKeptScratch) {
      std::free(data);
      data = nullptr;
      capacity = 0;
    }
  }
};
thread_local Scratch thread_scratch;

// dst[(j * cols + i) * stride + k] = src[i * rows + j] for rows [jbegin, jend), in tiles that
// stay in cache.
void column_to_row_major(const double *src, double *dst, int64_t rows, int64_t cols, int64_t stride,
                         int64_t k, int64_t jbegin, int64_t jend) {
  constexpr int64_t kTile = 32;
  for (int64_t j0 = jbegin; j0 < jend; j0 += kTile) {
    const int64_t j1 = std::min(jend, j0 + kTile);
    for (int64_t i0 = 0; i0 < cols; i0 += kTile) {
      const int64_t i1 = std::min(cols, i0 + kTile);
      for (int64_t j = j0; j < j1; ++j) {
        double *row = dst + (j * cols) * stride + k;
        for (int64_t i = i0; i < i1; ++i) {
          row[i * stride] = src[i * rows + j];
        }
      }
    }
  }
}

// The same for stride 1 and an even jbegin, two rows by two columns per step: the model's image
// in its C order.
void transpose_image(const double *src, double *dst, int64_t rows, int64_t cols, int64_t jbegin,
                     int64_t jend) {
  const int64_t rows2 = jend == rows ? rows & ~int64_t(1) : jend;
  const int64_t cols2 = cols & ~int64_t(1);
  // Blocks of 64 x 64: few enough pages on both sides for the TLB, and they stay in cache.
  constexpr int64_t kBlock = 64;
  for (int64_t jb = jbegin; jb < rows2; jb += kBlock) {
    const int64_t je = std::min(rows2, jb + kBlock);
    for (int64_t ib = 0; ib < cols2; ib += kBlock) {
      const int64_t ie = std::min(cols2, ib + kBlock);
      for (int64_t j = jb; j < je; j += 2) {
        double *d0 = dst + j * cols;
        double *d1 = d0 + cols;
        for (int64_t i = ib; i < ie; i += 2) {
          const __m128d a = _mm_loadu_pd(src + i * rows + j);       // column i, rows j, j+1
          const __m128d b = _mm_loadu_pd(src + (i + 1) * rows + j); // column i+1
          _mm_storeu_pd(d0 + i, _mm_unpacklo_pd(a, b));
          _mm_storeu_pd(d1 + i, _mm_unpackhi_pd(a, b));
        }
      }
    }
  }
  // An odd last row or column.
  for (int64_t j = rows2; j < jend; ++j) {
    for (int64_t i = 0; i < cols; ++i) {
      dst[j * cols + i] = src[i * rows + j];
    }
  }
  for (int64_t i = cols2; i < cols; ++i) {
    for (int64_t j = jbegin; j < rows2; ++j) {
      dst[j * cols + i] = src[i * rows + j];
    }
  }
}

// Below this many pixels the copy stays on the calling thread: a team costs more than it saves.
constexpr int64_t kParallelCopyPixels = int64_t(1) << 16;

// The copy's team: the threads the core's call just ran on. That team left out threads that fell
// behind on busy cores, and a copy on the call's whole count would wait for them at its join
// (about 8 ms a call beside three busy processes, against 0.3 ms for the whole call); one team
// size also spares the runtime waking and parking threads between the two. The opaque model runs
// on the calling thread, so its copy's team is the only one of its call: a kept team of its own.
thread_local DetectTeam thread_copy_team;

int32_t copy_team(bool opaque, int32_t nthreads) {
  return opaque ? KeptTeam{thread_copy_team}.size(nthreads) : thread_tables.model.team;
}

// The core's column-major planes (the image, then any derivatives) into the arrays' C order:
// the image into g, plane k + 1 into J[..., k]. Large images are copied by a team of up to
// nthreads (copy_team), each thread writing rows of its own (the fresh output pages are touched
// there too); a team that own keeps notes there which of its threads fell behind.
void copy_planes(const double *cm, double *g, double *J, int64_t rows, int64_t cols,
                 int32_t nthreads, DetectTeam *own = nullptr) {
  const int64_t n = rows * cols;
  const auto share = [&](int64_t t, int64_t T) {
    // Even row boundaries, so that transpose_image's row pairs stay whole.
    const int64_t pairs = (rows + 1) / 2;
    const int64_t jbegin = std::min(rows, 2 * (pairs * t / T));
    const int64_t jend = t + 1 == T ? rows : std::min(rows, 2 * (pairs * (t + 1) / T));
    if (rows == 1 || cols == 1) {
      std::copy(cm + jbegin * cols, cm + jend * cols, g + jbegin * cols); // one order
    } else {
      transpose_image(cm, g, rows, cols, jbegin, jend);
    }
    if (J != nullptr) {
      for (int64_t k = 0; k < 4; ++k) {
        column_to_row_major(cm + (k + 1) * n, J, rows, cols, 4, k, jbegin, jend);
      }
    }
  };
  const int64_t T = n >= kParallelCopyPixels ? std::min<int64_t>(nthreads, rows / 2) : 1;
  if (T <= 1) {
    share(0, 1);
    return;
  }
  if (own == nullptr) {
#pragma omp parallel num_threads(static_cast <int>(T))
    share(omp_get_thread_num(), omp_get_num_threads());
  } else {
    run_kept_team(*own, static_cast<int32_t>(T), share);
  }
}

// ---- model and jacobian -----------------------------------------------------------------------

// compute(cm) writes the core's planes (that many images of p's shape, column-major) into this
// thread's scratch, then copy_planes lays them out into g (and J) on the call's copy team;
// false when the scratch or the core's tables could not be allocated.
template <class Compute>
bool via_scratch(const ModelParams &p, bool opaque, int32_t nthreads, size_t planes, double *g,
                 double *J, const Compute &compute) {
  double *cm = thread_scratch.get(planes * size_t(p.rows) * size_t(p.cols));
  const bool ok = cm != nullptr && compute(cm);
  if (ok) {
    copy_planes(cm, g, J, p.rows, p.cols, copy_team(opaque, nthreads),
                opaque ? &thread_copy_team : nullptr);
  }
  thread_scratch.trim();
  return ok;
}

py::array_t<double> model(py::handle x, py::handle y, py::handle z, py::handle r, py::handle pix,
                          py::handle wavelength, py::handle shape, py::handle N, py::handle threads,
                          int32_t kind) {
  const ModelParams p = to_params(x, y, z, r, pix, wavelength, shape, N);
  const bool opaque = to_model(kind) == kModelOpaque;
  const int32_t nthreads = resolve_threads(threads);
  py::array_t<double> image({static_cast<py::ssize_t>(p.rows), static_cast<py::ssize_t>(p.cols)});
  double *dst = image.mutable_data();
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    if (p.cols == 1 || p.rows == 1) {
      // One row or one column: both orders are the same.
      ok = opaque ? compute_opaque_model(p, dst, thread_opaque_tables)
                  : compute_model(p, dst, thread_tables.model);
    } else {
      ok = via_scratch(p, opaque, nthreads, 1, dst, nullptr, [&](double *cm) {
        return opaque ? compute_opaque_model(p, cm, thread_opaque_tables)
                      : compute_model(p, cm, thread_tables.model);
      });
    }
  }
  if (!ok) {
    throw_no_memory("model");
  }
  return image;
}

py::tuple jacobian(py::handle x, py::handle y, py::handle z, py::handle r, py::handle pix,
                   py::handle wavelength, py::handle shape, py::handle N, py::handle threads,
                   int32_t kind) {
  const ModelParams p = to_params(x, y, z, r, pix, wavelength, shape, N);
  const bool opaque = to_model(kind) == kModelOpaque;
  const int32_t nthreads = resolve_threads(threads);
  const auto rows = static_cast<py::ssize_t>(p.rows);
  const auto cols = static_cast<py::ssize_t>(p.cols);
  py::array_t<double> image({rows, cols});
  py::array_t<double> jac({rows, cols, py::ssize_t(4)});
  double *g = image.mutable_data();
  double *J = jac.mutable_data();
  const size_t n = size_t(p.rows) * size_t(p.cols);
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    // The core's layout: the image, then the four derivative images, each column-major.
    ok = via_scratch(p, opaque, nthreads, 5, g, J, [&](double *cm) {
      return opaque ? compute_opaque_jacobian(p, cm, cm + n, thread_opaque_tables)
                    : compute_model_jacobian(p, cm, cm + n, thread_tables);
    });
  }
  if (!ok) {
    throw_no_memory("jacobian");
  }
  return py::make_tuple(image, jac);
}

} // namespace

namespace zerpina::bindings {

void register_model(py::module_ &m) {
  m.def("model", &model);
  m.def("jacobian", &jacobian);
}

} // namespace zerpina::bindings
