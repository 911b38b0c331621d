/*
 * Feeds the same documents to this library's check and to expat and requires equal verdict strings
 * from OursComparable and ExpatComparable. The documents come from a written table, from that
 * table in other encodings, from large bodies and entity expansions, from a sweep over name
 * characters and from a seeded random generator. Tests that could fail in bulk stop after a number
 * of mismatches, to keep the output readable. The last test covers the cases where the two are
 * meant to differ, with Ours and Expat called directly.
 */
#include "lib/xml/differential/reference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvex::xml::differential {
namespace {

// Turns each byte into the 16-bit unit of the same value, so the input counts as Latin-1: the byte
// E9 becomes U+00E9. UTF-8 input is not decoded; the two bytes C3 A9 become the two characters
// U+00C3 and U+00A9. No byte order mark is written, so callers add one where they want it.
std::string utf16(std::string_view latin1, bool le) {
  std::string out;
  for (char c : latin1) {
    char hi = 0, lo = c;
    out += le ? lo : hi;
    out += le ? hi : lo;
  }
  return out;
}

// Documents written to reach each rule: every fault in its places, line
// ends of each kind before it, and the corners of the declarations.
const std::string_view kCases[] = {
    "", "<", "a", " ", "\xEF", "\xEF\xBB", "\xEF\xBB\xBF", "\xEF\xBBx", "\xFE", "\xFF", std::string_view("\0", 1),
    "<a/>", "<a>", "<a>\n", "<a>\r", "<a>\r\n", "<a>]", "<a>]]", "<a>]]>", "<a>x]]y</a>", "<a\n/>", "<a/ >",
    "<a></a >", "<a></ a>", "<a></a\n\n>", "<a><b></a>", "<a>\n<b>\n</b></c>", "<a>\r\r\n\n<b></a>",
    "<a x='1' x='2'/>", "<a x='1'\r\nx='2'/>", "<a x = \"1\"\ty='2'\n/>", "<a x='1'y='2'/>", "<a x/>",
    "<a x=1/>", "<a x='<'/>", "<a x='&'/>", "<a x='&amp'/>", "<a x='&#'/>", "<a x='&#x;'/>", "<a x='&#0;'/>",
    "<a x='\n&#0;'/>", "<a x='&u;'/>", "<a\nx='\n&u;'/>", "<a>&u;</a>", "<a>&amp;&lt;&gt;&quot;&apos;</a>",
    "<a>&#9;&#10;&#13;&#32;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;</a>", "<a>&#xD800;</a>", "<a>&#xFFFE;</a>",
    "<a>&#1114112;</a>", "<a>&#99999999999999999999;</a>", "<a>&#x0000000041;</a>", "<a>&#X41;</a>",
    "<a><![CDATA[]]></a>", "<a><![CDATA[", "<a><![CDATA[x]", "<a><![CDATA[x]]", "<a><![CDATA[\r", "<a><![CDAT",
    "<a><![cdata[x]]></a>", "<a><!-- - --></a>", "<a><!-- -- --></a>", "<a><!--->", "<a><!-", "<a><!x>",
    "<a><?p?></a>", "<a><?p x?></a>", "<a><?xml?></a>", "<a><?Xml x?></a>", "<a><?xmlx?></a>", "<a><?1?></a>",
    "<a><? p?></a>", "<?xml version='1.0'?><a/>", "<?xml version=\"1.0\"?><a/>", "<?xml version='1.0' ?><a/>",
    "<?xml version='1.0'encoding='x'?><a/>", "<?xml version='1 0'?><a/>", "<?xml version='2.0'?><a/>",
    "<?xml version=''?><a/>", "<?xml?><a/>", "<?xml\n\n?><a/>", "<?xml version='1'\n\n?><a/>", "<?xml ?><a/>", "<?xml standalone='yes'?><a/>",
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><a/>", "<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
    "<?xml version='1.0' encoding='1x'?><a/>", "<?xml version='1.0' encoding='latin1'?><a/>",
    "<?xml version='1.0' encoding='iso-8859-1'?><a>\xFF</a>", "<?xml version='1.0' encoding='US-ASCII'?><a>\x80</a>",
    "<?xml version='1.0' encoding='UTF-16BE'?><a/>", "<?xml version='1.0' encoding='UTF-16LE'?><a/>",
    "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3</a>", "<?xml version='1.0'\n\n\nfoo='x'?><a/>",
    "<?xml version='1.0' standalone='Yes'?><a/>", "<?xml version='1.0' standalone='no' x='1'?><a/>",
    "<?xml version='1.0'?><?xml version='1.0'?><a/>", "\n<?xml version='1.0'?><a/>", "<!-- x --><?xml version='1.0'?><a/>",
    "<a>\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF</a>", "<a>\xC0\x80</a>",
    "<a>\xC1\xBF</a>", "<a>\xE0\x9F\xBF</a>", "<a>\xED\xBF\xBF</a>", "<a>\xEF\xBF\xBF</a>", "<a>\xF0\x8F\xBF\xBF</a>",
    "<a>\xF4\x90\x80\x80</a>", "<a>\xF5\x80\x80\x80</a>", "<a>\xF8</a>", "<a>\xFE</a>", "<a>\x80</a>", "<a>\xC2", "<a>\xE0\xA0",
    "<a>\xF0\x90\x80", "<a\xC2\xB7/>", "<\xC2\xB7/>", "<a\xE0\xA5\xA6/>", "<\xE0\xA5\xA6/>", "<\xF0\x90\x80\x80/>",
    "<\xE4\xB8\x80/>", "<a:b:c/>", "<:/>", "<_/>", "<-/>", "<.a/>", "<1/>", "<a.-_1/>",
    "<!DOCTYPE>", "<!DOCTYPE a>", "<!DOCTYPE a><a/>", "<!DOCTYPE a><!DOCTYPE a><a/>", "<!DOCTYPE 1><a/>",
    "<!doctype a><a/>", "<!DOCTYPE a SYSTEM><a/>", "<!DOCTYPE a SYSTEM 'x'><a/>", "<!DOCTYPE a PUBLIC 'p'><a/>",
    "<!DOCTYPE a PUBLIC 'p' 's'><a/>", "<!DOCTYPE a PUBLIC \"'\" 's'><a/>", "<!DOCTYPE a PUBLIC '\"' 's'><a/>",
    "<!DOCTYPE a PUBLIC 'a{b' 's'><a/>", "<!DOCTYPE a PUBLIC '$@_:%' 's'><a/>", "<!DOCTYPE a PUBLIC '\xC3\xA9' 's'><a/>",
    "<!DOCTYPE a SYSTEM 'x'[]><a/>", "<!DOCTYPE a [] ><a/>", "<!DOCTYPE a [ ]]><a/>", "<!DOCTYPE a [ ] x><a/>",
    "<!DOCTYPE a ['x']><a/>", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e 'x'] ><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x' >]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e 'x''y'>]><a/>", "<!DOCTYPE a [<!ENTITY e>]><a/>",
    "<!DOCTYPE a [<!ENTITY % e 'x'>]><a/>", "<!DOCTYPE a [<!ENTITY %e 'x'>]><a/>", "<!DOCTYPE a [<!ENTITY% e 'x'>]><a/>",
    "<!DOCTYPE a [<!ENTITY%e 'x'>]><a/>", "<!DOCTYPE a [<!ENTITY % e SYSTEM 'x'>%e;]><a/>", "<!DOCTYPE a [%e;]><a>&u;</a>",
    "<!DOCTYPE a [% e;]><a/>", "<!DOCTYPE a [%e]><a/>", "<!DOCTYPE a [<!ENTITY e '%e;'>]><a/>", "<!DOCTYPE a [<!ENTITY e '%'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e '% '>]><a/>", "<!DOCTYPE a [<!ENTITY e '&'>]><a/>", "<!DOCTYPE a [<!ENTITY e '&x'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e '&#38;'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e '&#38;#38;'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '&#60;'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e '&#60;'>]><a x='&e;'/>",
    "<!DOCTYPE a [<!ENTITY e '<'>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY e 'a&#13;'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e 'a&#13;'>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY e '&e;'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '&e;'>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY e '&e;'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e '&f;'><!ENTITY f 'x'>]><a>\n&e;</a>", "<!DOCTYPE a [<!ENTITY e '&f;'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '&f;'>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY e '<b>'>]><a>&e;</b></a>",
    "<!DOCTYPE a [<!ENTITY e '</a>'>]><a>&e;", "<!DOCTYPE a [<!ENTITY e '<b/>'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '<b x=\"1\" x=\"2\"/>'>]><a>\n&e;</a>", "<!DOCTYPE a [<!ENTITY e '<![CDATA[x'>]><a>\n&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '<?xml version=\"1.0\"?>'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e '<!--'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e ']]>'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e '&#38;'>]><a>\n&e;</a>",
    "<!DOCTYPE a [<!ENTITY e '&#38;'>]><a\nx='&e;'/>", "<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e SYSTEM 'x'>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY e PUBLIC 'p' 'x'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e PUBLIC 'p'>]><a/>", "<!DOCTYPE a [<!ENTITY e SYSTEM 'x' NDATA n>]><a>&e;</a>",
    "<!DOCTYPE a [<!ENTITY e SYSTEM 'x' NDATA n>]><a x='&e;'/>", "<!DOCTYPE a [<!ENTITY % e SYSTEM 'x' NDATA n>]><a/>",
    "<!DOCTYPE a [<!ENTITY e SYSTEM 'x' NDATA>]><a/>", "<!DOCTYPE a [<!ENTITY lt '<'>]><a>&lt;</a>",
    "<!DOCTYPE a [<!ENTITY lt '&#0;'>]><a/>", "<!DOCTYPE a [<!ENTITY e 'x'><!ENTITY e '&#0;'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x'><!ENTITY e '<'>]><a>&e;</a>", "<!DOCTYPE a [<!ENTITY e SYSTEM 'x'><!ENTITY e 'x'>]><a x='&e;'/>",
    "<!DOCTYPE a [<!ENTITY e \"\n\n&#0;\">]><a/>", "<!DOCTYPE a [<!ENTITY e '\r\n\r&#0;'>]><a/>",
    "<!DOCTYPE a [<!ENTITY % p 'x'> %p; <!ENTITY e 'x'>]><a>&e;</a>", "<!DOCTYPE a [%p;<!ATTLIST a x CDATA '&#0;'>]><a/>",
    "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [%p;<!ENTITY e '&#0;'>]><a/>",
    "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [%p;]><a>&u;</a>", "<?xml version='1.0' standalone='no'?><!DOCTYPE a [%p;]><a>&u;</a>",
    "<?xml version='1.0' standalone='yes'?><!DOCTYPE a SYSTEM 'x'><a x='&u;'/>", "<!DOCTYPE a SYSTEM 'x' [<!ATTLIST a x CDATA '&u;'>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x CDATA '&u;'>]><a/>", "<!DOCTYPE a [<!ATTLIST a x CDATA '\n&u;'>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x CDATA '\n&#0;'>]><a/>", "<!DOCTYPE a [<!ATTLIST a x CDATA '<'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e '<'><!ATTLIST a x CDATA '&e;'>]><a/>", "<!DOCTYPE a [<!ATTLIST a x CDATA #FIXED '&amp;'>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x CDATA #FIXED>]><a/>", "<!DOCTYPE a [<!ATTLIST a x CDATA #DEFAULT 'x'>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x (1|b|c.d) '1' y NOTATION (n|m) #IMPLIED z ENTITIES #REQUIRED>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x NOTATION (1) #IMPLIED>]><a/>", "<!DOCTYPE a [<!ATTLIST a x () #IMPLIED>]><a/>",
    "<!DOCTYPE a [<!ATTLIST a x (a,b) #IMPLIED>]><a/>", "<!DOCTYPE a [<!ATTLIST a x CDATA>]><a/>", "<!DOCTYPE a [<!ATTLIST a>]><a/>",
    "<!DOCTYPE a [<!ATTLIST>]><a/>", "<!DOCTYPE a [<!ATTLIST a x cdata #IMPLIED>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a EMPTY>]><a/>", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (#PCDATA)*>]><a/>", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)+>]><a/>", "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)*>]><a/>", "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b|c)*>]><a/>", "<!DOCTYPE a [<!ELEMENT a (b|#PCDATA)>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (b)>]><a/>", "<!DOCTYPE a [<!ELEMENT a (b?,c*,d+)>]><a/>", "<!DOCTYPE a [<!ELEMENT a ((b|c)*,(d,e)+)?>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (b|c,d)>]><a/>", "<!DOCTYPE a [<!ELEMENT a ()>]><a/>", "<!DOCTYPE a [<!ELEMENT a (b,)>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (b)) >]><a/>", "<!DOCTYPE a [<!ELEMENT a (b)*)>]><a/>", "<!DOCTYPE a [<!ELEMENT a b>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (1)>]><a/>", "<!DOCTYPE a [<!ELEMENT a (b*c)>]><a/>", "<!DOCTYPE a [<!ELEMENT a (b)x>]><a/>",
    "<!DOCTYPE a [<!ELEMENT a (#pcdata)>]><a/>", "<!DOCTYPE a [<!ELEMENT a (#PCDATA|#PCDATA)>]><a/>",
    "<!DOCTYPE a [<!NOTATION n SYSTEM 's'>]><a/>", "<!DOCTYPE a [<!NOTATION n PUBLIC 'p'>]><a/>",
    "<!DOCTYPE a [<!NOTATION n PUBLIC 'p' 's'>]><a/>", "<!DOCTYPE a [<!NOTATION n PUBLIC 'p\t'>]><a/>",
    "<!DOCTYPE a [<!NOTATION n>]><a/>", "<!DOCTYPE a [<!NOTATION n SYSTEM>]><a/>", "<!DOCTYPE a [<!FOO>]><a/>",
    "<!DOCTYPE a [<![INCLUDE[]]>]><a/>", "<!DOCTYPE a [<?p?><!--c-->]><a/>", "<!DOCTYPE a [<?xml version='1.0'?>]><a/>",
    "<!DOCTYPE a [<a>]><a/>", "<!DOCTYPE a [&e;]><a/>", "<!DOCTYPE a [(]><a/>", "<!DOCTYPE a [#x]><a/>", "<!DOCTYPE a [#]><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x'>", "<!DOCTYPE a [<!ENTITY e 'x", "<!DOCTYPE a [<!ENTITY e", "<!DOCTYPE a [<!ENT",
    "<!DOCTYPE a [<!ELEMENT a (#PCD", "<!DOCTYPE a [<!ELEMENT a (b)", "<!DOCTYPE a [<!ELEMENT a (b", "<!DOCTYPE a [<!ELEMENT a (b)*",
    "<!DOCTYPE a [<!ATTLIST a x CDATA #IMP", "<!DOCTYPE a [<!ATTLIST a x CDATA #", "<!DOCTYPE a [ ]", "<!DOCTYPE a [ ]]", "<!DOCTYPE a [\r",
    "<!DOCTYPE a [<!ENTITY e 'x'>]>\r", "%p;<a/>", "&e;<a/>", "<!-- x -->\r\n<!-- y -->\n<a>\n&u;</a>", "<a/>\xFF",
    "<!DOCTYPE a [\xC3\xA9]><a/>", "<!DOCTYPE \xC3\xA9><\xC3\xA9/>", "<!DOCTYPE a [<!ENTITY \xC2\xB7 'x'>]><a/>",
    "<!DOCTYPE a [<!ENTITY e '\xC3'>]><a/>", "<!DOCTYPE a [<!ENTITY e '\x01'>]><a/>", "<!DOCTYPE a [<!ENTITY e 'x'y>]><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x'\x01>]><a/>", "<?p \x01?><a/>", "<!-- \x01 --><a/>", "<a x='\x01'/>", "<a x='\xC3'/>",
};

// A mismatch does not stop the loop, so one run lists every written case on which the two
// disagree. The document is printed as a std::string, with unprintable bytes escaped.
TEST(Expat, SameVerdictOnWrittenCases) {
  for (std::string_view doc : kCases) {
    EXPECT_EQ(OursComparable(doc), ExpatComparable(doc)) << testing::PrintToString(std::string(doc));
  }
}

// Each written case comes back in nine forms: once behind a Latin-1 declaration and four times in
// each byte order of UTF-16. A case with a declaration of its own then has a second one that no
// longer stands at the start, which is a fault both sides must report alike.
TEST(Expat, SameVerdictInOtherEncodings) {
  std::vector<std::string> docs;
  for (std::string_view doc : kCases) {
    std::string d(doc);
    // Latin-1 text from the declaration on, and the same in UTF-16.
    docs.push_back("<?xml version='1.0' encoding='ISO-8859-1'?>" + d);
    // For each byte order: without a mark, with the mark, with the mark and a matching
    // declaration, and with the mark and one stray byte at the end, which leaves half a unit.
    for (bool le : {false, true}) {
      docs.push_back(utf16(d, le));
      docs.push_back((le ? "\xFF\xFE" : "\xFE\xFF") + utf16(d, le));
      docs.push_back((le ? "\xFF\xFE" : "\xFE\xFF") + utf16("<?xml version='1.0' encoding='UTF-16'?>" + d, le));
      docs.push_back((le ? "\xFF\xFE" : "\xFE\xFF") + utf16(d, le) + "x");
    }
  }
  // The lengths are written out because the texts hold zero bytes, at which a view made from a
  // bare literal would stop. The literals are split before a letter such as a, since "\x00a" would
  // be read as a single escape. The fourth row ends right after a leading surrogate, the fifth one
  // byte later.
  const std::string_view wide[] = {
      // Surrogates: a leading one takes any unit after it, a trailing one alone is invalid.
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xD8\x00\x00\n\x00<\x00/\x00""a\x00>", 18),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xD8\x00\xDC\x00\x00<\x00/\x00""a\x00>", 18),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xDC\x00\x00<\x00/\x00""a\x00>", 16),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xD8\x00", 10),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xD8\x00\x01", 11),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\xFF\xFE\x00<\x00/\x00""a\x00>", 16),
      std::string_view("\xFE\xFF\x00<\x00""a\x00>\x00\x00\x00<\x00/\x00""a\x00>", 16),
      std::string_view("\xFE\xFF\x00<\x00""a\x01\x00\x00/\x00>", 12),
      std::string_view("\xFE\xFF\x00<\x4E\x00\x00/\x00>", 10),
      std::string_view("\xFE\xFF\x00<\x00\xAA\x00/\x00>", 10),
      std::string_view("\xFE\xFF\x00<\x00""a\x00\xB7\x03\x87\x00/\x00>", 14),
  };
  // emplace_back is needed because the constructor of std::string from a view is explicit;
  // push_back(d) would not compile.
  for (std::string_view d : wide) docs.emplace_back(d);
  for (const std::string& doc : docs) EXPECT_EQ(OursComparable(doc), ExpatComparable(doc)) << testing::PrintToString(doc);
}

