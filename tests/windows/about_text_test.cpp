// The about notice keeps its fixed layout: 36 lines, the credit, the cite line, four references.
#include "about_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the notice at its line feeds and checks it twice: once as raw bytes, once as a sequence
// of sections. The section test walks the lines with one index, at, which skip_separators moves
// forward by reference, so each check depends on the ones before having stopped at the right line.
// Splitting starts with one line and adds one per line feed, so 36 lines mean 35 line feeds.
std::vector<std::string> notice_lines() {
  std::vector<std::string> lines(1);
  for (const char *p = ABOUT_TEXT; *p != '\0'; ++p) {
    if (*p == '\n')
      lines.emplace_back();
    else
      lines.back() += *p;
  }
  return lines;
}

// Three or more spaces do not count as a separator, so such a line ends a run of separators.
bool is_separator(const std::string &s) { return s.empty() || s == " " || s == "  "; }

bool spaces_only(const std::string &s) {
  // An empty line fails here, unlike in is_separator.
  return !s.empty() && s.find_first_not_of(' ') == std::string::npos;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Skips one or more separator lines; fails when there is none at `at`.
void skip_separators(const std::vector<std::string> &lines, size_t &at, const char *where) {
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_TRUE(at < lines.size() && is_separator(lines[at])) << "separator expected " << where;
  while (at < lines.size() && is_separator(lines[at]))
    ++at;
}

TEST(AboutText, BytesAndLines) {
  const std::string text = ABOUT_TEXT;
  // The string stops at the first zero byte while sizeof counts the whole array with its
  // terminator, so the two agree when no zero lies inside.
  EXPECT_EQ(text.size() + 1, sizeof ABOUT_TEXT) << "no zero byte inside the text";
  EXPECT_EQ(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('%'), std::string::npos) << "printed through \"%s\", yet holds no percent";
  for (unsigned char c : text)
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "plain printable text, byte " << int(c);
  const auto lines = notice_lines();
  ASSERT_EQ(lines.size(), 36u);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      EXPECT_EQ(lines[i][0], ' ') << "line " << i + 1;
    }
  }
}

TEST(AboutText, SectionsInOrder) {
  const auto lines = notice_lines();
  ASSERT_EQ(lines.size(), 36u);
  size_t at = 0;
  ASSERT_TRUE(lines[at++].empty()) << "the notice opens with a line feed";
  ASSERT_FALSE(is_separator(lines[at])) << "heading";
  ++at;
  ASSERT_NO_FATAL_FAILURE(skip_separators(lines, at, "after the heading"));

  std::string credit;
  for (int k = 0; k < 3; ++k, ++at) {
    ASSERT_FALSE(is_separator(lines[at])) << "credit line " << k + 1;
    credit += lines[at] + "\n";
  }
  EXPECT_NE(credit.find("zerpina developers"), std::string::npos);
  EXPECT_NE(credit.find("zerpina project"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(skip_separators(lines, at, "after the credit"));

  EXPECT_NE(lines[at].find("cite"), std::string::npos) << lines[at];
  ++at;
  for (int ref = 1; ref <= 4; ++ref) {
    ASSERT_NO_FATAL_FAILURE(skip_separators(lines, at, "before a reference"));
    // The three lines read below must exist: with 36 lines, at may be 33 at most.
    ASSERT_LE(at + 3, lines.size());
    const std::string &authors = lines[at], &title = lines[at + 1], &source = lines[at + 2];
    // rfind from position 0 can match at the start alone, so this is a prefix test, for example "
    // [2] " for the second reference.
    EXPECT_EQ(authors.rfind(" [" + std::to_string(ref) + "] ", 0), 0u) << authors;
    const size_t open = title.find_first_not_of(' ');
    EXPECT_TRUE(open != std::string::npos && title[open] == '"' &&
                title.find('"', open + 1) != std::string::npos)
        << "title in double quotes: " << title;
    // Journal, volume, pages and year: "... 23, 685-700 (1976)."
    const size_t paren = source.rfind(" (");
    // Without this stop, paren + 2 would wrap around on npos and the year would be cut from the
    // wrong place.
    ASSERT_NE(paren, std::string::npos) << source;
    EXPECT_TRUE(ends_with(source, ").") || ends_with(source, ")")) << source;
    // Skips the space and the parenthesis: " (1976)." gives "1976".
    const std::string year = source.substr(paren + 2, 4);
    EXPECT_TRUE(year.size() == 4 && year.find_first_not_of("0123456789") == std::string::npos &&
                (year.rfind("19", 0) == 0 || year.rfind("20", 0) == 0))
        << "year: " << source;
    EXPECT_NE(source.find('-'), std::string::npos) << "pages: " << source;
    at += 3;
  }
  ASSERT_NO_FATAL_FAILURE(skip_separators(lines, at, "before the contact line"));
  ASSERT_LT(at, lines.size());
  EXPECT_NE(lines[at].find("@example.org"), std::string::npos) << "contact: " << lines[at];
  ++at;
  // At least one closing line must follow the contact, otherwise the loop below would pass without
  // checking anything.
  ASSERT_LT(at, lines.size()) << "closing lines expected";
  for (; at < lines.size(); ++at)
    EXPECT_TRUE(spaces_only(lines[at])) << "closing line " << at + 1 << " holds only spaces";
}

} // namespace
