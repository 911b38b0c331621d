/*
 * Runs CheckFirstElement over tables of small documents and compares each outcome with an expected
 * string. verdict() folds a result into one line of text, so a row checks the fault, its line and
 * whether the element had begun in a single comparison, and run() goes on to the next row after a
 * failure. Documents with zero bytes, which a table row cannot hold, are built by utf16() and
 * checked one by one. The last test builds large inputs in loops to exercise the limits on
 * expansion and nesting.
 */
#include "lib/xml/check.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::xml {
namespace {

// "ok", or "<line>: <text>" ("0: ..." when no line is named), and whether the
// first element had begun.
std::string verdict(std::string_view doc) {
  // An empty optional means success, so it has to be tested before f is read below.
  std::optional<Failure> f = CheckFirstElement(doc);
  if (!f) return "ok";
  // All three fields of Failure go into the string. For "<a>\n<b>\n" the line is 3, since two line
  // feeds precede the end of the input, and the suffix appears because the start tag of a had been
  // read.
  return std::to_string(f->line) + ": " + std::string(FaultText(f->fault)) + (f->inElement ? " (in element)" : "");
}

// Widens each byte to a 16-bit unit with a zero high byte, so the input must be ASCII: "<a" turns
// into the bytes 3C 00 61 00 when le is set and 00 3C 00 61 when it is not.
std::string utf16(std::string_view ascii, bool le, bool bom) {
  std::string out;
  // Neither mark holds a zero byte, so appending it as a C string adds both of its bytes.
  if (bom) out += le ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    // The comma joins both appends into one statement, which keeps them under the if without
    // braces.
    if (le) out += c, out += '\0';
    else out += '\0', out += c;
  }
  return out;
}

// Both views are made from string literals and end at the first zero byte, so a document that
// contains one would be cut short here.
struct Case {
  std::string_view doc;
  std::string_view want;
};

// Taking the table by reference lets N be deduced, so rows can be added without keeping a count. A
// failing document is printed with its unprintable bytes escaped.
template <std::size_t N>
void run(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(verdict(c.doc), c.want) << testing::PrintToString(std::string(c.doc));
}

TEST(CheckFirstElement, WellFormed) {
  // In the row with the long DTD, the character reference in e is replaced when e is declared, so
  // its text becomes "<b>&amp;</b>"; the "&amp;" is then read only when the content refers to e.
  const Case cases[] = {
      {"<a/>", "ok"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n<a x='1' y=\"&amp;&#60;&#x41;\">t</a>", "ok"},
      {"\xEF\xBB\xBF<a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>", "ok"},
      {"<!-- c --><?pi data?>\n<a><![CDATA[<not> &markup;]]><b/>text<!--x--><?p?></a>", "ok"},
      {"<\xC3\xA9l\xC2\xB7\xE0\xA5\xA6 a:b-c.d_e='v'/>", "ok"},
      // Only the first element is read, and text before it is skipped.
      {"<a/><b", "ok"},
      {"hello <a/>", "ok"},
      {"hello & ]]> \xFF\n<?pi?><!-- c --><a>x</a> <b", "ok"},
      {"<?xml version='1.0'?>\ntext<!DOCTYPE a>more<a/>", "ok"},
      {"<a></a>junk &undefined; <", "ok"},
      {"<!DOCTYPE a [\n<!ELEMENT a (#PCDATA|b)*>\n<!ELEMENT b ((c,d)?|e+)>\n<!ATTLIST a x CDATA #IMPLIED\n"
       "  y (p|q) 'p' z NOTATION (n) #REQUIRED w ID #FIXED \"k\">\n<!NOTATION n PUBLIC \"-//n\">\n"
       "<!ENTITY % pe 'x'>\n<!ENTITY ext SYSTEM \"e.xml\">\n<!ENTITY e \"<b>&#38;amp;</b>\">\n]>\n"
       "<a>&e;&ext;</a>",
       "ok"},
      // An external subset may declare anything, so unknown entities pass.
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a t=\"&x;\">&y;</a>", "ok"},
      // So may an unread parameter entity; declarations after it are not used.
      {"<!DOCTYPE a [<!ENTITY % p 'x'> %p; <!ENTITY e '&#0;'>]><a>&e;</a>", "ok"},
      // A declared entity wins over a later declaration of the same name.
      {"<!DOCTYPE a [<!ENTITY e 'x'><!ENTITY e '<b>'>]><a>&e;</a>", "ok"},
  };
  run(cases);
}

