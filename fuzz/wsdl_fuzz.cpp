// libFuzzer target: a WSDL document and the documents it imports, as any bytes, through the three
// lookups. The input holds the documents one after another, split at kDocumentBreak: the first answers
// the WSDL location, each import is answered by one of the others (picked from its location) or
// refused. Every lookup ends in an answer or one of the call's failures; the held document is fetched
// once and an import walk stays bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "soap/errors.h"
#include "soap/wsdl.h"

namespace {

constexpr std::string_view kLocation = "http://fuzz.invalid/send.asmx?WSDL";
constexpr std::string_view kDocumentBreak = "\n#####\n";
// The walk's own bound on imported documents per lookup, with room for the held document.
constexpr int kMostFetchesPerLookup = 33;

constexpr std::string_view kOperations[] = {"QueryBalance2", "SendSMS2", "SendSimpleSMS", "", "tns:SendText"};

std::vector<std::string> SplitDocuments(std::string_view input) {
  std::vector<std::string> documents;
  for (;;) {
    const std::size_t end = input.find(kDocumentBreak);
    documents.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return documents;
    input.remove_prefix(end + kDocumentBreak.size());
  }
}

// FNV-1a: the same import gets the same answer on every run and with every compiler.
std::uint32_t Hash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

struct Server {
  std::vector<std::string> documents;
  int held_fetches = 0;
  int fetches = 0;

  std::string Fetch(const std::string& location) {
    ++fetches;
    if (location == kLocation) {
      ++held_fetches;
      return documents.front();
    }
    const std::size_t choice = Hash(location) % documents.size();
    if (choice == 0) throw trovik::soap::Exception("Nicht gefunden (404) - '" + location + "'");
    return documents[choice];
  }
};

// Runs one lookup; every failure it may raise is a failure of the call's own family.
template <typename Lookup>
void Run(Server& server, trovik::soap::WsdlDocument& wsdl, Lookup lookup) {
  const bool was_loaded = wsdl.IsLoaded();
  const int held_before = server.held_fetches;
  const int before = server.fetches;
  try {
    lookup();
    TROVIK_FUZZ_CHECK(wsdl.IsLoaded());
  } catch (const trovik::soap::Exception&) {
  }
  // A held document is never fetched again; an unheld one at most once per lookup.
  TROVIK_FUZZ_CHECK(server.held_fetches - held_before == (was_loaded ? 0 : 1));
  TROVIK_FUZZ_CHECK(server.fetches - before <= kMostFetchesPerLookup);
  // Once held, always held.
  TROVIK_FUZZ_CHECK(!was_loaded || wsdl.IsLoaded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server server{SplitDocuments(std::string_view(reinterpret_cast<const char*>(data), size))};
  // Now and then a size bound below what the input holds, so that refusals are reached too.
  const std::size_t limit =
      size > 0 && data[size - 1] % 4 == 0 ? size / 2 : trovik::soap::kDefaultMaxDocumentBytes;
  trovik::soap::WsdlDocument wsdl(
      std::string(kLocation), [&server](const std::string& location) { return server.Fetch(location); },
      limit);
  Run(server, wsdl, [&] { wsdl.Endpoint("Send", "SendSoap"); });
  TROVIK_FUZZ_CHECK(!wsdl.IsLoaded() || server.documents.front().size() <= limit);
  for (const std::string_view operation : kOperations) {
    Run(server, wsdl, [&] { wsdl.SoapAction("Send", "SendSoap", operation); });
    Run(server, wsdl, [&] { wsdl.OperationNamespace("Send", "SendSoap", operation); });
  }
  return 0;
}
