// The gateway through the stand-in host: messages and their order, what a call reads, the thread
// count, the output matrix and the about notice of the Windows settings.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "about_text.h"
#include "mex_call.h"
#include "model.h"

using namespace zerpina;

namespace {

enum class Flavour { Linux, Windows };

const char *module_path(Flavour f) {
  return f == Flavour::Linux ? ZERPINA_MODULE_PATH : ZERPINA_WINMSGS_MODULE_PATH;
}

// The Linux texts, by message number; the Windows ones differ only in the function name.
const char *const LINUX_MESSAGES[13] = {
    "",
    "Usage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Too many output arguments!\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument x is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument y is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument z is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument r is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument pixelsize is not correct\nUsage: "
    "greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument lambda is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument sizeg is not correct, it should be a 1x2 matrix\nUsage: "
    "greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument flag is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument N is not correct\nUsage: greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N)",
    "Error: argument numthreads is not correct\nUsage: "
    "greal=quastor(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])",
};

// Valid numbers run from 1 to 12. Entry 0 is empty, so for Windows the search would find nothing
// and replace would throw. The 7 is the length of "quastor", which occurs once in each text:
// "Usage: greal=quastor(x,..." becomes "Usage: greal=zerpina(x,...".
std::string expected_message(Flavour f, int number) {
  std::string text = LINUX_MESSAGES[number];
  if (f == Flavour::Windows) {
    text.replace(text.find("quastor"), 7, "zerpina");
  }
  return text;
}

// The order matters twice: it is the order in which the log must show the calls for one input, and
// failing_check in the fault tables is an index into it, so reordering it changes the meaning of
// those tables.
const HostOp CHECKS[5] = {HOST_OP_IS_DOUBLE, HOST_OP_IS_SPARSE, HOST_OP_IS_COMPLEX, HOST_OP_GET_M,
                          HOST_OP_GET_N};
// An index, not a count: the loop over the checks includes it, and passing it as the failing check
// gives the full set for an input that is accepted or fails on its columns.
constexpr int kLastCheck = 4;

// The checks of inputs 0 to position - 1, then those of position up to the failing one.
std::string checks_until(int position, int failing_check) {
  std::string text;
  for (int p = 0; p <= position; ++p) {
    // Inputs before the last one went through all five checks, the last one stops at its failing
    // check. checks_until(1, 2) gives five lines for input 0, then class, sparsity and complexity
    // for input 1.
    const int last = p < position ? kLastCheck : failing_check;
    for (int c = 0; c <= last; ++c) {
      text += op_name(CHECKS[c]) + " " + std::to_string(p) + "\n";
    }
  }
  return text;
}

std::string image_reads(int32_t nrhs) {
  std::string text;
  // Input 7, the flag, is left out: it is checked like the others but its data is not fetched.
  // Input 9 can be read only when ten inputs were passed.
  for (int p : {0, 1, 2, 3, 4, 5, 6, 8}) {
    text += "getpr " + std::to_string(p) + "\n";
  }
  if (nrhs == 10) {
    text += "getpr 9\n";
  }
  return text;
}

// A wrong input: its class, complexity and dimensions, and the first check that refuses it.
struct Fault {
  const char *name;
  HostClass cls;
  bool complex;
  std::vector<size_t> dims;
  // Index into CHECKS. Where several checks would refuse the input, this is the lowest of them, as
  // the call ends there.
  int failing_check;
  // This and the next member have defaults so that the rows for full matrices can stop at
  // failing_check.
  bool sparse = false;
  size_t nonzeros = 0; // stored values of a sparse matrix
};

mxArray *make_fault(Arrays &arrays, const Fault &f) {
  if (!f.sparse) {
    return arrays.make(f.cls, f.complex, f.dims);
  }
  mxArray *a = host_create_sparse(f.cls, f.complex, f.dims[0], f.dims[1], f.nonzeros);
  // The sparse matrix comes straight from the host, so it has to be handed to arrays here; the
  // caller gets a pointer it must not free.
  arrays.own(a);
  return a;
}

// Several rows break more than one rule to fix the order of the checks: complex_single stops at
// the class (0), sparse_complex at sparsity (1), and the 0x0 one at its rows (3). pages2 has one
// row and one column, but its column count takes in the later dimensions, 1 * 2 = 2, so it fails
// at 4.
const std::vector<Fault> SCALAR_FAULTS = {
    {"single", HOST_SINGLE, false, {1, 1}, 0},
    {"int8", HOST_INT8, false, {1, 1}, 0},
    {"uint64", HOST_UINT64, false, {1, 1}, 0},
    {"logical", HOST_LOGICAL, false, {1, 1}, 0},
    {"char", HOST_CHAR, false, {1, 1}, 0},
    {"complex_single", HOST_SINGLE, true, {1, 1}, 0},
    {"sparse_logical", HOST_LOGICAL, false, {1, 1}, 0, true, 1},
    {"sparse", HOST_DOUBLE, false, {1, 1}, 1, true, 1},
    {"sparse_zero", HOST_DOUBLE, false, {1, 1}, 1, true, 0},
    {"sparse_complex", HOST_DOUBLE, true, {1, 1}, 1, true, 1},
    {"complex", HOST_DOUBLE, true, {1, 1}, 2},
    {"rows2", HOST_DOUBLE, false, {2, 1}, 3},
    {"empty", HOST_DOUBLE, false, {0, 0}, 3},
    {"cols2", HOST_DOUBLE, false, {1, 2}, 4},
    {"cols0", HOST_DOUBLE, false, {1, 0}, 4},
    {"pages2", HOST_DOUBLE, false, {1, 1, 2}, 4},
};

// sizeg must be 1x2, so the 1x1 that suits the other inputs is a fault here and fails on its
// columns. A 2x1 has the right number of elements but is refused on its rows.
const std::vector<Fault> SIZEG_FAULTS = {
    {"single", HOST_SINGLE, false, {1, 2}, 0},
    {"int32", HOST_INT32, false, {1, 2}, 0},
    // The reported case: [0 48] stores one value, so sizeg(2) would be read past it.
    {"sparse_one_nonzero", HOST_DOUBLE, false, {1, 2}, 1, true, 1},
    {"sparse_full", HOST_DOUBLE, false, {1, 2}, 1, true, 2},
    {"sparse_empty", HOST_DOUBLE, false, {1, 2}, 1, true, 0},
    {"complex", HOST_DOUBLE, true, {1, 2}, 2},
    {"column", HOST_DOUBLE, false, {2, 1}, 3},
    {"square", HOST_DOUBLE, false, {2, 2}, 3},
    {"empty", HOST_DOUBLE, false, {0, 0}, 3},
    {"cols3", HOST_DOUBLE, false, {1, 3}, 4},
    {"scalar", HOST_DOUBLE, false, {1, 1}, 4},
};

// Used for test names only, so "pix" may differ from the "pixelsize" of the message. The order is
// that of the input positions.
const char *const INPUT_NAMES[10] = {"x",      "y",     "z",    "r", "pix",
                                     "lambda", "sizeg", "flag", "N", "numthreads"};

struct MessageCase {
  std::string name;
  int32_t nlhs;
  int32_t nrhs;
  int position;       // the wrong input, or -1
  // Points into one of the two fault tables, which live as long as the program, so copies of a
  // case stay valid.
  const Fault *fault; // null for count cases
  int message;
};

std::vector<MessageCase> message_cases() {
  std::vector<MessageCase> cases;
  // A wrong number of inputs gives message 1 whatever the number of outputs: with two outputs as
  // well, the input count is judged first.
  for (int32_t nrhs : {0, 1, 8, 11, 12}) {
    for (int32_t nlhs : {0, 1, 2}) {
      cases.push_back({"inputs" + std::to_string(nrhs) + "_outputs" + std::to_string(nlhs), nlhs,
                       nrhs, -1, nullptr, 1});
    }
  }
  // With an accepted number of inputs, more than one output gives message 2.
  for (int32_t nrhs : {9, 10}) {
    for (int32_t nlhs : {2, 5}) {
      cases.push_back({"inputs" + std::to_string(nrhs) + "_outputs" + std::to_string(nlhs), nlhs,
                       nrhs, -1, nullptr, 2});
    }
  }
  for (int position = 0; position < 10; ++position) {
    // References, not copies: the cases keep the address of a fault, and the test below compares
    // addresses with those of the table.
    const std::vector<Fault> &faults = position == 6 ? SIZEG_FAULTS : SCALAR_FAULTS;
    for (const Fault &fault : faults) {
      for (int32_t nrhs : {9, 10}) {
        // Nine inputs have no position 9, so a wrong numthreads needs a call with ten.
        if (position == 9 && nrhs == 9) {
          continue;
        }
        // Ten inputs for positions 0 to 8 only for the first faults: the same paths otherwise.
        if (position < 9 && nrhs == 10 && &fault != &faults[0] && &fault != &faults[2]) {
          continue;
        }
        // The messages for inputs follow the two for counts, hence position + 3: x gives 3, sizeg
        // 9 and numthreads 12. A name reads like "sizeg_cols3_inputs9".
        cases.push_back({std::string(INPUT_NAMES[position]) + "_" + fault.name + "_inputs" +
                             std::to_string(nrhs),
                         1, nrhs, position, &fault, position + 3});
      }
    }
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Failures then show the case name instead of its bytes.
void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.name; }

class MessageTest : public ::testing::TestWithParam<std::tuple<Flavour, MessageCase>> {};

// Every case from a fresh load: in the Windows settings the notice comes first, also here.
TEST_P(MessageTest, FirstFailureEndsTheCallWithItsMessage) {
  const Flavour flavour = std::get<0>(GetParam());
  const MessageCase &c = std::get<1>(GetParam());
  Arrays arrays;
  Inputs in;
  std::vector<const mxArray *> inputs = make_inputs(arrays, in);
  // The nine regular inputs become ten with this numthreads. The vector always holds twelve, and
  // c.nrhs decides how many are passed.
  inputs.push_back(arrays.scalar(2));
  // Up to 12 inputs: the ones past ten are valid scalars too.
  inputs.push_back(arrays.scalar(1));
  inputs.push_back(arrays.scalar(1));
  if (c.fault != nullptr) {
    inputs[c.position] = make_fault(arrays, *c.fault);
    // A later wrong input must not be reached.
    if (c.position < 6) {
      // A 2x1 sizeg would give message 9, so a call that went on to a later input would show it in
      // both the message and the log.
      inputs[6] = arrays.doubles({2, 1}, {8, 8});
    } else if (c.position < 8) {
      // For a fault in sizeg or flag the second wrong input is N, a row of two values where a
      // scalar is needed.
      inputs[8] = arrays.row(0, 0);
    } else if (c.position == 8) {
      inputs[9] = arrays.row(2, 2);
    }
  }
  Module module(module_path(flavour));
  ASSERT_TRUE(module.loaded());
  // Counted after the inputs exist, so an equal count after the call means that it left no array
  // behind.
  const size_t live = host_live_arrays();
  const CallResult r = module.call(arrays, c.nlhs, inputs, c.nrhs);

  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, expected_message(flavour, c.message));
  EXPECT_EQ(r.identifier, "") << "zerpina ends its calls in mexErrMsgTxt, with no identifier";
  std::string expected_log = flavour == Flavour::Windows ? "printf\n" : "";
  // Count cases have no check lines at all: the counts are judged before any input is looked at.
  if (c.fault != nullptr) {
    expected_log += checks_until(c.position, c.fault->failing_check);
  }
  expected_log += "errmsg\n";
  EXPECT_EQ(log_text(r.log), expected_log);
  EXPECT_EQ(r.printed, flavour == Flavour::Windows ? std::string(ABOUT_TEXT) : std::string());
  EXPECT_EQ(r.out, nullptr);
  EXPECT_EQ(host_live_arrays(), live);
}

// GoogleTest needs unique names made of letters, digits and underscores. The prefix keeps the same
// case apart in the two settings, as in "windows_inputs8_outputs1".
std::string case_name(const ::testing::TestParamInfo<MessageTest::ParamType> &info) {
  return std::string(std::get<0>(info.param) == Flavour::Linux ? "linux_" : "windows_") +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageTest,
                         ::testing::Combine(::testing::Values(Flavour::Linux, Flavour::Windows),
                                            ::testing::ValuesIn(message_cases())),
                         case_name);

// GoogleTest builds a new fixture for each test, so the module and arrays are shared by the calls
// within one test only. Being declared last, arrays is destroyed first, while the module still
// exists.
class GatewayTest : public ::testing::Test {
protected:
  Module module{ZERPINA_MODULE_PATH};
  Arrays arrays;
};

// The reference for the images. It takes neither flag nor a thread count, so a match shows that
// they did not alter the result. rows and cols must be non-negative and fit int32_t: the casts
// drop fractions but do not clamp.
std::vector<double> direct_image(const Inputs &in) {
  ModelParams p{};
  p.x = in.x;
  p.y = in.y;
  p.z = in.z;
  p.r = in.r;
  p.pix = in.pix;
  p.lambda = in.lambda;
  p.N = in.N;
  p.rows = int32_t(in.rows);
  p.cols = int32_t(in.cols);
  std::vector<double> image(size_t(p.rows) * size_t(p.cols));
  // EXPECT rather than ASSERT, as an ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(compute_model(p, image.data()));
  return image;
}

// Bit for bit: NaN payloads and signed zeros included.
bool same_bits(const mxArray *out, const std::vector<double> &image) {
  // The sizes are compared first so that memcmp cannot run past the shorter one, and empty images
  // skip it as their data pointers may be null. The shape is not compared: 24x20 and 20x24 both
  // hold 480 elements, so tests that care use dims_of.
  return host_element_count(out) == image.size() &&
         (image.empty() || std::memcmp(host_real_data(const_cast<mxArray *>(out)), image.data(),
                                       image.size() * sizeof(double)) == 0);
}

TEST_F(GatewayTest, AcceptedCallsReadInOrderAndNeverReadFlag) {
  Inputs in;
  std::vector<const mxArray *> inputs = make_inputs(arrays, in);
  CallResult r = module.call(arrays, 1, inputs);
  ASSERT_FALSE(r.failed) << r.error;
  // All checks come before the first read, and the reads before the thread count is set and the
  // output created. Without numthreads the count is 6.
  EXPECT_EQ(log_text(r.log), checks_until(8, kLastCheck) + image_reads(9) +
                                 "setthreads 6\ncreate 24 20\ngetpr out\n");

  inputs.push_back(arrays.scalar(3));
  r = module.call(arrays, 1, inputs);
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_EQ(log_text(r.log), checks_until(9, kLastCheck) + image_reads(10) +
                                 "setthreads 3\ncreate 24 20\ngetpr out\n");
  EXPECT_EQ(r.printed, "");
}

// With nine inputs passed, a tenth array beyond them is not looked at, however wrong.
TEST_F(GatewayTest, NineInputsIgnoreWhatFollows) {
  std::vector<const mxArray *> inputs = make_inputs(arrays, Inputs{});
  inputs.push_back(arrays.make(HOST_CHAR, false, {1, 5}));
  const CallResult r = module.call(arrays, 0, inputs, 9);
  ASSERT_FALSE(r.failed) << r.error;
  // The check and read lines end in the input's position, so this catches any operation on input
  // 9.
  EXPECT_EQ(log_text(r.log).find(" 9\n"), std::string::npos);
}

TEST_F(GatewayTest, FailedCallChangesNothing) {
  std::vector<const mxArray *> inputs = make_inputs(arrays, Inputs{});
  inputs.push_back(arrays.scalar(3));
  ASSERT_FALSE(module.call(arrays, 1, inputs).failed);
  // The setting can be seen from here because the module and the test share one OpenMP runtime and
  // the call runs on this thread.
  ASSERT_EQ(omp_get_max_threads(), 3);

  // numthreads itself is valid and N is wrong: a gateway that set the count before finishing its
  // checks would leave 5 instead of 3.
  inputs[9] = arrays.scalar(5);
  inputs[8] = arrays.row(0, 0);
  const size_t live = host_live_arrays();
  const CallResult r = module.call(arrays, 1, inputs);
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(log_text(r.log), checks_until(8, kLastCheck) + "errmsg\n");
  EXPECT_EQ(omp_get_max_threads(), 3);
  EXPECT_EQ(r.out, nullptr);
  EXPECT_EQ(host_live_arrays(), live);
}

// The thread count that a numthreads value gives, each call following one that set 2: counts
// above the larger of the processors and 6 are lowered to it.
TEST_F(GatewayTest, ThreadCount) {
  const double inf = std::numeric_limits<double>::infinity();
  // With 4 processors the cap is 6, with 16 it is 16. It is never below 6, so the default and the
  // 6.5 row hold on any machine.
  const int64_t cap = std::max(omp_get_num_procs(), 6);
  const double c = double(cap);
  const struct {
    double numthreads;
    bool given;
    int64_t expected;
  } cases[] = {
      {0, false, 6},
      {2.9, true, 2},
      {0, true, 0},
      {-0.5, true, 0},
      {-2.7, true, -2},
      {6.5, true, 6},
      {c - 0.5, true, cap - 1},
      {c + 0.9, true, cap},
      {c + 1, true, cap},
      {1024, true, cap},
      {1e5, true, cap},
      {2147483648.0, true, cap},
      {inf, true, cap},
      {-inf, true, INT32_MIN},
      {std::nan(""), true, 0},
  };
  Inputs in;
  in.rows = 4;
  in.cols = 3;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numthreads);
    std::vector<const mxArray *> inputs = make_inputs(arrays, in);
    inputs.push_back(arrays.scalar(2));
    // Sets 2 first, so that a call without numthreads has to go back to 6 and cannot pass by
    // keeping the former count.
    ASSERT_FALSE(module.call(arrays, 1, inputs).failed);
    if (!c.given) {
      inputs.pop_back();
    } else {
      inputs.back() = arrays.scalar(c.numthreads);
    }
    const CallResult r = module.call(arrays, 1, inputs);
    ASSERT_FALSE(r.failed) << r.error;
    const std::string text = log_text(r.log);
    // The text after the number ends it, so an expected 6 does not match "setthreads 64", and it
    // requires the creation to follow at once.
    EXPECT_NE(text.find("setthreads " + std::to_string(c.expected) + "\ncreate"), std::string::npos)
        << text;
    EXPECT_TRUE(same_bits(r.out, direct_image(in)));
  }
}

