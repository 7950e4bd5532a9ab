// Loading, calling on several threads and unloading the module again and again, in a process
// that does not use OpenMP itself: the runtime has to survive the module's unload.
#include <string>

#include "about_text.h"
#include "mex_call.h"

namespace {

TEST(Reload, ThirtyTimesWithSeveralThreads) {
  ASSERT_FALSE(library_is_loaded("libgomp.so.1")) << "this process must not use OpenMP itself";
  Arrays arrays;
  Inputs in;
  in.rows = 64;
  in.cols = 48;
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    {
      Module module(ZERPINA_MODULE_PATH);
      ASSERT_TRUE(module.loaded());
      std::vector<const mxArray *> inputs = make_inputs(arrays, in);
      inputs.push_back(arrays.scalar(4 + cycle % 5));
      const CallResult r = module.call(arrays, 1, inputs);
      ASSERT_FALSE(r.failed) << r.error;
      ASSERT_EQ(host_element_count(r.out), 64u * 48u);
    }
    EXPECT_FALSE(library_is_loaded(ZERPINA_MODULE_PATH)) << "the module stayed mapped";
    EXPECT_TRUE(library_is_loaded("libgomp.so.1")) << "the OpenMP runtime went with the module";
  }
}

// Each load starts from the load state: the Windows settings print their notice again.
TEST(Reload, NextLoadStartsAfresh) {
  Arrays arrays;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Module module(ZERPINA_WINMSGS_MODULE_PATH);
    ASSERT_TRUE(module.loaded());
    CallResult r = module.call(arrays, 1, make_inputs(arrays, Inputs{}));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.printed, std::string(ABOUT_TEXT));
    r = module.call(arrays, 1, make_inputs(arrays, Inputs{}));
    EXPECT_EQ(r.printed, "");
  }
}

} // namespace
