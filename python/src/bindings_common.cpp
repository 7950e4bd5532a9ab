// The extension's shared parts: the threads= argument and the fork guard, the tests' rendezvous,
// argument conversion, and each Python thread's tables and fit workspace.
#include "bindings.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace zerpina::bindings {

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

[[noreturn]] void throw_no_memory(const char *what) {
  PyErr_SetString(
      PyExc_MemoryError,
      (std::string("zerpina.") + what + ": a lookup table could not be allocated").c_str());
  throw py::error_already_set();
}

} // namespace zerpina::bindings
