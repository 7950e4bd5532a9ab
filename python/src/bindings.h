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

int64_t now_ns(); // steady clock

int64_t thread_cpu_ns(); // the calling thread's processor time

// A team that the extension runs itself (the opaque model's copy, a batch of fits) leaves out the
// threads that fell behind, as compute_model leaves out its own. A thread that was kept from its
// core (its time in the team less its processor time) for more than half the first thread's
// whole time to its end (and more than 100 us) shared that core with other work, and the join
// waited for it; the calling thread counts too (the cores are then oversubscribed, and a smaller
// team leaves it one of its own). Time spent working is never counted against a thread, so
// regions of uneven cost leave the team whole. The next teams run without the late ones until a
// whole team is tried again, after 50 ms, then twice as long each time it falls behind again, up
// to 2 s. Each Python thread keeps its own.
class KeptTeam {
public:
  static constexpr int32_t kTimed = 64; // threads that are timed; the rest keep up

  // Threads for a team that could use want.
  int32_t size(int32_t want) const;
  // A team of granted threads ran: thread k (k < kTimed) took walls[k] from the team's start to
  // its end, of which it spent away from its core stolen[k].
  void note(const int64_t *walls, const int64_t *stolen, int32_t granted);

private:
  int32_t limit_ = 0; // 0: none
  int64_t retry_at_ = 0;
  int64_t retry_wait_ = 0;
};

// share(k, T) on each thread k of a team of up to team threads, timed for kept.
template <class Share> void run_kept_team(KeptTeam &kept, int32_t team, const Share &share) {
  int64_t walls[KeptTeam::kTimed], stolen[KeptTeam::kTimed];
  int32_t granted = 1;
  const int64_t begin = now_ns();
#pragma omp parallel num_threads(team)
  {
    const int32_t k = omp_get_thread_num();
    const int64_t cpu = k < KeptTeam::kTimed ? thread_cpu_ns() : 0;
    share(k, omp_get_num_threads());
    if (k < KeptTeam::kTimed) {
      walls[k] = now_ns() - begin;
      stolen[k] = walls[k] - (thread_cpu_ns() - cpu);
    }
    if (k == 0) {
      granted = omp_get_num_threads();
    }
  }
  kept.note(walls, stolen, granted);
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
