// The shape tests that every call passes before any of its values is read.
#ifndef ZERPINA_MEX_CHECK_ARGUMENTS_H
#define ZERPINA_MEX_CHECK_ARGUMENTS_H

#include "mex_host.h"

// Returns only when the call is acceptable; otherwise ends it in mexErrMsgTxt with the message
// of the first failing test.
void check_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]);

#endif
