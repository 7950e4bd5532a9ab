// A thousand calls, the error paths among them, each of whose output is then dropped: run under
// valgrind or AddressSanitizer, a block lost anywhere fails the run.
#include <limits>

#include "mex_call.h"

namespace {

TEST(Stress, ThousandCallsLoseNothing) {
  Module module(ZERPINA_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  const size_t live = host_live_arrays();
  int failures = 0;
  for (int call = 0; call < 1000; ++call) {
    Arrays arrays;
    Inputs in;
    in.rows = 8 + call % 7;
    in.cols = 5 + call % 3;
    in.N = (call % 20 == 5) ? 1.5 : 0;
    std::vector<const mxArray *> inputs = make_inputs(arrays, in);
    int32_t nlhs = 1;
    // Two accepted calls in ten (valgrind makes each table build slow), the rest error paths.
    switch (call % 10) {
    case 0:
      inputs.push_back(arrays.scalar(1 + call % 4));
      break;
    case 1: // wrong input count
      inputs.pop_back();
      break;
    case 2: // too many outputs
      nlhs = 2;
      break;
    case 3: // wrong sizeg
      inputs[6] = arrays.doubles({2, 1}, {4, 4});
      break;
    case 4: // a matrix the host cannot create
      inputs[6] = arrays.row(std::numeric_limits<double>::infinity(), 2);
      break;
    case 5: // accepted, no output requested
      nlhs = 0;
      break;
    case 6: // complex x
      inputs[0] = arrays.make(HOST_DOUBLE, true, {1, 1});
      break;
    case 7: // numthreads as text
      inputs.push_back(arrays.make(HOST_CHAR, false, {1, 3}));
      break;
    case 8: // no inputs at all
      inputs.clear();
      break;
    case 9: // empty N
      inputs[8] = arrays.make(HOST_DOUBLE, false, {0, 0});
      break;
    }
    failures += module.call(arrays, nlhs, inputs).failed ? 1 : 0;
  }
  EXPECT_EQ(failures, 800);
  EXPECT_EQ(host_live_arrays(), live);
}

} // namespace
