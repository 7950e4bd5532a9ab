// zerpina_detect.mexa64 through the stand-in host: the messages, their identifiers and the host
// operations up to each, a frame of known particles found (and byte for byte what
// detect_particles gives), thread counts, a margin, missing pixels, and frames with nothing to
// report.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "detect.h"
#include "mex_call.h"

using namespace zerpina;

namespace {

const std::string kUsage = "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange)";
const std::string kUsageLong = "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange"
                               "[,threshold=5[,numthreads=6]])";
const std::string kUsageOptions =
    "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange[,threshold=5[,"
    "numthreads=6]][,'Model','opaque'][,'Margin',M=0])";
const std::string kModelMessage =
    "Error: argument Model is not correct, options come in pairs 'Model', 'interference', "
    "'Model', 'opaque' or 'Margin', M\n" +
    kUsageOptions;
// The identifiers' last parts, by position (8 and 9: a pair 'Margin', M).
const char *const kInputs[10] = {"frame",  "pix",       "lambda",     "N",     "zrange",
                                 "rrange", "threshold", "numthreads", "Model", "Margin"};

// Lengths in micrometres; a frame of three particles on an offset, small so that calls are quick.
constexpr double kPix = 5.5, kLambda = 0.532, kN = 1.0, kOffset = 1.0, kNoise = 0.003;
constexpr int32_t kRows = 128, kCols = 120;
constexpr int32_t kCount = 3;
// x y z r a c (c unused by the frame, which has one offset).
const double kTruth[kCount][6] = {{-150.0, 110.0, 20000.0, 15.0, 1.0, 0.0},
                                  {140.0, -120.0, 35000.0, 20.0, 1.2, 0.0},
                                  {60.0, 170.0, 12000.0, 10.0, 0.9, 0.0}};
const double kZrange[2] = {8000.0, 50000.0};
const double kRrange[2] = {5.0, 30.0};

// The frame: zerpina's sum of the particles plus Gaussian noise of kNoise from a generator of our
// own (Park-Miller with Box-Muller), the same numbers on every platform.
std::vector<double> make_frame(const double *particles = &kTruth[0][0], int32_t count = kCount) {
  std::vector<double> frame(size_t(kRows) * size_t(kCols));
  EXPECT_TRUE(
      model_many(particles, count, kOffset, kPix, kLambda, kN, kRows, kCols, frame.data(), 1));
  uint64_t seed = 20261225;
  const auto uniform = [&seed] {
    seed = (16807 * seed) % 2147483647;
    return double(seed) / 2147483647.0;
  };
  for (double &v : frame) {
    const double u1 = uniform(), u2 = uniform();
    v += kNoise * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  return frame;
}

// A good call: frame, pix, lambda, N, zrange, rrange (a case may replace or add inputs).
std::vector<const mxArray *> good_inputs(Arrays &arrays, const std::vector<double> &frame,
                                         int32_t rows = kRows, int32_t cols = kCols) {
  return {array_of(arrays, {size_t(rows), size_t(cols)}, frame),
          arrays.scalar(kPix),
          arrays.scalar(kLambda),
          arrays.scalar(kN),
          arrays.row(kZrange[0], kZrange[1]),
          arrays.row(kRrange[0], kRrange[1])};
}

// D, S and info that the module must give: detect_particles called directly, in K x n layout.
struct Expected {
  std::vector<double> D, S, info;
  int32_t count = 0;
};

Expected detect_directly(const std::vector<double> &frame, int32_t rows, int32_t cols,
                         double threshold = 5.0, int32_t model = kModelInterference,
                         int32_t margin = 0) {
  Expected e;
  const DetectFrame f{frame.empty() ? &kOffset : frame.data(), rows, cols, kPix, kLambda, kN};
  DetectOptions options;
  options.zmin = kZrange[0];
  options.zmax = kZrange[1];
  options.rmin = kRrange[0];
  options.rmax = kRrange[1];
  options.threshold = threshold;
  options.model = model;
  options.margin = margin;
  Detection d;
  EXPECT_TRUE(detect_particles(f, options, &d)) << detect_status_message(d.status);
  e.count = d.count;
  const size_t n = size_t(d.count);
  e.D.resize(6 * n);
  e.S.resize(6 * n);
  e.info.resize(4 * n);
  for (size_t k = 0; k < n; ++k) {
    const DetectedParticle &p = d.particles[k];
    for (size_t j = 0; j < 6; ++j) {
      e.D[j * n + k] = p.params[j];
      e.S[j * n + k] = p.errors[j];
    }
    e.info[k] = p.snr;
    e.info[n + k] = p.variance;
    e.info[2 * n + k] = p.iterations;
    e.info[3 * n + k] = p.status;
  }
  free_detection(&d);
  return e;
}

// The checks of one input, each a line, ending with the failing one (or all of them): the frame's,
// or a scalar's or range's whose value is read. A frame of a class other than double is also asked
// for its class.
enum class Kind { Frame, FrameOtherClass, Value };
std::string checks_of(int position, Kind kind, int failing = 99) {
  const std::vector<std::string> names =
      kind == Kind::Frame
          ? std::vector<std::string>{"isdouble", "issparse", "iscomplex", "ndims", "dims"}
      : kind == Kind::FrameOtherClass
          ? std::vector<std::string>{"isdouble",  "getclassid", "issparse",
                                     "iscomplex", "ndims",      "dims"}
          : std::vector<std::string>{"isdouble", "issparse", "iscomplex", "getm", "getn", "getpr"};
  std::string text;
  for (int c = 0; c < int(names.size()) && c <= failing; ++c) {
    text += names[size_t(c)] + " " + std::to_string(position) + "\n";
  }
  return text;
}

std::string checks_until(int position, int failing, HostClass frame_class = HOST_DOUBLE) {
  std::string text;
  for (int p = 0; p <= position; ++p) {
    const Kind frame = frame_class == HOST_DOUBLE ? Kind::Frame : Kind::FrameOtherClass;
    const Kind kind = p == 0 ? frame : Kind::Value;
    text += checks_of(p, kind, p < position ? 99 : failing);
  }
  return text;
}

std::string message_of(int position) {
  const std::string value = " is not correct, it should be a real double scalar ";
  const std::string range = " is not correct, it should be a 1x2 matrix [min max] with "
                            "0 < min <= max, both finite\n";
  switch (position) {
  case 0:
    return "Error: argument frame is not correct, it should be a real numeric rows x cols "
           "matrix\n" +
           kUsage;
  case 1:
    return "Error: argument pix" + value + "> 0, finite\n" + kUsage;
  case 2:
    return "Error: argument lambda" + value + "> 0, finite\n" + kUsage;
  case 3:
    return "Error: argument N" + value + ">= 0, finite\n" + kUsage;
  case 4:
    return "Error: argument zrange" + range + kUsage;
  case 5:
    return "Error: argument rrange" + range + kUsage;
  case 6:
    return "Error: argument threshold" + value + "> 0, finite\n" + kUsageLong;
  case 7:
    return "Error: argument numthreads is not correct, it should be a real double scalar, a whole "
           "number >= 0\n" +
           kUsageLong;
  default:
    return "Error: argument Margin is not correct, it should be a real double scalar, a whole "
           "number >= 0, at most the frame's shorter side and 1048576\n" +
           kUsageOptions;
  }
}

TEST(DetectModule, CountsEndWithTheUsageLine) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  std::vector<const mxArray *> ten = good_inputs(arrays, make_frame());
  for (int i = 0; i < 4; ++i) {
    ten.push_back(arrays.scalar(5));
  }
  const struct {
    int32_t nlhs, nrhs;
    std::string message;
  } cases[] = {
      {1, 0, kUsage},
      {1, 5, kUsage},
      {4, 2, kUsage},
      {4, 6, "Too many output arguments!\n" + kUsage},
      {5, 9, "Too many output arguments!\n" + kUsage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.nrhs) + " inputs, " + std::to_string(c.nlhs) + " outputs");
    const Outputs o = module.call(arrays, c.nlhs, ten, c.nrhs);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.identifier,
              c.message[0] == 'U' ? "zerpina:detect:inputCount" : "zerpina:detect:outputCount");
    EXPECT_EQ(o.log, "errmsg\n");
  }
}