// Bodies over the 1 MiB pieces expat was fed in, with tokens across a seam.
TEST(Expat, SameVerdictAcrossPieces) {
  // Has to stay equal to the size of the pieces expat is fed in, or the seams below no longer fall
  // inside the tokens.
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::string> docs;
  // The head is 4 + (kPiece - 4 - shift) bytes long, so exactly shift bytes of what follows land
  // before the seam. With a shift of 2, "<b" ends the first piece and the line feed after it
  // starts the second.
  for (std::size_t shift : {0, 1, 2, 3, 5, 9}) {
    std::string head = "<a>\n" + std::string(kPiece - 4 - shift, 'x');
    docs.push_back(head + "<b\nc='&amp;'\n></b>\n<c></a>");
    // The reference is 4 bytes long, so the shifts 1, 2 and 3 cut it in its middle, while 0 puts
    // all of it after the seam and 5 all of it before.
    docs.push_back(head + "&#0;</a>");
    // A shift of 1 parts the "\r" from its "\n", and a shift of 3 parts the two bytes of the UTF-8
    // character.
    docs.push_back(head + "\r\n\xC3\xA9\r");
    // The opening is 9 bytes long, so the largest shift places the seam right behind it, at the
    // start of the section's text.
    docs.push_back(head + "<![CDATA[\r\n]]></a>");
    // Each character takes two bytes here, so the tags come near the second seam, at 2 MiB. With
    // the 2 bytes of the mark, a shift of 1 ends the head exactly on it and a shift of 2 leaves
    // one unit before it.
    docs.push_back("\xFF\xFE" + utf16(head + "<b\n></b>\n<c></a>", true) + "x");
  }
  // Prints only the size, as the documents are about 1 MiB or more.
  for (const std::string& doc : docs) EXPECT_EQ(OursComparable(doc), ExpatComparable(doc)) << doc.size();
}

