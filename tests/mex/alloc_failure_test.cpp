// A lookup table that cannot be allocated ends the call through mexErrMsgTxt, and nothing of the
// call stays allocated. The process's malloc and free are interposed here to refuse a table's
// block (or every block from a size on) and to follow the table blocks handed out.
#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "fit.h"
#include "mex_call.h"

using namespace zerpina;

namespace {

// The sanitizer runtime calls malloc and free before its own set-up: nothing on their path may
// be instrumented.
#if defined(__GNUC__)
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#else
#define NOT_INSTRUMENTED
#endif

using MallocFn = void *(*)(size_t);
using FreeFn = void (*)(void *);

// Block sizes of the sine, jinc and sinc tables.
constexpr size_t SIN_BYTES = 65536 * 8;
constexpr size_t J1C_BYTES = 131072 * 8;
constexpr size_t SINC_BYTES = 16384 * 8;

MallocFn next_malloc = nullptr;
FreeFn next_free = nullptr;
bool resolving = false;
alignas(16) unsigned char bootstrap[4096]; // for allocations made while resolving
size_t bootstrap_used = 0;

size_t refused_size = 0; // 0: refuse nothing
size_t refused_from = 0; // every block of at least this many bytes; 0: none
int refusals = 0;
int table_blocks_given = 0;
constexpr int kTracked = 64;
void *outstanding[kTracked]; // table blocks handed out and not yet freed

NOT_INSTRUMENTED bool is_table_size(size_t n) {
  return n == SIN_BYTES || n == J1C_BYTES || n == SINC_BYTES;
}

NOT_INSTRUMENTED void resolve() {
  resolving = true;
  void *m = dlsym(RTLD_NEXT, "malloc");
  void *f = dlsym(RTLD_NEXT, "free");
  __builtin_memcpy(&next_malloc, &m, sizeof(m));
  __builtin_memcpy(&next_free, &f, sizeof(f));
  resolving = false;
}

int outstanding_count() {
  int n = 0;
  for (void *p : outstanding) {
    n += p != nullptr ? 1 : 0;
  }
  return n;
}

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t n) {
  if (next_malloc == nullptr) {
    if (resolving) {
      const size_t start = (bootstrap_used + 15) & ~size_t(15);
      if (start + n > sizeof(bootstrap)) {
        return nullptr;
      }
      bootstrap_used = start + n;
      return bootstrap + start;
    }
    resolve();
  }
  if ((refused_size != 0 && n == refused_size) || (refused_from != 0 && n >= refused_from)) {
    ++refusals;
    return nullptr;
  }
  void *p = next_malloc(n);
  if (p != nullptr && is_table_size(n)) {
    ++table_blocks_given;
    for (void *&slot : outstanding) {
      if (slot == nullptr) {
        slot = p;
        break;
      }
    }
  }
  return p;
}

extern "C" NOT_INSTRUMENTED void free(void *p) {
  if (p == nullptr || (p >= bootstrap && p < bootstrap + sizeof(bootstrap))) {
    return;
  }
  for (void *&slot : outstanding) {
    if (slot == p) {
      slot = nullptr;
    }
  }
  if (next_free == nullptr) {
    resolve();
  }
  next_free(p);
}

namespace {

class AllocationFailure : public ::testing::Test {
protected:
  void TearDown() override {
    refused_size = 0;
    refused_from = 0;
  }
  // Loaded by each test: a load that no call follows would unload the OpenMP runtime with it.
  std::optional<Module> module;
  Arrays arrays;
};

// The image sizes at which a call fills each table whole: the sine always (once per load), the
// jinc from 2 * rows * cols >= 131072, the sinc from 2 * (rows + cols) >= 16384.
Inputs needing(const char *table) {
  Inputs in;
  if (std::strcmp(table, "jinc") == 0) {
    in.rows = 300;
    in.cols = 260;
  } else if (std::strcmp(table, "sinc") == 0) {
    in.rows = 8190;
    in.cols = 2;
    in.N = 1;
  }
  return in;
}

TEST_F(AllocationFailure, RefusedTableEndsTheCallAndLeavesNothing) {
  const struct {
    const char *table;
    size_t bytes;
  } cases[] = {{"sine", SIN_BYTES}, {"jinc", J1C_BYTES}, {"sinc", SINC_BYTES}};
  for (bool later : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.table) + (later ? ", later call" : ", first call"));
      module.emplace(ZERPINA_MODULE_PATH);
      const Inputs in = needing(c.table);
      if (later && std::strcmp(c.table, "sine") != 0) {
        // A call that needs only the sine table first; the refused one comes after it.
        ASSERT_FALSE(module->call(arrays, 1, make_inputs(arrays, Inputs{})).failed);
      }
      const std::vector<const mxArray *> inputs = make_inputs(arrays, in);
      const size_t live = host_live_arrays();
      refused_size = c.bytes;
      refusals = 0;
      CallResult r = module->call(arrays, 1, inputs);
      refused_size = 0;
      EXPECT_EQ(refusals, 1);
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.error, "Error: out of memory, the lookup tables could not be allocated");
      ASSERT_FALSE(r.log.empty());
      EXPECT_EQ(r.log.back().op, HOST_OP_ERR_MSG_TXT);
      EXPECT_EQ(r.out, nullptr);
      EXPECT_EQ(host_live_arrays(), live);
      EXPECT_EQ(outstanding_count(), 0) << "a failed build left a table block";

      // The next call builds what it needs again.
      r = module->call(arrays, 1, make_inputs(arrays, in));
      ASSERT_FALSE(r.failed) << r.error;
    }
  }
}

