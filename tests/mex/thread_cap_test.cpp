// Huge numthreads under an address-space limit (run by ctest under `ulimit -v`): the OpenMP
// runtime ends the process when it cannot create the threads asked for, so the call must ask for
// no more than the processors, or 6.
#include <omp.h>

#include <algorithm>
#include <limits>

#include "mex_call.h"

namespace {

TEST(ThreadCap, HugeCountsKeepTheProcessUnderAMemoryLimit) {
  Module module(ZERPINA_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  Arrays arrays;
  Inputs in;
  // Enough columns for every thread asked for.
  in.rows = 2048;
  in.cols = 2048;
  for (double threads : {1024.0, 1e6, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(threads);
    std::vector<const mxArray *> inputs = make_inputs(arrays, in);
    inputs.push_back(arrays.scalar(threads));
    const CallResult r = module.call(arrays, 1, inputs);
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(omp_get_max_threads(), std::max(omp_get_num_procs(), 6));
  }
}

} // namespace
