// zerpina._core: the pybind11 extension over the model core; converts, releases the GIL, calls
// once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <emmintrin.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detect.h"
#include "fit.h"
#include "jacobian.h"
#include "model.h"
#include "opaque.h"

using namespace zerpina;

namespace py = pybind11;

namespace {

// ---- threads ----------------------------------------------------------------------------------

// The modules' cap: more threads than processors gain nothing (the image is the same for every
// count), while a runtime asked for threads it cannot create ends the process.
int32_t thread_cap() { return std::max(omp_get_num_procs(), 6); }

int32_t default_threads = 1; // the OpenMP default at import, capped

// libgomp's worker threads do not survive a fork, and a forked child that asks for a team again
// waits for them forever; such a child computes on its own thread instead.
std::atomic<bool> threads_started{false};
bool forked_after_threads = false;
bool fork_warning_given = false;

void after_fork_in_child() {
  if (threads_started.load(std::memory_order_relaxed)) {
    forked_after_threads = true;
  }
}

// Turns the threads= argument into the count a call runs with (GIL held).
int32_t resolve_threads(py::handle obj) {
  int64_t requested;
  if (obj.is_none()) {
    requested = default_threads;
  } else {
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
      throw py::type_error("threads must be None or an integer, not " +
                           std::string(Py_TYPE(obj.ptr())->tp_name));
    }
    int overflow = 0;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) {
      throw py::error_already_set();
    }
    requested = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) {
      requested = INT64_MAX;
    } else if (overflow < 0 || requested < 1) {
      throw py::value_error("threads must be at least 1, got " + std::string(py::str(obj)));
    }
    requested = std::min<int64_t>(requested, thread_cap());
  }
  if (forked_after_threads && requested > 1) {
    if (!fork_warning_given) {
      fork_warning_given = true;
      if (PyErr_WarnEx(PyExc_RuntimeWarning,
                       "zerpina: this process was forked after zerpina ran OpenMP threads, which "
                       "do not survive a fork; it computes on one thread. Start worker processes "
                       "with 'forkserver' or 'spawn' to use threads in them, or pass threads=1.",
                       1) != 0) {
        throw py::error_already_set();
      }
    }
    requested = 1;
  }
  return static_cast<int32_t>(requested);
}

// Sets the calling thread's team size (an OpenMP setting of this thread alone).
void use_threads(int32_t threads) {
  if (threads > 1) {
    threads_started.store(true, std::memory_order_relaxed);
  }
  omp_set_num_threads(threads);
}

// ---- a rendezvous for the tests: proves that calls overlap with the GIL released ---------------

std::atomic<int32_t> rendezvous_target{0};
std::atomic<int32_t> rendezvous_arrived{0};
thread_local bool rendezvous_met = false;

// Called without the GIL at the start of every computation.
void rendezvous() {
  const int32_t target = rendezvous_target.load(std::memory_order_acquire);
  if (target <= 0) {
    return;
  }
  const int32_t arrived = rendezvous_arrived.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool met = arrived >= target;
  while (!met && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    met = rendezvous_arrived.load(std::memory_order_acquire) >= target;
  }
  rendezvous_met = met;
}

void set_rendezvous(int32_t target) {
  rendezvous_arrived.store(0, std::memory_order_release);
  rendezvous_target.store(target, std::memory_order_release);
}

// ---- argument conversion ---------------------------------------------------------------------

[[noreturn]] void throw_type(const char *name, const std::string &what) {
  throw py::type_error(std::string(name) + " must be " + what);
}

