#include "soap/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace trovik::soap {
namespace {

TEST(MultipartParametersTest, ReadsTheBoundaryAndTheRootPartOfAMultipartRelatedType) {
  struct Case {
    std::string content_type;
    std::string boundary;
    std::string start;
  };
  const Case cases[] = {
      {"multipart/related; type=\"text/xml\"; boundary=MIME_boundary; start=\"<root.part@gw>\"",
       "MIME_boundary", "<root.part@gw>"},
      {"Multipart/Related; START=soap; boundary=\"b 1\"", "b 1", "soap"},
      {"multipart/related; boundary=b; start-info=\"text/xml\"", "b", ""},
      // A parameter's name inside another parameter's quoted value is not that parameter.
      {"multipart/related; type=\"text/xml; start=wrong\"; boundary=b", "b", ""},
      {"multipart/related;boundary=b;start=\"<a\\\"b>\"", "b", "<a\"b>"},
      {"multipart/related; boundary=b; start= <spaced> ", "b", "<spaced>"},
      {"multipart/related; boundary=b; start", "b", ""},
      // Nor is a name inside another parameter's value or name.
      {"multipart/related; start=\"<boundary=wrong>\"; boundary=right", "right", "<boundary=wrong>"},
      {"multipart/related; xboundary=wrong; boundary=right", "right", ""},
      {"multipart/related; boundary=\"a;b\\\"c\"; start=s", "a;b\"c", "s"},
      {"multipart/related; junk\"; boundary=wrong\"; boundary=right", "right", ""},
      {"multipart/mixed; boundary=x; start=\"<root>\"", "", ""},
      {"text/xml; start=\"<root>\"", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(MultipartBoundary(c.content_type), c.boundary);
    EXPECT_EQ(MultipartStart(c.content_type), c.start);
  }
}

// Three parts: an attachment first, then the envelope, then another attachment.
const std::string kBody =
    "preamble\r\n"
    "--b1\r\nContent-Type: image/png\r\nContent-ID: <picture>\r\n\r\nPNG\r\n"
    "--b1\r\ncontent-type: text/xml\r\ncontent-id:   <root.part@gw>  \r\n\r\n<Envelope/>\r\n"
    "--b1\r\nContent-Type: text/plain\r\nContent-ID: <tail>\r\n\r\nplain text\r\n"
    "--b1--\r\nepilogue\r\n";

TEST(ExtractMultipartEnvelopeTest, TakesThePartThatTheStartParameterNames) {
  struct Case {
    std::string start;
    std::string expected;
  };
  const Case cases[] = {
      {"<root.part@gw>", "<Envelope/>"},
      // The brackets may be missing on either side.
      {"root.part@gw", "<Envelope/>"},
      {"<tail>", "plain text"},
      {"<picture>", "PNG"},
      // Without a start, or with one that names no part, the first part is the root.
      {"", "PNG"},
      {"<nowhere>", "PNG"},
      {"<Root.Part@gw>", "PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(ExtractMultipartEnvelope(kBody, "b1", c.start), c.expected);
  }
}

// A header line that begins with a blank goes on with the header before it.
TEST(ExtractMultipartEnvelopeTest, ReadsFoldedHeaderLinesAsPartOfTheHeaderTheyContinue) {
  const std::string body =
      "--b\r\nContent-Type: text/plain\r\nContent-Description: attachment,\r\n Content-ID: <root>\r\n\r\n"
      "not the root\r\n"
      "--b\r\nContent-Type: text/xml\r\nContent-ID:\r\n\t<root>\r\n\r\n<Envelope/>\r\n--b--\r\n";
  EXPECT_EQ(ExtractMultipartEnvelope(body, "b", "<root>"), "<Envelope/>");
}

TEST(ExtractMultipartEnvelopeTest, ReadsPartsWithBareLineFeedsAndBodiesWithoutParts) {
  const std::string lf_body =
      "--b\nContent-ID: <one>\n\nfirst\n--b\nContent-ID: <two>\n\n<Envelope/>\n--b--\n";
  EXPECT_EQ(ExtractMultipartEnvelope(lf_body, "b", "<two>"), "<Envelope/>");
  EXPECT_EQ(ExtractMultipartEnvelope(lf_body, "b"), "first");
  EXPECT_EQ(ExtractMultipartEnvelope("<plain/>", "b", "<two>"), "<plain/>");
  // A part whose headers never end holds no content.
  EXPECT_EQ(ExtractMultipartEnvelope("--b\r\nContent-ID: <two>", "b", "<two>"), "");
  // Only the close delimiter: there is no part.
  EXPECT_EQ(ExtractMultipartEnvelope("--b--\r\n\r\nafter", "b", "<two>"), "");
}

}  // namespace
}  // namespace trovik::soap
