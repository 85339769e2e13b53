// The tree-less reading of the ordinary answer against the tree decoder: the answers it must read,
// the ones it must leave to the tree, and every envelope the tests and fuzz corpora hold, plus seeded
// variants of the ordinary answer, read both ways with the same outcome.
#include "soap/fast_decode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/contract.h"
#include "soap/envelope_reader.h"
#include "soap/errors.h"

namespace trovik::soap {
namespace {

using namespace std::string_literals;

std::span<const OperationInfo> Contract() { return service::Operations(); }

// The name must be one the contract holds, because the reference returned is to the entry found
// there.
const OperationInfo& Op(std::string_view name) {
  const OperationInfo* op = service::FindOperation(name);
  EXPECT_NE(op, nullptr) << name;
  return *op;
}

// Everything a caller can tell of a result: the string, or the record's class and every string field.
std::string Describe(const CallResult& result) {
  // A plain string answer is put in brackets, so an empty text reads "string []" and leading or
  // trailing blanks show up in a comparison.
  if (const auto* text = std::get_if<std::string>(&result)) return "string [" + *text + "]";
  const auto& record = std::get<std::unique_ptr<TRemotable>>(result);
  // A null record is an answer of its own. It must not read like a record whose fields are all
  // empty, which gives "record SendSMS2Response SendSMS2Result=[]".
  if (!record) return "no record";
  std::string out = "record " + std::string(record->ClassName());
  for (const Field& field : record->Fields()) {
    out += ' ';
    out += field.name;
    out += '=';
    // A field whose reference is not to a string adds only its name and "=", so its value takes no
    // part in the comparison.
    if (const auto* text = std::get_if<std::string*>(&field.ref)) {
      out += '[';
      out += **text;
      out += ']';
    }
  }
  return out;
}

// Everything a caller can tell of an outcome, failures included with their class and fields.
std::string Outcome(std::string_view body, const OperationInfo& op,
                    CallResult (*decoder)(std::string_view, const OperationInfo&)) {
  // Handlers are tried in the order written, so the specific classes stand ahead of Exception and
  // std::exception. The text starts with the class caught, so two failures with the same message
  // but different classes still compare as different.
  try {
    return Describe(decoder(body, op));
  } catch (const ERemotableException& e) {
    return "ERemotableException [" + e.Message() + "|" + e.FaultCode() + "|" + e.FaultActor() + "|" +
           e.FaultDetail() + "]";
  } catch (const ESOAPDomConvertError& e) {
    return "ESOAPDomConvertError [" + e.Message() + "]";
  } catch (const EDOMParseError& e) {
    return "EDOMParseError [" + e.Message() + "]";
  } catch (const EXMLDocError& e) {
    return "EXMLDocError [" + e.Message() + "]";
  } catch (const Exception& e) {
    return "Exception [" + e.Message() + "]";
  } catch (const std::exception& e) {
    return "other [" + std::string(e.what()) + "]";
  }
}

// Checks that the body reads the same both ways; whether the shortcut read it.
bool CheckSame(std::string_view body, const OperationInfo& op) {
  std::optional<CallResult> common;
  try {
    // The shortcut declines a body by returning no value. An exception out of it is therefore a
    // test failure in itself, even where the tree decoder would fail on the same body.
    common = DecodeCommonAnswer(body, op);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the shortcut failed: " << e.what() << "\n" << body;
    return false;
  }
  const std::string tree = Outcome(body, op, DecodeResponseTree);
  // Declining is always allowed here, so the shortcut's result is compared only when there is one.
  // A body the tree decoder rejects gives an outcome that begins with an exception's name, so a
  // shortcut that read it would not match.
  if (common.has_value()) {
    EXPECT_EQ(Describe(*common), tree) << op.name << "\n" << body;
  }
  // DecodeResponse is what callers use, so it has to agree with the tree whether the shortcut took
  // the body or not, down to the class and fields of a failure.
  EXPECT_EQ(Outcome(body, op, DecodeResponse), tree) << op.name << "\n" << body;
  // Callers add this up to prove that a run did not consist of declined bodies only.
  return common.has_value();
}

// The start tag is left open for Body() to complete. It binds soap, xsi and xsd, so the inner text
// of a case can use these prefixes without declaring them.
constexpr const char* kEnvOpen =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
std::string Body(std::string_view inner) {
  // The s suffix makes the second operand a std::string; two plain literals could not be joined
  // with +. The inner text goes in unchecked, so a case can also close the Body itself and open
  // another one, as "two Bodies" does.
  return kEnvOpen + "<soap:Body>"s + std::string(inner) + "</soap:Body></soap:Envelope>";
}
std::string Balance(std::string_view result) {
  // The result is inserted without escaping. That lets a case pass references, markup or broken
  // bytes, and Balance("&e;") really holds an entity reference.
  return Body("<QueryBalance2Response xmlns=\"urn:gw\"><QueryBalance2Result>" + std::string(result) +
              "</QueryBalance2Result></QueryBalance2Response>");
}

struct Read {
  const char* name;
  const char* operation;
  std::string body;
  // Left empty where only agreement with the tree decoder is checked, as for texts with references
  // and line ends.
  std::string expected;  // as Describe gives it
};

// Each case must be read by the shortcut itself, give the expected description where one is
// stated, and match the tree decoder. If the shortcut starts to decline one of these forms, this
// test fails even though DecodeResponse would still return the right answer through the tree.
TEST(DecodeCommonAnswer, ReadsTheOrdinaryAnswer) {
  // Some rules the cases pin down: a text of white space only reads as empty, even when a blank is
  // written as &#32;. Of <Info>i</Info><return>r</return> the return element is taken. A namespace
  // port may be as large as 2147483647, and leading zeros do not count towards that bound, so
  // 00000000002147483647 is read too.
  const std::vector<Read> cases = {
      {"plain answer", "QueryBalance2", Balance("123.45"), "string [123.45]"},
      {"XML declaration in UTF-8", "QueryBalance2",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Balance("1"), "string [1]"},
      {"declaration with single quotes, standalone, white space", "QueryBalance2",
       "<?xml  version = '1.0'  encoding='UTF-8' standalone='yes' ?>\r\n" + Balance("1") + "\n",
       "string [1]"},
      {"declaration of the version only", "QueryBalance2", "<?xml version='1.0'?>" + Balance("1"),
       "string [1]"},
      {"byte order mark", "QueryBalance2", "\xEF\xBB\xBF" + Balance("1"), "string [1]"},
      {"references and line ends", "QueryBalance2",
       Balance("a&lt;&amp;&gt;&quot;&apos;&#228;&#x20AC;\r\nb\rc&#13;"), ""},
      {"UTF-8 text", "QueryBalance2", Balance("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), ""},
      {"white space only", "QueryBalance2", Balance(" \t\r\n&#32;"), "string []"},
      {"empty result", "QueryBalance2", Body("<r><x/></r>"), "string []"},
      {"typed result, prefixed response", "QueryBalance2",
       Body("<m:R xmlns:m='urn:m'><m:QueryBalance2Result xsi:type='xsd:string'>7</m:QueryBalance2Result>"
            "</m:R>"),
       "string [7]"},
      {"Result among other elements", "QueryBalance2", Body("<r><Info>i</Info><return>r</return></r>"),
       "string [r]"},
      {"encoding style and unknown elements beside the Body", "QueryBalance2",
       "<S:Envelope xmlns:S='http://schemas.xmlsoap.org/soap/envelope/' "
       "S:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'><x/><S:Body><r><x>1</x></r></S:Body>"
       "<y/></S:Envelope>",
       "string [1]"},
      {"empty Body", "QueryBalance2", Body(""), "string []"},
      {"namespace port at the bound of an int, with leading zeros", "QueryBalance2",
       Body("<r xmlns:q='http://a:2147483647/' xmlns:z='http://a:00000000002147483647/'><x>1</x></r>"),
       "string [1]"},
      {"record", "SendSMS2", Body("<r><return><SendSMS2Result>OK</SendSMS2Result></return></r>"),
       "record SendSMS2Response SendSMS2Result=[OK]"},
      {"record field missing", "SendSMS2", Body("<r><return><Other>x</Other></return></r>"),
       "record SendSMS2Response SendSMS2Result=[]"},
      {"no record", "SendSMS2", Body("<r><return/></r>"), "no record"},
      {"no return element", "SendSMS2", Body("<r><a>1</a><b>2</b></r>"), "no record"},
  };
  for (const Read& c : cases) {
    SCOPED_TRACE(c.name);
    const OperationInfo& op = Op(c.operation);
    std::optional<CallResult> common = DecodeCommonAnswer(c.body, op);
    // ASSERT rather than EXPECT, since the lines below dereference the optional. The first case
    // that is declined ends the whole test.
    ASSERT_TRUE(common.has_value());
    if (!c.expected.empty()) {
      EXPECT_EQ(Describe(*common), c.expected);
    }
    EXPECT_EQ(Describe(*common), Outcome(c.body, op, DecodeResponseTree));
  }
}

// For each case the shortcut must return no value, and DecodeResponse must then end exactly as the
// tree decoder does, be it with an answer or an exception. The test does not state what that
// outcome is, only that both agree.
TEST(DecodeCommonAnswer, LeavesEverythingElseToTheTree) {
  // Several cases sit one step past something the test above reads: port 2147483648 instead of
  // 2147483647, or two children <a> and <b> where a single <x> would be taken as the result. The
  // strings with the s suffix hold NUL bytes, at which a plain literal would end when converted.
  // The truncated body keeps 100 bytes and so stops inside the xmlns:xsi value of the Envelope's
  // start tag.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not XML", "HTTP error page"},
      {"Fault", Body("<soap:Fault><faultcode>c</faultcode><faultstring>s</faultstring></soap:Fault>")},
      {"Header",
       "<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'><soap:Header/>"
       "<soap:Body><r><x>1</x></r></soap:Body></soap:Envelope>"},
      {"href", Body("<r><x href='#1'/></r><m id='1'>2</m>")},
      {"nil", Body("<r><x xsi:nil='true'/></r>")},
      {"document type", "<!DOCTYPE e>" + Balance("1")},
      {"entity reference", Balance("&e;")},
      {"CDATA", Balance("<![CDATA[1]]>")},
      {"comment", Balance("1<!--c-->")},
      {"processing instruction", Balance("<?p 1?>")},
      {"markup in the result", Balance("<b>1</b>")},
      {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?>" + Balance("\xE4")},
      {"version 1.1", "<?xml version='1.1'?>" + Balance("1")},
      {"UTF-16", "\xFF\xFE<\0?\0"s},
      {"invalid UTF-8", Balance("\xFF")},
      {"overlong UTF-8", Balance("\xC0\xAF")},
      {"UTF-8 surrogate", Balance("\xED\xA0\x80")},
      {"U+FFFE", Balance("\xEF\xBF\xBE")},
      {"control character", Balance("\x01")},
      {"NUL", Balance("1\0"s)},
      {"character reference to NUL", Balance("&#0;")},
      {"character reference out of range", Balance("&#x110000;")},
      {"character reference without digits", Balance("&#x;")},
      {"character reference with a capital X", Balance("&#X41;")},
      {"']]>' in text", Balance("]]>")},
      {"undeclared prefix", Body("<p:r><x>1</x></p:r>")},
      {"undeclared attribute prefix", Body("<r><x p:a='1'>1</x></r>")},
      {"duplicate attribute", Body("<r a='1' a='2'><x>1</x></r>")},
      {"same attribute in two prefixes", Body("<r xmlns:p='urn:a' xmlns:q='urn:a' p:a='1' q:a='2'><x/></r>")},
      {"duplicate namespace declaration", Body("<r xmlns:p='urn:a' xmlns:p='urn:b'><x/></r>")},
      {"empty prefixed namespace", Body("<r xmlns:p=''><x/></r>")},
      {"namespace port beyond an int", Body("<r xmlns:q='http://a:2147483648/'><x>1</x></r>")},
      {"namespace port far beyond an int", Body("<r xmlns='http://a:99999999999999999999999/'><x>1</x></r>")},
      {"xml prefix", Body("<r xml:lang='de'><x/></r>")},
      {"'<' in an attribute", Body("<r a='<'><x/></r>")},
      {"no space between attributes", Body("<r a='1'b='2'><x/></r>")},
      {"end tag of another name", Body("<r><x>1</y></r>")},
      {"truncated", Balance("1").substr(0, 100)},
      {"content after the Envelope", Balance("1") + "<x/>"},
      {"SOAP 1.2", "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope'><e:Body/></e:Envelope>"},
      {"Envelope without children",
       "<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'/>"},
      {"two Bodies", Body("<r><x>1</x></r></soap:Body><soap:Body>")},
      {"no return element", Body("<r><a>1</a><b>2</b></r>")},
      {"too deep", Body("<r><x><a><b><c><d><e><f>1</f></e></d></c></b></a></x></r>")},
  };
  const OperationInfo& op = Op("QueryBalance2");
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodeCommonAnswer(body, op).has_value());
    EXPECT_EQ(Outcome(body, op, DecodeResponse), Outcome(body, op, DecodeResponseTree));
  }
  // An operation built by hand under a name that is not looked up in the contract is declined as
  // well, although it has a style and the body has a return element with one child.
  OperationInfo unregistered;
  unregistered.name = "Unregistered";
  unregistered.style = OperationStyle::Wrapped;
  EXPECT_FALSE(DecodeCommonAnswer(Body("<r><return><x>1</x></return></r>"), unregistered).has_value());
}

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps carriage returns and other control bytes as stored, since line ends are
  // among the things the two decoders must treat alike.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fuzz corpora and of the test data, for every operation of the contract; the
// wrapped decoder's inputs also without their first byte, which picks the operation there.
TEST(DecodeCommonAnswer, SameAsTheTreeForEveryStoredDocument) {
  // Three steps up from this source file, past soap and tests, lies the folder that holds both
  // fuzz and tests. The stored documents must therefore be present where the test was compiled
  // from; a missing folder makes the directory iterator throw, which fails the test.
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::size_t files = 0;
  std::size_t read = 0;
  for (const char* folder : {"fuzz/corpus/decode_response", "fuzz/corpus/wrapped_decode",
                             "fuzz/corpus/fast_decode", "tests/data"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = ReadFile(entry.path());
      ++files;
      for (const OperationInfo& op : Contract()) {
        read += CheckSame(bytes, op) ? 1 : 0;
        // The check for an empty file is needed because substr(1) on an empty view throws
        // std::out_of_range. A file of one byte gives an empty view, which is a valid input here.
        if (!bytes.empty()) read += CheckSame(std::string_view(bytes).substr(1), op) ? 1 : 0;
      }
    }
  }
  // Guards against a run that passes because the folders were found nearly empty.
  EXPECT_GT(files, 100u);
  // The corpora hold ordinary answers too, so the comparison is not only of documents left to the tree.
  EXPECT_GT(read, 0u);
}

// Variants of the ordinary answer: prefixes, declarations, attributes, white space, references and
// characters of every kind, then bytes changed at random; each read both ways.
// Names and attribute values are read sixteen bytes at a time: a byte that ends or spoils one is found
// wherever it stands, in a block or in the bytes after the last whole one.
TEST(DecodeCommonAnswer, SameAsTheTreeForEveryByteOfLongNamesAndValues) {
  const OperationInfo& op = Op("QueryBalance2");
  // The inserts mix bytes that end a name or value, bytes not allowed in one, and ones that are
  // harmless in some places, such as "_" or "&amp;".
  const std::string inserts[] = {"<", "&", "\"", "'", "&amp;", "\t", "\n", "\x01", "\x7F", "\x80", "\xC3\xA9",
                                 ":", "_", ".",  "-", "0",     "@",  "[",  "`",    "{",    "/",    " "};
  std::size_t read = 0;
  // The lengths lie just below, at and just above one block of sixteen, and just above two. With
  // 16, 17, 18 and 34 positions, 22 inserts and three bodies each, this makes 5610 comparisons.
  for (const std::size_t size : {15, 16, 17, 33}) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const std::string& insert : inserts) {
        std::string value = "http://gw.example/" + std::string(size, 'a');
        value.insert(18 + at, insert);
        std::string name = "Q" + std::string(size, 'b');
        // The insert goes in after the "Q" at the earliest, so the name always begins with a
        // letter. For size 15 and at 15 it lands at index 16, the very end of the name.
        name.insert(1 + at, insert);
        // The same value is tried as a namespace declaration and as an ordinary attribute.
        for (const std::string& attribute : {" xmlns=\"" + value + "\"", " a=\"" + value + "\""}) {
          read += CheckSame(Body("<QueryBalance2Response" + attribute + "><QueryBalance2Result>1" +
                                 "</QueryBalance2Result></QueryBalance2Response>"),
                            op)
                      ? 1
                      : 0;
        }
        // The altered name stands in both the start and the end tag, so an insert that is valid in
        // a name still gives a matching pair.
        read +=
            CheckSame(Body("<" + name + "><QueryBalance2Result>1</QueryBalance2Result></" + name + ">"), op)
                ? 1
                : 0;
      }
    }
  }
  EXPECT_GT(read, 0u);
}

