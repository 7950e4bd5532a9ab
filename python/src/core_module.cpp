// zerpina._core: the pybind11 extension over the model core; converts, releases the GIL, calls
// once. Each area registers its own functions, in the module's order.
#include "bindings.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace zerpina;
using namespace zerpina::bindings;

namespace {

// ---- benchmark seam: the C++ call alone, timed in C++ ------------------------------------------

py::array_t<double> time_model(py::handle x, py::handle y, py::handle z, py::handle r,
                               py::handle pix, py::handle wavelength, py::handle shape,
                               py::handle N, py::handle threads, int32_t calls,
                               bool with_jacobian) {
  ModelParams p = to_params(x, y, z, r, pix, wavelength, shape, N);
  const int32_t nthreads = resolve_threads(threads);
  py::array_t<double> seconds(calls);
  // Taken while the GIL is held, so that the loop below can store its times without touching a
  // Python object.
  double *t = seconds.mutable_data();
  const size_t n = size_t(p.rows) * size_t(p.cols);
  // The image fills the first n values and the Jacobian the 4 n after it: a 3 x 4 shape has n =
  // 12, so 60 values with the Jacobian starting at index 12.
  std::vector<double> out(with_jacobian ? 5 * n : n);
  const double x0 = p.x;
  {
    py::gil_scoped_release release;
    use_threads(nthreads);
    for (int32_t c = 0; c < calls; ++c) {
      // Counted from x0, so rounding does not build up: with pix = 0.1, call 0 runs at x0 and call
      // 3 at x0 + 0.0003.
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

} // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "zerpina's model core (use the zerpina package, not this module)";
  // Until this runs the default is 1. With 8 processors and an OpenMP default of 64, the cap gives
  // 8.
  default_threads = std::min(omp_get_max_threads(), thread_cap());
  // Only the child needs a handler: it notes that threads had started, and resolve_threads then
  // gives 1 there.
  pthread_atfork(nullptr, nullptr, after_fork_in_child);

  register_model(m);
  register_fits(m);
  register_detection(m);
  m.def("status_message", [](int32_t status) { return std::string(fit_status_message(status)); });
  m.def("default_threads", [] { return default_threads; });
  m.def("thread_cap", &thread_cap);
  m.def("resolve_threads", [](py::handle t) { return resolve_threads(t); });
  m.def("_set_rendezvous", &set_rendezvous);
  // The flag is thread_local, so it must be read on the Python thread that ran the computation.
  m.def("_rendezvous_met", [] { return rendezvous_met; });
  m.def("_time_model", &time_model);
  m.attr("FIT_MAX_ITERATIONS") = kFitMaxIterations;
  m.attr("ESTIMATE_Z_NODES") = kEstimateZNodes;
  m.attr("ESTIMATE_R_NODES") = kEstimateRNodes;
  register_follow(m);
}
