// The second output of zerpina_jacobian: J, numel(g) x 4, filled with the image in one call.
#ifndef ZERPINA_MEX_JACOBIAN_OUTPUT_H
#define ZERPINA_MEX_JACOBIAN_OUTPUT_H

#include "mex_host.h"
#include "model.h"

// Creates J in plhs[1] and fills out (the image) and J; false when the tables could not be
// allocated. Ends the call with an error when J cannot have one row per pixel.
bool evaluate_with_jacobian(const zerpina::ModelParams &params, double *out, mxArray *plhs[]);

#endif