// Each wrong input ends the call with its own message after exactly the checks before it; a wrong
// input after it is never looked at, and nothing is created.
TEST(DetectModule, EachInputHasItsMessageInCallOrder) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // name, position, class, complex, dims, values (for a double of the right shape), failing check
  const struct {
    const char *name;
    int position;
    HostClass cls;
    bool complex;
    std::vector<size_t> dims;
    std::vector<double> values;
    int failing;
  } cases[] = {
      {"frame_logical", 0, HOST_LOGICAL, false, {kRows, kCols}, {}, 1},
      {"frame_complex", 0, HOST_DOUBLE, true, {kRows, kCols}, {}, 2},
      {"frame_4d", 0, HOST_DOUBLE, false, {8, 8, 1, 2}, {}, 3},
      {"frame_stack_of_2", 0, HOST_DOUBLE, false, {8, 8, 2}, {}, 99},
      {"frame_stack_of_0", 0, HOST_DOUBLE, false, {8, 8, 0}, {}, 99},
      {"pix_int32", 1, HOST_INT32, false, {1, 1}, {}, 0},
      {"pix_1x2", 1, HOST_DOUBLE, false, {1, 2}, {}, 4},
      {"pix_zero", 1, HOST_DOUBLE, false, {1, 1}, {0.0}, 99},
      {"pix_nan", 1, HOST_DOUBLE, false, {1, 1}, {nan}, 99},
      {"lambda_complex", 2, HOST_DOUBLE, true, {1, 1}, {}, 2},
      {"lambda_negative", 2, HOST_DOUBLE, false, {1, 1}, {-0.5}, 99},
      {"N_empty", 3, HOST_DOUBLE, false, {0, 0}, {}, 3},
      {"N_negative", 3, HOST_DOUBLE, false, {1, 1}, {-1.0}, 99},
      {"N_inf", 3, HOST_DOUBLE, false, {1, 1}, {inf}, 99},
      {"zrange_2x1", 4, HOST_DOUBLE, false, {2, 1}, {}, 3},
      {"zrange_reversed", 4, HOST_DOUBLE, false, {1, 2}, {5e4, 8e3}, 99},
      {"zrange_from_0", 4, HOST_DOUBLE, false, {1, 2}, {0, 8e3}, 99},
      {"rrange_inf", 5, HOST_DOUBLE, false, {1, 2}, {5, inf}, 99},
      {"rrange_single", 5, HOST_SINGLE, false, {1, 2}, {}, 0},
      {"threshold_zero", 6, HOST_DOUBLE, false, {1, 1}, {0.0}, 99},
      {"threshold_nan", 6, HOST_DOUBLE, false, {1, 1}, {nan}, 99},
      {"threshold_logical", 6, HOST_LOGICAL, false, {1, 1}, {}, 0},
      {"numthreads_1x2", 7, HOST_DOUBLE, false, {1, 2}, {}, 4},
      {"numthreads_uint8", 7, HOST_UINT8, false, {1, 1}, {}, 0},
      {"numthreads_fraction", 7, HOST_DOUBLE, false, {1, 1}, {2.5}, 99},
      {"numthreads_negative", 7, HOST_DOUBLE, false, {1, 1}, {-1.0}, 99},
      {"numthreads_nan", 7, HOST_DOUBLE, false, {1, 1}, {nan}, 99},
      {"numthreads_inf", 7, HOST_DOUBLE, false, {1, 1}, {inf}, 99},
      {"margin_complex", 9, HOST_DOUBLE, true, {1, 1}, {}, 2},
      {"margin_fraction", 9, HOST_DOUBLE, false, {1, 1}, {0.5}, 99},
      {"margin_negative", 9, HOST_DOUBLE, false, {1, 1}, {-4.0}, 99},
      {"margin_inf", 9, HOST_DOUBLE, false, {1, 1}, {inf}, 99},
      {"margin_beyond_the_shorter_side", 9, HOST_DOUBLE, false, {1, 1}, {double(kCols) + 1}, 99},
      {"margin_2^31", 9, HOST_DOUBLE, false, {1, 1}, {2147483648.0}, 99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Arrays arrays;
    std::vector<const mxArray *> in = good_inputs(arrays, {});
    in.push_back(arrays.scalar(5));
    in.push_back(arrays.scalar(2));
    in.push_back(text_of(arrays, "Margin"));
    in.push_back(arrays.scalar(0));
    mxArray *wrong = arrays.make(c.cls, c.complex, c.dims);
    if (!c.values.empty()) {
      std::memcpy(host_real_data(wrong), c.values.data(), c.values.size() * sizeof(double));
    }
    in[size_t(c.position)] = wrong;
    if (c.position < 7) {
      in[size_t(c.position) + 1] = arrays.make(HOST_CHAR, false, {1, 3});
    }
    const size_t live = host_live_arrays();
    const Outputs o = module.call(arrays, 3, in);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, message_of(c.position));
    EXPECT_EQ(o.identifier, std::string("zerpina:detect:") + kInputs[c.position]);
    // A seventh input that is no double is asked whether it is text (a pair's name); the pair's
    // name is read as 'model' (five long: its length alone) and then as 'margin'.
    std::string probe = c.position == 6 && c.cls != HOST_DOUBLE ? "getclassid 6\n" : "";
    if (c.position == 9) {
      probe = "getclassid 8\nndims 8\ngetm 8\ngetn 8\ngetclassid 8\nndims 8\ngetm 8\ngetn 8\n"
              "getdata 8\n" +
              checks_of(9, Kind::Value, c.failing);
    }
    const int checked = c.position == 9 ? 7 : c.position;
    const int failing = c.position == 9 ? 99 : c.failing;
    EXPECT_EQ(o.log, checks_until(checked, failing, c.position == 0 ? c.cls : HOST_DOUBLE) + probe +
                         "errmsg\n");
    EXPECT_EQ(o.out[0], nullptr);
    EXPECT_EQ(host_live_arrays(), live);
  }
}

