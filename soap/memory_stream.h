#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace trovik::soap {

// An in-memory, readable, writable and seekable byte stream: the response of one call.
class MemoryStream {
 public:
  const std::string& Data() const noexcept { return data_; }
  std::string& Data() noexcept { return data_; }
  std::size_t Size() const noexcept { return data_.size(); }
  std::size_t Position() const noexcept { return position_; }
  void Seek(std::size_t position) noexcept { position_ = std::min(position, data_.size()); }

  // Reads up to count bytes from the position; returns how many were read.
  std::size_t Read(char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, data_.size() - position_);
    std::copy_n(data_.data() + position_, n, buffer);
    position_ += n;
    return n;
  }
  // Everything from the position to the end.
  std::string ReadToEnd() {
    std::string rest = data_.substr(position_);
    position_ = data_.size();
    return rest;
  }
  // Writes at the position, overwriting and growing as needed.
  void Write(std::string_view bytes) {
    if (position_ + bytes.size() > data_.size()) data_.resize(position_ + bytes.size());
    std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += bytes.size();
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
