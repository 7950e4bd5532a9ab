// What the extension's binding files share: the threads= argument, the tests' rendezvous, argument
// conversion and each Python thread's tables and fit workspace.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <cstdint>
#include <string>

#include "fit.h"
#include "jacobian.h"
#include "kept_team.h"
#include "model.h"
#include "opaque.h"

namespace zerpina::bindings {

namespace py = pybind11;

// ---- threads ----------------------------------------------------------------------------------

int32_t thread_cap();
extern int32_t default_threads; // the OpenMP default at import, capped
void after_fork_in_child();
int32_t resolve_threads(py::handle obj);
void use_threads(int32_t threads);

// ---- teams of the extension's own ----------------------------------------------------------

// share(k, T) on each thread k of a team of up to team threads, its late threads noted in record
// by the detector's rules (KeptTeam): a team that the extension runs itself (the opaque model's
// copy, a batch of fits) leaves out the threads that fell behind, as compute_model leaves out its
// own. Each Python thread keeps its own record.
template <class Share> void run_kept_team(DetectTeam &record, int32_t team, const Share &share) {
  TeamClock clock(true);
#pragma omp parallel num_threads(team)
  {
    const int32_t k = omp_get_thread_num();
    const double cpu = clock.start(k);
    share(k, omp_get_num_threads());
    clock.stop(k, omp_get_num_threads(), cpu);
  }
  KeptTeam kept{record};
  clock.note(kept);
}

// ---- a rendezvous for the tests: proves that calls overlap with the GIL released ---------------

extern thread_local bool rendezvous_met;
void rendezvous();
void set_rendezvous(int32_t target);

// ---- argument conversion ---------------------------------------------------------------------

[[noreturn]] void throw_type(const char *name, const std::string &what);
double to_real(py::handle obj, const char *name);
void to_shape(py::handle obj, int32_t &rows, int32_t &cols);
ModelParams to_params(py::handle x, py::handle y, py::handle z, py::handle r, py::handle pix,
                      py::handle wavelength, py::handle shape, py::handle N);
int32_t to_model(int32_t kind);

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One field of K result records as an array of its own type (a fit's or a detection's variance,
// status, pixels...).
template <class Row, class T> py::array_t<T> column(const Row *rows, py::ssize_t K, T Row::*field) {
  py::array_t<T> out(K);
  for (py::ssize_t k = 0; k < K; ++k) {
    out.mutable_at(k) = rows[k].*field;
  }
  return out;
}

// The first np params and errors of K result records into out as (K, np) arrays.
template <class Row> void put_values(py::dict &out, const Row *rows, py::ssize_t K, int32_t np) {
  py::array_t<double> params({K, py::ssize_t(np)}), errors({K, py::ssize_t(np)});
  for (py::ssize_t k = 0; k < K; ++k) {
    for (int32_t i = 0; i < np; ++i) {
      params.mutable_at(k, i) = rows[k].params[i];
      errors.mutable_at(k, i) = rows[k].errors[i];
    }
  }
  out["params"] = params;
  out["errors"] = errors;
}

// ---- per-thread storage -------------------------------------------------------------------------

extern thread_local JacobianTables thread_tables;
extern thread_local OpaqueTables thread_opaque_tables;
FitWorkspace *workspace();

[[noreturn]] void throw_no_memory(const char *what);

// ---- the module's parts, registered in this order by PYBIND11_MODULE ------------------------

void register_model(py::module_ &m);     // model, jacobian
void register_fits(py::module_ &m);      // fit, fit_one, estimate
void register_detection(py::module_ &m); // detect, SharedThreads, model_many
void register_follow(py::module_ &m);    // follow_chain

} // namespace zerpina::bindings
