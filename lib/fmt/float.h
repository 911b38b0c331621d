#pragma once

#include <optional>
#include <string>
#include <string_view>

// Shortest round-trip decimal forms of binary floating-point values, built on
// the C library's correctly rounded printf and strtod (which the program links
// anyway) rather than std::to_chars/from_chars, whose tables cost a router
// build about 170 KB. The process never leaves the "C" locale, but nothing
// here depends on it: a decimal point is never handed to strtod, and
// printf's is skipped whatever it is.
namespace orvex::fmt {

// A finite value as digits d0 d1 ... dn-1 (no leading zero unless the value
// is zero) and the exponent of d0: |v| = d0.d1...dn-1 x 10^exp.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

// The fewest digits that read back as exactly v (as a double, or as a float
// for the float overload); among several, the nearest to v. What
// std::to_chars(v, chars_format::scientific) writes. v must be finite.
Decimal ShortestDecimal(double v);
Decimal ShortestDecimal(float v);

// The text std::to_chars(v) writes: the shortest digits in fixed or
// exponent form, whichever is shorter (fixed on a tie); the exponent has a
// sign and at least two digits ("1e+23", "1e-05"); a fixed integer longer
// than its digits is written as the exact value ("123456789012345683968").
// "inf", "-inf", "nan" and "-nan" for the values that have no digits.
std::string FormatShortest(double v);

// Reads [-]digits[.digits][(e|E)[+|-]digits] (at least one mantissa digit,
// ".5" and "5." included) to the nearest double; empty for anything else,
// inf and nan spelled out among them. Out-of-range values give +-inf or +-0
// as strtod does.
std::optional<double> ParseDouble(std::string_view text);

}  // namespace orvex::fmt
