// The shape tests of zerpina_fit's, zerpina_estimate's and zerpina_detect's calls, made before any
// value is used.
#ifndef ZERPINA_MEX_FIT_ARGUMENTS_H
#define ZERPINA_MEX_FIT_ARGUMENTS_H

#include <cstdint>

#include "mex_host.h"

// The regions of data (rows x cols x K; a matrix is one region).
struct RegionStack {
  int32_t rows, cols, count;
  int32_t class_id; // HostClassId of the values
};

// The trailing name-value pairs of a call: 'Model', 'interference' (the default) or 'opaque';
// a detection's 'Margin' too.
struct CallOptions {
  int32_t inputs; // the inputs before the pairs (the positional ones)
  int32_t model;  // a ModelKind of core/opaque.h
  int32_t margin; // pixels searched beyond each edge (0 unless given; a detection's alone)
};

struct FitCall {
  RegionStack regions;
  int32_t nparams; // the columns of P0: 4 or 6
  CallOptions options;
};

// Each returns only when the call is acceptable; otherwise it ends the call in mexErrMsgIdAndTxt
// with the identifier and message of the first failing test.
FitCall check_fit_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]);
RegionStack check_estimate_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[],
                                     CallOptions *options);
// The frame's rows and columns (a stack of one region); the optics, the threshold and the margin
// are read too.
RegionStack check_detect_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[],
                                   CallOptions *options);

#endif
