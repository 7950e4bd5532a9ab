// Input count, output count, then each input's class, sparseness, complexity, rows and columns.
#include "check_arguments.h"

#include "input_checks.h"
#include "messages.h"

namespace {

struct InputRule {
  size_t columns;
  const char *message;
};

// Inputs 1 to 9 in call order.
const InputRule INPUT_RULES[9] = {
    {1, MSG_X},      {1, MSG_Y},     {1, MSG_Z},    {1, MSG_R}, {1, MSG_PIX},
    {1, MSG_LAMBDA}, {2, MSG_SIZEG}, {1, MSG_FLAG}, {1, MSG_N},
};

void check_input(const mxArray *input, size_t columns, const char *message) {
  if (!is_real_double_matrix(input, 1, columns)) {
    mexErrMsgTxt(message);
  }
}

} // namespace

void check_arguments(int32_t nlhs, int32_t nrhs, const mxArray *const prhs[]) {
  if (nrhs != 9 && nrhs != 10) {
    mexErrMsgTxt(MSG_INPUT_COUNT);
  }
  if (nlhs > ZERPINA_MAX_OUTPUTS) {
    mexErrMsgTxt(MSG_OUTPUT_COUNT);
  }
  for (int i = 0; i < 9; ++i) {
    check_input(prhs[i], INPUT_RULES[i].columns, INPUT_RULES[i].message);
  }
  if (nrhs == 10) {
    check_input(prhs[9], 1, MSG_NUMTHREADS);
  }
}
