// The model image of one spherical particle: the parameters and the kernel that fills the image.
#ifndef ZERPINA_CORE_MODEL_H
#define ZERPINA_CORE_MODEL_H

#include <cstdint>

// Scalar parameters of one evaluation. Lengths share one unit chosen by the caller.
struct ModelParams {
  double x;      // particle centre along the rows direction (first image index)
  double y;      // particle centre along the columns direction (second image index)
  double z;      // axial distance of the particle
  double r;      // particle radius
  double pix;    // pixel pitch
  double lambda; // wavelength
  double N;      // 0: point-sampled; otherwise pixel-integrated over a window of N * pix
  int32_t rows;  // image rows
  int32_t cols;  // image columns
};

// Fills out[i * rows + j] (column-major, rows x cols doubles) with the model image.
// Returns false, with every element NaN, when a lookup table could not be allocated.
bool compute_model(const ModelParams &params, double *out);

#endif