// Entities that expand to a great deal: stopped at the same reference.
TEST(Expat, SameVerdictOnExpansion) {
  // Builds entities l0 to l<levels>, each of which refers width times to the one below, and puts
  // use behind the DTD. The top one stands for 3 * width^levels characters: 5 levels of width 30
  // give 72.9 million.
  auto laughs = [](int levels, int width, std::string_view use) {
    std::string d = "<!DOCTYPE a [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= levels; ++i) {
      d += "<!ENTITY l" + std::to_string(i) + " '";
      for (int j = 0; j < width; ++j) d += "&l" + std::to_string(i - 1) + ";";
      d += "'>";
    }
    return d + "]>\n" + std::string(use);
  };
  // Returns s written n times; an n of 0 gives an empty string.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Many small uses are mixed with single large ones, so the limit can be met inside one reference
  // or only after several. References on lines of their own get different line numbers, which
  // tells apart the one that stopped the run. In the last row l12 stands for 3 * 3^12 = 1594323
  // characters and is used six times, half of them in attributes.
  const std::string docs[] = {
      laughs(12, 10, "<a>&l12;</a>"),
      laughs(12, 10, "<a>" + repeat("\n&l11;", 12) + "</a>"),
      laughs(12, 10, "<a x='&l12;'/>"),
      laughs(12, 10, "<a\nx='&l9;'\ny='&l11;'/>"),
      laughs(8, 10, "<a>&l8;</a>"),
      laughs(8, 10, "<a>" + repeat("&l6;\n", 30) + "</a>"),
      laughs(6, 10, "<a>" + repeat("&l5;\n", 100) + "</a>"),
      laughs(5, 30, "<a>&l5;</a>"),
      laughs(12, 3, "<a>" + repeat("<b x='&l12;'>&l12;</b>\n", 3) + "</a>"),
  };
  // The documents share their long DTD, so the last 40 characters are what tells them apart. Each
  // is much longer than 40, which substr needs here: a shorter one would make the start wrap
  // around and throw.
  for (const std::string& doc : docs) EXPECT_EQ(OursComparable(doc), ExpatComparable(doc)) << doc.substr(doc.size() - 40);

  // The limit is relative to the document's size in its own encoding, not
  // in the UTF-8 it is read as.
  std::string dtd = "<!DOCTYPE a [<!ENTITY l0 '" + repeat("lol", 40) + "'>";
  // l0 holds 120 characters and each level multiplies that by ten, so l3 stands for 120000 and the
  // 200 references below for 24 million.
  for (int i = 1; i <= 3; ++i) dtd += "<!ENTITY l" + std::to_string(i) + " '" + repeat("&l" + std::to_string(i - 1) + ";", 10) + "'>";
  dtd += "]>\n<a>";
  // The padding makes up most of the document's size and so sets how much expansion is allowed.
  for (int pad : {100000, 140000}) {
    std::string refs = repeat("&l3;\n", 200) + "</a>";
    // An x takes two bytes in UTF-16 and one in UTF-8, so with a padding of 140000 this document
    // has about 280 KB of its own but half that as UTF-8. A limit taken from the UTF-8 size would
    // be too low.
    std::string wide = "\xFF\xFE" + utf16(dtd + std::string(pad, 'x') + refs, true);
    // The opposite case: the byte E9 is one byte in Latin-1 and two in UTF-8, so a limit taken
    // from the UTF-8 size would be about twice too high.
    std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>" + dtd + std::string(pad, '\xE9') + refs;
    EXPECT_EQ(OursComparable(wide), ExpatComparable(wide)) << pad;
    EXPECT_EQ(OursComparable(latin1), ExpatComparable(latin1)) << pad;
  }
}

