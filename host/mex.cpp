// Stand-in libmex: the error exits and the console of the module, all kept for the tests.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_api.h"

namespace {

// printf's text of format and args.
std::string formatted(const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  if (length < 0) {
    va_end(again);
    return std::string();
  }
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return std::string(text.data(), static_cast<size_t>(length));
}

// An identifier as a host takes it: two or more parts joined by colons, each a letter followed
// by letters, digits, underscores or hyphens.
bool well_formed(const char *identifier) {
  int parts = 0;
  for (const char *p = identifier; *p != '\0'; ++parts) {
    if (!std::isalpha(static_cast<unsigned char>(*p))) {
      return false;
    }
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') {
      ++p;
    }
    if (*p == ':') {
      ++p;
      if (*p == '\0') {
        return false;
      }
    } else if (*p != '\0') {
      return false;
    }
  }
  return parts >= 2;
}

} // namespace

extern "C" {

HOST_API void mexErrMsgTxt(const char *message) {
  host_log(HOST_OP_ERR_MSG_TXT, nullptr, 0, 0);
  host_end_call(message != nullptr ? message : "");
}

// Logged as the same error exit: the tests read the identifier apart (host_error_identifier).
HOST_API void mexErrMsgIdAndTxt(const char *identifier, const char *format, ...) {
  host_log(HOST_OP_ERR_MSG_TXT, nullptr, 0, 0);
  if (identifier == nullptr || !well_formed(identifier)) {
    host_end_call("host: malformed error identifier");
  }
  va_list args;
  va_start(args, format);
  const std::string text = format != nullptr ? formatted(format, args) : std::string();
  va_end(args);
  host_end_call_with_id(identifier, text.c_str());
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