// 'Model' and its value after the six inputs, after the threshold, or after both: the
// detection of detect_particles with that model, bit for bit; a wrong name or value, or a
// name without a value, ends the call with the model's message.
TEST(DetectModule, ModelIsANameValuePair) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  const std::vector<double> frame = make_frame();
  const Expected interference = detect_directly(frame, kRows, kCols);
  const Expected opaque = detect_directly(frame, kRows, kCols, 5.0, kModelOpaque);
  const Expected strict = detect_directly(frame, kRows, kCols, 8.0, kModelOpaque);
  const struct {
    const char *name;
    std::vector<const mxArray *> extra;
    const Expected *expected; // null: the call fails with model_message
  } cases[] = {
      {"interference", {text_of(arrays, "Model"), text_of(arrays, "interference")}, &interference},
      {"opaque", {text_of(arrays, "model"), text_of(arrays, "OPAQUE")}, &opaque},
      {"after the threshold",
       {arrays.scalar(8), text_of(arrays, "Model"), text_of(arrays, "opaque")},
       &strict},
      {"after numthreads",
       {arrays.scalar(8), arrays.scalar(2), text_of(arrays, "Model"), text_of(arrays, "opaque")},
       &strict},
      {"unknown value", {text_of(arrays, "Model"), text_of(arrays, "dark")}, nullptr},
      {"two names", {text_of(arrays, "Model"), text_of(arrays, "Model")}, nullptr},
      {"a name of neither", {text_of(arrays, "Margins"), arrays.scalar(2)}, nullptr},
      {"a margin as the ninth input",
       {arrays.scalar(8), arrays.scalar(2), arrays.scalar(30)},
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const mxArray *> in = good_inputs(arrays, frame);
    in.insert(in.end(), c.extra.begin(), c.extra.end());
    const Outputs o = module.call(arrays, 3, in);
    if (c.expected == nullptr) {
      EXPECT_TRUE(o.failed);
      EXPECT_EQ(o.error, kModelMessage);
      EXPECT_EQ(o.identifier, "zerpina:detect:Model");
      continue;
    }
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_TRUE(same_bits(values_of(o.out[0]), c.expected->D));
    EXPECT_TRUE(same_bits(values_of(o.out[1]), c.expected->S));
    EXPECT_TRUE(same_bits(values_of(o.out[2]), c.expected->info));
  }
}

