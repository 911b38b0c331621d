/*
 * Compares Sprintf and Errorf output with literal text, one group of verbs or argument types per
 * test. Sprintf runs while a table of string pairs is being built, and expectAll then compares the
 * finished text, so one mismatch does not hide later ones. The tests share small helpers but no
 * state, so their order does not matter.
 */
#include "lib/fmt/fmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvex::fmt {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void expectAll(const std::vector<Case>& cases) {
  // A mismatch is reported at this line whichever test called, so the printed strings identify the
  // row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

struct Endpoint {
  std::string ToString() const { return "127.0.0.1:4040"; }
};

// %v prints the underlying number, 418, not the enumerator's name.
enum class Code : std::uint16_t { kTeapot = 418 };

// Width and precision count code points, not bytes: 日本 takes six bytes, yet %4s adds two spaces. A
// null C string is accepted by %v, while %s marks it as a mistake.
TEST(Sprintf, Strings) {
  const char* cstr = "c";
  char buf[] = "arr";
  expectAll({
      {Sprintf("%v|%s|%s|%s", "abc", std::string("héllo"), std::string_view("sv"), cstr), "abc|héllo|sv|c"},
      {Sprintf("%s", buf), "arr"},
      {Sprintf("%5s|%-5s|%05s", "ab", "ab", "ab"), "   ab|ab   |000ab"},
      {Sprintf("%4s|", "日本"), "  日本|"},
      {Sprintf("%.2s|%5.1s|%.0s|", "héllo", "abc", "abc"), "hé|    a||"},
      {Sprintf("tunnel at %v", Endpoint{}), "tunnel at 127.0.0.1:4040"},
      {Sprintf("%s|%v", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)), "%!s(<nil>)|<nil>"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("%%d %d%%", 3), "%d 3%"},
  });
}