// A real scalar: a Python int or float, or anything NumPy turns into a 0-d integer or float array.
double to_real(py::handle obj, const char *name) {
  PyObject *p = obj.ptr();
  if (PyFloat_CheckExact(p)) {
    return PyFloat_AS_DOUBLE(p);
  }
  if (PyLong_CheckExact(p)) {
    const double v = PyLong_AsDouble(p);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error(std::string(name) + " is too large for a double");
    }
    return v;
  }
  if (PyBool_Check(p)) {
    throw_type(name, "a real number, not bool");
  }
  py::array arr = py::array::ensure(obj);
  if (!arr) {
    PyErr_Clear();
    throw_type(name, std::string("a real number, not ") + Py_TYPE(p)->tp_name);
  }
  const char kind = arr.dtype().kind();
  if (kind == 'c') {
    throw_type(name, "real, not complex");
  }
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw_type(name, std::string("a real number, not ") + Py_TYPE(p)->tp_name);
  }
  if (arr.ndim() != 0) {
    throw py::value_error(std::string(name) + " must be a scalar, got an array of shape " +
                          std::string(py::str(arr.attr("shape"))));
  }
  auto value = py::array_t<double, py::array::forcecast>::ensure(arr);
  return *value.data();
}

// shape=(rows, cols): two integers from 1 to 2^31 - 1.
void to_shape(py::handle obj, int32_t &rows, int32_t &cols) {
  py::array arr = py::array::ensure(obj);
  if (!arr) {
    PyErr_Clear();
    throw_type("shape", "a pair of integers (rows, cols)");
  }
  const char kind = arr.dtype().kind();
  if (arr.ndim() != 1 || arr.shape(0) != 2) {
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c' && kind != 'b') {
      throw_type("shape", "a pair of integers (rows, cols)");
    }
    throw py::value_error("shape must be a pair (rows, cols), got " + std::string(py::repr(obj)));
  }
  if (kind != 'i' && kind != 'u') {
    throw_type("shape", "a pair of integers (rows, cols), got " + std::string(py::repr(obj)));
  }
  auto values = py::array_t<int64_t, py::array::forcecast>::ensure(arr);
  int64_t v[2] = {values.at(0), values.at(1)};
  if (kind == 'u' && arr.dtype().itemsize() == 8) {
    // uint64 beyond int64 wraps negative in the cast above
    auto u = py::array_t<uint64_t, py::array::forcecast>::ensure(arr);
    for (int i = 0; i < 2; ++i) {
      v[i] = u.at(i) > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u.at(i));
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (v[i] < 1 || v[i] > INT32_MAX) {
      throw py::value_error("shape must hold two integers from 1 to 2147483647, got " +
                            std::string(py::repr(obj)));
    }
  }
  rows = static_cast<int32_t>(v[0]);
  cols = static_cast<int32_t>(v[1]);
}

ModelParams to_params(py::handle x, py::handle y, py::handle z, py::handle r, py::handle pix,
                      py::handle wavelength, py::handle shape, py::handle N) {
  ModelParams p{};
  p.x = to_real(x, "x");
  p.y = to_real(y, "y");
  p.z = to_real(z, "z");
  p.r = to_real(r, "r");
  p.pix = to_real(pix, "pix");
  p.lambda = to_real(wavelength, "wavelength");
  to_shape(shape, p.rows, p.cols);
  p.N = to_real(N, "N");
  return p;
}

// The model kind the Python layer checked and named: kModelInterference or kModelOpaque.
int32_t to_model(int32_t kind) {
  if (kind != kModelInterference && kind != kModelOpaque) {
    throw py::value_error("model must be 0 (interference) or 1 (opaque), got " +
                          std::to_string(kind));
  }
  return kind;
}

// ---- per-thread storage -------------------------------------------------------------------------

// Each Python thread has its own table set, so threads compute at once.
thread_local JacobianTables thread_tables;
thread_local OpaqueTables thread_opaque_tables;

struct WorkspaceDeleter {
  void operator()(FitWorkspace *ws) const { free_fit_workspace(ws); }
};
thread_local std::unique_ptr<FitWorkspace, WorkspaceDeleter> thread_workspace;

FitWorkspace *workspace() {
  if (!thread_workspace) {
    thread_workspace.reset(make_fit_workspace());
  }
  return thread_workspace.get();
}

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

