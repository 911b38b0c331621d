/*
 * Runs ToAscii on fixed host names and compares both the error code and the resulting name.
 * Accepted and refused names have a table each, and two further tests cover the total length limit
 * and very long input. Every case goes through check, whose expectations do not stop the test, so
 * one run reports all mismatches.
 */
#include "lib/idna/idna.h"

#include <gtest/gtest.h>

namespace orvex::idna {
namespace {

struct Case {
  const char* what;
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: without the split, the c of "cher" would join \xBC. A name with a NUL inside has to
  // be built with an explicit length.
  std::string in;
  std::string out;  // the ASCII form, when error is kNone
  // Rows for accepted names leave this out; rows for refused names give an empty out, which check
  // does not read.
  Error error = Error::kNone;
};

void check(const Case& c) {
  Error e = Error::kNone;
  auto got = ToAscii(c.in, &e);
  EXPECT_EQ(e, c.error) << c.what;
  if (c.error == Error::kNone) {
    // An optional without a value differs from any string, so the row expecting "" still needs a
    // result to be present.
    EXPECT_EQ(got, c.out) << c.what;
  } else {
    EXPECT_EQ(got, std::nullopt) << c.what;
  }
}

// Mapping and NFC run on the whole name before it is split, which is why other full stops separate
// labels and a capital XN-- is recognized. The bidi rule looks at one label at a time, so 1ä
// passes beside a Hebrew label.
TEST(ToAscii, MapsAndEncodes) {
  const Case cases[] = {
      {"plain", "example.com", "example.com"},
      {"upper case", "EXAMPLE.Com", "example.com"},
      {"umlaut", "B\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"decomposed umlaut, made NFC", "Bu\xCC\x88" "cher.example", "xn--bcher-kva.example"},
      {"sharp s kept (non-transitional)", "fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"capital sharp s", "\xE1\xBA\x9E.de", "ss.de"},
      {"final sigma kept", "\xCF\x82.com", "xn--3xa.com"},
      {"capital sigma", "\xCE\xA3.com", "xn--4xa.com"},
      {"fullwidth", "\xEF\xBC\xA2\xEF\xBC\xB5.\xEF\xBD\x84\xEF\xBD\x85", "bu.de"},
      {"other full stops", "\xC3\xA4\xE3\x80\x82" "b\xEF\xBC\x8E" "c\xEF\xBD\xA1" "d", "xn--4ca.b.c.d"},
      {"soft hyphen ignored", "\xC2\xAD\xC3\xA4", "xn--4ca"},
      {"ideographs", "\xE6\x97\xA5\xE6\x9C\xAC.jp", "xn--wgv71a.jp"},
      {"jamo composed by NFC", "\xE1\x84\x80\xE1\x85\xA1", "xn--o39a"},
      {"trailing dot", "\xC3\xA4.", "xn--4ca."},
      {"empty labels", "\xC3\xA4..b", "xn--4ca..b"},
      {"empty", "", ""},
      {"only a dot", ".", "."},
      {"A-label kept", "xn--bcher-kva.\xC3\xA4", "xn--bcher-kva.xn--4ca"},
      {"A-label in capitals", "XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"A-label of a deviation", "xn--zca", "xn--zca"},
      {"ZWNJ after a virama", "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C", "xn--11b6iv14e"},
      {"ZWJ after a virama", "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D", "xn--11b6iy14e"},
      {"ZWNJ between joining letters", "\xD8\xA8\xE2\x80\x8C\xD8\xA8", "xn--ngba799q"},
      {"right-to-left label", "\xD7\x90\xD7\x91", "xn--4dbc"},
      {"an LTR label beside an RTL one is not checked", "\xD7\x90.1\xC3\xA4", "xn--4db.xn--1-0fa"},
      {"63-byte label", std::string(63, 'a') + ".\xC3\xA4", std::string(63, 'a') + ".xn--4ca"},
  };
  for (const auto& c : cases) check(c);
}

// The expected error is the first one met. Refusals by the mapping come before any label is looked
// at; within a non-ASCII label the order is code points, hyphens, leading mark, joiners, bidi. A
// decoded A-label is not mapped again, so a capital inside it is refused rather than lowered.
TEST(ToAscii, RefusesWhatHasNoAsciiForm) {
  const Case cases[] = {
      {"not UTF-8", "\xC3\xA4\xFF", "", Error::kEncoding},
      {"underscore", "\xC3\xA4_b", "", Error::kStd3},
      {"space", "\xC3\xA4 b", "", Error::kStd3},
      {"no-break space maps to a space", "\xC3\xA4\xC2\xA0" "b", "", Error::kStd3},
      {"parenthesized digit maps to (1)", "\xC3\xA4\xE2\x91\xB4", "", Error::kStd3},
      {"a NUL", std::string("\xC3\xA4\0b", 4), "", Error::kStd3},
      {"a C1 control", "\xC3\xA4\xC2\x80", "", Error::kDisallowed},
      {"digit full stop maps to 1.", "a\xE2\x92\x88" "b", "", Error::kDisallowed},
      {"punctuation", "\xC2\xA1\xC3\xA4", "", Error::kDisallowed},
      {"emoji", "a\xF0\x9F\x98\x80", "", Error::kDisallowed},
      {"a bidi control", "\xC3\xA4\xE2\x80\x8E", "", Error::kDisallowed},
      {"unassigned", "\xC3\xA4\xCD\xB8", "", Error::kDisallowed},
      {"leading combining mark", "\xCC\x81" "a", "", Error::kLeadingCombining},
      {"hyphens in 3 and 4", "ab--\xC3\xA4", "", Error::kHyphen},
      {"hyphens in 3 and 4, ASCII label", "ab--c.\xC3\xA4", "", Error::kHyphen},
      {"leading hyphen", "-\xC3\xA4", "", Error::kHyphen},
      {"trailing hyphen", "\xC3\xA4.b-", "", Error::kHyphen},
      {"ZWJ without a virama", "a\xE2\x80\x8D" "b", "", Error::kContextJ},
      {"ZWNJ without joining letters", "a\xE2\x80\x8C" "b", "", Error::kContextJ},
      {"ZWNJ at the end", "\xD8\xA8\xE2\x80\x8C", "", Error::kContextJ},
      {"RTL then L", "\xD7\x90" "a", "", Error::kBidi},
      {"RTL label starting with a digit", "1\xD7\x90", "", Error::kBidi},
      {"LTR label with an Arabic digit", "\xC3\xA4\xD9\xA1", "", Error::kBidi},
      {"A-label, nothing encoded", "xn--", "", Error::kPunycode},
      {"A-label decoding to ASCII", "xn--ab-", "", Error::kPunycode},
      {"A-label, bad digits", "xn--a-x", "", Error::kPunycode},
      {"A-label with a non-ASCII byte", "xn--\xC3\xA4", "", Error::kPunycode},
      {"A-label of a decomposed form", "xn--a-ccb", "", Error::kNotNfc},
      {"A-label of a capital", "xn--7ba", "", Error::kDisallowed},
      {"A-label of punctuation", "xn--7a", "", Error::kDisallowed},
      {"A-label of a leading mark", "xn--a-wbb", "", Error::kLeadingCombining},
      {"A-label with a ZWJ out of context", "xn--ab-m1t", "", Error::kContextJ},
      {"64-byte label", std::string(64, 'a') + ".\xC3\xA4", "", Error::kLabelTooLong},
      {"label too long once encoded", std::string(60, 'a') + "\xC3\xA4", "", Error::kLabelTooLong},
      {"many umlauts", [] {
         std::string s;
         // 63 code points and the four characters of xn-- make 67, over the limit of 63, so the
         // label is refused before it is checked or encoded.
         for (int i = 0; i < 63; ++i) s += "\xC3\xA4";
         return s;
       }(), "", Error::kLabelTooLong},
  };
  for (const auto& c : cases) check(c);
}

// The ASCII form may have 253 bytes, 254 with the root's final dot.
TEST(ToAscii, NameLength) {
  // "xn--4ca." and three labels of 63 bytes with their dots: 200 bytes.
  std::string base = "\xC3\xA4." + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + ".";
  std::string ascii = "xn--4ca." + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                      std::string(63, 'c') + ".";
  // Fatal, because the lengths below are counted from these 200 bytes.
  ASSERT_EQ(ascii.size(), 200u);
  check({"253 bytes", base + std::string(53, 'd'), ascii + std::string(53, 'd')});
  // The last label is empty, which raises the limit to 254: 253 bytes and the dot just fit.
  check({"253 bytes and the root", base + std::string(53, 'd') + ".",
         ascii + std::string(53, 'd') + "."});
  check({"254 bytes", base + std::string(54, 'd'), "", Error::kNameTooLong});
  // The label of 54 letters is not the last one here, so the limit is still 253 and 200 + 54 fails
  // before the final dot counts.
  check({"254 bytes and the root", base + std::string(54, 'd') + ".", "", Error::kNameTooLong});
  // After the first dot the name has 254 bytes, and the empty label between the dots is not the
  // last, so it gets no extra byte.
  check({"253 bytes and two dots", base + std::string(53, 'd') + "..", "", Error::kNameTooLong});
}

// A long name costs time in proportion to its length: ignored characters
// are dropped before any label is encoded.
TEST(ToAscii, LongInput) {
  std::string s = "\xC3\xA4";
  for (int i = 0; i < 100000; ++i) s += "\xC2\xAD";
  // The soft hyphens add nothing to the mapped name, so a single code point reaches the label
  // checks.
  check({"many ignored characters", s, "xn--4ca"});
  std::string marks = "a";
  for (int i = 0; i < 100000; ++i) marks += "\xCC\x81";
  // NFC joins the first mark to the a and leaves the others, so the label keeps 100000 code points
  // and the length bound refuses it before the per-character checks.
  check({"many marks", marks, "", Error::kLabelTooLong});
}

}  // namespace
}  // namespace orvex::idna
