#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovik::soap {

// The boundary of a multipart/related Content-Type: the value of its "boundary" parameter, a token or
// a quoted string (without the quotes); empty for any other type. Parameters are read in order, so a
// "boundary=" inside another parameter's value or name is never taken.
std::string MultipartBoundary(std::string_view content_type);

// The Content-ID of the root part, named by the "start" parameter of a multipart/related Content-Type
// (without surrounding quotes); empty when there is none.
std::string MultipartStart(std::string_view content_type);

// The value of the named parameter of a Content-Type (without surrounding quotes, the name compared
// without regard to letter case); nullopt when there is none.
std::optional<std::string> ContentTypeParameter(std::string_view content_type, std::string_view name);

// The SOAP envelope of a multipart/related body: the content of the part whose Content-ID is start, or of
// the first part when start is empty or names no part. A body without the boundary is returned whole.
std::string ExtractMultipartEnvelope(std::string_view body, std::string_view boundary,
                                     std::string_view start = {});

}  // namespace trovik::soap