// Every character of the Basic Multilingual Plane as a name's first and a
// later character, in UTF-8 and UTF-16.
TEST(Expat, SameNameCharacters) {
  // Encodes one code point in one to three bytes. There is no branch for four, so c must stay
  // below 0x10000, as the loop below ensures.
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 gives C0 | 3 = C3 here and 80 | 29 = A9 on the next line. The shift binds tighter
      // than the bit operators, so no parentheses are needed around it.
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // U+20AC gives E2, 82 and AC on these three lines, from its top 4, middle 6 and low 6 bits.
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  int differ = 0;
  // Starts after the space. The count is tested once per character and each character has four
  // documents, so up to 13 failures can be reported before the loop ends.
  for (char32_t c = 0x21; c < 0x10000 && differ < 10; ++c) {
    // The surrogates are halves of UTF-16 pairs and no characters, so they have no valid UTF-8
    // form.
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string u = utf8(c);
    // Low byte first, to match the FF FE mark used below. The braces list two chars, so a zero
    // high byte is kept.
    std::string le16 = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    std::string lt = utf16("<", true), tail = utf16("/>", true);
    // The character stands first in the name and then after an a, in UTF-8 and in UTF-16, because
    // some characters may continue a name but not start one. Characters such as "/" or ">" make no
    // name at all, and the two must agree on those documents as well.
    for (const std::string& doc : {"<" + u + "/>", "<a" + u + "/>", "\xFF\xFE" + lt + le16 + tail,
                                   "\xFF\xFE" + lt + utf16("a", true) + le16 + tail}) {
      if (OursComparable(doc) != ExpatComparable(doc)) {
        ++differ;
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": " << testing::PrintToString(doc);
      }
    }
  }
}

