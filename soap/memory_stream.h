#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace trovik::soap {

// An in-memory, readable, writable and seekable byte stream: the response of one call. The bytes are
// open to change through Data(), so every access first brings the position back inside them: whatever
// a response hook does, no read or write leaves the bytes the stream holds.
class MemoryStream {
 public:
  const std::string& Data() const noexcept { return data_; }
  std::string& Data() noexcept { return data_; }
  std::size_t Size() const noexcept { return data_.size(); }
  std::size_t Position() const noexcept { return std::min(position_, data_.size()); }
  void Seek(std::size_t position) noexcept { position_ = std::min(position, data_.size()); }

  // Reads up to count bytes from the position; returns how many were read.
  std::size_t Read(char* buffer, std::size_t count) {
    const std::size_t from = Position();
    const std::size_t n = std::min(count, data_.size() - from);
    std::copy_n(data_.data() + from, n, buffer);
    position_ = from + n;
    return n;
  }
  // Everything from the position to the end.
  std::string ReadToEnd() {
    std::string rest = data_.substr(Position());
    position_ = data_.size();
    return rest;
  }
  // Writes at the position, overwriting and growing as needed.
  void Write(std::string_view bytes) {
    const std::size_t from = Position();
    if (bytes.size() > data_.size() - from) data_.resize(from + bytes.size());
    std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(from));
    position_ = from + bytes.size();
  }
  void Clear() noexcept {
    data_.clear();
    position_ = 0;
  }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

}  // namespace trovik::soap