// A line is one more than the number of line feeds before the fault: in "<a>\r\n\r<b>\n</c>" two
// of them precede the wrong end tag, hence 3. The suffix is missing where the fault lies inside
// the first start tag itself, as with a duplicate attribute, because that tag has not been read to
// its end.
TEST(CheckFirstElement, FaultsAndTheirLines) {
  const Case cases[] = {
      {"", "0: no element found"},
      {"  \n<!-- only a comment -->", "0: no element found"},
      {"<a>\n<b>\n", "3: no element found (in element)"},
      {"<a>\r", "1: no element found (in element)"},
      // Lines end after "\n" alone: a lone "\r" ends none, "\r\n" one.
      {"<a>\r<b>\r</c>", "1: mismatched tag (in element)"},
      {"<a>\r\n\r<b>\n</c>", "3: mismatched tag (in element)"},
      {"\r\r<a x='1'\r\nx='2'/>", "2: duplicate attribute"},
      {"<order>\n  <id>7</id>\n  <item>box</order>\n", "3: mismatched tag (in element)"},
      {"<a>\n<b\n", "2: unclosed token (in element)"},
      {"<", "1: unclosed token"},
      // Text before the first element is skipped; alone, it holds no element.
      {"text", "0: no element found"},
      {"text <", "1: unclosed token"},
      {"a\n< b/>", "2: not well-formed (invalid token)"},
      {"<a>\n]]></a>", "2: not well-formed (invalid token) (in element)"},
      {"<a\n x='1'\n x='2'/>", "3: duplicate attribute"},
      {"<a x='<'/>", "1: not well-formed (invalid token)"},
      {"<a>\xC3</a>", "1: not well-formed (invalid token) (in element)"},
      {"<a>\n\xF0\x9F", "2: partial character (in element)"},
      {"<a>\xED\xA0\x80</a>", "1: not well-formed (invalid token) (in element)"},
      {"<a>\x01</a>", "1: not well-formed (invalid token) (in element)"},
      {"<a>&#0;</a>", "1: reference to invalid character number (in element)"},
      {"<a>&#x110000;</a>", "1: reference to invalid character number (in element)"},
      {"<a>\n&nope;</a>", "2: undefined entity (in element)"},
      {"<a><![CDATA[x\n", "2: unclosed CDATA section (in element)"},
      {"<a><?xml version='1.0'?></a>", "1: XML or text declaration not at start of entity (in element)"},
      {" <?xml version='1.0'?><a/>", "1: XML or text declaration not at start of entity"},
      {"<?XML version='1.0'?><a/>", "1: not well-formed (invalid token)"},
      {"<?xml\nversion='1.0'\nstandalone='maybe'?><a/>", "3: XML declaration not well-formed"},
      {"<?xml encoding='utf-8'?><a/>", "1: XML declaration not well-formed"},
      {"<?xml version='1.0'\n encoding='EBCDIC'?><a/>", "2: unknown encoding"},
      {"<?xml version='1.0' encoding='UTF-16'?><a/>", "1: encoding specified in XML declaration is incorrect"},
      {"<!DOCTYPE a PUBLIC\n\"tab\there\" \"x\"><a/>", "2: illegal character(s) in public id"},
      {"<!DOCTYPE a [\n<!ELEMENT a (b,)>\n]><a/>", "2: syntax error"},
      {"<!DOCTYPE a [\n<!ENTITY e \"%p;\">]><a/>", "2: illegal parameter entity reference"},
      {"<!DOCTYPE a [<!ENTITY e \"\n&#1;\">]><a/>", "2: reference to invalid character number"},
      {"<!DOCTYPE a [<!ENTITY e '<b>'>]><a>\n&e;</a>", "2: asynchronous entity (in element)"},
      {"<!DOCTYPE a [<!ENTITY e '</a>'>]><a>\n&e;", "2: asynchronous entity (in element)"},
      {"<!DOCTYPE a [<!ENTITY e '&#60;b/>&#38;#0;'>]><a>\n&e;</a>", "2: reference to invalid character number (in element)"},
      {"<!DOCTYPE a [<!ENTITY e '&f;'><!ENTITY f '&e;'>]><a>\n&e;</a>", "2: recursive entity reference (in element)"},
      {"<!DOCTYPE a [<!NOTATION n SYSTEM 'n'><!ENTITY u SYSTEM 'u' NDATA n>]><a>&u;</a>",
       "1: reference to binary entity (in element)"},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM 'x'>]>\n<a\nb='&x;'/>", "3: reference to external entity in attribute"},
      // Undeclared, or bad inside a replacement text: at the start tag.
      {"<!DOCTYPE a [<!ENTITY e '&#60;'>]>\n<a\nb='&e;'/>", "2: not well-formed (invalid token)"},
      {"<a\nb='\n&u;'/>", "1: undefined entity"},
      {"<?xml version='1.0' standalone='yes'?><!DOCTYPE a SYSTEM 'a.dtd'><a>&u;</a>", "1: undefined entity (in element)"},
  };
  run(cases);
}

