#include "lib/idna/idna.h"

#include <algorithm>

#include "lib/idna/punycode.h"
#include "lib/idna/unicode.h"
#include "lib/text/utf8.h"

namespace orvex::idna {
namespace {

using tables::Bidi;
using tables::Status;

// RFC 1035's limits on the ASCII form.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;
constexpr uint8_t kVirama = 9;  // the canonical combining class of viramas

bool isAscii(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool startsWithAce(const std::u32string& s) {
  return s.size() >= 4 && s[0] == 'x' && s[1] == 'n' && s[2] == '-' && s[3] == '-';
}

Error checkHyphens(const std::u32string& label) {
  if (label.empty()) return Error::kNone;
  if (label.front() == '-' || label.back() == '-') return Error::kHyphen;
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return Error::kHyphen;
  return Error::kNone;
}

// RFC 5892 appendix A.1 and A.2.
bool joinersInContext(const std::u32string& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != kZwnj && label[i] != kZwj) continue;
    if (i > 0 && CombiningClass(label[i - 1]) == kVirama) continue;
    if (label[i] == kZwj) return false;
    // (Joining_Type:{L,D})(Joining_Type:T)* ZWNJ (Joining_Type:T)*(Joining_Type:{R,D})
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
      auto t = JoiningType(label[j]);
      if (t == tables::kJoinT) continue;
      before = t == tables::kJoinL || t == tables::kJoinD;
      break;
    }
    bool after = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      auto t = JoiningType(label[j]);
      if (t == tables::kJoinT) continue;
      after = t == tables::kJoinR || t == tables::kJoinD;
      break;
    }
    if (!before || !after) return false;
  }
  return true;
}

// RFC 5893 section 2, for a label holding a right-to-left character (R, AL
// or AN); others are left alone. As libidn2 applies it on lookup, which
// the names already in use were checked against: a right-to-left label may
// end in any mark (rule 3 without looking past the marks), and EN beside AN
// is not refused (rule 4 is not applied).
bool bidiOk(const std::u32string& label) {
  auto has = [](Bidi c, std::initializer_list<Bidi> set) {
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  if (std::none_of(label.begin(), label.end(), [&](char32_t c) {
        return has(BidiClass(c), {tables::kR, tables::kAL, tables::kAN});
      })) {
    return true;
  }
  Bidi first = BidiClass(label.front());
  bool rtl = first == tables::kR || first == tables::kAL;
  if (!rtl && first != tables::kL) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    Bidi c = BidiClass(label[i]);
    if (rtl ? !has(c, {tables::kR, tables::kAL, tables::kAN, tables::kEN, tables::kES,
                       tables::kCS, tables::kET, tables::kON, tables::kBN, tables::kNSM})
            : !has(c, {tables::kL, tables::kEN, tables::kES, tables::kCS, tables::kET,
                       tables::kON, tables::kBN, tables::kNSM})) {
      return false;
    }
  }
  Bidi last = BidiClass(label.back());
  return rtl ? has(last, {tables::kR, tables::kAL, tables::kEN, tables::kAN, tables::kNSM})
             : has(last, {tables::kL, tables::kEN, tables::kNSM});
}

// The checks of a non-ASCII label, in its Unicode form.
Error checkLabel(const std::u32string& label) {
  for (char32_t c : label) {
    if (Map(c, nullptr) != Status::kValid) return Error::kDisallowed;
  }
  if (Error e = checkHyphens(label); e != Error::kNone) return e;
  if (IsMark(label.front())) return Error::kLeadingCombining;
  if (!joinersInContext(label)) return Error::kContextJ;
  if (!bidiOk(label)) return Error::kBidi;
  return Error::kNone;
}

// The ASCII form of one label of the mapped name.
Error labelAscii(const std::u32string& label, std::string& out) {
  if (startsWithAce(label)) {
    if (label.size() > kMaxLabel) return Error::kLabelTooLong;
    if (!isAscii(label)) return Error::kPunycode;
    std::string ace(label.begin() + 4, label.end());
    auto decoded = PunycodeDecode(ace);
    if (!decoded || isAscii(*decoded)) return Error::kPunycode;
    if (Nfc(*decoded) != *decoded) return Error::kNotNfc;
    if (Error e = checkLabel(*decoded); e != Error::kNone) return e;
    out.assign(label.begin(), label.end());
    return Error::kNone;
  }
  if (isAscii(label)) {
    if (Error e = checkHyphens(label); e != Error::kNone) return e;
    if (label.size() > kMaxLabel) return Error::kLabelTooLong;
    out.assign(label.begin(), label.end());
    return Error::kNone;
  }
  // Every code point takes at least one byte of the encoding: this bounds
  // the checks' and the encoder's (quadratic) work by the label limit.
  if (label.size() + 4 > kMaxLabel) return Error::kLabelTooLong;
  if (Error e = checkLabel(label); e != Error::kNone) return e;
  auto encoded = PunycodeEncode(label);
  if (!encoded || encoded->size() + 4 > kMaxLabel) return Error::kLabelTooLong;
  out = "xn--" + *encoded;
  return Error::kNone;
}

Error toAscii(std::string_view name, std::string& out) {
  std::u32string input;
  for (std::size_t i = 0; i < name.size();) {
    text::Rune r = text::DecodeRune(name.substr(i));
    if (!r.valid) return Error::kEncoding;
    input += r.ch;
    i += r.size;
  }
  // The whole name is mapped first: a full stop other than U+002E separates
  // labels only once it is mapped. Mapping takes the name as it came and NFC
  // follows (which is also the NFC asked of the input), so a character that
  // mapping refuses stays refused where NFC would have replaced it (U+2F868).
  std::u32string mapped;
  mapped.reserve(input.size());
  for (char32_t c : input) {
    switch (Map(c, &mapped)) {
      case Status::kValid:
      case Status::kDeferred:
        mapped += c;
        break;
      case Status::kIgnored:
      case Status::kMapped:
        break;
      case Status::kDisallowed:
        return Error::kDisallowed;
      case Status::kStd3:
        return Error::kStd3;
    }
  }
  mapped = Nfc(mapped);

  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = mapped.find(U'.', start);
    bool last = dot == std::u32string::npos;
    std::u32string label = mapped.substr(start, last ? std::u32string::npos : dot - start);
    std::string ascii;
    if (Error e = labelAscii(label, ascii); e != Error::kNone) return e;
    // A final empty label (the root's dot) may take the name to 254 bytes.
    if (out.size() + ascii.size() > (last && ascii.empty() ? kMaxName + 1 : kMaxName)) {
      return Error::kNameTooLong;
    }
    out += ascii;
    if (last) break;
    out += '.';
    start = dot + 1;
  }
  return Error::kNone;
}

}  // namespace

std::optional<std::string> ToAscii(std::string_view name, Error* error) {
  std::string out;
  Error e = toAscii(name, out);
  if (error) *error = e;
  if (e != Error::kNone) return std::nullopt;
  return out;
}

}  // namespace orvex::idna