// The core's column-major planes (the image, then any derivatives) into the arrays' C order:
// the image into g, plane k + 1 into J[..., k]. Large images are copied by the call's team, each
// thread writing rows of its own (the fresh output pages are touched there too).
void copy_planes(const double *cm, double *g, double *J, int64_t rows, int64_t cols,
                 int32_t nthreads) {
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
#pragma omp parallel num_threads(static_cast <int>(T))
  share(omp_get_thread_num(), omp_get_num_threads());
}

[[noreturn]] void throw_no_memory(const char *what) {
  PyErr_SetString(
      PyExc_MemoryError,
      (std::string("zerpina.") + what + ": a lookup table could not be allocated").c_str());
  throw py::error_already_set();
}

// ---- model and jacobian -----------------------------------------------------------------------

py::array_t<double> model(py::handle x, py::handle y, py::handle z, py::handle r, py::handle pix,
                          py::handle wavelength, py::handle shape, py::handle N, py::handle threads,
                          int32_t kind) {
  const ModelParams p = to_params(x, y, z, r, pix, wavelength, shape, N);
  const bool opaque = to_model(kind) == kModelOpaque;
  const int32_t nthreads = resolve_threads(threads);
  py::array_t<double> image({static_cast<py::ssize_t>(p.rows), static_cast<py::ssize_t>(p.cols)});
  double *dst = image.mutable_data();
  const size_t n = size_t(p.rows) * size_t(p.cols);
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
      double *cm = thread_scratch.get(n);
      ok = cm != nullptr && (opaque ? compute_opaque_model(p, cm, thread_opaque_tables)
                                    : compute_model(p, cm, thread_tables.model));
      if (ok) {
        copy_planes(cm, dst, nullptr, p.rows, p.cols, nthreads);
      }
      thread_scratch.trim();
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
    double *cm = thread_scratch.get(5 * n);
    ok = cm != nullptr && (opaque ? compute_opaque_jacobian(p, cm, cm + n, thread_opaque_tables)
                                  : compute_model_jacobian(p, cm, cm + n, thread_tables));
    if (ok) {
      copy_planes(cm, g, J, p.rows, p.cols, nthreads);
    }
    thread_scratch.trim();
  }
  if (!ok) {
    throw_no_memory("jacobian");
  }
  return py::make_tuple(image, jac);
}

// ---- fits -------------------------------------------------------------------------------------

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// regions: (K, cols, rows), so that region k is the core's column-major rows x cols block.
FitRegions to_regions(const CArray &regions, double pix, double wavelength, double N,
                      int32_t kind) {
  if (regions.ndim() != 3) {
    throw py::value_error("regions must be a (K, cols, rows) array");
  }
  FitRegions fr{};
  fr.data = regions.data();
  fr.count = static_cast<int32_t>(regions.shape(0));
  fr.cols = static_cast<int32_t>(regions.shape(1));
  fr.rows = static_cast<int32_t>(regions.shape(2));
  fr.pix = pix;
  fr.lambda = wavelength;
  fr.N = N;
  fr.model = to_model(kind);
  return fr;
}

// Region k by fit_region on the workspace its thread keeps (libgomp's threads live on between
// calls): a batch of the core's makes its threads' workspaces anew each call, and their fresh
// pages cost about as much as a fit. fit_region's result does not depend on the workspace.
void fit_on_kept_workspaces(const FitRegions &fr, const double *starts, int32_t np,
                            FitResult *results) {
  const int32_t count = fr.count;
  auto one = [&](int32_t k) {
    FitWorkspace *ws = workspace();
    FitResult &res = results[size_t(k)];
    if (ws == nullptr) {
      std::fill(res.params, res.params + kFitMaxParams, std::nan(""));
      std::fill(res.errors, res.errors + kFitMaxParams, std::nan(""));
      res.variance = std::nan("");
      res.iterations = res.evaluations = 0;
      res.status = kFitFailedAllocation;
      res.pixels = 0;
      return;
    }
    fit_region(fr, k, starts + int64_t{k} * np, np, &res, ws);
  };
  const int team = std::min(omp_get_max_threads(), int(count));
  if (team <= 1) {
    for (int32_t k = 0; k < count; ++k) {
      one(k);
    }
    return;
  }
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (int32_t k = 0; k < count; ++k) {
    one(k);
  }
}

