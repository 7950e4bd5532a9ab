// The shape tests that every call passes before any of its values is read.
#ifndef ZERPINA_MEX_CHECK_ARGUMENTS_H
#define ZERPINA_MEX_CHECK_ARGUMENTS_H

#include "mex_host.h"

// Returns only when the call is acceptable; otherwise ends it in mexErrMsgTxt with the message
// of the first failing test (in the module with derivatives, mexErrMsgIdAndTxt with its
// identifier too).
void check_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]);

// Ends the call with message: zerpina's as mexErrMsgTxt, the module with derivatives' under id
// (ZERPINA_ERROR_ID of messages.h).
[[noreturn]] void end_call(const char *id, const char *message);

#endif