// The three particles are found where they are, and the outputs are detect_particles' byte for
// byte, for every thread count; the count set is zerpina's (capped, 6 by default).
TEST(DetectModule, FindsTheParticlesOfAFrameForAnyThreadCount) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  const std::vector<double> frame = make_frame();
  const Expected e = detect_directly(frame, kRows, kCols);
  ASSERT_EQ(e.count, kCount);
  for (int32_t t = 0; t < kCount; ++t) {
    SCOPED_TRACE("particle " + std::to_string(t));
    // The found particle nearest to particle t, within half a pixel and its uncertainties.
    int32_t best = -1;
    double best_distance = 0.0;
    for (int32_t k = 0; k < e.count; ++k) {
      const double d =
          std::hypot(e.D[size_t(k)] - kTruth[t][0], e.D[size_t(kCount + k)] - kTruth[t][1]);
      if (best < 0 || d < best_distance) {
        best = k;
        best_distance = d;
      }
    }
    EXPECT_LT(best_distance, 0.5 * kPix);
    for (int32_t j = 0; j < 5; ++j) {
      const size_t at = size_t(j * kCount + best);
      EXPECT_NEAR(e.D[at], kTruth[t][j], 5 * e.S[at]) << "parameter " << j;
    }
    EXPECT_NEAR(e.D[size_t(5 * kCount + best)], kOffset, 0.01);
    EXPECT_GT(e.info[size_t(3 * kCount + best)], 0.0) << "the last fit did not converge";
  }
  for (int32_t k = 1; k < kCount; ++k) {
    EXPECT_GE(e.info[size_t(k - 1)], e.info[size_t(k)]) << "not sorted by snr";
  }

  const int64_t cap = std::max(omp_get_num_procs(), 6);
  const struct {
    bool given;
    double numthreads;
    int64_t set;
  } cases[] = {{false, 0, 6}, {true, 1, 1}, {true, 2, 2}, {true, 0, 0}, {true, 1e6, cap}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numthreads);
    std::vector<const mxArray *> in = good_inputs(arrays, frame);
    in.push_back(arrays.scalar(5.0));
    if (c.given) {
      in.push_back(arrays.scalar(c.numthreads));
    }
    const Outputs o = module.call(arrays, 3, in);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(o.log, checks_until(c.given ? 7 : 6, 99) +
                         "getpr 0\ngetpr 1\ngetpr 2\ngetpr 3\n"
                         "getpr 4\ngetpr 5\ngetpr 6\n" +
                         (c.given ? "getpr 7\n" : "") + "setthreads " + std::to_string(c.set) +
                         "\ncreate 3 6\ngetpr out\n"
                         "create 3 6\ngetpr out\ncreate 3 4\ngetpr out\n");
    EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{kCount, 6}));
    EXPECT_EQ(dims_of(o.out[1]), (std::vector<size_t>{kCount, 6}));
    EXPECT_EQ(dims_of(o.out[2]), (std::vector<size_t>{kCount, 4}));
    EXPECT_TRUE(same_bits(values_of(o.out[0]), e.D));
    EXPECT_TRUE(same_bits(values_of(o.out[1]), e.S));
    EXPECT_TRUE(same_bits(values_of(o.out[2]), e.info));
  }
}