// Every region, spread over the threads; a workspace that cannot be allocated shows as
// kFitFailedAllocation in its regions' results.
py::dict fit(const CArray &regions, const CArray &starts, py::handle pix, py::handle wavelength,
             py::handle N, py::handle threads, int32_t kind) {
  const FitRegions fr = to_regions(regions, to_real(pix, "pix"), to_real(wavelength, "wavelength"),
                                   to_real(N, "N"), kind);
  const int32_t nthreads = resolve_threads(threads);
  if (starts.ndim() != 2 || starts.shape(0) != fr.count ||
      (starts.shape(1) != 4 && starts.shape(1) != 6)) {
    throw py::value_error("starts must be a (K, 4) or (K, 6) array");
  }
  const int32_t np = static_cast<int32_t>(starts.shape(1));
  const py::ssize_t K = fr.count;
  std::vector<FitResult> results(static_cast<size_t>(K));
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    fit_on_kept_workspaces(fr, starts.data(), np, results.data());
  }
  py::array_t<double> params({K, py::ssize_t(np)}), errors({K, py::ssize_t(np)});
  py::array_t<double> variance(K);
  py::array_t<int32_t> iterations(K), evaluations(K), status(K);
  py::array_t<int64_t> pixels(K);
  for (py::ssize_t k = 0; k < K; ++k) {
    const FitResult &res = results[size_t(k)];
    for (int32_t i = 0; i < np; ++i) {
      params.mutable_at(k, i) = res.params[i];
      errors.mutable_at(k, i) = res.errors[i];
    }
    variance.mutable_at(k) = res.variance;
    iterations.mutable_at(k) = res.iterations;
    evaluations.mutable_at(k) = res.evaluations;
    status.mutable_at(k) = res.status;
    pixels.mutable_at(k) = res.pixels;
  }
  py::dict out;
  out["params"] = params;
  out["errors"] = errors;
  out["variance"] = variance;
  out["iterations"] = iterations;
  out["evaluations"] = evaluations;
  out["status"] = status;
  out["pixels"] = pixels;
  return out;
}

// One region (cols, rows) from one start on the calling thread: the lean path of zerpina.fit.
py::tuple fit_one(const CArray &region, const CArray &start, py::handle pix, py::handle wavelength,
                  py::handle N, py::handle threads, int32_t kind) {
  if (region.ndim() != 2 || start.ndim() != 1 || (start.shape(0) != 4 && start.shape(0) != 6)) {
    throw py::value_error("fit_one takes a (cols, rows) region and 4 or 6 start values");
  }
  FitRegions fr{};
  fr.data = region.data();
  fr.cols = static_cast<int32_t>(region.shape(0));
  fr.rows = static_cast<int32_t>(region.shape(1));
  fr.count = 1;
  fr.pix = to_real(pix, "pix");
  fr.lambda = to_real(wavelength, "wavelength");
  fr.N = to_real(N, "N");
  fr.model = to_model(kind);
  const int32_t nthreads = resolve_threads(threads);
  const auto np = static_cast<int32_t>(start.shape(0));
  FitResult res{};
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    FitWorkspace *ws = workspace();
    ok = ws != nullptr;
    if (ok) {
      fit_region(fr, 0, start.data(), np, &res, ws);
    }
  }
  if (!ok) {
    throw_no_memory("fit");
  }
  py::array_t<double> params(np), errors(np);
  std::copy(res.params, res.params + np, params.mutable_data());
  std::copy(res.errors, res.errors + np, errors.mutable_data());
  return py::make_tuple(params, errors, res.variance, res.iterations, res.evaluations, res.status,
                        fit_status_message(res.status), res.pixels);
}

