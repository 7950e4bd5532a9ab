// The bound that admits the Windows build's last-bit differences still tells the two flavours'
// groupings apart: the Linux flavour's images must fail it against the Windows flavour's.
#include "image_cases.h"
#include "image_compare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(WindowsImageBound, RejectsTheOtherGrouping) {
  const std::string linux_dir = ZERPINA_LINUX_REFS, win_dir = ZERPINA_WIN_REFS;
  for (const ImageCase &c : image_cases()) {
    std::vector<double> lin, win;
    ASSERT_TRUE(read_image(reference_path(linux_dir, c), case_elements(c), &lin)) << c.name;
    ASSERT_TRUE(read_image(reference_path(win_dir, c), case_elements(c), &win)) << c.name;
    const ImageDifference d = compare_images(lin, win);
    std::printf("%-24s linux vs windows flavour: %5.1f %% differ, max %.2e of max\n", c.name,
                100.0 * d.share, d.max_relative);
    EXPECT_FALSE(within_bounds(d)) << c.name << ": the bound would miss a wrong grouping";
  }
}

} // namespace
