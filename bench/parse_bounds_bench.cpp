// Peak memory and time of reading one hostile document of each shape: a SOAP answer through
// DecodeResponse, a WSDL document through WsdlDocument from a local file. Every measurement runs in a
// child process of its own, so that its peak resident size (ru_maxrss) is its own.
//
//   trovik-parse-bounds [--size MiB] [--kind answer|wsdl|both|imports] [shape...]
//
// The document is generated to the given size (unless told, the 8 MiB that the client reads of an answer
// or of a WSDL document at most), the peak includes the document.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "soap/envelope_reader.h"
#include "soap/errors.h"
#include "soap/wsdl.h"

namespace {

using trovik::soap::DecodeResponse;
using trovik::soap::OperationInfo;
using trovik::soap::WsdlDocument;

constexpr std::size_t kMiB = 1024 * 1024;

// Repeats unit as often as it fits into size bytes.
std::string Repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Fills up to size bytes with units made by make(i), i counting from 0.
std::string Numbered(const std::function<std::string(std::size_t)>& make, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0;; ++i) {
    const std::string unit = make(i);
    if (out.size() + unit.size() > size) break;
    out += unit;
  }
  return out;
}

std::string Attributes(std::size_t count, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += " a" + std::to_string(i) + "='";
    out += value;
    out += '\'';
  }
  return out;
}

// depth elements declaring per_element prefixes each, holding elements named with the first prefix.
std::string NamespaceChain(int depth, int per_element, std::size_t size) {
  std::string open;
  std::string close;
  for (int level = 0; level < depth; ++level) {
    open += "<n";
    for (int k = 0; k < per_element; ++k)
      open += " xmlns:p" + std::to_string(level * per_element + k) + "='u'";
    open += '>';
    close += "</n>";
  }
  const std::size_t frame = open.size() + close.size();
  return open + Repeat("<p0:a p0:b=''/>", size > frame ? size - frame : 0) + close;
}

// A shape: the markup of the content inside the response element (or the definitions element), and
// whatever has to stand before the document element.
struct Shape {
  const char* name;
  const char* what;
  std::function<std::string(std::size_t size)> content;
  std::string prolog{};
  // The content is the internal subset of a document type, and the document element stays empty.
  bool in_document_type = false;
  // Everything after an XML declaration is UTF-16LE, the declaration's encoding value ending at an odd
  // byte count.
  bool utf16_after_declaration = false;
};

constexpr std::string_view kUtf16Declaration = "<?xml version=\"1.0\" encoding=\"UTF-16LE\"";

