#pragma once

// The two ends of the engine's archive API for one file, streamed: the blocks around a single
// regular file going into a container, and the first entry of a tar coming out of one, read
// piece by piece as it arrives. Neither ever holds the file's bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::workspace {

inline constexpr std::size_t kTarBlock = 512;

// The header block(s) of a tar holding one regular file of `size` bytes: a pax header naming
// the file first when the name does not fit the 100-byte ustar field, then the ustar header.
// kInvalidArgument "empty name" / "name holds a NUL byte".
[[nodiscard]] core::Result<std::string> singleFileTarHeader(std::string_view name,
                                                            std::uint64_t size, std::uint32_t mode,
                                                            std::int64_t mtime);
// What follows `size` bytes of file data: the padding to a whole block and the two zero blocks
// that end the archive.
std::string singleFileTarTrailer(std::uint64_t size);

// Reads the first entry of a tar stream fed in pieces of any size, and passes the entry's data
// to `out` as it arrives. Pax and GNU long-name records before the entry are understood (a pax
// "size" overrides the header's). Once the entry is complete, done() is true and further input
// is ignored.
//
// Errors (the first one sticks): kProtocol "tar header: <cause>" for a damaged or empty
// archive, kInvalidArgument "not a regular file", kTooLarge "file too large" when the entry is
// larger than max_size, and the sink's own errors.
class FirstFileReader {
 public:
  using Sink = std::function<core::Result<void>(std::string_view)>;
  FirstFileReader(std::uint64_t max_size, Sink out);

  [[nodiscard]] core::Result<void> feed(std::string_view piece);
  // Call at the end of the stream: an error unless the entry was complete.
  [[nodiscard]] core::Result<void> finish() const;

  bool done() const { return state_ == State::kDone; }
  std::uint64_t size() const { return size_; }

 private:
  enum class State { kHeader, kMeta, kData, kDone };
  core::Result<void> onHeader();
  core::Result<void> onMeta();

  std::uint64_t max_size_;
  Sink out_;
  State state_ = State::kHeader;
  std::string block_;            // header bytes gathered so far
  char meta_type_ = 0;           // type of the metadata record being read
  std::string meta_;             // its data
  std::uint64_t meta_left_ = 0;  // data + padding still to read
  std::uint64_t meta_size_ = 0;
  bool pax_size_set_ = false;
  std::uint64_t pax_size_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t data_left_ = 0;
};

}  // namespace agent::workspace
