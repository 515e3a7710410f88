// The agent's checksum of a transfer's image, GET IMAGE-URL/checksum?block_size=B,
// computed next to the storage:
//
//   {"algorithm":"sha256-blocks","block_size":B,"checksum":"<64 hex digits>","size":S}
//
// The answer comes once the agent has read the image's data, so the request waits as
// long as that takes (Request::slowAnswer). ImageConnection::ReadChecksum asks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vexlin::client {

struct ImageChecksum {
  std::string algorithm;  // "sha256-blocks"
  int64_t blockSize = 0;
  std::string hex;   // 64 lower-case hex digits
  int64_t size = 0;  // the image's bytes the checksum covers
};

// Where the agent answers the checksum of the image at `url` in blocks of `blockSize`.
std::string ChecksumUrl(const std::string& url, int64_t blockSize);

// The answer `body`, checked: an object with all four members, the algorithm this
// client computes, the block size asked for, 64 hex digits.
base::Error ReadChecksumAnswer(std::string_view body, int64_t blockSize, ImageChecksum* sum);

}  // namespace vexlin::client
