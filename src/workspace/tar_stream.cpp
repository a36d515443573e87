/*
 * Builds the tar blocks that go around one file's data, and parses the first entry of an incoming
 * tar with a state machine. feed() consumes input by state: a full 512-byte block goes to
 * onHeader(), which picks metadata, file data or the end; a finished metadata record goes to
 * onMeta(), which returns to waiting for a header; file data goes straight to the sink. A pax size
 * found in onMeta() stays in members until the file's own header is read. Call finish() after the
 * last feed(), since only it reports a stream that stopped early.
 */
#include "workspace/tar_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace agent::workspace {

namespace {

// Metadata records (pax, GNU long names) larger than this are refused.
constexpr std::uint64_t kMaxMetaBytes = 1 << 20;

// The outer modulo turns a full block of padding into none: 512 gives 0, 513 gives 511.
std::uint64_t padTo(std::uint64_t n) { return (kTarBlock - n % kTarBlock) % kTarBlock; }

// Zero-pads on the left: width 8 and value 0644 give "0000644" and the NUL.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 octal digits, then NUL.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

void putChecksum(char* block) {
  // The checksum is defined with its own field read as spaces, so blank it before summing. Every
  // other field must already be set.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(block[i]);
  // Six digits are always enough: 512 bytes of 255 sum to 130560, octal 377000.
  std::string digits = fmt::format("{:06o}", sum);
  std::memcpy(block + 148, digits.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
}

std::string ustarBlock(std::string_view name, std::uint64_t size, std::uint32_t mode,
                       std::int64_t mtime, char type) {
  std::string block(kTarBlock, '\0');
  // Longer names are cut here; singleFileTarHeader() puts the full name in a pax record first.
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  putOctal(block.data() + 100, 8, mode & 07777);
  putOctal(block.data() + 108, 8, 0);
  putOctal(block.data() + 116, 8, 0);
  putOctal(block.data() + 124, 12, size);
  // A time before 1970 becomes 0, as the unsigned cast would turn it into a huge number.
  putOctal(block.data() + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar", 6);  // with its NUL
  std::memcpy(block.data() + 263, "00", 2);
  putChecksum(block.data());
  return block;
}

// One pax record "<len> <key>=<value>\n" where len counts the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits, so it is searched for upwards. For "path" and a 101-byte
  // name, body is 108; 109 and 110 fail, and 111 fits because 3 + 108 = 111.
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

bool allZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A numeric header field: octal text (NUL or space terminated, leading spaces allowed) or the
// base-256 form (first byte's high bit set).
core::Result<std::uint64_t> parseNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(field[0]) & 0x40) != 0) {
      return core::fail(core::Errc::kProtocol, "negative size");
    }
    // Drops the marker bit and the sign bit, leaving six value bits.
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // Tested before the shift, which would otherwise push high bits out unnoticed.
      if (v > (UINT64_MAX >> 8)) return core::fail(core::Errc::kProtocol, "size out of range");
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  std::size_t b = 0;
  while (b < field.size() && field[b] == ' ') ++b;
  std::size_t e = b;
  while (e < field.size() && field[e] >= '0' && field[e] <= '7') ++e;
  // Only NULs and spaces may follow the digits, so "17x" and "18" are both refused.
  for (std::size_t i = e; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') {
      return core::fail(core::Errc::kProtocol, "invalid numeric field");
    }
  }
  // A blank field counts as zero.
  if (b == e) return std::uint64_t{0};
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data() + b, field.data() + e, v, 8);
  if (ec != std::errc() || ptr != field.data() + e) {
    return core::fail(core::Errc::kProtocol, "invalid numeric field");
  }
  return v;
}

bool checksumOk(std::string_view block) {
  auto stored = parseNumber(block.substr(148, 8));
  if (!stored) return false;
  // Some old tar writers summed the bytes as signed chars, so either sum is accepted. They differ
  // from byte 0x80 up: 0xE9 adds 233 to one and -23 to the other.
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

}  // namespace

core::Result<std::string> singleFileTarHeader(std::string_view name, std::uint64_t size,
                                              std::uint32_t mode, std::int64_t mtime) {
  if (name.empty()) return core::fail(core::Errc::kInvalidArgument, "empty name");
  if (name.find('\0') != std::string_view::npos) {
    return core::fail(core::Errc::kInvalidArgument, "name holds a NUL byte");
  }
  std::string out;
  // A name of exactly 100 bytes still fits, as the ustar name field needs no NUL when full.
  if (name.size() > 100) {
    const std::string records = paxRecord("path", name);
    // Type 'x' applies to the next header only. A 101-byte name gives a 111-byte record and 401
    // bytes of padding, so the result is three blocks, 1536 bytes.
    out += ustarBlock("PaxHeaders.0/file", records.size(), 0644, mtime, 'x');
    out += records;
    out.append(padTo(records.size()), '\0');
  }
  out += ustarBlock(name, size, mode, mtime, '0');
  return out;
}

std::string singleFileTarTrailer(std::uint64_t size) {
  return std::string(padTo(size) + 2 * kTarBlock, '\0');
}