// ASCII text as UTF-16LE.
std::string Utf16le(std::string_view ascii) {
  std::string out;
  out.reserve(ascii.size() * 2);
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The head, the generated content and the tail, the content placed as the shape wants it.
std::string Assemble(const Shape& shape, std::size_t size, const std::string& head, const std::string& tail) {
  if (shape.utf16_after_declaration) {
    const std::size_t frame = kUtf16Declaration.size() + 2 * (2 + head.size() + tail.size());
    const std::string content = shape.content(size > frame ? (size - frame) / 2 : 0);
    return std::string(kUtf16Declaration) + Utf16le("?>" + head + content + tail);
  }
  const std::size_t frame =
      shape.prolog.size() + head.size() + tail.size() + (shape.in_document_type ? 15 : 0);
  std::string content = shape.content(size > frame ? size - frame : 0);
  if (shape.in_document_type) return "<!DOCTYPE r [" + content + "]>" + head + tail;
  return shape.prolog + head + content + tail;
}

// One element with as many attributes as fit into size bytes.
std::string OneElement(std::size_t size) {
  std::string element = "<a";
  for (std::size_t i = 0;; ++i) {
    const std::string attribute = " a" + std::to_string(i) + "=''";
    if (element.size() + attribute.size() + 2 > size) break;
    element += attribute;
  }
  return element + "/>";
}

std::vector<Shape> Shapes() {
  const std::string nested_unit = [] {
    std::string open;
    std::string close;
    for (int i = 0; i < 250; ++i) {
      open += "<d>";
      close += "</d>";
    }
    return open + close;
  }();
  return {
      {"empty-elements", "<a/> repeated", [](std::size_t n) { return Repeat("<a/>", n); }},
      {"elements-and-text", "<a/>x repeated", [](std::size_t n) { return Repeat("<a/>x", n); }},
      {"distinct-names", "<aN/> with N counting",
       [](std::size_t n) {
         return Numbered([](std::size_t i) { return "<a" + std::to_string(i) + "/>"; }, n);
       }},
      {"names-at-bound", "<aN/> with N cycling through 19,000 names",
       [](std::size_t n) {
         return Numbered([](std::size_t i) { return "<a" + std::to_string(i % 19000) + "/>"; }, n);
       }},
      {"comments", "<!----> repeated", [](std::size_t n) { return Repeat("<!---->", n); }},
      {"cdata", "<![CDATA[]]>x repeated", [](std::size_t n) { return Repeat("<![CDATA[]]>x", n); }},
      {"entity-references", "&e; repeated, e declared in the DTD",
       [](std::size_t n) { return Repeat("&e;", n); }, "<!DOCTYPE r [<!ENTITY e 'x'>]>"},
      {"attribute-references", "<a v='&e;&e;...'/>, 3000 references per value",
       [](std::size_t n) { return Repeat("<a v='" + Repeat("&e;", 3000) + "'/>", n); },
       "<!DOCTYPE r [<!ENTITY e 'x'>]>"},
      {"attribute-defaults", "<a/> repeated, 8 attributes of a declared with defaults",
       [](std::size_t n) { return Repeat("<a/>", n); },
       "<!DOCTYPE r [<!ATTLIST a b0 CDATA 'x' b1 CDATA 'x' b2 CDATA 'x' b3 CDATA 'x' b4 CDATA 'x'"
       " b5 CDATA 'x' b6 CDATA 'x' b7 CDATA 'x'>]>"},
      {"namespace-defaults", "<a/> repeated, a namespace declaration of a declared with a default",
       [](std::size_t n) { return Repeat("<a/>", n); }, "<!DOCTYPE r [<!ATTLIST a xmlns:p CDATA 'urn:p'>]>"},
      {"declared-names", "a document type declaring an entity of a new name after another",
       [](std::size_t n) {
         return Numbered([](std::size_t i) { return "<!ENTITY e" + std::to_string(i) + " 'x'>"; }, n);
       },
       "", true},
      {"deep", "250 nested elements, repeated",
       [nested_unit](std::size_t n) { return Repeat(nested_unit, n); }},
      {"attributes-64", "elements of 64 attributes",
       [](std::size_t n) { return Repeat("<a" + Attributes(64, "") + "/>", n); }},
      {"attributes-126", "elements of 126 attributes",
       [](std::size_t n) { return Repeat("<a" + Attributes(126, "") + "/>", n); }},
      {"attributes-256", "elements of 256 attributes",
       [](std::size_t n) { return Repeat("<a" + Attributes(256, "") + "/>", n); }},
      {"attributes-one-element", "one element with as many attributes as fit", OneElement},
      {"attributes-utf16-switch",
       "the same in UTF-16LE, behind a declaration switching to it after an odd byte count", OneElement, "",
       false, true},
      {"parameter-entities",
       "a document type declaring parameter entities, each 10 references to the one before, then one to "
       "the tenth",
       [](std::size_t n) {
         const auto declaration = [](std::size_t i) {
           const std::string before = "&#37;p" + std::to_string(i - 1) + ";";
           return "<!ENTITY % p" + std::to_string(i) + " '" +
                  (i == 0 ? std::string() : Repeat(before, 10 * before.size())) + "'>";
         };
         return Numbered(declaration, n - 5) + "%p9;";
       },
       "", true},
      {"namespaces-per-element", "<a xmlns:p='u'/> repeated",
       [](std::size_t n) { return Repeat("<a xmlns:p='u'/>", n); }},
      {"namespaces-in-scope", "a chain of elements declaring 64 prefixes each, then prefixed elements",
       [](std::size_t n) { return NamespaceChain(200, 64, n); }},
      {"namespaces-at-bound", "two elements declaring 31 prefixes each, then prefixed elements",
       [](std::size_t n) { return NamespaceChain(2, 31, n); }},
      {"long-text", "text of 64 KiB per element",
       [](std::size_t n) { return Repeat("<t>" + std::string(64 * 1024, 'x') + "</t>", n); }},
      {"malformed-at-end", "<a/> repeated on one line, then a fault",
       [](std::size_t n) { return Repeat("<a/>", n - 1) + "<"; }},
      {"malformed-last-line", "lines of <a/>, then a fault on the last",
       [](std::size_t n) { return Repeat("<a/><a/><a/>\n", n - 7) + "<b></c>"; }},
  };
}

std::string AnswerDocument(const Shape& shape, std::size_t size) {
  return Assemble(
      shape, size,
      "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><r><Result>1</Result>",
      "</r></s:Body></s:Envelope>");
}

std::string WsdlText(const Shape& shape, std::size_t size) {
  return Assemble(shape, size,
                  "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/'"
                  " xmlns:soap='http://schemas.xmlsoap.org/wsdl/soap/' targetNamespace='urn:t'>"
                  "<service name='Send'><port name='SendSoap' binding='SendSoap'>"
                  "<soap:address location='http://127.0.0.1:9/send.asmx'/></port></service><r>",
                  "</r></definitions>");
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

struct Outcome {
  double seconds = 0;
  char text[200] = {};
};

// Runs one measurement in the calling (child) process.
Outcome Measure(const std::string& kind, const Shape& shape, std::size_t size) {
  Outcome outcome;
  const auto report = [&outcome](std::string_view text) {
    std::snprintf(outcome.text, sizeof outcome.text, "%.*s", static_cast<int>(text.size()), text.data());
  };
  std::string path;
  std::string document = kind == "answer" ? AnswerDocument(shape, size) : WsdlText(shape, size);
  if (kind == "wsdl") {
    path = (std::filesystem::temp_directory_path() / ("parse-bounds-" + std::to_string(getpid()) + ".wsdl"))
               .string();
    std::ofstream(path, std::ios::binary) << document;
    std::string().swap(document);
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    if (kind == "answer") {
      OperationInfo operation;
      operation.name = "QueryBalance2";
      DecodeResponse(document, operation);
      report("decoded");
    } else {
      WsdlDocument wsdl(path,
                        [](const std::string&) -> std::string { throw trovik::soap::Exception("no web"); });
      const auto endpoint = wsdl.Endpoint("Send", "SendSoap");
      // What stays resident while the document is held, once freed memory is given back.
      malloc_trim(0);
      char held[64];
      std::snprintf(held, sizeof held, ", %.1f MiB resident while held", ResidentMiB());
      report((endpoint ? "loaded, endpoint found" : "loaded, no endpoint") + std::string(held));
    }
  } catch (const trovik::soap::Exception& e) {
    std::string message = e.Message();
    for (char& c : message) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    report("refused: " + message.substr(0, 120));
  } catch (const std::exception& e) {
    report(std::string("escaped ") + typeid(e).name() + ": " + e.what());
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!path.empty()) std::filesystem::remove(path);
  return outcome;
}

// A WSDL document importing count local documents of size bytes each (empty elements inside a
// definitions element without the port), the lookup of the endpoint through all of them.
Outcome MeasureImports(int count, std::size_t size) {
  Outcome outcome;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("parse-bounds-imports-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string root = "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/' targetNamespace='urn:t'>";
  const std::string head =
      "<definitions xmlns='http://schemas.xmlsoap.org/wsdl/' targetNamespace='urn:t'><r>";
  const std::string tail = "</r></definitions>";
  // A few bytes below the size, so that one document alone fits a bound of that size.
  const std::string imported = head + Repeat("<a/>", size - head.size() - tail.size() - 8) + tail;
  for (int i = 0; i < count; ++i) {
    const std::string name = "import" + std::to_string(i) + ".wsdl";
    std::ofstream(folder / name, std::ios::binary) << imported;
    root += "<import location='" + name + "'/>";
  }
  root += "</definitions>";
  std::ofstream(folder / "root.wsdl", std::ios::binary) << root;
  const auto start = std::chrono::steady_clock::now();
  try {
    WsdlDocument wsdl((folder / "root.wsdl").string(),
                      [](const std::string&) -> std::string { throw trovik::soap::Exception("no web"); });
    const auto endpoint = wsdl.Endpoint("Send", "SendSoap");
    std::snprintf(outcome.text, sizeof outcome.text, "%s",
                  endpoint ? "endpoint found" : "searched, no endpoint");
  } catch (const trovik::soap::Exception& e) {
    std::snprintf(outcome.text, sizeof outcome.text, "refused: %.150s", e.Message().c_str());
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(folder);
  return outcome;
}

void RunOne(const std::string& kind, const Shape& shape, std::size_t size) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const Outcome outcome = kind == "imports" ? MeasureImports(33, size) : Measure(kind, shape, size);
    const ssize_t written = write(fds[1], &outcome, sizeof outcome);
    _exit(written == static_cast<ssize_t>(sizeof outcome) ? 0 : 1);
  }
  close(fds[1]);
  Outcome outcome;
  const ssize_t got = read(fds[0], &outcome, sizeof outcome);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (got != static_cast<ssize_t>(sizeof outcome)) {
    std::snprintf(outcome.text, sizeof outcome.text, "child ended without a result (status %d)", status);
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("| %-6s | %-24s | %5.1f | %8.1f | %7.3f | %7.3f | %s |\n", kind.c_str(), shape.name,
              static_cast<double>(size) / kMiB, static_cast<double>(usage.ru_maxrss) / 1024.0,
              outcome.seconds, cpu, outcome.text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As large as a document the client reads may be.
  std::size_t size = trovik::soap::kDefaultMaxDocumentBytes;
  std::string kind = "both";
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      size = static_cast<std::size_t>(std::atof(argv[++i]) * kMiB);
    } else if (arg == "--kind" && i + 1 < argc) {
      kind = argv[++i];
    } else if (arg == "--list") {
      for (const Shape& shape : Shapes()) std::printf("%-24s %s\n", shape.name, shape.what);
      return 0;
    } else {
      wanted.push_back(arg);
    }
  }
  std::printf("| kind   | shape                    | MiB   | peak MiB | seconds | CPU s   | outcome |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  if (kind == "imports") {
    // 33 imports of the given size each: the walk reads them one at a time and stops at the budget.
    const Shape imports{"33-imports", "33 imported documents", nullptr};
    RunOne("imports", imports, size);
    RunOne("imports", imports, size / 40);
    return 0;
  }
  for (const Shape& shape : Shapes()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shape.name) == wanted.end()) continue;
    if (kind == "answer" || kind == "both") RunOne("answer", shape, size);
    if (kind == "wsdl" || kind == "both") RunOne("wsdl", shape, size);
  }
  return 0;
}
