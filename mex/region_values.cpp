// Camera data arrive as uint16, single and so on: converted to double once, before the fits.
#include "region_values.h"

#include <cstdlib>

namespace {

template <typename T> void convert(const void *from, size_t count, double *to) {
  const T *values = static_cast<const T *>(from);
  for (size_t i = 0; i < count; ++i) {
    // Above 2^53 a 64-bit integer may round: 9007199254740993 becomes 9007199254740992.
    to[i] = static_cast<double>(values[i]); // exact for every class but 64-bit integers
  }
}

} // namespace

int32_t real_full_numeric_class(const mxArray *input) {
  int32_t id = kClassDouble;
  if (!mxIsDouble(input)) {
    id = mxGetClassID(input);
    // The accepted numbers run without a gap from 7 to 15, so two comparisons are enough: uint16,
    // 11, passes.
    if (id < kClassSingle || id > kClassUint64) {
      return 0;
    }
  }
  // Callers read rows x cols consecutive elements, which a sparse array, holding just its
  // nonzeros, does not supply.
  return !mxIsSparse(input) && !mxIsComplex(input) ? id : 0;
}

const void *region_pointer(const mxArray *input, int32_t class_id) {
  return class_id == kClassDouble ? static_cast<const void *>(mxGetPr(input)) : mxGetData(input);
}

double *regions_as_double(const void *from, int32_t class_id, size_t count) {
  // malloc(0) may return null, so a count of zero still asks for one double; null then means
  // failure alone.
  double *to = static_cast<double *>(std::malloc((count > 0 ? count : 1) * sizeof(double)));
  if (to == nullptr) {
    return nullptr;
  }
  // The class picks the element width used to step through the source, so it must be the array's
  // own.
  switch (class_id) {
  case kClassSingle:
    convert<float>(from, count, to);
    break;
  case kClassInt8:
    convert<int8_t>(from, count, to);
    break;
  case kClassUint8:
    convert<uint8_t>(from, count, to);
    break;
  case kClassInt16:
    convert<int16_t>(from, count, to);
    break;
  case kClassUint16:
    convert<uint16_t>(from, count, to);
    break;
  case kClassInt32:
    convert<int32_t>(from, count, to);
    break;
  case kClassUint32:
    convert<uint32_t>(from, count, to);
    break;
  case kClassInt64:
    convert<int64_t>(from, count, to);
    break;
  // A double array passed here would have its bits read as integers; zerpina_estimate uses such
  // data directly instead.
  default: // kClassUint64, the only class the check leaves
    convert<uint64_t>(from, count, to);
    break;
  }
  return to;
}
