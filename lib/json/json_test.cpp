#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvex::json {
namespace {

struct Fault {
  std::string_view text;
  Errc error;
  std::size_t offset;
  bool atEnd;
};

TEST(JsonParse, FaultsTheirPlacesAndWhetherTheTextRanOut) {
  const Fault kCases[] = {
      {"", Errc::kIncomplete, 0, true},
      {"  ", Errc::kIncomplete, 2, true},
      {"[1,]", Errc::kSyntax, 3, false},
      {"{\"a\":1,}", Errc::kSyntax, 7, false},
      {"/*x*/1", Errc::kSyntax, 0, false},
      {"[1] x", Errc::kExtraData, 4, false},
      {"nulx", Errc::kSyntax, 0, false},
      {"[nu", Errc::kIncomplete, 3, true},
      {"[nx", Errc::kSyntax, 2, false},
      {"1.", Errc::kSyntax, 2, true},
      {"1e", Errc::kIncomplete, 2, true},
      {"1e+", Errc::kSyntax, 3, true},
      {"[-]", Errc::kSyntax, 2, false},
      {"1e2147483648", Errc::kExponentOverflow, 11, false},
      // Near the end a \u escape is read one digit at a time; with room for
      // a surrogate pair, the place counts the good digits among the first
      // three.
      {"\"\\u12G4\" ", Errc::kExpectedHexDigit, 5, false},
      {"\"\\uG234\"          ", Errc::kExpectedHexDigit, 4, false},
      // After an unpaired surrogate, the next escape is read on its own.
      {"\"\\uD800\\u12G4\" padding", Errc::kExpectedHexDigit, 10, false},
      {"\"\\uD800\\x\"", Errc::kSyntax, 8, false},
      {"\"\xC3(\"", Errc::kSyntax, 1, false},
      {"\"\xE2\x82", Errc::kIncomplete, 3, true},
      {"\"\x01\"", Errc::kSyntax, 1, false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", Errc::kIncomplete, 33, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Value v;
    ParseResult r = Parse(c.text, v);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.atEnd, c.atEnd);
    // The syntax alone finds the same, except a number too large to convert.
    Node root;
    ParseResult checked = Check(c.text, root);
    if (c.error == Errc::kExponentOverflow) {
      EXPECT_FALSE(checked);
    } else {
      EXPECT_EQ(checked.error, c.error);
      EXPECT_EQ(checked.offset, c.offset);
      EXPECT_EQ(checked.atEnd, c.atEnd);
    }
  }
}

std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += "1";
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

TEST(JsonParse, NestingUpToTheLimitAndAClearErrorBeyond) {
  for (auto [open, close, step] : {std::tuple{'[', ']', 1}, std::tuple{'{', '}', 5}}) {
    SCOPED_TRACE(open);
    Value v;
    Node root;
    const std::string ok = nested(kMaxDepth, open, close);
    EXPECT_FALSE(Parse(ok, v));
    EXPECT_FALSE(Check(ok, root));
    EXPECT_EQ(root.Text().size(), ok.size());
    const std::string deep = nested(kMaxDepth + 1, open, close);
    const std::size_t at = static_cast<std::size_t>(kMaxDepth * step);
    ParseResult r = Parse(deep, v);
    EXPECT_EQ(r.error, Errc::kTooDeep);
    EXPECT_EQ(r.offset, at);
    r = Check(deep, root);
    EXPECT_EQ(r.error, Errc::kTooDeep);
    EXPECT_EQ(r.offset, at);
    EXPECT_EQ(Message(Errc::kTooDeep), "too deep");
    EXPECT_EQ(Explain(Errc::kTooDeep), "too deep (more than 10000 levels of nesting)");
    EXPECT_EQ(Explain(Errc::kSyntax), "syntax error");
  }
}

// An unpaired surrogate escape is valid JSON and reads as U+FFFD, near the
// end of the text (read a digit at a time) and with room ahead alike.
TEST(JsonParse, UnpairedSurrogatesReadAsReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> kCases[] = {
      {R"("\uD800")", r},
      {R"("\udc00")", r},
      {R"("\uD800x")", r + "x"},
      {R"("\uD800\u0041")", r + "A"},
      {R"("\uDBFF\uDBFF")", r + r},
      {R"("\uDC00\uD800")", r + r},
      {R"("\uD800\uD83D\uDE00")", r + "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\n")", r + "\n"},
  };
  for (const auto& [text, want] : kCases) {
    for (const std::string& pad : {std::string(), std::string(20, ' ')}) {
      SCOPED_TRACE(std::string(text) + "+" + std::to_string(pad.size()));
      Value v;
      ASSERT_FALSE(Parse(std::string(text) + pad, v));
      EXPECT_EQ(v.GetString(), want);
      Node root;
      EXPECT_FALSE(Check(std::string(text) + pad, root));
    }
  }
}

TEST(JsonParse, RepeatedKeysKeepTheFirstPlaceAndTheLastValueAtAnySize) {
  for (int members : {3, 15, 16, 17, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int k = 0; k < members; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    text += "\"k1\":\"last\",\"K1\":7}";
    Value v;
    ASSERT_FALSE(Parse(text, v));
    const auto& m = v.GetObject();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(members) + 1);  // K1 is another key
    EXPECT_EQ(m[1].key, "k1");
    EXPECT_EQ(m[1].value.GetString(), "last");
    EXPECT_EQ(m.back().key, "K1");
    EXPECT_EQ(m[0].value.GetInt64(), 0);
  }
}

TEST(JsonCheck, ConvertsNothingAndNodesWalkTheText) {
  const std::string text =
      R"( {"a\"]}":"x\"}]","big":1e99999999999,"n":[1,{"b":[]},"]"],"e":{},"s":"\u00e9"} )";
  Node root;
  ASSERT_FALSE(Check(text, root));
  ASSERT_TRUE(root.IsObject());
  Value whole;
  EXPECT_EQ(Parse(text, whole).error, Errc::kExponentOverflow);

  Members members(root);
  NodeMember m;
  std::vector<std::pair<std::string, std::string>> seen;
  while (members.Next(m)) seen.emplace_back(KeyText(m.rawKey), std::string(m.value.Text()));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a\"]}", R"("x\"}]")"}, {"big", "1e99999999999"}, {"n", R"([1,{"b":[]},"]"])"},
      {"e", "{}"}, {"s", R"("\u00e9")"}};
  EXPECT_EQ(seen, want);

  Value big;
  EXPECT_EQ(Convert(Node("1e99999999999"), big).error, Errc::kExponentOverflow);
  Value s;
  ASSERT_FALSE(Convert(Node(R"("\u00e9")"), s));
  EXPECT_EQ(s.GetString(), "\xC3\xA9");

  Node array(R"([1, {"b":[]} ,"]" ])");
  Elements elements(array);
  Node e;
  std::vector<std::string> items;
  while (elements.Next(e)) items.emplace_back(e.Text());
  EXPECT_EQ(items, (std::vector<std::string>{"1", R"({"b":[]})", R"("]")"}));
  EXPECT_FALSE(Members(Node("[]")).Next(m));
}