TEST(DecodeCommonAnswer, SameAsTheTreeForSeededVariants) {
  // The fixed seed repeats the same run with the same build. Other standard libraries or compilers
  // may produce other variants, because the distribution's algorithm and the order in which the
  // picks within one expression are evaluated are not fixed by the language.
  std::mt19937 random(20261222);
  auto pick = [&random](const auto& options) {
    // The list must not be empty, as the size less one would wrap around. The element is returned
    // as a copy.
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(random)];
  };
  static const std::vector<std::string> kPrologs = {
      "",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<?xml version='1.0'?>\n",
      "\xEF\xBB\xBF",
      "<?xml version='1.0' standalone='no'?>",
      " ",
      "<?xml version='1.0' encoding='latin1'?>",
      "<!--c-->",
      "<!DOCTYPE x>",
  };
  // The empty string stands three times so that three picks in seven add no white space.
  static const std::vector<std::string> kSpace = {"", "", "", " ", "\n  ", "\r\n", "\t"};
  static const std::vector<std::string> kTexts = {
      "123.45",
      "",
      " ",
      "a b",
      "&amp;",
      "&lt;x&gt;",
      "&#228;",
      "&#x1F600;",
      "\xC3\xA4",
      "\r\n",
      "\r",
      "&#13;",
      "&#32;",
      "]]>",
      "]]&gt;",
      "&bad;",
      "&#0;",
      "\x7F",
      "\xC2\x80",
      "\x01",
      "&#xD800;",
      "<!--c-->",
      "<![CDATA[z]]>",
      "<b/>",
      "&",
      "'\"",
      "\xF4\x90\x80\x80",
      "\xE0\x80\x80",
      ">",
  };
  // Some entries depend on others: p:a='1' uses a prefix that nothing else in the same entry
  // declares, while the one after it brings its own declaration. In a='&#9;\t' the reference stays
  // a tab, whereas XML turns the literal tab into a space.
  static const std::vector<std::string> kAttributes = {
      "",
      " xsi:type='xsd:string'",
      " a='1'",
      " a='1' a='2'",
      " xmlns='urn:d'",
      " xmlns=''",
      " p:a='1'",
      " xmlns:p='urn:p' p:a='&amp;'",
      " id='1'",
      " href='#1'",
      " xsi:nil='true'",
      " a='<'",
      " a=\"'\"",
      " a='&#9;\t'",
      " xmlns:q=''",
      " xml:lang='de'",
  };
  // The empty prefix makes the SOAP namespace the default one. An unprefixed "Fault" then falls
  // into that namespace unless a nearer xmlns changes it, and xmlns='urn:d' on the Envelope
  // becomes a duplicate declaration.
  static const std::vector<std::string> kEnvelopePrefixes = {"soap", "S", "", "env"};
  static const std::vector<std::string> kResponseNames = {"QueryBalance2Response", "m:R", "r", "Fault"};
  static const std::vector<std::string> kResultNames = {"QueryBalance2Result", "return", "SendSMS2Result",
                                                        "m:Result", "x"};
  // What the shortcut reads, so that many variants reach its end before a change is made.
  static const std::vector<std::string> kPlainTexts = {
      "123.45", "", " ", "a b", "&amp;", "&#228;", "\xC3\xA4", "\r\n", "&#13;", "]]&gt;", ">", "'\""};
  static const std::vector<std::string> kPlainAttributes = {"",
                                                            "",
                                                            " xsi:type='xsd:string'",
                                                            " a='1'",
                                                            " xmlns='urn:d'",
                                                            " xmlns:p='urn:p' p:a='&amp;'",
                                                            " id='1'",
                                                            " a='&#9;\t'"};
  // The s suffix matters for the NUL entry: without it the string would be empty and the insertion
  // would change nothing.
  static const std::vector<std::string> kNoise = {"<",     ">",   "&",   "/",    "'",           "\"",
                                                  "=",     ":",   " ",   "\r",   "\0"s,         "\xC3",
                                                  "&amp;", "]]>", "<a>", "</a>", "xmlns:m='u'", "x"};
  const std::span<const OperationInfo> contract = Contract();
  std::size_t read = 0;
  for (int round = 0; round < 6000; ++round) {
    // Even rounds draw from the plain lists and odd rounds from the full ones, so half of the
    // variants start out close to what the shortcut reads.
    const bool plain = round % 2 == 0;
    const auto& texts = plain ? kPlainTexts : kTexts;
    const auto& attributes = plain ? kPlainAttributes : kAttributes;
    const std::string prefix = pick(kEnvelopePrefixes);
    const std::string env = prefix.empty() ? "Envelope" : prefix + ":Envelope";
    const std::string body_name = prefix.empty() ? "Body" : prefix + ":Body";
    const std::string declaration = prefix.empty()
                                        ? " xmlns='http://schemas.xmlsoap.org/soap/envelope/'"
                                        : " xmlns:" + prefix + "='http://schemas.xmlsoap.org/soap/envelope/'";
    const std::string response = pick(kResponseNames);
    const std::string result = pick(kResultNames);
    // Two texts are joined so that pieces also meet at their borders, for example "\r" directly
    // followed by "\r\n".
    std::string inner =
        "<" + result + pick(attributes) + ">" + pick(texts) + pick(texts) + "</" + result + ">";
    // About one variant in three gets the extra return level, and about one in four a sibling
    // element after it, so the choice of the result element is exercised too.
    if (random() % 3 == 0) inner = "<return>" + pick(kSpace) + inner + pick(kSpace) + "</return>";
    if (random() % 4 == 0) inner += "<Info>" + pick(texts) + "</Info>";
    std::string body = pick(kPrologs) + pick(kSpace) + "<" + env + declaration +
                       " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:m='urn:m'" +
                       pick(attributes) + ">" + pick(kSpace) + "<" + body_name + ">" + pick(kSpace) + "<" +
                       response + pick(attributes) + ">" + pick(kSpace) + inner + pick(kSpace) + "</" +
                       response + ">" + pick(kSpace) + "</" + body_name + ">" + pick(kSpace) + "</" + env +
                       ">" + pick(kSpace);
    // Then a few bytes changed, inserted or removed at random.
    const int changes = static_cast<int>(random() % (plain ? 2 : 4));
    // Erasing can empty the body, and the remainder by its size below would then divide by zero.
    for (int k = 0; k < changes && !body.empty(); ++k) {
      const std::size_t at = random() % body.size();
      switch (random() % 3) {
        case 0:
          body.insert(at, pick(kNoise));
          break;
        case 1:
          // erase stops at the end of the string, so a count of three near the end is no error.
          body.erase(at, 1 + random() % 3);
          break;
        default:
          body[at] = static_cast<char>(random() % 256);
          break;
      }
    }
    // The operation is drawn independently of the element names, so a body is often read for an
    // operation it was not written for.
    const OperationInfo& op = contract[random() % contract.size()];
    read += CheckSame(body, op) ? 1 : 0;
    // Stops at the first variant that differs, so that its body is not buried under later reports.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace trovik::soap
