// Loading, calling on several threads and unloading the module again and again, in a process
// that does not use OpenMP itself: the runtime has to survive the module's unload.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// zerpina_fit spreads its regions over a team of its own: that team's idle threads must not take
// the runtime down with the module either.
TEST(Reload, FitModuleTenTimesWithATeam) {
  Arrays arrays;
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    {
      Module module(ZERPINA_FIT_MODULE_PATH);
      ASSERT_TRUE(module.loaded());
      mxArray *data = arrays.make(HOST_DOUBLE, false, {16, 12, 12});
      double *d = static_cast<double *>(host_real_data(data));
      for (size_t i = 0; i < 16 * 12 * 12; ++i) {
        d[i] = 0.01 * double(i % 7);
      }
      mxArray *starts = arrays.make(HOST_DOUBLE, false, {12, 4});
      double *s = static_cast<double *>(host_real_data(starts));
      for (size_t k = 0; k < 12; ++k) {
        s[k] = 1.0;           // x
        s[12 + k] = -2.0;     // y
        s[24 + k] = 20000.0;  // z
        s[36 + k] = 12.0 + k; // r
      }
      const CallResult r = module.call(arrays, 1,
                                       {data, starts, arrays.scalar(5.5), arrays.scalar(0.532),
                                        arrays.scalar(1.0), arrays.scalar(4 + cycle % 3)});
      ASSERT_FALSE(r.failed) << r.error;
      ASSERT_EQ(host_element_count(r.out), 48u);
    }
    EXPECT_FALSE(library_is_loaded(ZERPINA_FIT_MODULE_PATH)) << "the module stayed mapped";
    EXPECT_TRUE(library_is_loaded("libgomp.so.1")) << "the OpenMP runtime went with the module";
  }
}

bool same_image(const CallResult &a, const CallResult &b) {
  const size_t n = host_element_count(a.out);
  return n == host_element_count(b.out) &&
         std::memcmp(host_real_data(a.out), host_real_data(b.out), n * sizeof(double)) == 0;
}

// One module through calls whose geometry, size and mode change, its tables kept from call to
// call: each image must equal the same call's on a module loaded for it alone.
TEST(Reload, KeptTablesGiveWhatAFreshLoadGives) {
  Arrays arrays;
  std::vector<Inputs> calls;
  for (int k = 0; k < 4; ++k) {
    Inputs in;
    in.x += 0.7 * k;
    in.z *= 1.0 + 0.05 * k;
    in.r *= 1.0 + 0.03 * k;
    calls.push_back(in); // small: entries computed where read
    in.N = k % 2;
    in.rows = 300; // whole jinc table
    in.cols = 260;
    calls.push_back(in);
    in.rows = 8190; // whole sinc table
    in.cols = 2;
    in.N = 1;
    calls.push_back(in);
  }
  // A copy of the file loads as a module of its own beside the one that stays loaded.
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("zerpina_fresh_" + std::to_string(getpid()) + ".mexa64");
  std::filesystem::copy_file(ZERPINA_MODULE_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  {
    Module kept(ZERPINA_MODULE_PATH);
    for (size_t k = 0; k < calls.size(); ++k) {
      SCOPED_TRACE(k);
      const CallResult r = kept.call(arrays, 1, make_inputs(arrays, calls[k]));
      ASSERT_FALSE(r.failed) << r.error;
      Module fresh(copy.string());
      const CallResult f = fresh.call(arrays, 1, make_inputs(arrays, calls[k]));
      ASSERT_FALSE(f.failed) << f.error;
      EXPECT_TRUE(same_image(r, f)) << "differs from a fresh load";
    }
  }
  std::filesystem::remove(copy);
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
