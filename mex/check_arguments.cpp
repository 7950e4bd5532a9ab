// Input count, output count, then each input's class, sparseness, complexity, rows and columns;
// in the module with derivatives also numthreads' value, and every error under an identifier.
#include "check_arguments.h"

#include "input_checks.h"
#include "messages.h"

namespace {

// Checks a call's arguments in a fixed order and ends the call at the first failure. The nine
// required inputs go through a table of column counts, messages and identifiers; the optional
// tenth is tested apart. end_call picks the form of the error by build, with or without the
// identifier.
struct InputRule {
  size_t columns;
  const char *message;
  const char *id;
};

// Inputs 1 to 9 in call order.
const InputRule INPUT_RULES[9] = {
    {1, MSG_X, ZERPINA_ERROR_ID("x")},         {1, MSG_Y, ZERPINA_ERROR_ID("y")},
    {1, MSG_Z, ZERPINA_ERROR_ID("z")},         {1, MSG_R, ZERPINA_ERROR_ID("r")},
    {1, MSG_PIX, ZERPINA_ERROR_ID("pix")},     {1, MSG_LAMBDA, ZERPINA_ERROR_ID("lambda")},
    {2, MSG_SIZEG, ZERPINA_ERROR_ID("sizeg")}, {1, MSG_FLAG, ZERPINA_ERROR_ID("flag")},
    {1, MSG_N, ZERPINA_ERROR_ID("N")},
};

void check_input(const mxArray *input, size_t columns, const char *id, const char *message) {
  if (!is_real_double_matrix(input, 1, columns)) {
    end_call(id, message);
  }
}

} // namespace

void end_call(const char *id, const char *message) {
#if defined(ZERPINA_JACOBIAN) && ZERPINA_JACOBIAN
  refuse(id, message);
#else
  (void)id;
  mexErrMsgTxt(message);
#endif
}

void check_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]) {
  // Must come first: the loop below reads prhs[0] to prhs[8], which a shorter call does not have.
  if (nrhs != 9 && nrhs != 10) {
    end_call(ZERPINA_ERROR_ID("inputCount"), MSG_INPUT_COUNT);
  }
  if (nlhs > ZERPINA_MAX_OUTPUTS) {
    end_call(ZERPINA_ERROR_ID("outputCount"), MSG_OUTPUT_COUNT);
  }
  for (int i = 0; i < 9; ++i) {
    check_input(prhs[i], INPUT_RULES[i].columns, INPUT_RULES[i].id, INPUT_RULES[i].message);
  }
  if (nrhs == 10) {
    check_input(prhs[9], 1, ZERPINA_ERROR_ID("numthreads"), MSG_NUMTHREADS);
#if defined(ZERPINA_JACOBIAN) && ZERPINA_JACOBIAN
    // Reading element 0 relies on check_input having just accepted a real 1 x 1 double.
    if (!is_whole_count(mxGetPr(prhs[9])[0])) {
      end_call(ZERPINA_ERROR_ID("numthreads"), MSG_NUMTHREADS);
    }
#endif
  }
}
