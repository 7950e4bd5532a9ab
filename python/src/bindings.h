// What the extension's binding files share: the threads= argument, the tests' rendezvous, argument
// conversion and each Python thread's tables and fit workspace.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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
