/*
 * Gives the same JSON texts to this library's reader and to the reference one, Boost.JSON, and
 * requires equal results from the whole-text and the stream entry points, with lenient off and on.
 * Generator functions supply the fixed texts, expectSame compares one of them, and the mutation
 * test edits texts drawn from two of the generators. Texts that DepartsOnSurrogates picks out are
 * skipped by the comparisons and have a test of their own at the end. Number spelling is compared
 * with Boost's serializer, and two tests pin the reader's results with no reference at all.
 */
#include "lib/json/differential/compare.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvex::json::differential {
namespace {

// Wraps inner in depth containers: nested(2, '{', '}', "1") gives {"k":{"k":1}}. An empty inner is
// well formed only with '[', since every object level leaves a key waiting for its value.
std::string nested(int depth, char open, char close, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

// Documents written to reach each rule: every fault kind in its places,
// numbers at the edges of each class, escapes, UTF-8, depth and duplicates.
std::vector<std::string> cases() {
  // The entries become strings from C literals, so a raw zero byte would end a case early. A \x
  // escape also takes in every hex digit after it, so a literal must be split before a following
  // letter such as 'b'.
  std::vector<std::string> v = {
      "", " ", "\t\r\n", "n", "nu", "nul", "null", "nulx", "nullx", "nul]", "[nul", "[nulx]", "t", "tru",
      "true", "trux", "[trux]", "f", "fals", "false", "falsx", "[falsx]", "True", "x", "/", "/* c */ 1",
      "// c\n1", "[1,]", "{\"a\":1,}", "[1 2]", "[,1]", "[", "[1", "[1,", "]", "{", "{\"a\"", "{\"a\":",
      "{\"a\":1", "{\"a\":1,", "{1:2}", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{}", "[]", "[[]]", "{\"\":{}}",
      " [ 1 , 2 ] ", "1 2", "{} x", "[]]", "\"a\" \"b\"", "null null",
      // numbers
      "0", "-0", "-", "-x", "--1", "+1", "01", "-01", "00", "0.", "0.0", "-0.0", "0e", "0e+", "0e-", "0e1",
      "0E+1", "1e-1", "1.e1", ".5", "1.5", "-1.5", "1.5e3", "1.5E-3", "1e", "1e+", "1e+x", "1ex", "1.x",
      "2.5e-324", "5e-324", "4.9e-324", "1e-400", "1e308", "1.7976931348623157e308", "1.8e308", "1e400",
      "-1e400", "0e400", "-0e400", "1e2147483647", "1e2147483648", "1e-2147483648", "1e99999999999",
      "123456789012345678901234567890e2147483647", "123456789012345678901234567890e2147483620",
      "0.000000000000000000000000000001e-2147483647", "0.0000001e-2147483641",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "18446744073709551615.5", "-18446744073709551615",
      "99999999999999999999999", "1234567890123456", "12345678901234567", "1234567890.12345678",
      "1234567890.1234567890123", "0.1234567890123456789", "9007199254740993", "9007199254740993.0",
      "0.30000000000000004", "1.0000000000000002", "3.141592653589793238462643383279",
      "1e-22", "1e-23", "1e22", "1e23", "123e-310", "1e-305", "1e-306", "17976931348623157e292",
      "[1e", "[1e+", "[1.", "[-", "[0.e1]", "[1.5e]", "[-0]", "[1,-]", "[12345678901234567890e2147483647]",
      // strings
      "\"", "\"a", "\"\"", "\"abc\"", "\"\\\"", "\"\\", "\"\\\\\"", "\"\\/\\b\\f\\n\\r\\t\\\"\"", "\"\\x\"",
      "\"\\u\"", "\"\\u0\"", "\"\\u00\"", "\"\\u004\"", "\"\\u0041\"", "\"\\u00e9\\u20AC\"", "\"\\u0000\"",
      "\"\\uZ041\"", "\"\\u0Z41\"", "\"\\u00Z1\"", "\"\\u004Z\"", "\"\\uZZZZ\"", "\"\\uD83D\\uDE00\"",
      "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\x\"", "\"\\uD83D\\u0041\"", "\"\\uDE00\"", "\"\\uDE00 padding pad\"",
      "\"\\uD83D\\uDE0Z padding\"", "\"\\uD83D\\uZE00 padding\"", "\"\\uD83D\\uE000 padding\"",
      "\"\\uD83D\\u\"", "\"\\uD83D\\uDE0", "\"\\uD83D\\", "\"\\uDBFF\\uDFFF\"", "\"\\uD800\\uDC00\"",
      "\"\\uFFFF\"", "\"a\\u0041b\\nc\"", "\"\x01\"", "\"a\tb\"", "\"\x7F\"", "\"\\\x01\"",
      // UTF-8, raw and after an escape
      "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3", "\"\xC3x\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"",
      "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
      "\"\xF0\x80\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
      "\"\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\"\xE2", "\"\xF0\x9F\x98", "\"\\n\xC3\xA9\"", "\"\\n\xC3\"",
      "\"\\n\xC3", "\"\\n\xFF\"", "\"\\n\xED\xA0\x80\"", "\"\\n\xE2\x82", "{\"\xFF\":1}", "{\"\\n\xFF\":1}",
      // duplicates and order
      "{\"a\":1,\"b\":2,\"a\":3}", "{\"b\":1,\"a\":2}", "{\"a\":1,\"A\":2}", "{\"a\":{\"x\":1},\"a\":[2]}",
      "{\"Type\":\"Auth\",\"Payload\":{\"User\":\"u\",\"Password\":\"p\"}}",
  };
  // One level below, at and above each of two depths, 32 and kMaxDepth, so that a limit off by one
  // on either side shows up.
  for (int depth : {31, 32, 33, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1}) {
    v.push_back(nested(depth, '[', ']', "1"));
    v.push_back(nested(depth, '{', '}', "1"));
    // With nothing inside, the innermost array is empty, so the depth is reached by a container
    // that holds no value.
    v.push_back(nested(depth, '[', ']', ""));
  }
  // The inner '[' is closed by the bracket added at the end, so this is balanced and 33 arrays
  // deep.
  v.push_back(nested(32, '[', ']', "[") + "]");
  v.push_back(nested(kMaxDepth, '[', ']', "[") + "]");
  v.push_back(std::string(100000, '['));
  return v;
}

// Where the old reader's scratch buffer ends (4096 bytes on PCs, 256 on
// routers): escapes and UTF-8 sequences around the edge of each chunk.
std::vector<std::string> chunkEdges() {
  std::vector<std::string> v;
  const std::string_view tails[] = {"\\u0041\"", "\\uZ041\"", "\\u00Z1\"", "\\uD83D\\uDE00\"", "\\uD83D\\uZE00\"",
                                    "\\uDE00\"", "\\uD83D\\u0041\"", "\xC3\xA9\"", "\xE2\x82\xAC\"",
                                    "\xE2\x82x\"", "\xF0\x9F\x98\x80\"", "\xF0\x9F\x98x\"", "\xED\xA0\x80\""};
  for (std::size_t chunk : {std::size_t{256}, std::size_t{4096}}) {
    // With chunk 256, pad runs from 242 to 258. The newline from the leading escape adds one, so
    // 243 to 259 decoded bytes come before the tail, which moves over the edge one byte at a time.
    for (std::size_t pad = chunk - 14; pad <= chunk + 2; ++pad) {
      for (std::string_view tail : tails) {
        // The leading escape makes the decoded string differ from its source bytes, so it cannot
        // be taken as a plain slice of the input.
        std::string s = "\"\\n" + std::string(pad, 'a') + std::string(tail);
        v.push_back(s);
        // The element after the string shows that reading goes on at the right place once the
        // string ends.
        v.push_back("[" + s + ",1]");
        // Each tail ends with the closing quote, so dropping the last byte leaves the string
        // unterminated.
        v.push_back(s.substr(0, s.size() - 1));
      }
    }
  }
  return v;
}

// Numbers followed by more or less than the look-ahead the old reader's
// short route needed.
std::vector<std::string> numberContexts() {
  const std::string_view numbers[] = {"1234567890.12345678", "0.1234567890123456789", "-12345678901234567",
                                      "1234567890123456.5", "12.5e3", "-0.00000000000000000001", "1e",
                                      "-", "1.", "12345678901234567890", "-9223372036854775809",
                                      "123456789012345678.1e-2147483647", "9007199254740993.25"};
  std::vector<std::string> v;
  for (std::string_view n : numbers) {
    for (std::size_t pad : {0, 1, 10, 20, 31, 32, 33, 40}) {
      v.push_back("[" + std::string(n) + std::string(pad, ' ') + "]");
      // Without the array, a pad of 0 puts the end of input right after the number's last
      // character.
      v.push_back(std::string(n) + std::string(pad, ' '));
    }
  }
  return v;
}

void expectSame(const std::string& text) {
  // A skipped text passes silently, so a case that needs checking must not be one of these.
  if (DepartsOnSurrogates(text)) return;
  for (bool lenient : {false, true}) {
    // Only the first 80 bytes are shown, as some cases are very long; the size tells apart those
    // that start alike.
    SCOPED_TRACE(::testing::Message() << "lenient=" << lenient << " text(" << text.size()
                                      << ")=" << text.substr(0, 80));
    EXPECT_EQ(OursWhole(text, lenient), ReferenceWhole(text, lenient));
    EXPECT_EQ(OursStream(text, lenient), ReferenceStream(text, lenient));
  }
}

TEST(JsonDifferential, HandWrittenCases) {
  for (const auto& c : cases()) expectSame(c);
}

TEST(JsonDifferential, EveryPrefixOfEachCase) {
  for (const auto& c : cases()) {
    // The work grows with the square of the length: the case of 100000 brackets alone would give
    // 100000 prefixes.
    if (c.size() > 200) continue;
    for (std::size_t k = 0; k < c.size(); ++k) expectSame(c.substr(0, k));
  }
}

TEST(JsonDifferential, ChunkEdges) {
  for (const auto& c : chunkEdges()) expectSame(c);
}

TEST(JsonDifferential, NumbersInEachRoute) {
  for (const auto& c : numberContexts()) expectSame(c);
}

// Byte edits of the cases: replace, insert or delete from an alphabet of
// what JSON is made of, a few at a time, with a fixed seed.
TEST(JsonDifferential, MutatedCases) {
  // The last six bytes are for UTF-8: both ends of the continuation range, lead bytes of two,
  // three and four byte sequences, and 0xFF, which is never valid.
  static constexpr std::string_view kAlphabet = "{}[]:,\"\\/ \t\n0123456789-+.eEuUabfnrtlsxDdCc\x80\xBF\xC3\xED\xF0\xFF";
  std::mt19937 rng(13);
  std::vector<std::string> seeds = cases();
  for (auto& s : numberContexts()) seeds.push_back(s);
  int failures = 0;
  for (int round = 0; round < 40000 && failures < 20; ++round) {
    // The generator's output is fixed by the C++ standard, and a plain modulo keeps the picks
    // alike across standard libraries. Adding a seed changes the modulus, and with it the texts
    // that are tried.
    std::string s = seeds[rng() % seeds.size()];
    if (s.size() > 300) continue;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      char c = kAlphabet[rng() % kAlphabet.size()];
      // The position may equal the size, which lets an insertion append; replacing or erasing
      // there does nothing.
      std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s[at] = c;
          break;
        case 1: s.insert(at, 1, c); break;
        case 2:
          if (at < s.size()) s.erase(at, 1);
          break;
      }
    }
    // Edits can break a surrogate pair apart, and the comparison below does not go through
    // expectSame first, so it needs this check itself.
    if (DepartsOnSurrogates(s)) continue;
    for (bool lenient : {false, true}) {
      // Compared without gtest so that failures can be counted and the loop stopped. expectSame
      // then reports the details for both modes, so a text that differs in both counts twice.
      if (OursWhole(s, lenient) != ReferenceWhole(s, lenient) ||
          OursStream(s, lenient) != ReferenceStream(s, lenient)) {
        ++failures;
        expectSame(s);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Numbers as the old writer spelled them in the login's error texts.
TEST(JsonDifferential, NumberText) {
  std::vector<double> doubles = {0.0, -0.0, 1.0, -1.0, 1.5, 0.1, 1e-7, 123456789.0, 1e21, 1e22, 1e23,
                                 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), 9007199254740993.0, 0.3};
  std::mt19937_64 rng(13);
  // Random bit patterns spread over all exponents. About 1 in 2048 has the exponent bits all set,
  // so around ten of these are NaN or infinity.
  for (int i = 0; i < 20000; ++i) doubles.push_back(std::bit_cast<double>(rng()));
  // Short decimals from 0 to 99.999, such as 12345 / 1000.0 = 12.345, which random bits would
  // hardly ever produce.
  for (int i = 0; i < 2000; ++i) doubles.push_back(static_cast<double>(rng() % 100000) / 1000.0);
  for (double d : doubles) {
    Value ours;
    ours.SetDouble(d);
    // The message gives the bits, since a streamed double is rounded to six digits and would not
    // identify the value.
    EXPECT_EQ(NumberText(ours), boost::json::serialize(boost::json::value(d))) << std::bit_cast<std::uint64_t>(d);
  }
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    Value ours;
    ours.SetInt64(i);
    EXPECT_EQ(NumberText(ours), boost::json::serialize(boost::json::value(i)));
  }
  Value big;
  big.SetUint64(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(NumberText(big), "18446744073709551615");
  Value text;
  text.SetString("1");
  // A string gives an empty text even when it looks like a number.
  EXPECT_EQ(NumberText(text), "");
}

// The reader's own promises beyond agreeing with the reference.
TEST(JsonReader, DuplicateKeyKeepsFirstPlaceLastValue) {
  Value v;
  // A ParseResult converts to true on an error, so ASSERT_FALSE means that the parse succeeded.
  ASSERT_FALSE(Parse(R"({"a":1,"b":2,"a":{"c":3}})", v));
  ASSERT_EQ(v.GetObject().size(), 2u);
  EXPECT_EQ(v.GetObject()[0].key, "a");
  ASSERT_TRUE(v.GetObject()[0].value.IsObject());
  EXPECT_EQ(v.GetObject()[0].value.GetObject()[0].value.GetInt64(), 3);
  EXPECT_EQ(v.GetObject()[1].key, "b");
}

TEST(JsonReader, DeepInputIsRefusedWithoutRecursingIntoIt) {
  Value v;
  std::string deep(1 << 20, '[');
  ParseResult r = Parse(deep, v);
  EXPECT_EQ(r.error, Errc::kTooDeep);
  // Offsets count from zero, so this is the bracket numbered kMaxDepth + 1: reading stopped there,
  // not at the end of the 1048576 bytes.
  EXPECT_EQ(r.offset, static_cast<std::size_t>(kMaxDepth));
}

// Where the reader parts from Boost.JSON on purpose, which the comparisons
// above leave out: an unpaired surrogate escape is valid JSON to us.
TEST(JsonDepartureFromReference, UnpairedSurrogateEscapesAreNotErrors) {
  for (std::string_view text : {R"("\uD800")", R"("\uDC00")", R"("\uD83D\u0041")", R"("\uD83Dx")"}) {
    ASSERT_TRUE(DepartsOnSurrogates(text)) << text;
    // rfind with position 0 looks only at the start, so this tests for a prefix.
    EXPECT_EQ(ReferenceWhole(text, false).rfind("error", 0), 0u) << text;
    EXPECT_EQ(OursWhole(text, false).rfind("ok", 0), 0u) << text;
  }
  // Here JSON sees an escaped backslash followed by the plain text uD800, so there is no surrogate
  // escape.
  EXPECT_FALSE(DepartsOnSurrogates(R"("\\uD800")"));
  EXPECT_FALSE(DepartsOnSurrogates(R"("\u0041")"));
}

}  // namespace
}  // namespace orvex::json::differential