// A particle centred beyond the last row is found with a 'Margin' pair, as detect_particles finds
// it with that margin (byte for byte), and not without one, after the positional inputs or beside
// 'Model' (the last pair of a name counts); a margin of the frame's shorter side is taken, and on
// an empty frame any margin in range.
TEST(DetectModule, AMarginFindsAParticleCentredBeyondTheEdge) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  const double outside[6] = {(0.5 * kRows + 15) * kPix, -40.0, 20000.0, 18.0, 1.0, 0.0};
  const std::vector<double> frame = make_frame(outside, 1);
  const Expected none = detect_directly(frame, kRows, kCols);
  EXPECT_EQ(none.count, 0) << "outside the searched area without a margin";
  for (int32_t margin : {30, kCols}) {
    SCOPED_TRACE(margin);
    const Expected e = detect_directly(frame, kRows, kCols, 5.0, kModelInterference, margin);
    const Expected dark = detect_directly(frame, kRows, kCols, 5.0, kModelOpaque, margin);
    const struct {
      std::vector<const mxArray *> extra;
      const Expected *expected;
    } calls[] = {
        {{arrays.scalar(5), arrays.scalar(2), text_of(arrays, "Margin"), arrays.scalar(margin)},
         &e},
        {{text_of(arrays, "margin"), arrays.scalar(3), text_of(arrays, "MARGIN"),
          arrays.scalar(margin)},
         &e},
        {{text_of(arrays, "Margin"), arrays.scalar(margin), text_of(arrays, "Model"),
          text_of(arrays, "opaque")},
         &dark},
    };
    for (const auto &call : calls) {
      std::vector<const mxArray *> in = good_inputs(arrays, frame);
      in.insert(in.end(), call.extra.begin(), call.extra.end());
      const Outputs o = module.call(arrays, 3, in);
      ASSERT_FALSE(o.failed) << o.error;
      EXPECT_TRUE(same_bits(values_of(o.out[0]), call.expected->D));
      EXPECT_TRUE(same_bits(values_of(o.out[2]), call.expected->info));
    }
    if (margin == 30) {
      ASSERT_EQ(e.count, 1);
      EXPECT_NEAR(e.D[0], outside[0], 0.5 * kPix);
    }
  }
  std::vector<const mxArray *> in = good_inputs(arrays, {}, 0, 0);
  in.push_back(text_of(arrays, "Margin"));
  in.push_back(arrays.scalar(1048576.0));
  const Outputs o = module.call(arrays, 3, in);
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{0, 6}));
}

