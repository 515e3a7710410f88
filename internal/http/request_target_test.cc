/*
 * Runs one table of targets through ParseRequestTarget and compares the result, the decoded path
 * and the raw query, with fresh output strings for each case.
 */
#include "internal/http/request_target.h"

#include <gtest/gtest.h>

namespace vexlin::http {
namespace {

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    const char* target;
    bool isConnect;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", false, true, "/", ""},
      {"/a%20b/c%2Fd?x=%41+1&y", false, true, "/a b/c/d", "x=%41+1&y"},
      {"/a+b?", false, true, "/a+b", ""},
      {"/%E2%82%AC", false, true, "/\xE2\x82\xAC", ""},
      {"//double//slash/./", false, true, "//double//slash/./", ""},
      {"*", false, true, "*", ""},
      {"http://host:80/p%21?q=1", false, true, "/p!", "q=1"},
      {"https://host", false, true, "", ""},
      {"host.example:443", true, true, "", ""},
      {"", false, false, "", ""},
      {"relative/path", false, false, "", ""},
      {"/bad%zz", false, false, "", ""},
      {"/bad%4", false, false, "", ""},
      {"/bad%", false, false, "", ""},
  };
  for (const Case& tc : cases) {
    std::string path, query;
    bool ok = ParseRequestTarget(tc.target, tc.isConnect, &path, &query);
    EXPECT_EQ(ok, tc.ok) << tc.target;
    // The outputs count only on success: for "/bad%zz" the decoder stops at the "%" and leaves
    // "/bad" in the path. Asking for both flags also keeps a wrong result from being reported
    // again through the strings.
    if (ok && tc.ok) {
      EXPECT_EQ(path, tc.path) << tc.target;
      EXPECT_EQ(query, tc.query) << tc.target;
    }
  }
}

}  // namespace
}  // namespace vexlin::http