// Width includes the quotes: ab under %8q is four characters and gets four spaces. Integers are
// quoted as characters, in single quotes, and %#q falls back to double quotes when the text holds
// a backquote.
TEST(Sprintf, Quoted) {
  expectAll({
      {Sprintf("%q", "a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")"},
      {Sprintf("%q", std::string("\x01\x7f\x00", 3)), R"("\x01\x7f\x00")"},
      {Sprintf("%q", "\a\b\f\v"), R"("\a\b\f\v")"},
      {Sprintf("%q", "日本 ok"), "\"日本 ok\""},
      {Sprintf("%+q", "日本"), R"("\u65e5\u672c")"},
      {Sprintf("%q", "bad\xff\xc3"), R"("bad\xff\xc3")"},
      {Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {Sprintf("%q", "nb\u00a0sp\u200b\ufeff"), R"("nb\u00a0sp\u200b\ufeff")"},
      {Sprintf("%q", "\U0010FFFF"), R"("\U0010ffff")"},
      {Sprintf("%q", "it's"), R"("it's")"},
      {Sprintf("%#q|%#q", "abc", "a`b"), "`abc`|\"a`b\""},
      {Sprintf("%8q|%-8q|", "ab", "ab"), "    \"ab\"|\"ab\"    |"},
      {Sprintf("%q|%q|%q|%q", 120, 10, 39, 0x65e5), R"('x'|'\n'|'\''|'日')"},
      {Sprintf("%q", '"'), R"('"')"},
  });
}

// For strings, precision limits the input bytes, not the digits: %.1x of "hi" gives 68. For
// integers the 0x prefix is not counted in a zero-padded width, so %#08x of 255 has eight digits
// after it.
TEST(Sprintf, Hex) {
  std::vector<std::uint8_t> bytes = {1, 2, 255};
  expectAll({
      {Sprintf("%x|%X", "hello", "hi"), "68656c6c6f|6869"},
      {Sprintf("% x|%#x|%# X", "hi", "hi", "hi"), "68 69|0x6869|0X68 0X69"},
      {Sprintf("%.1x|%6x|%-6x|", "hi", "", "hi"), "68|      |6869  |"},
      {Sprintf("%x|%X|%#x|%#X", 255, 255, 255, 255), "ff|FF|0xff|0XFF"},
      {Sprintf("%x|%#08x|%08x", -255, 255, 255), "-ff|0x000000ff|000000ff"},
      {Sprintf("%x|%v|%3d|%s", bytes, bytes, bytes, std::vector<std::uint8_t>{'h', 'i'}), "0102ff|[1 2 255]|[  1   2 255]|hi"},
      {Sprintf("%q", std::vector<std::uint8_t>{0}), R"("\x00")"},
  });
}

// Precision is a minimum number of digits, and zero with precision 0 has none, so %3.0d leaves
// three spaces. The sign does count in a zero-padded width: %05d of -42 is -0042. The 64-bit
// extremes catch a conversion that goes through a narrower or wrongly signed type.
TEST(Sprintf, Integers) {
  expectAll({
      {Sprintf("%d|%v|%v", 42, -7, 0), "42|-7|0"},
      {Sprintf("%5d|%-5d|%05d|%05d", 42, 42, -42, 42), "   42|42   |-0042|00042"},
      {Sprintf("%+d|% d|%+d|% d", 5, 5, -5, -5), "+5| 5|-5|-5"},
      {Sprintf("%+v", 5), "5"},
      {Sprintf("%.3d|%6.3d|%.0d|%3.0d|", 7, -7, 0, 0), "007|  -007||   |"},
      {Sprintf("%06.2d", 3), "    03"},  // precision wins over the zero flag
      {Sprintf("%o|%#o|%#o|%O|%b|%#b", 8, 8, 0, 8, 5, 5), "10|010|0|0o10|101|0b101"},
      {Sprintf("%c|%c|%c|%-3c|", 65, 0x65e5, -1, 'x'), "A|日|\xef\xbf\xbd|x  |"},
      {Sprintf("%U|%U|%#U", 0x1F600, 65, 0x65e5), "U+1F600|U+0041|U+65E5 '日'"},
      {Sprintf("%d|%d", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808|18446744073709551615"},
      {Sprintf("%d|%d|%d|%x", std::uint8_t{200}, std::int8_t{-5}, short{-300}, std::uint32_t{0xDEADBEEF}),
       "200|-5|-300|deadbeef"},
      {Sprintf("%v", Code::kTeapot), "418"},
      {Sprintf("%v%s%c|%d|%q|%x", 'a', 'b', 'c', 'a', 'a', '\xff'), "abc|97|'a'|ff"},
      {Sprintf("%v|%t|%6t|%-6t|", true, false, true, false), "true|false|  true|false |"},
  });
}

// %v switches to an exponent below 1e-4 and from 1e6 up. 0.1f must print as 0.1, so the shortest
// digits are sought for float, not for the value widened to double. %.0f of 2.5 is a tie and goes
// to the even 2; 0.05 is stored slightly above its decimal value, so %.1f rounds it up.
TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectAll({
      {Sprintf("%v|%v|%v|%v", 1.5, -2.5, 0.0, 100.0), "1.5|-2.5|0|100"},
      {Sprintf("%v|%v|%v", 123456.0, 1e6, 1234567.0), "123456|1e+06|1.234567e+06"},
      {Sprintf("%v|%v|%v", 0.0001, 0.00001, 1e-300), "0.0001|1e-05|1e-300"},
      {Sprintf("%v|%v|%v", 0.1, 1.0 / 3, 0.1f), "0.1|0.3333333333333333|0.1"},
      {Sprintf("%g|%G|%g|%.3g", 1e21, 1e-7, 2.0, 1234.0), "1e+21|1E-07|2|1.23e+03"},
      {Sprintf("%f|%.2f|%.0f|%F", 3.14159, 3.14159, 2.5, 1.0), "3.141590|3.14|2|1.000000"},
      {Sprintf("%8.3f|%-8.3f|%08.3f|", -3.14159, 3.14159, -3.14159), "  -3.142|3.142   |-003.142|"},
      {Sprintf("%+.1f|% .1f|%+.1f", 2.0, 2.0, -2.0), "+2.0| 2.0|-2.0"},
      {Sprintf("%e|%.2E|%e", 1234.5678, 1234.5678, 0.0), "1.234568e+03|1.23E+03|0.000000e+00"},
      {Sprintf("%v|%v|%v|%6v|%06v|%+f|%f", inf, -inf, nan, inf, -inf, nan, nan), "+Inf|-Inf|NaN|  +Inf|  -Inf|+NaN|NaN"},
      {Sprintf("%.1f", 0.05), "0.1"},
  });
}

TEST(Sprintf, ErrorsAndPointers) {
  err::Error boom = err::New("boom");
  // Default-constructed, so it holds no error: %v accepts it and %s marks it.
  err::Error none;
  expectAll({
      {Sprintf("%v|%s|%q", boom, boom, boom), "boom|boom|\"boom\""},
      {Sprintf("%v|%s|%d", none, none, boom), "<nil>|%!s(<nil>)|%!d(error=boom)"},
      {Sprintf("%p|%v|%p", reinterpret_cast<void*>(0x1234), static_cast<int*>(nullptr), static_cast<void*>(nullptr)),
       "0x1234|<nil>|0x0"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%s", reinterpret_cast<int*>(0x10)), "%!s(pointer=0x10)"},
  });
  EXPECT_EQ(Errorf("login failed: %w", boom).Message(), "login failed: boom");
  EXPECT_EQ(Errorf("Asset %s not found", "assets/x").Message(), "Asset assets/x not found");
  // Formatting an empty error still produces an error.
  EXPECT_TRUE(Errorf("%v", none));
}

// A bad call still returns text, with a marker where the mistake is. A verb cut short or given too
// large a width consumes no argument, so the 1 is listed as extra. The star is not a width here:
// it is taken as an unknown verb that uses up 5, d is then plain text, and 3 is left over.
TEST(Sprintf, MistakesShowInTheText) {
  expectAll({
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s|%s|%s", 5, std::int64_t{5}, std::uint8_t{5}), "%!s(int=5)|%!s(int64=5)|%!s(uint8=5)"},
      {Sprintf("%t|%d|%x", 1.5, true, 2.5f), "%!t(float64=1.5)|%!d(bool=true)|%!x(float32=2.5)"},
      {Sprintf("%5d", "abc"), "%!d(string=abc)"},
      {Sprintf("%z|%é", 3, 4), "%!z(int=3)|%!é(int=4)"},
      {Sprintf("%d %d %s", 1), "1 %!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("", err::Error()), "%!(EXTRA <nil>)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%.", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%99999999d x", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%*d", 5, 3), "%!*(int=5)d%!(EXTRA int=3)"},
  });
}

}  // namespace
}  // namespace orvex::fmt
