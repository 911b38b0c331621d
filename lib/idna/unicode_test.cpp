/*
 * Checks the table lookups and NFC against fixed expectations, then NFC against the Unicode
 * conformance file, whose path the build supplies as ORVEX_NORMALIZATION_TEST. The expected values
 * depend on the Unicode data the tables were generated from, so a newer database can change them
 * without any change to the code.
 */
#include "lib/idna/unicode.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace orvex::idna {
namespace {

using tables::Status;

struct MapCase {
  char32_t cp;
  Status status;
  // Empty for a status other than kMapped, where Map must append nothing.
  std::u32string mapped;
};

TEST(Map, GivesTheStatusAndMapping) {
  // The cases cover each Status value, and the last one lies beyond U+10FFFF, where Map answers
  // without looking at the tables.
  const MapCase cases[] = {
      {U'a', Status::kValid, U""},
      {U'A', Status::kMapped, U"a"},
      {U'.', Status::kValid, U""},
      {U'_', Status::kStd3, U""},
      {U' ', Status::kStd3, U""},
      {0x00DF, Status::kValid, U""},                // deviation, kept
      {0x03C2, Status::kValid, U""},                // deviation, kept
      {0x200D, Status::kValid, U""},                // deviation, kept
      {0x1E9E, Status::kMapped, U"ss"},
      {0x0100, Status::kMapped, U"\u0101"},         // alternating case pairs
      {0x0101, Status::kValid, U""},
      {0x0130, Status::kMapped, U"i\u0307"},
      {0xFF21, Status::kMapped, U"a"},              // fullwidth
      {0x3002, Status::kMapped, U"."},              // ideographic full stop
      {0xFF61, Status::kMapped, U"."},
      {0x00AD, Status::kIgnored, U""},              // soft hyphen
      {0xE0100, Status::kIgnored, U""},             // variation selector
      {0x200E, Status::kDisallowed, U""},           // a bidi control
      {0xE0001, Status::kDisallowed, U""},          // a tag
      {0x3164, Status::kDisallowed, U""},           // Hangul filler
      {0x2474, Status::kStd3, U""},                 // maps to "(1)"
      {0x2260, Status::kStd3, U""},                 // "=" U+0338
      {0x2488, Status::kDisallowed, U""},           // maps to "1."
      {0x00A1, Status::kDisallowed, U""},           // punctuation
      {0xF900, Status::kMapped, U"\u8C48"},         // compatibility ideograph
      {0x2F868, Status::kDisallowed, U""},          // its mapping was corrected
      {0x04C0, Status::kDisallowed, U""},
      {0x1100, Status::kDeferred, U""},             // conjoining jamo
      {0xFFA1, Status::kMapped, U"\u1100"},
      {0x1D400, Status::kMapped, U"a"},             // mathematical bold
      {0x0640, Status::kDisallowed, U""},           // tatweel, an IDNA2008 exception
      {0x0378, Status::kDisallowed, U""},           // unassigned
      {0x10FFFF, Status::kDisallowed, U""},
      {0x110000, Status::kDisallowed, U""},
  };
  for (const auto& c : cases) {
    // Map appends, so each case needs a fresh string.
    std::u32string mapped;
    // The cast is needed because C++20 streams do not accept char32_t; hex matches the notation of
    // the table above.
    EXPECT_EQ(Map(c.cp, &mapped), c.status) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(mapped, c.mapped) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Properties, BidiJoiningMarksAndClasses) {
  EXPECT_EQ(BidiClass(U'a'), tables::kL);
  EXPECT_EQ(BidiClass(U'1'), tables::kEN);
  EXPECT_EQ(BidiClass(U'-'), tables::kES);
  EXPECT_EQ(BidiClass(0x05D0), tables::kR);
  EXPECT_EQ(BidiClass(0x0627), tables::kAL);
  // The two sets of Arabic digits differ: U+0661 is an Arabic number, but U+06F1 counts as a
  // European one.
  EXPECT_EQ(BidiClass(0x0661), tables::kAN);
  EXPECT_EQ(BidiClass(0x06F1), tables::kEN);
  EXPECT_EQ(BidiClass(0x0301), tables::kNSM);
  EXPECT_EQ(JoiningType(0x0628), tables::kJoinD);
  EXPECT_EQ(JoiningType(0x0627), tables::kJoinR);
  EXPECT_EQ(JoiningType(0x064B), tables::kJoinT);
  EXPECT_EQ(JoiningType(U'a'), tables::kJoinNone);
  EXPECT_TRUE(IsMark(0x0301));
  // Its combining class is 0, so IsMark cannot be replaced by a test for a nonzero class.
  EXPECT_TRUE(IsMark(0x093E));  // a spacing mark
  EXPECT_FALSE(IsMark(U'a'));
  EXPECT_EQ(CombiningClass(0x094D), 9);
  EXPECT_EQ(CombiningClass(0x0301), 230);
  EXPECT_EQ(CombiningClass(0x0323), 220);
  EXPECT_EQ(CombiningClass(U'a'), 0);
}

// Turns hex numbers separated by blanks into a string: "0061 0308" becomes two code points. A
// field that is not hex makes std::stoul throw, which fails the test.
std::u32string parseCps(const std::string& field) {
  std::u32string out;
  std::istringstream in(field);
  std::string hex;
  while (in >> hex) out += static_cast<char32_t>(std::stoul(hex, nullptr, 16));
  return out;
}

// The conformance file of the installed Unicode data: for every line
// c1;c2;c3;c4;c5, NFC(c1) = NFC(c2) = NFC(c3) = c2 and NFC(c4) = NFC(c5) = c4.
TEST(Nfc, PassesTheConformanceTest) {
  std::ifstream file(ORVEX_NORMALIZATION_TEST);
  ASSERT_TRUE(file) << ORVEX_NORMALIZATION_TEST;
  std::string line;
  int checked = 0, failed = 0;
  while (std::getline(file, line)) {
    // '#' starts a comment line and '@' a part heading; neither holds test data.
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    // Reading stops at five fields, which leaves out the comment at the end of a data line.
    std::vector<std::u32string> c;
    std::istringstream fields(line);
    std::string field;
    while (c.size() < 5 && std::getline(fields, field, ';')) c.push_back(parseCps(field));
    ASSERT_EQ(c.size(), 5u) << line;
    // The last two columns are compared with the fourth because they are compatibility forms,
    // which NFC must not turn into the second.
    bool ok = Nfc(c[0]) == c[1] && Nfc(c[1]) == c[1] && Nfc(c[2]) == c[1] && Nfc(c[3]) == c[3] &&
              Nfc(c[4]) == c[3];
    // Each failure is counted, but only the first ten are printed, so a broken table does not
    // flood the log.
    if (!ok && ++failed <= 10) ADD_FAILURE() << line;
    ++checked;
  }
  // Without a minimum, an empty or truncated file would pass with nothing checked.
  EXPECT_GT(checked, 10000);
  EXPECT_EQ(failed, 0);
}

TEST(Nfc, ComposesAndOrders) {
  EXPECT_EQ(Nfc(U"a\u0308"), U"\u00E4");
  // Composes in two steps: L and V give U+AC00, then T turns that into U+AC01.
  EXPECT_EQ(Nfc(U"\u1100\u1161\u11A8"), U"\uAC01");          // Hangul L V T
  // After sorting, U+0323 joins the a; U+0301 has no composite with the result and stays.
  EXPECT_EQ(Nfc(U"a\u0301\u0323"), U"\u1EA1\u0301");         // below (220) before above (230)
  EXPECT_EQ(Nfc(U"\u0301a"), U"\u0301a");                    // nothing before the mark
  EXPECT_EQ(Nfc(U"\u0344"), U"\u0308\u0301");                // excluded from composition
  EXPECT_EQ(Nfc(U""), U"");
}

}  // namespace
}  // namespace orvex::idna