// ---------------------------------------------------------------------------------------------
// FirstFileReader

FirstFileReader::FirstFileReader(std::uint64_t max_size, Sink out)
    : max_size_(max_size), out_(std::move(out)) {
  block_.reserve(kTarBlock);
}

core::Result<void> FirstFileReader::feed(std::string_view piece) {
  while (!piece.empty() && state_ != State::kDone) {
    switch (state_) {
      case State::kHeader: {
        const std::size_t take = std::min(piece.size(), kTarBlock - block_.size());
        block_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (block_.size() == kTarBlock) {
          auto r = onHeader();
          // Cleared only after onHeader() has read it; the header after a metadata record starts
          // filling from zero.
          block_.clear();
          if (!r) return r;
        }
        break;
      }
      case State::kMeta: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), meta_left_));
        // meta_left_ includes padding, but only the first meta_size_ bytes are kept. With a
        // 30-byte record and a 512-byte piece, 512 bytes are consumed and 30 stored.
        const std::uint64_t data_wanted = meta_size_ > meta_.size() ? meta_size_ - meta_.size() : 0;
        meta_.append(
            piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(take, data_wanted))));
        piece.remove_prefix(take);
        meta_left_ -= take;
        if (meta_left_ == 0) {
          auto r = onMeta();
          if (!r) return r;
        }
        break;
      }
      case State::kData: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), data_left_));
        // The view points into the caller's piece, so the sink must use or copy it before
        // returning. It is never empty here.
        auto r = out_(piece.substr(0, take));
        if (!r) return r;
        piece.remove_prefix(take);
        data_left_ -= take;
        // The data's padding and whatever follows are left unread.
        if (data_left_ == 0) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return core::ok();
}

core::Result<void> FirstFileReader::onHeader() {
  // Comes before the checksum test, which a zero block would fail with a less telling error: it
  // stores 0 but sums to 256.
  if (allZero(block_))
    return core::fail(core::Errc::kProtocol, "tar header: archive holds no entry");
  if (!checksumOk(block_)) return core::fail(core::Errc::kProtocol, "tar header: invalid checksum");
  auto size = parseNumber(std::string_view(block_).substr(124, 12));
  if (!size) return core::fail(size.error().wrap("tar header"));
  const char type = block_[156];
  if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
    // Checked before any buffering, so meta_ cannot grow past the limit.
    if (*size > kMaxMetaBytes) {
      return core::fail(core::Errc::kProtocol, "tar header: metadata record too large");
    }
    meta_type_ = type;
    meta_.clear();
    meta_size_ = *size;
    meta_left_ = *size + padTo(*size);
    state_ = State::kMeta;
    // An empty record has no bytes to wait for, so it ends here.
    if (meta_left_ == 0) return onMeta();
    return core::ok();
  }
  // NUL is the old mark for a regular file and '7' a contiguous one; both are read like '0'.
  if (type != '0' && type != '\0' && type != '7') {
    return core::fail(core::Errc::kInvalidArgument, "not a regular file");
  }
  // Set before the limit check, so size() gives the declared size even after kTooLarge.
  size_ = pax_size_set_ ? pax_size_ : *size;
  if (size_ > max_size_) return core::fail(core::Errc::kTooLarge, "file too large");
  data_left_ = size_;
  // An empty file is complete at once, without a call to the sink.
  state_ = size_ == 0 ? State::kDone : State::kData;
  return core::ok();
}

core::Result<void> FirstFileReader::onMeta() {
  state_ = State::kHeader;
  if (meta_type_ != 'x') return core::ok();  // global pax and GNU names change nothing here
  std::string_view rest(meta_);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    std::size_t len = 0;
    // These bounds keep the subtraction below from wrapping and the record inside the buffer. For
    // "12 size=513\n", space is 2 and the record is the 8 bytes "size=513".
    if (space == std::string_view::npos ||
        std::from_chars(rest.data(), rest.data() + space, len).ec != std::errc() ||
        len <= space + 1 || len > rest.size()) {
      return core::fail(core::Errc::kProtocol, "tar header: invalid pax record");
    }
    std::string_view record = rest.substr(space + 1, len - space - 2);  // without "\n"
    rest.remove_prefix(len);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) {
      return core::fail(core::Errc::kProtocol, "tar header: invalid pax record");
    }
    if (record.substr(0, eq) == "size") {
      std::string_view v = record.substr(eq + 1);
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || ptr != v.data() + v.size()) {
        return core::fail(core::Errc::kProtocol, "tar header: invalid pax size");
      }
      // If several size records come before the file, the last one wins.
      pax_size_set_ = true;
      pax_size_ = n;
    }
  }
  return core::ok();
}

// Ending inside a metadata record, or with no input at all, counts as a header error.
core::Result<void> FirstFileReader::finish() const {
  if (state_ == State::kDone) return core::ok();
  if (state_ == State::kData)
    return core::fail(core::Errc::kProtocol, "tar read: unexpected end of archive");
  return core::fail(core::Errc::kProtocol, "tar header: unexpected end of archive");
}

}  // namespace agent::workspace
