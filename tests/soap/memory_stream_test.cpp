/*
 * Checks that a stream's position and its bytes stay consistent, above all when the bytes are
 * changed directly through Data(). Each hook of a table runs on three fresh streams holding
 * "abcdefgh" with the position at the end, so Read, ReadToEnd and Write each meet the state the
 * hook left and not one that another call has already adjusted. A second test covers plain
 * writing, seeking and reading.
 */
#include "soap/memory_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace trovik::soap {
namespace {

// The response hook gets the stream at its end and may do anything to it, also through Data(); every
// later access must stay inside the bytes the stream holds.
TEST(MemoryStream, StaysInBoundsWhateverIsDoneToItsData) {
  struct Case {
    const char* name;
    std::function<void(MemoryStream&)> hook;
    std::string rest;     // what reading on from where the hook left it yields
    std::string written;  // the bytes after writing "XY" at that point
  };
  // In the longer replacement the position stays 8: reading yields "89abcdef", and "XY" overwrites
  // the bytes at 8 and 9.
  const Case cases[] = {
      {"Data cleared", [](MemoryStream& s) { s.Data().clear(); }, "", "XY"},
      {"Data shortened", [](MemoryStream& s) { s.Data().resize(3); }, "", "abcXY"},
      {"Data replaced by a longer text", [](MemoryStream& s) { s.Data() = "0123456789abcdef"; }, "89abcdef",
       "01234567XYabcdef"},
      {"Data grown", [](MemoryStream& s) { s.Data() += "++"; }, "++", "abcdefghXY"},
      {"Clear", [](MemoryStream& s) { s.Clear(); }, "", "XY"},
      {"Clear and write",
       [](MemoryStream& s) {
         s.Clear();
         s.Write("new");
       },
       "", "newXY"},
      {"seek far past the end", [](MemoryStream& s) { s.Seek(1'000'000); }, "", "abcdefghXY"},
      {"seek back, then shorten",
       [](MemoryStream& s) {
         s.Seek(6);
         // Position 6 now lies past the end and counts as 2, so "XY" follows "ab".
         s.Data().resize(2);
       },
       "", "abXY"},
      {"shorten, then seek into it",
       [](MemoryStream& s) {
         s.Data().resize(4);
         s.Seek(1);
       },
       "bcd", "aXYd"},
      {"swapped with an empty text", [](MemoryStream& s) { std::string().swap(s.Data()); }, "", "XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream read_stream;
    read_stream.Data() = "abcdefgh";
    read_stream.Seek(read_stream.Size());
    c.hook(read_stream);
    // The position must already be in range before any read or write has had a chance to correct
    // it.
    EXPECT_LE(read_stream.Position(), read_stream.Size());
    char buffer[64];
    const std::size_t n = read_stream.Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), c.rest);
    EXPECT_EQ(read_stream.Position(), read_stream.Size());

    MemoryStream rest_stream;
    rest_stream.Data() = "abcdefgh";
    rest_stream.Seek(rest_stream.Size());
    c.hook(rest_stream);
    EXPECT_EQ(rest_stream.ReadToEnd(), c.rest);

    MemoryStream write_stream;
    write_stream.Data() = "abcdefgh";
    write_stream.Seek(write_stream.Size());
    c.hook(write_stream);
    write_stream.Write("XY");
    EXPECT_EQ(write_stream.Data(), c.written);
    EXPECT_EQ(write_stream.Position(), c.written.find("XY") + 2);
  }
}

TEST(MemoryStream, ReadsWritesAndSeeksWithinItsBytes) {
  MemoryStream s;
  s.Write("hello");
  EXPECT_EQ(s.Position(), 5u);
  s.Seek(1);
  char buffer[3];
  EXPECT_EQ(s.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "ell");
  // Only the "o" is left, so the read is short; the next one returns 0.
  EXPECT_EQ(s.Read(buffer, 3), 1u);
  EXPECT_EQ(s.Read(buffer, 3), 0u);
  s.Seek(4);
  // Writing at 4 replaces the "o" and extends the bytes beyond the old end.
  s.Write("! world");
  EXPECT_EQ(s.Data(), "hell! world");
  s.Seek(0);
  EXPECT_EQ(s.ReadToEnd(), "hell! world");
  EXPECT_EQ(s.ReadToEnd(), "");
}

}  // namespace
}  // namespace trovik::soap