// A generated corpus: documents with a declaration, an internal subset
// whose entities refer to one another, and nested content, most then broken
// in a few places.
class generator {
 public:
  // The seed decides the whole sequence of documents, so a failing run can be repeated.
  explicit generator(unsigned seed) : rng_(seed) {}

  // Builds the parts in document order, which matters for doctype() and element(): references in
  // the content pick from the entities that the DTD has just counted. mutate() comes last because
  // it works on the finished text.
  std::string Document() {
    std::string d;
    // Entity numbers start again at e0 in each document; a count left over from the previous one
    // would make ref() name entities that this one does not declare.
    entities_ = 0;
    if (pick(3) == 0) d += decl();
    d += misc();
    if (pick(2) == 0) d += doctype();
    d += misc();
    d += element(0);
    // One document in four goes on with an unfinished tag after the root, which a check of the
    // first element must not look at.
    if (pick(4) == 0) d += misc() + "<x";
    // Two in three are damaged; the rest keep the generator's structure, though they may still
    // hold faults such as a bad reference or a repeated attribute.
    if (pick(3) != 0) mutate(d);
    return d;
  }

 private:
  // Gives a number from 0 to n - 1; n must not be 0, as that would divide by zero. The plain
  // remainder is used because the standard fixes the engine's output but not that of the library's
  // distributions.
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  // N is deduced from the array, so options can be added to a list without touching the code that
  // draws from it. Each has the same chance, and a list must have at least one.
  template <std::size_t N>
  std::string_view one(const std::string_view (&options)[N]) {
    return options[pick(N)];
  }
  // Also used inside tags and declarations, so the choices are all white space or nothing. The
  // "\r" kinds test how lines are counted.
  std::string nl() {
    const std::string_view v[] = {"\n", "\r\n", "\r", " ", "\t", "\n\n", ""};
    return std::string(one(v));
  }
  // The pool is small on purpose of the tests: two names drawn separately are equal once in nine
  // times, which yields repeated attributes as well as mismatched tags.
  std::string name() {
    const std::string_view v[] = {"a", "b", "c", "x:y", "_n", "d1", "\xC3\xA9", "e-f.g", "A"};
    return std::string(one(v));
  }
  // Gives a built-in, character or undeclared reference when there are no entities yet, and
  // otherwise once in three times. Some of these are faults in themselves, such as the reference
  // to character 0.
  std::string ref() {
    if (entities_ == 0 || pick(3) == 0) {
      const std::string_view v[] = {"&amp;", "&lt;", "&#60;", "&#x3C;", "&#38;", "&#0;", "&u;", "&#xD800;", "&quot;"};
      return std::string(one(v));
    }
    // The range goes one past the last number: with entities_ at 3 it covers e0 to e3, and e3 is
    // not declared yet. Inside an entity value this allows references to the entity itself or to a
    // later one, and so cycles.
    return "&e" + std::to_string(pick(entities_ + 1)) + ";";
  }
  // Joins up to three pieces, one in four of them a line end. The brackets and ">" are separate
  // choices, so "]]" followed by ">" can form the sequence that is not allowed in content.
  std::string text() {
    const std::string_view v[] = {"t", "text", " ", "]", "]]", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ">", "'", "\""};
    std::string s;
    for (unsigned i = pick(4); i > 0; --i) s += pick(4) == 0 ? nl() : std::string(one(v));
    return s;
  }
  std::string decl() {
    std::string d = "<?xml version='1.0'";
    // The generated text is made of single bytes and UTF-8 sequences, so a declared UTF-16
    // contradicts it and x-unknown names no encoding; both lead to faults in the declaration.
    const std::string_view enc[] = {"UTF-8", "utf-8", "ISO-8859-1", "US-ASCII", "UTF-16", "x-unknown"};
    if (pick(2) == 0) d += nl() + " encoding='" + std::string(one(enc)) + "'";
    if (pick(3) == 0) d += std::string(" standalone='") + (pick(2) ? "yes" : "no") + "'";
    return d + "?>" + nl();
  }
  // The draws 3 and 4 have no case and give an empty string. No choice here is plain text, so
  // before mutate() nothing but markup and white space stands ahead of the root.
  std::string misc() {
    switch (pick(5)) {
      case 0: return "<!-- " + text() + " -->" + nl();
      case 1: return "<?pi " + text() + "?>" + nl();
      case 2: return nl();
    }
    return "";
  }
  // An attribute value uses only the first three kinds of piece; an entity value also gets markup,
  // which is parsed when the entity is used in content.
  std::string literal(bool entityValue) {
    std::string v;
    for (unsigned i = pick(4); i > 0; --i) {
      switch (pick(entityValue ? 6 : 3)) {
        case 0: v += ref(); break;
        case 1: v += text(); break;
        case 2: v += nl(); break;
        // The two names are drawn separately, so most of these elements have an end tag that does
        // not match.
        case 3: v += "<" + name() + ">" + text() + "</" + name() + ">"; break;
        case 4: v += "<" + name() + attributes() + "/>"; break;
        default: v += pick(2) ? "%p;" : "<![CDATA[" + text() + "]]>"; break;
      }
    }
    // The quote is chosen after the text is made, and each one of that kind inside is replaced by
    // the letter q, or the literal would end early. Attributes nested in an entity value lose
    // their quotes this way when they use the same kind.
    char q = pick(2) ? '"' : '\'';
    for (char& c : v) {
      if (c == q) c = 'q';
    }
    return q + v + q;
  }
  std::string doctype() {
    // The name is drawn without regard to the root element's, which a check of form alone does not
    // compare.
    std::string d = "<!DOCTYPE " + name();
    if (pick(4) == 0) d += pick(2) ? " SYSTEM 'x.dtd'" : " PUBLIC '-//p//x' 'x.dtd'";
    if (pick(4) != 0) {
      d += " [" + nl();
      for (unsigned i = pick(8); i > 0; --i) {
        // Three draws in eight declare an internal entity, so that later ones often have something
        // to refer to.
        switch (pick(8)) {
          case 0: case 1: case 2:
            // The number is taken and raised in one step, so the entities of a document are
            // numbered from e0 without gaps, as ref() expects.
            d += "<!ENTITY e" + std::to_string(entities_++) + " " + literal(true) + ">";
            break;
          case 3:
            // External entities share the numbering of the internal ones, so ref() can hit them
            // too. A parameter entity is named p and is not counted, since it is not reached
            // through "&".
            d += pick(2) ? "<!ENTITY e" + std::to_string(entities_++) + " SYSTEM 'x'" + (pick(2) ? " NDATA n>" : ">")
                         : "<!ENTITY % p " + literal(true) + ">";
            break;
          case 4:
            // The default value is a literal in two cases out of three, so references are also
            // read inside the DTD and not just in start tags.
            d += "<!ATTLIST " + name() + " " + name() + (pick(2) ? " CDATA " : " (a|b) ") +
                 (pick(3) ? literal(false) : "#IMPLIED") + ">";
            break;
          case 5: d += pick(2) ? "<!ELEMENT " + name() + " (#PCDATA|b)*>" : "<!ELEMENT " + name() + " ((a,b)?|c+)>"; break;
          // One in four of these is a reference to p, after which later declarations may go
          // unused; a higher share would leave fewer entities for the content to expand.
          case 6: d += pick(4) == 0 ? "%p;" : "<!NOTATION n SYSTEM 'n'>"; break;
          default: d += misc(); break;
        }
        d += nl();
      }
      d += "]";
    }
    return d + ">" + nl();
  }
  // Writes at most two attributes. Each begins with a space, so the result can follow a name
  // directly.
  std::string attributes() {
    std::string a;
    for (unsigned i = pick(3); i > 0; --i) a += " " + name() + "=" + literal(false);
    return a;
  }
  // Makes an element with up to four pieces of content, some of them elements again. It returns
  // text in which the start and end tags fit together.
  std::string element(int depth) {
    std::string n = name();
    std::string e = "<" + n + attributes() + nl();
    // This ends the recursion: the root has depth 0, and an element at depth 4 is always written
    // as an empty one, so at most five are nested.
    if (depth > 3 || pick(4) == 0) return e + "/>";
    e += ">";
    for (unsigned i = pick(5); i > 0; --i) {
      switch (pick(7)) {
        case 0: e += element(depth + 1); break;
        case 1: e += ref(); break;
        case 2: e += "<![CDATA[" + text() + "]]>"; break;
        case 3: e += misc(); break;
        default: e += text(); break;
      }
    }
    // The end tag reuses the name kept in n; a fresh call to name() would mismatch most of the
    // time. The white space may stand before ">" but not before the name.
    return e + "</" + n + nl() + ">";
  }
  // Makes one to three random changes in place, each at a position in the text as the previous
  // change left it.
  void mutate(std::string& d) {
    const std::string_view pieces[] = {"<", ">", "&", ";", "'", "\"", "=", "]]>", "<!--", "-->", "<?", "?>", "%p;", "&e0;",
                                       "\r", "\n", "\xC3", "\xFF", "#", "(", ")", "|", "<![CDATA[", "<!ENTITY e0 'x'>", "/"};
    // The text can become empty on the way, for instance when it is cut at position 0, and pick()
    // cannot take a size of 0.
    for (unsigned i = 1 + pick(3); i > 0 && !d.empty(); --i) {
      std::size_t at = pick(static_cast<unsigned>(d.size()));
      switch (pick(5)) {
        case 0: d.erase(at, 1 + pick(4)); break;
        case 1: d.insert(at, one(pieces)); break;
        // Any byte value may come up, including zero and bytes that are not valid UTF-8.
        case 2: d[at] = static_cast<char>(rng_()); break;
        case 3: d.resize(at); break;
        // Copies up to 11 bytes from a random place to another. substr returns a string of its
        // own, so inserting into d does not disturb the source, and it stops at the end of d by
        // itself.
        default: d.insert(at, d.substr(pick(static_cast<unsigned>(d.size())), pick(12))); break;
      }
    }
  }

