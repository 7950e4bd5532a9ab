// zerpina._core's detection and its many-particle image: detections may share one set of threads.
#include "bindings.h"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "detect.h"

using namespace zerpina;
using namespace zerpina::bindings;

namespace {

// ---- detection --------------------------------------------------------------------------------

// The threads of detections run side by side: passed as a detection's threads, it runs on its
// caller's thread and borrows, up to threads in all, those that workers leaving made idle.
struct SharedThreads {
  ThreadShare share;
  int32_t threads;
};

// The threads that fell behind in this Python thread's detections and model_many calls, kept
// from one call to the next.
thread_local DetectTeam thread_detect_team;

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
  o.team = &thread_detect_team;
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
  const DetectedParticle *rows = d.particles;
  py::dict out;
  put_values(out, rows, K, 6);
  out["snr"] = column(rows, K, &DetectedParticle::snr);
  out["variance"] = column(rows, K, &DetectedParticle::variance);
  out["iterations"] = column(rows, K, &DetectedParticle::iterations);
  out["status"] = column(rows, K, &DetectedParticle::status);
  out["pixels"] = column(rows, K, &DetectedParticle::pixels);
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
                    rows, cols, data, nthreads, model, &thread_detect_team);
  }
  if (!ok) {
    throw_no_memory("model_many");
  }
  return out;
}

} // namespace

namespace zerpina::bindings {

void register_detection(py::module_ &m) {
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
}

} // namespace zerpina::bindings
