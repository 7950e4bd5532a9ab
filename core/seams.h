// What the core's own files, its tests and benchmarks reach beyond the installed headers: the
// module's table set and the Jacobian's test seams (not installed).
#ifndef ZERPINA_CORE_SEAMS_H
#define ZERPINA_CORE_SEAMS_H

#include <cstddef>

#include "jacobian.h"
#include "model.h"

namespace zerpina {

// The module's own set, as compute_model(params, out) uses it.
ModelTables &module_tables();

// Test seam: evaluate with the scalar loop even where the AVX2 one would run (same bits).
void force_jacobian_scalar_loop(bool scalar);

// Test seam: the opaque model's column loop without its AVX2 form (same bits).
void force_opaque_scalar_loop(bool scalar);

// Test and benchmark seam: fits take the stored Jacobian and sum it in a pass of their own (the
// engine's former path) instead of summing in the derivatives' pass.
void fit_with_stored_jacobian(bool stored);

// Test and benchmark seam: fits report the white-noise errors sqrt(diag(s^2 (J'J)^-1)) instead of
// those for correlated noise (core/noise.h); the values are the same.
void fit_with_white_noise_errors(bool white);

// Test seam: opaque fits report the values of the paraxial image's best fit, without the shift to
// the disc's exact propagation (fit_opaque.cpp), for frames drawn by the Fresnel integral itself.
void fit_opaque_as_paraxial(bool paraxial);

// Test seam: thread k of the next kept teams (a detection's steps, model_many's with a caller's
// record) sleeps this long before its jobs (k < 0: none), as a thread on a busy core starts late.
void delay_detect_thread_for_tests(int32_t k, int64_t ns);

// Test seam: the allocator of the derivative tables (nullptr restores malloc).
void set_jacobian_allocator(void *(*alloc)(std::size_t));

} // namespace zerpina

#endif
