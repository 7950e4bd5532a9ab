// The model image together with its derivatives in the particle's x, y, z and r, for fitting.
#ifndef ZERPINA_CORE_JACOBIAN_H
#define ZERPINA_CORE_JACOBIAN_H

#include <cstddef>
#include <cstdint>

#include "model.h"

namespace zerpina {

// A block of doubles that a table set keeps from one call to the next.
struct ScratchBlock {
  double *data = nullptr;
  int64_t capacity = 0; // doubles
};

// The derivatives' own storage: one period of sine (kept once filled), the radial Bessel table
// (kept while later calls read inside its range), and the sinc pairs of every row and column.
struct DerivativeTables {
  ScratchBlock sine;
  bool sine_filled = false;
  ScratchBlock radial;
  double radial_first = 0.0; // node at which the held intervals start (nodes do not depend on
  int64_t radial_held = 0;   // the particle), and how many are held: later calls reuse them
  ScratchBlock axes;

  DerivativeTables() = default;
  ~DerivativeTables();
  DerivativeTables(const DerivativeTables &) = delete;
  DerivativeTables &operator=(const DerivativeTables &) = delete;
};

// Everything one caller's compute_model_jacobian needs: the model's tables and the derivatives'.
// A thread that evaluates beside others holds one of these.
struct JacobianTables {
  ModelTables model;
  DerivativeTables derivatives;
};

// Fills out with compute_model's image (bit for bit) and jac with 4 * rows * cols doubles: the
// derivative of the image with respect to x (k = 0), y (1), z (2) and r (3) at jac + k*rows*cols,
// each in the image's column-major order (a numel(g) x 4 matrix). The derivatives are those of
// the continuous model (exact Bessel, sine and sinc functions). Measured against analytic
// derivatives in quad precision over random physical cases (z, r, lambda, pix > 0, N >= 0), the
// error is at most about 6e-9 of a column's largest value on the image, up to 5.4e-8 at the
// particle's own pixel (the rounding of dx there), and up to 6e-7 for particles far off the image
// (phases near 2.5e9 rad); other inputs give finite or NaN values.
// Returns false, with every element of both NaN, when a table could not be allocated.
// Not reentrant: the tables are the module's (its model tables, as compute_model(params, out)
// uses them, and its derivative tables).
bool compute_model_jacobian(const ModelParams &params, double *out, double *jac);

// The same with the caller's set: calls with different sets may run concurrently, from any thread
// (also inside a caller's OpenMP team).
bool compute_model_jacobian(const ModelParams &params, double *out, double *jac,
                            JacobianTables &tables);

// Frees the module's derivative tables now (they are otherwise kept until the module unloads).
void release_jacobian_tables();

// Frees every block of a caller's set; the next call builds them again.
void release_jacobian_tables(JacobianTables &tables);

} // namespace zerpina

#endif