// The sizes given to the matrix creation and what the host made of them.
TEST_F(GatewayTest, SizeConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double rows, cols;
    // What the gateway passes on: cut towards zero, limited to the int32_t range, NaN as 0.
    // Negative sizes are passed as they are and the host makes them 0, so -7.9 is created as -7
    // and ends as 0 rows.
    int64_t created_rows, created_cols;
    std::vector<size_t> dims; // empty: the host could not create it and ended the call
  } cases[] = {
      {48.9, 64.2, 48, 64, {48, 64}},
      {-0.5, 3, 0, 3, {0, 3}},
      {-7.9, 3, -7, 3, {0, 3}},
      {0, 0, 0, 0, {0, 0}},
      {std::nan(""), 4, 0, 4, {0, 4}},
      {5, -inf, 5, INT32_MIN, {5, 0}},
      {3e9, 0, INT32_MAX, 0, {size_t(INT32_MAX), 0}},
      {inf, 1, INT32_MAX, 1, {}},
      {2147483647.9, 2147483647.9, INT32_MAX, INT32_MAX, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    Inputs in;
    in.rows = c.rows;
    in.cols = c.cols;
    const std::vector<const mxArray *> inputs = make_inputs(arrays, in);
    const size_t live = host_live_arrays();
    const CallResult r = module.call(arrays, 1, inputs);
    const std::string text = log_text(r.log);
    const std::string create =
        "create " + std::to_string(c.created_rows) + " " + std::to_string(c.created_cols) + "\n";
    ASSERT_NE(text.find(create), std::string::npos) << text;
    // An empty list marks the refusal; a matrix without elements is listed with its dimensions,
    // such as {0, 3}. INT32_MAX x 0 can be created, INT32_MAX x 1 cannot.
    if (c.dims.empty()) {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.error, "Out of memory. The matrix could not be created.");
      // The subtraction cannot wrap, as the search above already found create in the text. No
      // errmsg line follows because the host, not the gateway, ended the call.
      EXPECT_EQ(text.substr(text.size() - create.size()), create); // nothing after it
      EXPECT_EQ(host_live_arrays(), live);
      continue;
    }
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(dims_of(r.out), c.dims);
    // Of the rows above only 48.9 x 64.2 has elements; it is compared with a direct 48 x 64 image.
    if (c.dims[0] * c.dims[1] > 0) {
      Inputs truncated = in;
      truncated.rows = double(c.dims[0]);
      truncated.cols = double(c.dims[1]);
      EXPECT_TRUE(same_bits(r.out, direct_image(truncated)));
    }
  }
}