TEST(JsonParse, NumbersTakeTheNarrowestClass) {
  Value v;
  // 9223372036854775808 is one past INT64_MAX and goes to uint64; 18446744073709551616 is one past
  // UINT64_MAX and becomes a double. An exponent makes 1e2 a double although its value is whole.
  ASSERT_FALSE(Parse("[-0, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
                     " 18446744073709551616, 1.5, 1e2]",
                     v));
  const auto& a = v.GetArray();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].IsInt64());
  EXPECT_EQ(a[0].GetInt64(), 0);
  EXPECT_EQ(a[1].GetInt64(), INT64_MAX);
  EXPECT_TRUE(a[2].IsUint64());
  EXPECT_EQ(a[2].GetUint64(), 9223372036854775808u);
  EXPECT_EQ(a[3].GetInt64(), INT64_MIN);
  EXPECT_TRUE(a[4].IsDouble());
  EXPECT_DOUBLE_EQ(a[4].GetDouble(), 18446744073709551616.0);
  EXPECT_EQ(a[5].GetDouble(), 1.5);
  EXPECT_TRUE(a[6].IsDouble());
  EXPECT_EQ(a[6].GetDouble(), 100.0);
}

TEST(JsonParse, StringsDecodeEscapesAndCheckUtf8UnlessAskedNotTo) {
  Value v;
  // The raw string leaves the escapes for the reader to decode. The pair D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  ASSERT_FALSE(Parse(R"("a\n\u00e9\uD83D\uDE00\/")", v));
  EXPECT_EQ(v.GetString(), "a\n\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(Parse("\"\xFF\"", v).error, Errc::kSyntax);
  ASSERT_FALSE(Parse("\"\xFF\\n\xFE\"", v, Options{true}));
  EXPECT_EQ(v.GetString(), "\xFF\n\xFE");
}

// A tree far deeper than the reader makes is taken apart without
// recursing (a recursive destructor would need some 20 MB of stack).
TEST(JsonValue, DeepTreesGoWithoutRecursion) {
  auto root = std::make_unique<Value>();
  Value* cur = root.get();
  for (int i = 0; i < 200000; ++i) {
    if (i % 2) {
      cur = &cur->SetArray().emplace_back();
    } else {
      cur = &cur->SetObject().emplace_back(Member{"k", Value()}).value;
    }
  }
  cur->SetString("leaf");
  int depth = 0;
  for (const Value* v = root.get(); !v->IsString(); ++depth)
    v = v->IsArray() ? &v->GetArray()[0] : &v->GetObject()[0].value;
  EXPECT_EQ(depth, 200000);
  root.reset();  // a recursive destructor ends the test binary here
}

TEST(JsonNumberText, AsTheOldWriterSpelledIt) {
  const std::pair<double, std::string_view> kCases[] = {
      {1.5, "1.5E0"}, {100.0, "1E2"}, {-0.001, "-1E-3"}, {0.0, "0E0"}, {-0.0, "-0E0"},
      {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}, {NAN, "NaN"}, {123.456, "1.23456E2"},
  };
  for (const auto& [d, text] : kCases) {
    Value v;
    v.SetDouble(d);
    // Comparing text lets NaN share the loop, as NaN is unequal to itself, and tells -0.0 from
    // 0.0.
    EXPECT_EQ(NumberText(v), text);
  }
  Value i;
  i.SetInt64(-42);
  EXPECT_EQ(NumberText(i), "-42");
}

}  // namespace
}  // namespace orvex::json
