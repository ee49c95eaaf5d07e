/*
 * Runs Progress against a temporary file in place of standard error and checks the bytes it
 * leaves, enabled and disabled.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pelmo::host {
namespace {

std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  // An int, so that a 0xFF byte is not taken for EOF.
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(Progress, ShowsTheStepAndHowFarThenClearsTheLine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The inner scope joins the ticker before the file is read.
    Progress progress(true, out);
    progress.step("hashing the instance");
    progress.fraction(0.5);
    progress.done();
  }
  const std::string text = contents(out);
  EXPECT_NE(text.find("\rpelmo-run: hashing the instance"), std::string::npos) << text;
  EXPECT_NE(text.find(" 50%"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
  std::fclose(out);
}

TEST(Progress, ADisabledOneWritesNothing) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Progress progress(false, out);
    progress.step("generating the instance");
    progress.fraction(1);
  }
  EXPECT_EQ(contents(out), "");
  std::fclose(out);
  // False whatever standard error is, so this holds on a terminal too.
  EXPECT_FALSE(Progress::wanted(/*json=*/true));
}

}  // namespace
}  // namespace pelmo::host
