// mexFunction: one host call, from the argument tests to the filled output matrix.
#include <omp.h>

#include "check_arguments.h"
#include "count_conversion.h"
#include "messages.h"
#include "mex_host.h"
#include "model.h"
#include "module_setup.h"

// zerpina_jacobian is this gateway with ZERPINA_JACOBIAN=1: a second output, J.
#ifndef ZERPINA_JACOBIAN
#define ZERPINA_JACOBIAN 0
#endif
#if ZERPINA_JACOBIAN
#include "jacobian_output.h"
#endif

using namespace zerpina;

extern "C" void mexFunction(int32_t nlhs, mxArray *plhs[], int32_t nrhs, const mxArray *prhs[]) {
#if ZERPINA_ABOUT_NOTICE
  print_about_notice();
#endif
  check_arguments(nlhs, nrhs, prhs);

  ModelParams params;
  params.x = mxGetPr(prhs[0])[0];
  params.y = mxGetPr(prhs[1])[0];
  params.z = mxGetPr(prhs[2])[0];
  params.r = mxGetPr(prhs[3])[0];
  params.pix = mxGetPr(prhs[4])[0];
  params.lambda = mxGetPr(prhs[5])[0];
  const double *sizeg = mxGetPr(prhs[6]);
  params.rows = truncate_count(sizeg[0]);
  params.cols = truncate_count(sizeg[1]);
  params.N = mxGetPr(prhs[8])[0];

  int32_t threads = kDefaultThreads;
  if (nrhs == 10) {
    threads = thread_count(mxGetPr(prhs[9])[0], thread_cap(omp_get_num_procs()));
  }
#if defined(__linux__)
  hold_openmp_runtime();
#endif
  omp_set_num_threads(threads);

  // The very integers of the matrix creation go to compute_model.
  plhs[0] = mxCreateDoubleMatrix_700(params.rows, params.cols, kRealMatrix);
  double *out = mxGetPr(plhs[0]);
#if ZERPINA_JACOBIAN
  const bool evaluated =
      nlhs >= 2 ? evaluate_with_jacobian(params, out, plhs) : compute_model(params, out);
#else
  const bool evaluated = compute_model(params, out);
#endif
  if (!evaluated) {
    end_call(ZERPINA_ERROR_ID("outOfMemory"), MSG_TABLES_NOT_ALLOCATED);
  }
}