// Camera data: a uint16 or single frame is read as the doubles of its values, so counts a camera
// gives (whole numbers, exact in both classes) find the very particles of the same counts as double.
template <typename T>
mxArray *frame_as(Arrays &arrays, HostClass cls, const std::vector<double> &values) {
  mxArray *a = arrays.make(cls, false, {size_t(kRows), size_t(kCols)});
  T *to = static_cast<T *>(host_real_data(a));
  for (size_t i = 0; i < values.size(); ++i) {
    to[i] = static_cast<T>(values[i]);
  }
  return a;
}

TEST(DetectModule, CameraFramesAreReadAsTheirValues) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  std::vector<double> counts = make_frame();
  for (double &v : counts) {
    v = std::round(1000.0 * v); // about 1000 counts on the offset, noise of 3 counts
  }
  const Expected e = detect_directly(counts, kRows, kCols);
  ASSERT_EQ(e.count, kCount);
  const struct {
    HostClass cls;
    mxArray *(*make)(Arrays &, HostClass, const std::vector<double> &);
  } classes[] = {{HOST_UINT16, frame_as<uint16_t>}, {HOST_SINGLE, frame_as<float>}};
  for (const auto &c : classes) {
    SCOPED_TRACE(int(c.cls));
    Arrays arrays;
    std::vector<const mxArray *> in = good_inputs(arrays, {});
    in[0] = c.make(arrays, c.cls, counts);
    const size_t live = host_live_arrays();
    const Outputs o = module.call(arrays, 3, in);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_TRUE(same_bits(values_of(o.out[0]), e.D));
    EXPECT_TRUE(same_bits(values_of(o.out[1]), e.S));
    EXPECT_TRUE(same_bits(values_of(o.out[2]), e.info));
    EXPECT_EQ(host_live_arrays(), live + 3); // the outputs, and no copy left behind
  }
}