py::tuple estimate(const CArray &regions, const CArray &centres, py::handle pix,
                   py::handle wavelength, py::handle N, double zmin, double zmax, double rmin,
                   double rmax, py::handle threads, bool many, int32_t kind) {
  const FitRegions fr = to_regions(regions, to_real(pix, "pix"), to_real(wavelength, "wavelength"),
                                   to_real(N, "N"), kind);
  const int32_t nthreads = resolve_threads(threads);
  if (centres.ndim() != 2 || centres.shape(0) != fr.count || centres.shape(1) != 2) {
    throw py::value_error("centers must be a (K, 2) array");
  }
  const EstimateRanges ranges{zmin, zmax, rmin, rmax};
  const py::ssize_t K = fr.count;
  py::array_t<double> starts({K, py::ssize_t(kFitMaxParams)});
  double *s = starts.mutable_data();
  std::unique_ptr<bool[]> ok_flags(new bool[size_t(K)]());
  bool ok = true;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    if (many) {
      ok = estimate_starts(fr, centres.data(), ranges, s, ok_flags.get(), nthreads);
    } else {
      FitWorkspace *ws = workspace();
      ok = ws != nullptr;
      for (int32_t k = 0; ok && k < fr.count; ++k) {
        const double *c = centres.data() + 2 * size_t(k);
        ok_flags[size_t(k)] = estimate_start(fr, k, c[0], c[1], ranges, s + kFitMaxParams * k, ws);
      }
    }
  }
  if (!ok && !many) {
    throw_no_memory("estimate");
  }
  py::array_t<bool> flags(K);
  for (py::ssize_t k = 0; k < K; ++k) {
    flags.mutable_at(k) = ok_flags[size_t(k)];
  }
  return py::make_tuple(starts, flags);
}

// ---- detection --------------------------------------------------------------------------------

// The threads of detections run side by side: passed as a detection's threads, it runs on its
// caller's thread and borrows, up to threads in all, those that workers leaving made idle.
struct SharedThreads {
  ThreadShare share;
  int32_t threads;
};

// frame: (cols, rows) C order, i.e. the core's column-major rows x cols frame.
py::dict detect(const CArray &frame, py::handle pix, py::handle wavelength, py::handle N,
                double zmin, double zmax, double rmin, double rmax, double threshold, double noise,
                int32_t margin, int32_t region, int32_t max_particles, py::handle threads,
                int32_t kind) {
  SharedThreads *shared =
      py::isinstance<SharedThreads>(threads) ? threads.cast<SharedThreads *>() : nullptr;
  if (frame.ndim() != 2 || frame.shape(0) > INT32_MAX || frame.shape(1) > INT32_MAX) {
    throw py::value_error("frame must be a (cols, rows) array of at most 2**31 - 1 a side");
  }
  const DetectFrame f{frame.data(), static_cast<int32_t>(frame.shape(1)),
                      static_cast<int32_t>(frame.shape(0)), to_real(pix, "pix"),
                      to_real(wavelength, "wavelength"), to_real(N, "N")};
  DetectOptions o;
  o.zmin = zmin;
  o.zmax = zmax;
  o.rmin = rmin;
  o.rmax = rmax;
  o.threshold = threshold;
  o.noise = noise;
  o.margin = margin;
  o.region = region;
  o.max_particles = max_particles;
  o.model = to_model(kind);
  o.threads = shared != nullptr ? shared->threads : resolve_threads(threads);
  o.share = shared != nullptr ? &shared->share : nullptr;
  Detection d;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(o.threads);
    if (shared != nullptr) {
      omp_set_num_threads(1); // between its steps a shared detection holds its own thread only
    }
    detect_particles(f, o, &d);
  }
  // The record is freed on every path out, an exception's too.
  std::unique_ptr<Detection, void (*)(Detection *)> owner(&d, free_detection);
  if (d.status == kDetectOutOfMemory) {
    PyErr_SetString(PyExc_MemoryError,
                    "zerpina.detect: the frame's work storage could not be allocated");
    throw py::error_already_set();
  }
  if (d.status != kDetectOk) {
    throw py::value_error(detect_status_message(d.status));
  }
  const py::ssize_t K = d.count;
  py::array_t<double> params({K, py::ssize_t(6)}), errors({K, py::ssize_t(6)});
  py::array_t<double> snr(K), variance(K);
  py::array_t<int32_t> iterations(K), status(K), pixels(K);
  for (py::ssize_t k = 0; k < K; ++k) {
    const DetectedParticle &p = d.particles[k];
    for (int i = 0; i < 6; ++i) {
      params.mutable_at(k, i) = p.params[i];
      errors.mutable_at(k, i) = p.errors[i];
    }
    snr.mutable_at(k) = p.snr;
    variance.mutable_at(k) = p.variance;
    iterations.mutable_at(k) = p.iterations;
    status.mutable_at(k) = p.status;
    pixels.mutable_at(k) = p.pixels;
  }
  py::dict out;
  out["params"] = params;
  out["errors"] = errors;
  out["snr"] = snr;
  out["variance"] = variance;
  out["iterations"] = iterations;
  out["status"] = status;
  out["pixels"] = pixels;
  out["noise"] = d.noise;
  out["missing"] = d.missing;
  out["passes"] = d.passes;
  out["sweeps"] = d.sweeps;
  out["nodes"] = d.nodes;
  out["binning"] = d.binning;
  out["seconds"] = py::make_tuple(d.seconds_fft, d.seconds_peaks, d.seconds_fits);
  return out;
}