  std::mt19937 rng_;
  // The number of general entities declared so far in this document, and so the number the next
  // one gets.
  unsigned entities_ = 0;
};

TEST(Expat, SameVerdictOnGeneratedCorpus) {
  generator g(20261221);
  int differ = 0;
  constexpr int kDocuments = 60000;
  // Ends after 20 mismatches, as one wrong rule would otherwise fail on a large share of the
  // corpus.
  for (int i = 0; i < kDocuments && differ < 20; ++i) {
    std::string doc = g.Document();
    std::string want = ExpatComparable(doc), got = OursComparable(doc);
    if (got != want) {
      ++differ;
      ADD_FAILURE() << testing::PrintToString(doc) << "\n  expat: " << want << "\n  ours:  " << got;
    }
    // Every eighth document is also compared as UTF-16, unless it names ISO-8859-1. Failures here
    // are reported but not counted in differ, so they do not end the loop.
    if (i % 8 == 0 && doc.find("ISO-8859-1") == std::string::npos) {
      std::string wide = "\xFF\xFE" + utf16(doc, true);
      EXPECT_EQ(OursComparable(wide), ExpatComparable(wide)) << testing::PrintToString(doc);
    }
  }
}

// Where the check departs from expat on purpose, and the comparisons above
// leave the two unjudged.
TEST(ExpatDeparture, TextBeforeTheRootIsSkippedAndOnlyLineFeedsEndLines) {
  // Hides the larger table of the same name. In "<a>\r<b>\r</c>" there is no line feed, so our
  // line is 1, where counting each "\r" would give 3.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      // document, our verdict (expat's differs)
      {"hello <a/>", "ok"},
      {"<?xml version='1.0'?>\nx<a/>", "ok"},
      {"text", "no XML element found"},
      {"<a>\r<b>\r</c>", "1: mismatched tag"},
      {"<a>\r\n\r<b>\n</c>", "3: mismatched tag"},
  };
  for (const auto& [doc, ours] : kCases) {
    EXPECT_EQ(Ours(doc), ours) << testing::PrintToString(std::string(doc));
    // Keeps each row a real departure: if the two came to agree on it, this would fail and the row
    // would belong with the comparisons above.
    EXPECT_NE(Expat(doc), ours) << testing::PrintToString(std::string(doc));
  }
  EXPECT_TRUE(TextBeforeTheRoot("x<a/>"));
  // The ">" inside the quoted value must not be taken for the end of the DTD, so the x is found
  // only if the subset is read properly.
  EXPECT_TRUE(TextBeforeTheRoot("<!DOCTYPE a [<!ENTITY e '>'>]> x<a/>"));
  // A byte order mark, white space, comments, processing instructions and a DTD do not count as
  // text before the root.
  EXPECT_FALSE(TextBeforeTheRoot("\xEF\xBB\xBF <!-- x --> <?p x?>\n<!DOCTYPE a [<!ENTITY e '>'>]> <a/>"));
  EXPECT_FALSE(TextBeforeTheRoot("<a/>x"));
}

}  // namespace
}  // namespace orvex::xml::differential
