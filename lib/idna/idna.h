#pragma once

// The ASCII form of a host name for lookup (IDNA): UTS #46 processing,
// non-transitional, with the STD3 ASCII rules, the input in NFC, and the
// IDNA2008 checks of each label (RFC 5891 section 5.4): code point
// categories, hyphens, a leading combining mark, the joiner contexts (RFC
// 5892 appendix A.1, A.2) and the bidi rule (RFC 5893) for labels that hold
// right-to-left characters. Labels already in ASCII form (xn--) are checked
// the same way and kept; the others are encoded with Punycode.

#include <optional>
#include <string>
#include <string_view>

namespace orvex::idna {

enum class Error {
  kNone,
  kEncoding,          // not UTF-8
  kDisallowed,        // a code point that no host name may hold
  kStd3,              // an ASCII character outside letters, digits and '-'
  kPunycode,          // an xn-- label that does not decode to a non-ASCII label
  kNotNfc,            // an xn-- label whose decoded form is not in NFC
  kHyphen,            // '-' first, last, or in both positions 3 and 4
  kLeadingCombining,  // a label that starts with a combining mark
  kContextJ,          // ZERO WIDTH (NON-)JOINER outside its allowed context
  kBidi,              // a label that breaks the bidi rule
  kLabelTooLong,      // over 63 bytes in ASCII form
  kNameTooLong,       // over 253 bytes in ASCII form (254 with a final dot)
};

// The ASCII form of name (UTF-8), or nullopt with *error (when given) saying
// why it has none. An ASCII name goes through the same checks.
std::optional<std::string> ToAscii(std::string_view name, Error* error = nullptr);

}  // namespace orvex::idna
