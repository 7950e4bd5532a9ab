// The hologram of an opaque disc in the Fresnel approximation, exact in the disc's own Fresnel
// number: the image a recorded opaque particle gives on a frame divided by its background.
#ifndef ZERPINA_CORE_OPAQUE_H
#define ZERPINA_CORE_OPAQUE_H

#include <cstdint>

#include "jacobian.h"
#include "model.h"

namespace zerpina {

// Which model a fit, a start search, a detection or an image of many particles uses.
enum ModelKind : int32_t {
  kModelInterference = 0, // c + a g: g the model image of compute_model
  kModelOpaque = 1,       // c |1 - U|^2: U the Fresnel integral over an opaque disc
};

// The radial profile of one particle and the blocks its image needs, kept from one call to the
// next (grown, never shrunk) so that a call allocates nothing once they have grown.
struct OpaqueTables {
  double *profile = nullptr; // the disc's Fresnel integral and its derivatives at the nodes
  int64_t capacity = 0;      // doubles that profile holds
  double *axes = nullptr;    // per-row and per-column factors of the pixel-integrated mode
  int64_t axes_capacity = 0;

  OpaqueTables() = default;
  ~OpaqueTables();
  OpaqueTables(const OpaqueTables &) = delete;
  OpaqueTables &operator=(const OpaqueTables &) = delete;
};

// Fills out (rows x cols doubles, column-major, on compute_model's grid for that size, with its
// pitch rule for N > 1) with I = |1 - U|^2 of an opaque disc of radius r at (x, y, z), relative
// to a background of 1. Returns false, with every element NaN, when a block could not be
// allocated. Calls with different table sets may run concurrently.
bool compute_opaque_model(const ModelParams &params, double *out, OpaqueTables &tables);
// The same with a set of its own (allocated and freed in the call).
bool compute_opaque_model(const ModelParams &params, double *out);

// compute_opaque_model's image into out and its derivatives with respect to x, y, z and r into
// jac (4 * rows * cols doubles, k-th at jac + k * rows * cols), as compute_model_jacobian lays
// them out.
bool compute_opaque_jacobian(const ModelParams &params, double *out, double *jac,
                             OpaqueTables &tables);

// The same beside the field B = field_re + i field_im of other particles (same layout as out;
// both null: none): out = |1 - U|^2 + 2 Re(conj(B) U), the part of |1 - U - B|^2 that depends on
// this particle (the scattered light of two particles interferes), and its derivatives (jac may be
// null). B is read at the pixel centres, the pixel integration applied to U alone.
bool compute_opaque_jacobian(const ModelParams &params, const double *field_re,
                             const double *field_im, double *out, double *jac,
                             OpaqueTables &tables);

// The particle's own field U (the light its disc takes out of the beam: I = |1 - U|^2), real and
// imaginary parts into re and im (rows x cols each, as compute_opaque_model lays out its image),
// pixel-integrated as that image is (U averaged over the window, with the sinc form's factors
// where it takes that form). False, with NaN, when a block could not be allocated.
bool compute_opaque_field(const ModelParams &params, double *re, double *im, OpaqueTables &tables);

} // namespace zerpina

#endif