// particles: (K, 6) x, y, z, r, a, c. Returns the (cols, rows) C-order image (the caller's
// (rows, cols) view is its transpose).
py::array_t<double> model_many_image(const CArray &particles, double offset, py::handle pix,
                                     py::handle wavelength, py::handle shape, py::handle N,
                                     py::handle threads, int32_t kind) {
  if (particles.ndim() != 2 || particles.shape(1) != 6 || particles.shape(0) > INT32_MAX) {
    throw py::value_error("particles must be a (K, 6) array");
  }
  int32_t rows, cols;
  to_shape(shape, rows, cols);
  const double p = to_real(pix, "pix"), w = to_real(wavelength, "wavelength"), n = to_real(N, "N");
  const int32_t nthreads = resolve_threads(threads);
  const int32_t model = to_model(kind);
  py::array_t<double> out({py::ssize_t(cols), py::ssize_t(rows)});
  double *data = out.mutable_data();
  bool ok;
  {
    py::gil_scoped_release release;
    rendezvous();
    use_threads(nthreads);
    ok = model_many(particles.data(), static_cast<int32_t>(particles.shape(0)), offset, p, w, n,
                    rows, cols, data, nthreads, model);
  }
  if (!ok) {
    throw_no_memory("model_many");
  }
  return out;
}

// ---- benchmark seam: the C++ call alone, timed in C++ ------------------------------------------

