// Stand-in libmex: the error exit and the console of the module, both kept for the tests.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "host_api.h"

extern "C" {

HOST_API void mexErrMsgTxt(const char *message) {
  host_log(HOST_OP_ERR_MSG_TXT, nullptr, 0, 0);
  host_end_call(message != nullptr ? message : "");
}

HOST_API int mexPrintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  host_log(HOST_OP_PRINTF, nullptr, length, 0);
  host_print(text.data());
  return length;
}
}
