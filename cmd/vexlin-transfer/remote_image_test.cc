/*
 * Checks from a table that ExtentsUrl adds its segment to the path of an image URL, ahead of any
 * query or fragment, and that a slash ending the path is not doubled.
 */
#include "cmd/vexlin-transfer/remote_image.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlin::transfer {
namespace {

TEST(RemoteImage, ExtentsUrlGoesOnThePathAndKeepsTheQuery) {
  struct Case {
    std::string image, extents;
  };
  const std::string i = "https://h:16445/ovirt-engine/api/images/ID";
  const Case cases[] = {
      {i, i + "/extents"},
      {i + "?x=1", i + "/extents?x=1"},
      {i + "?x=1&y=a/b", i + "/extents?x=1&y=a/b"},  // a "/" in the query is not the path's
      {i + "?", i + "/extents?"},
      {i + "#f", i + "/extents#f"},
      {i + "?x=1#f", i + "/extents?x=1#f"},
      {i + "/", i + "/extents"},
      {i + "/?x=1", i + "/extents?x=1"},
      {"http://h:1", "http://h:1/extents"},
  };
  // The input URL is printed to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(ExtentsUrl(c.image), c.extents) << c.image;
}

}  // namespace
}  // namespace vexlin::transfer