py::array_t<double> time_model(py::handle x, py::handle y, py::handle z, py::handle r,
                               py::handle pix, py::handle wavelength, py::handle shape,
                               py::handle N, py::handle threads, int32_t calls,
                               bool with_jacobian) {
  ModelParams p = to_params(x, y, z, r, pix, wavelength, shape, N);
  const int32_t nthreads = resolve_threads(threads);
  py::array_t<double> seconds(calls);
  double *t = seconds.mutable_data();
  const size_t n = size_t(p.rows) * size_t(p.cols);
  std::vector<double> out(with_jacobian ? 5 * n : n);
  const double x0 = p.x;
  {
    py::gil_scoped_release release;
    use_threads(nthreads);
    for (int32_t c = 0; c < calls; ++c) {
      p.x = x0 + 1e-3 * p.pix * c; // a new particle on every call, as in a fit
      const auto start = std::chrono::steady_clock::now();
      if (with_jacobian) {
        compute_model_jacobian(p, out.data(), out.data() + n, thread_tables);
      } else {
        compute_model(p, out.data(), thread_tables.model);
      }
      t[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  return seconds;
}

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
               bool lost_first, double *buffer, const ChainOut &out) {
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
    const T *src = frame_pixels<T>(frames, t, rows * cols);
    bool any_finite = false;
    for (int64_t i = 0; i < w; ++i) {
      for (int64_t j = 0; j < h; ++j) {
        const int64_t at = (j0 + j) * cols + (i0 + i);
        double v = static_cast<double>(src[at]);
        if (bg != nullptr) {
          v = v / bg[at] - level;
        }
        buffer[i * h + j] = v;
        any_finite = any_finite || std::isfinite(v);
      }
    }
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
    fit_region(fr, 0, first, 6, &res, ws);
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
  std::copy(cur, cur + 6, out.values + 6 * count);
  return true;
}

// One particle through a stretch of frames (L, rows, cols) as stored, on the calling thread with
// the GIL released for the whole stretch: a fit per frame from the last one's values, as a
// tracker run frame by frame gives it. background: None or (rows, cols) float64; readable: (L,)
// bool; start: x, y, z, r, a, c in frame coordinates; lost_first: a particle whose region left
// the frame is lost there even where the frame could not be read (one particle tracked alone
// looks before it reads). Returns per frame kind, the fit's params and
// errors in frame coordinates, variance, iterations, evaluations, status, and values (L + 1, 6):
// the particle's values at the start of each frame and after the last.
py::dict follow_chain(const py::array &frames, py::handle background, const CArray &start,
                      const py::array_t<bool, py::array::c_style | py::array::forcecast> &readable,
                      int64_t size_rows, int64_t size_cols, py::handle pix, py::handle wavelength,
                      py::handle N, bool lost_first, int32_t model_kind) {
  const int32_t model = to_model(model_kind);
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
                          int32_t, bool, double *, const ChainOut &);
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
    use_threads(1);
    ok = runner(frames, bg, readable.data(), count, rows, cols, size_rows, size_cols, start.data(),
                p, w, n, model, lost_first, buffer.data(), out);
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

PYBIND11_MODULE(_core, m) {
  m.doc() = "zerpina's model core (use the zerpina package, not this module)";
  default_threads = std::min(omp_get_max_threads(), thread_cap());
  pthread_atfork(nullptr, nullptr, after_fork_in_child);

  m.def("model", &model);
  m.def("jacobian", &jacobian);
  m.def("fit", &fit);
  m.def("fit_one", &fit_one);
  m.def("estimate", &estimate);
  m.def("detect", &detect);
  py::class_<SharedThreads>(m, "SharedThreads")
      .def(py::init([](py::handle threads, int32_t idle) {
             const int32_t t = resolve_threads(threads);
             if (idle < 0 || idle >= t) {
               throw py::value_error("idle must be from 0 to threads - 1");
             }
             auto *s = new SharedThreads{{}, t};
             s->share.idle.store(idle, std::memory_order_relaxed);
             return s;
           }),
           py::arg("threads"), py::arg("idle") = 0)
      .def_readonly("threads", &SharedThreads::threads)
      .def_property_readonly(
          "idle",
          [](const SharedThreads &s) { return s.share.idle.load(std::memory_order_relaxed); })
      // A worker with nothing left to do: its thread is idle, for the others' steps.
      .def("leave", [](SharedThreads &s) {
        s.share.idle.fetch_add(1, std::memory_order_release);
      });
  m.def("model_many", &model_many_image);
  m.def("status_message", [](int32_t status) { return std::string(fit_status_message(status)); });
  m.def("default_threads", [] { return default_threads; });
  m.def("thread_cap", &thread_cap);
  m.def("resolve_threads", [](py::handle t) { return resolve_threads(t); });
  m.def("_set_rendezvous", &set_rendezvous);
  m.def("_rendezvous_met", [] { return rendezvous_met; });
  m.def("_time_model", &time_model);
  m.attr("FIT_MAX_ITERATIONS") = kFitMaxIterations;
  m.attr("ESTIMATE_Z_NODES") = kEstimateZNodes;
  m.attr("ESTIMATE_R_NODES") = kEstimateRNodes;
  m.def("follow_chain", &follow_chain);
}