TEST_F(AllocationFailure, TablesAreKeptBetweenCallsAndFreedAtUnload) {
  module.emplace(ZERPINA_MODULE_PATH);
  table_blocks_given = 0;
  const Inputs big = needing("jinc");
  ASSERT_FALSE(module->call(arrays, 1, make_inputs(arrays, big)).failed);
  EXPECT_EQ(table_blocks_given, 2); // sine and jinc
  Inputs moved = big;
  moved.x += 1.0;
  ASSERT_FALSE(module->call(arrays, 1, make_inputs(arrays, moved)).failed);
  ASSERT_FALSE(module->call(arrays, 1, make_inputs(arrays, Inputs{})).failed);
  EXPECT_EQ(table_blocks_given, 2) << "a later call allocated a table again";
  EXPECT_EQ(outstanding_count(), 2);
  module.reset();
  EXPECT_EQ(outstanding_count(), 0) << "the unload left a table block";
}

TEST_F(AllocationFailure, FailedTestsAllocateNoTable) {
  module.emplace(ZERPINA_MODULE_PATH);
  std::vector<const mxArray *> inputs = make_inputs(arrays, Inputs{});
  inputs[8] = arrays.row(1, 1);
  table_blocks_given = 0;
  ASSERT_TRUE(module->call(arrays, 1, inputs).failed);
  EXPECT_EQ(table_blocks_given, 0);

  inputs[8] = arrays.scalar(1);
  ASSERT_FALSE(module->call(arrays, 1, inputs).failed);
  EXPECT_EQ(table_blocks_given, 1); // the follower sees the sine table of an accepted call
}

// zerpina_fit's and zerpina_estimate's work blocks: a refused one ends the call with the message,
// and the outputs made before it go with the call. The regions have no pixels, so that the core
// allocates nothing of its own; the count makes the blocks' sizes ones nothing else asks for.
TEST_F(AllocationFailure, RefusedFitWorkBlockEndsTheCallAndLeavesNothing) {
  constexpr size_t K = 1237;
  const struct {
    const char *path;
    bool estimate;
    size_t bytes;
    const char *message;
  } cases[] = {
      {ZERPINA_FIT_MODULE_PATH, false, K * 6 * sizeof(double),
       "Error: out of memory, the work storage of the fits could not be allocated"},
      {ZERPINA_FIT_MODULE_PATH, false, K * sizeof(FitResult),
       "Error: out of memory, the work storage of the fits could not be allocated"},
      {ZERPINA_ESTIMATE_MODULE_PATH, true, K * 8 * sizeof(double),
       "Error: out of memory, the work storage of the estimates could not be allocated"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    module.emplace(c.path);
    std::vector<const mxArray *> inputs = {
        arrays.make(HOST_DOUBLE, false, {0, 0, K}),
        arrays.make(HOST_DOUBLE, false, {K, c.estimate ? 2u : 6u}), arrays.scalar(5.5),
        arrays.scalar(0.532), arrays.scalar(1)};
    if (c.estimate) {
      inputs.push_back(arrays.row(1000, 2000));
      inputs.push_back(arrays.row(5, 10));
    }
    const size_t live = host_live_arrays();
    refused_size = c.bytes;
    refusals = 0;
    CallResult r = module->call(arrays, 3 - 2 * c.estimate, inputs);
    refused_size = 0;
    EXPECT_EQ(refusals, 1);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(host_live_arrays(), live);
    // The same call with the memory there succeeds.
    r = module->call(arrays, 1, inputs);
    EXPECT_FALSE(r.failed) << r.error;
  }
}

// A frame too large for the detection's memory: its work blocks (each as large as the frame or
// larger) are refused. The call ends with the message, nothing is created, and the same call with
// the memory there gives what a call on a freshly loaded module gives.
TEST_F(AllocationFailure, FrameTooLargeForTheDetectionEndsTheCallAndLeavesNothing) {
  constexpr size_t rows = 256, cols = 200;
  mxArray *frame = arrays.make(HOST_DOUBLE, false, {rows, cols});
  double *pixels = static_cast<double *>(host_real_data(frame));
  for (size_t i = 0; i < rows * cols; ++i) {
    pixels[i] = 1.0 + 0.01 * double(i % 7);
  }
  const std::vector<const mxArray *> inputs = {frame,
                                               arrays.scalar(5.5),
                                               arrays.scalar(0.532),
                                               arrays.scalar(1),
                                               arrays.row(8000, 40000),
                                               arrays.row(5, 25)};
  std::vector<double> fresh;
  {
    Module first(ZERPINA_DETECT_MODULE_PATH);
    CallResult r = first.call(arrays, 1, inputs);
    ASSERT_FALSE(r.failed) << r.error;
    fresh.assign(static_cast<double *>(host_real_data(r.out)),
                 static_cast<double *>(host_real_data(r.out)) + host_element_count(r.out));
  }
  module.emplace(ZERPINA_DETECT_MODULE_PATH);
  const size_t live = host_live_arrays();
  refused_from = rows * cols * sizeof(double);
  refusals = 0;
  CallResult r = module->call(arrays, 3, inputs);
  refused_from = 0;
  EXPECT_GE(refusals, 1);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error,
            "Error: out of memory, the frame is too large for the work storage of the detection");
  EXPECT_EQ(r.out, nullptr);
  EXPECT_EQ(host_live_arrays(), live);

  r = module->call(arrays, 1, inputs);
  ASSERT_FALSE(r.failed) << r.error;
  const double *again = static_cast<double *>(host_real_data(r.out));
  EXPECT_EQ(std::vector<double>(again, again + host_element_count(r.out)), fresh);
}

} // namespace
