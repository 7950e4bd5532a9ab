// J as MATLAB's least-squares solvers take it: one row per pixel of g(:), columns x, y, z, r.
#include "jacobian_output.h"

#include <cstdint>

#include "check_arguments.h"
#include "jacobian.h"
#include "messages.h"

using namespace zerpina;

bool evaluate_with_jacobian(const ModelParams &params, double *out, mxArray *plhs[]) {
  // The image exists, so neither size is negative here.
  const int64_t rows = params.rows > 0 ? params.rows : 0;
  const int64_t cols = params.cols > 0 ? params.cols : 0;
  const int64_t pixels = rows * cols;
  if (pixels > INT32_MAX) {
    end_call(ZERPINA_ERROR_ID("tooManyPixels"), MSG_JACOBIAN_TOO_LARGE);
  }
  plhs[1] = mxCreateDoubleMatrix_700(static_cast<int32_t>(pixels), 4, kRealMatrix);
  return compute_model_jacobian(params, out, mxGetPr(plhs[1]));
}
