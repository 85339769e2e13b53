#include "soap/trace_charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "soap/text.h"
#include "soap/trace_text.h"

namespace trovik::soap {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One conversion by iconv, closed at the end of its scope.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : handle_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (IsOpen()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool IsOpen() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // The input converted; an input byte that does not convert is replaced by `replacement` and skipped.
  std::string Convert(std::string_view input, std::string_view replacement) {
    std::string out;
    out.reserve(input.size() + input.size() / 4 + 16);
    char buffer[4096];
    // iconv takes a non-const input pointer, though it never writes through it.
    char* in = const_cast<char*>(input.data());
    std::size_t in_left = input.size();
    while (in_left > 0) {
      char* next = buffer;
      std::size_t space = sizeof buffer;
      const std::size_t done = iconv(handle_, &in, &in_left, &next, &space);
      out.append(buffer, static_cast<std::size_t>(next - buffer));
      if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      // EILSEQ or EINVAL (a sequence cut off at the end): one byte is given up.
      out.append(replacement);
      ++in;
      --in_left;
      iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    }
    // Whatever a stateful charset still holds.
    char* next = buffer;
    std::size_t space = sizeof buffer;
    iconv(handle_, nullptr, nullptr, &next, &space);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    return out;
  }

 private:
  iconv_t handle_;
};

// True when the charset writes the printable ASCII characters, tab, CR and LF as those very bytes:
// then lines and the NUL that ends the trace are found in the body's bytes, as the trace finds them.
bool WritesAsciiAsAscii(const std::string& charset) {
  std::string ascii = "\t\r\n";
  for (char c = ' '; c < 0x7F; ++c) ascii += c;
  Converter to_charset(charset, "UTF-8");
  return to_charset.IsOpen() && to_charset.Convert(ascii, "?") == ascii;
}

}  // namespace

std::optional<std::string> TraceBodyAsUtf8(std::string_view body, std::string_view content_type) {
  const std::string name = DeclaredCharset(body, content_type);
  if (name.empty() || EqualsIgnoringCase(name, "UTF-8") || EqualsIgnoringCase(name, "UTF8")) {
    return std::nullopt;
  }
  if (!WritesAsciiAsAscii(name)) return std::nullopt;
  Converter to_utf8("UTF-8", name);
  if (!to_utf8.IsOpen()) return std::nullopt;
  return to_utf8.Convert(body, kReplacement);
}

}  // namespace trovik::soap
