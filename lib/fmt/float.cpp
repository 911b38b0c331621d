#include "lib/fmt/float.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvex::fmt {

namespace {

// The digits and exponent of printf's "%.*e" of a positive finite value:
// prec + 1 significant digits, correctly rounded.
void scientific(double v, int prec, std::string& digits, int& exp) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*e", prec, v);
  digits.clear();
  int i = 0;
  for (; i < n && buf[i] != 'e'; ++i) {
    if (buf[i] >= '0' && buf[i] <= '9') digits += buf[i];
  }
  exp = 0;
  bool negative = i + 1 < n && buf[i + 1] == '-';
  for (i += 2; i < n; ++i) exp = exp * 10 + (buf[i] - '0');
  if (negative) exp = -exp;
}

// "<digits>e<exp>" with the point moved into the exponent, so that strtod
// meets no decimal point and no locale can change what it reads.
std::string integerForm(const std::string& digits, long exp) {
  std::string s = digits;
  s += 'e';
  s += std::to_string(exp - static_cast<long>(digits.size()) + 1);
  return s;
}

template <typename F>
bool readsBack(const std::string& digits, int exp, F v) {
  std::string s = integerForm(digits, exp);
  if constexpr (sizeof(F) == sizeof(float)) {
    return std::strtof(s.c_str(), nullptr) == v;
  } else {
    return std::strtod(s.c_str(), nullptr) == v;
  }
}

// One unit up in the last digit; a carry out of the first digit moves the
// exponent and keeps the count of digits.
void increment(std::string& digits, int& exp) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i > 0) {
    ++digits[i - 1];
    return;
  }
  digits.insert(digits.begin(), '1');
  digits.pop_back();
  ++exp;
}

// Tries 1, 2, ... significant digits. The correctly rounded candidate is the
// nearest of its length, so the first that reads back is the answer; only
// at a power of two, whose interval of values that read back is narrower
// below it than above, can the rounded one (below) miss while the next one
// up is inside, and then that one is the only candidate of its length.
template <typename F>
Decimal shortest(F v, int maxDigits) {
  Decimal d;
  d.negative = std::signbit(v);
  F a = std::fabs(v);
  if (a == 0) {
    d.digits = "0";
    return d;
  }
  std::string up;
  for (int prec = 0; prec < maxDigits; ++prec) {
    scientific(static_cast<double>(a), prec, d.digits, d.exp);
    if (readsBack(d.digits, d.exp, a)) break;
    up = d.digits;
    int upExp = d.exp;
    increment(up, upExp);
    if (readsBack(up, upExp, a)) {
      d.digits = std::move(up);
      d.exp = upExp;
      break;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

}  // namespace

Decimal ShortestDecimal(double v) { return shortest(v, 17); }
Decimal ShortestDecimal(float v) { return shortest(v, 9); }

std::string FormatShortest(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  Decimal d = ShortestDecimal(v);
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exp;
  const int absExp = e < 0 ? -e : e;
  const int sciLen = n + (n > 1 ? 1 : 0) + 2 + (absExp >= 100 ? 3 : 2);
  const int fixedLen = e >= 0 ? (e + 1 >= n ? e + 1 : n + 1) : n + 1 - e;

  std::string out = d.negative ? "-" : "";
  if (fixedLen <= sciLen) {
    if (e + 1 > n) {
      // An integer wider than its digits: the exact value, as printf's %f
      // writes it (no decimal point in that form).
      char buf[400];
      int len = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));
      out.append(buf, len);
    } else if (e >= 0) {
      out.append(d.digits, 0, e + 1);
      if (n > e + 1) {
        out += '.';
        out.append(d.digits, e + 1);
      }
    } else {
      out += "0.";
      out.append(-e - 1, '0');
      out += d.digits;
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += e < 0 ? "e-" : "e+";
  if (absExp < 10) out += '0';
  out += std::to_string(absExp);
  return out;
}

std::optional<double> ParseDouble(std::string_view text) {
  std::size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  long exp = 0;
  bool sawDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    sawDigit = true;
    digits += text[i];
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      sawDigit = true;
      digits += text[i];
      --exp;
    }
  }
  if (!sawDigit) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Far past any double's range; stops the sum from overflowing.
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    exp += expNegative ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  std::string s = digits + 'e' + std::to_string(exp);
  double v = std::strtod(s.c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace orvex::fmt