// MATLAB allows the first output to be set even when none is requested, and shows it as ans.
TEST_F(GatewayTest, NoOutputRequestedStillFillsSlotZero) {
  Inputs in;
  const CallResult r = module.call(arrays, 0, make_inputs(arrays, in));
  ASSERT_FALSE(r.failed) << r.error;
  ASSERT_NE(r.out, nullptr);
  EXPECT_EQ(dims_of(r.out), (std::vector<size_t>{24, 20}));
  EXPECT_TRUE(same_bits(r.out, direct_image(in)));
}

TEST_F(GatewayTest, FlagHasNoEffect) {
  Inputs in;
  in.N = 1;
  const std::vector<double> reference = direct_image(in);
  // The log test shows that flag is not fetched; this one shows that the image stays the same,
  // also for values that are not finite.
  for (double flag :
       {0.0, 1.0, -7.5, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    in.flag = flag;
    const CallResult r = module.call(arrays, 1, make_inputs(arrays, in));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_TRUE(same_bits(r.out, reference)) << "flag " << flag;
  }
}

// Both modes, with the default and other thread counts, equal compute_model called directly.
TEST_F(GatewayTest, MatrixEqualsComputeModel) {
  const struct {
    double N, rows, cols, numthreads;
  } cases[] = {{0, 33, 17, 0}, {1, 33, 17, 0}, {2.5, 16, 40, 3}, {0.5, 64, 64, 1}, {0, 1, 1, 8}};
  // A numthreads of 0 means here that the input is left out, not that 0 is passed. The last row
  // asks for 8 threads for a single pixel, which a machine with 4 processors lowers to 6.
  for (const auto &c : cases) {
    SCOPED_TRACE("N " + std::to_string(c.N) + " threads " + std::to_string(c.numthreads));
    Inputs in;
    in.N = c.N;
    in.rows = c.rows;
    in.cols = c.cols;
    std::vector<const mxArray *> inputs = make_inputs(arrays, in);
    if (c.numthreads > 0) {
      inputs.push_back(arrays.scalar(c.numthreads));
    }
    const CallResult r = module.call(arrays, 1, inputs);
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_TRUE(same_bits(r.out, direct_image(in)));
  }
}

// The notice once per load, before the tests of the first call, and nothing from later calls.
TEST(AboutNotice, OncePerLoadBeforeAnything) {
  Arrays arrays;
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    // Declared inside the loop so that each pass ends by unloading the module. With one module for
    // both passes, the second would find the notice already given.
    Module module(ZERPINA_WINMSGS_MODULE_PATH);
    ASSERT_TRUE(module.loaded());
    // No inputs at all: the notice comes even before the input count is judged, and this failed
    // call uses it up, so the next one prints nothing.
    CallResult r = module.call(arrays, 1, {});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, expected_message(Flavour::Windows, 1));
    EXPECT_EQ(r.printed, std::string(ABOUT_TEXT));
    EXPECT_EQ(log_text(r.log), "printf\nerrmsg\n");

    r = module.call(arrays, 1, {});
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(log_text(r.log), "errmsg\n");
    // An accepted call stays silent too, so the notice is not merely held back by errors.
    r = module.call(arrays, 1, make_inputs(arrays, Inputs{}));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.printed, "");
  }
}

} // namespace
