// The model image together with its derivatives in the particle's x, y, z and r, for fitting.
#ifndef ZERPINA_CORE_JACOBIAN_H
#define ZERPINA_CORE_JACOBIAN_H

#include <cstddef>

#include "model.h"

// Fills out with compute_model's image (bit for bit) and jac with 4 * rows * cols doubles: the
// derivative of the image with respect to x (k = 0), y (1), z (2) and r (3) at jac + k*rows*cols,
// each in the image's column-major order (a numel(g) x 4 matrix). The derivatives are those of
// the continuous model (exact Bessel, sine and sinc functions), accurate to about 1e-9 of the
// largest one for z, r, lambda, pix > 0 and N >= 0; other inputs give finite or NaN values.
// Returns false, with every element of both NaN, when a table could not be allocated.
// Not reentrant: the tables are the module's, as compute_model's are.
bool compute_model_jacobian(const ModelParams &params, double *out, double *jac);

// Frees the derivative tables now (they are otherwise kept until the module unloads).
void release_jacobian_tables();

// Test seam: evaluate with the scalar loop even where the AVX2 one would run (same bits).
void force_jacobian_scalar_loop(bool scalar);

// Test seam: the allocator of the derivative tables (nullptr restores malloc).
void set_jacobian_allocator(void *(*alloc)(std::size_t));

#endif