TEST(CheckFirstElement, Encodings) {
  const Case cases[] = {
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a\xAA\xB7>\xE9\xFF</a\xAA\xB7>", "ok"},
      // Those Latin-1 letters are no name characters in UTF-8.
      {"<a\xC2\xAA/>", "1: not well-formed (invalid token)"},
      {"<?xml version='1.0' encoding='us-ascii'?><a>\n\xE9</a>", "2: not well-formed (invalid token) (in element)"},
  };
  run(cases);
  std::string le = utf16("<?xml version='1.0' encoding='UTF-16'?><a>\n</a>", true, true);
  EXPECT_EQ(verdict(le), "ok");
  EXPECT_EQ(verdict(utf16("<a>x</a>", false, false)), "ok");
  // The line feed takes two bytes here and still ends just one line.
  EXPECT_EQ(verdict(utf16("<a>\n<b>", true, false)), "2: no element found (in element)");
  EXPECT_EQ(verdict(utf16("<?xml version='1.0' encoding='UTF-8'?><a/>", false, true)),
            "1: encoding specified in XML declaration is incorrect");
  // The full text is 10 bytes, 2 for the mark and 2 for each of 4 characters. Cut to 9, it keeps
  // only half of the closing ">", so the tag stays open.
  EXPECT_EQ(verdict(utf16("<a/>", true, true).substr(0, 9)), "1: unclosed token") << "an odd byte at the end";
  // The length is given because the second byte is zero. D800 is a leading surrogate with nothing
  // after it: a character cut short, not a wrong one.
  std::string lone = utf16("<a>", false, true) + std::string("\xD8\x00", 2);
  EXPECT_EQ(verdict(lone), "1: partial character (in element)");
  // DC00 is a trailing surrogate, which cannot begin a character, so the fault is an invalid token
  // and not a partial character.
  std::string trail = utf16("<a>", false, true) + std::string("\xDC\x00", 2) + utf16("</a>", false, false);
  EXPECT_EQ(verdict(trail), "1: not well-formed (invalid token) (in element)");
}

// A small body that would expand to a great deal is stopped, and deep
// nesting of elements or entities costs no stack.
TEST(CheckFirstElement, Bounded) {
  std::string laughs = "<!DOCTYPE a [<!ENTITY l0 'lol'>";
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "'>";
  }
  laughs += "]>\n<a>&l12;</a>";
  EXPECT_EQ(verdict(laughs), "2: limit on input amplification factor (from DTD and entities) breached (in element)");

  // Each entity refers once to the one before, so the result is a single x, reached through 45000
  // nested references. This tests depth without much expansion.
  std::string chain = "<!DOCTYPE a [<!ENTITY e0 'x'>";
  constexpr int kChain = 45000;  // about a whole stored body (1 MiB)
  for (int i = 1; i <= kChain; ++i) chain += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
  chain += "]><a>&e" + std::to_string(kChain) + ";</a>";
  EXPECT_EQ(verdict(chain), "ok");

  constexpr int kDepth = 200000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<e>";
  // Copied before the end tags are added, since deep is used again below as the unclosed document.
  std::string closed = deep;
  for (int i = 0; i < kDepth; ++i) closed += "</e>";
  EXPECT_EQ(verdict(closed), "ok");
  EXPECT_EQ(verdict(deep), "1: no element found (in element)");

  // All 20000 names differ, so comparing each pair would take some 200 million steps. The repeated
  // a7 stands far from its first use, which a check of neighbours alone would miss.
  std::string many = "<a";
  for (int i = 0; i < 20000; ++i) many += " a" + std::to_string(i) + "='&amp;'";
  EXPECT_EQ(verdict(many + "/>"), "ok");
  EXPECT_EQ(verdict(many + " a7='x'/>"), "1: duplicate attribute");
}

}  // namespace
}  // namespace orvex::xml