// Missing pixels (NaN, Inf) leave the particles found; fewer outputs create fewer matrices and
// give the same D; the threshold given is the one used.
TEST(DetectModule, MissingPixelsOutputsAndThreshold) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  std::vector<double> frame = make_frame();
  // A dead column and a few saturated pixels, away from and across the particles.
  for (int32_t j = 0; j < kRows; ++j) {
    frame[size_t(5 * kRows + j)] = std::nan("");
  }
  frame[size_t(60 * kRows + 30)] = std::numeric_limits<double>::infinity();
  frame[size_t(90 * kRows + 100)] = -std::numeric_limits<double>::infinity();
  const Expected e = detect_directly(frame, kRows, kCols);
  EXPECT_EQ(e.count, kCount);
  for (int32_t nlhs : {0, 1, 2}) {
    const Outputs o = module.call(arrays, nlhs, good_inputs(arrays, frame));
    ASSERT_FALSE(o.failed) << o.error;
    size_t creations = 0;
    for (size_t at = o.log.find("create"); at != std::string::npos;
         at = o.log.find("create", at + 1)) {
      ++creations;
    }
    EXPECT_EQ(creations, size_t(std::max(nlhs, 1)));
    EXPECT_TRUE(same_bits(values_of(o.out[0]), e.D));
    EXPECT_TRUE(std::all_of(e.D.begin(), e.D.end(), [](double v) { return std::isfinite(v); }));
  }
  // A threshold given is the detector's (a particle's snr is that of the pass that found it, so
  // no count is promised here; a threshold above every snr gives none, below).
  const double threshold = 30.0;
  const Expected strong = detect_directly(frame, kRows, kCols, threshold);
  std::vector<const mxArray *> in = good_inputs(arrays, frame);
  in.push_back(arrays.scalar(threshold));
  const Outputs o = module.call(arrays, 3, in);
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_TRUE(same_bits(values_of(o.out[0]), strong.D));
  EXPECT_TRUE(same_bits(values_of(o.out[2]), strong.info));
}

// An empty frame, a frame of missing pixels only, and none above the threshold: K = 0, outputs
// of the right widths.
TEST(DetectModule, NothingToReportGivesEmptyOutputs) {
  Loaded module(ZERPINA_DETECT_MODULE_PATH);
  Arrays arrays;
  const std::vector<double> frame = make_frame();
  const std::vector<double> missing(size_t(kRows) * size_t(kCols), std::nan(""));
  const struct {
    const char *name;
    std::vector<size_t> dims;
    const std::vector<double> *values;
    double threshold;
  } cases[] = {
      {"0 x 0", {0, 0}, nullptr, 5.0},
      {"0 x 7", {0, 7}, nullptr, 5.0},
      {"9 x 0", {9, 0}, nullptr, 5.0},
      {"all missing", {kRows, kCols}, &missing, 5.0},
      {"threshold 1e9", {kRows, kCols}, &frame, 1e9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const mxArray *> in = good_inputs(arrays, {});
    in[0] = array_of(arrays, c.dims, c.values != nullptr ? *c.values : std::vector<double>());
    in.push_back(arrays.scalar(c.threshold));
    const Outputs o = module.call(arrays, 3, in);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{0, 6}));
    EXPECT_EQ(dims_of(o.out[1]), (std::vector<size_t>{0, 6}));
    EXPECT_EQ(dims_of(o.out[2]), (std::vector<size_t>{0, 4}));
  }
}

} // namespace
