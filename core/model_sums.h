// The normal equations' sums of one evaluation, taken in the derivatives' own pass over the
// pixels (not installed: the fit engine's).
#ifndef ZERPINA_CORE_MODEL_SUMS_H
#define ZERPINA_CORE_MODEL_SUMS_H

#include <cstdint>

#include "fit_team.h"
#include "jacobian.h"

namespace zerpina {

// Terms, in this order: the ten products d_k d_l (k <= l) of the x, y, z, r derivatives, d_k e,
// e e; then (with the amplitude and offset) d_k g, d_k, g g, g, g e, e; e = (c + a g) - data.
constexpr int kSumTerms = 27;

struct PixelSums {
  double dd[4][4]; // upper triangle
  double de[4];
  double ee;
  double dg[4], d1[4];
  double gg, g1, ge, e1;
  int64_t count; // pixels whose data are finite: the others are left out of every sum
};

// The model g at params (the continuous model of compute_model_jacobian's derivatives, within
// about 1e-9 of A of compute_model's image), its derivatives and the sums over the pixels of the
// column-major data, on the calling thread, without storing the derivatives; linear adds the
// terms of the amplitude and the offset, and image (when not null) receives g. The sums are the
// same bits for the vector and the scalar loop. An image of at least kBlockedSumPixels pixels is
// summed in blocks of columns (kSumBlockColumns, or cols / kMaxSumBlocks where that is more), each
// from zero, added in the blocks' order: the blocks are spread over team (when not null), and the
// sums are the same bits for any team. False when a table cannot be allocated.
constexpr int64_t kBlockedSumPixels = 64 * 128; // kFitTeamPixels
constexpr int32_t kSumBlockColumns = 4;
constexpr int32_t kMaxSumBlocks = 64;
bool compute_model_sums(const ModelParams &params, const double *data, double a, double c,
                        bool linear, PixelSums *sums, double *image, JacobianTables &tables,
                        FitTeam *team = nullptr);

// The continuous model g at params (compute_model_sums' g) into image and its derivatives into
// jac (compute_model_jacobian's layout) in one pass, without compute_model's image, in blocks of
// columns spread over team (when not null): the same bits for any team. False (both NaN) when a
// table cannot be allocated.
bool compute_model_columns(const ModelParams &params, double *image, double *jac,
                           JacobianTables &tables, FitTeam *team);

} // namespace zerpina

#endif
