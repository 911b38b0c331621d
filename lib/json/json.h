#pragma once

// A JSON reader: text to a small tree of values. It gives the verdicts,
// error kinds, offsets and number classes of the library the control
// messages and the login reply were read with before, so the error texts
// peers and logs saw stay the same (see json_test.cpp and differential/).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::json {

enum class Kind : unsigned char { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

struct Member;

class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt64() const { return kind_ == Kind::kInt64; }
  bool IsUint64() const { return kind_ == Kind::kUint64; }
  bool IsDouble() const { return kind_ == Kind::kDouble; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool GetBool() const { return scalar_.b; }
  std::int64_t GetInt64() const { return scalar_.i; }
  std::uint64_t GetUint64() const { return scalar_.u; }
  double GetDouble() const { return scalar_.d; }
  const std::string& GetString() const { return string_; }
  const std::vector<Value>& GetArray() const { return array_; }
  // Members in document order; a repeated key keeps the place of its first
  // occurrence and the value of its last.
  const std::vector<Member>& GetObject() const { return object_; }
  std::vector<Member>& GetObject() { return object_; }

  void SetNull();
  void SetBool(bool v);
  void SetInt64(std::int64_t v);
  void SetUint64(std::uint64_t v);
  void SetDouble(double v);
  void SetString(std::string v);
  std::vector<Value>& SetArray();
  std::vector<Member>& SetObject();

 private:
  void clear();

  Kind kind_ = Kind::kNull;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } scalar_{};
  std::string string_;
  std::vector<Value> array_;
  std::vector<Member> object_;
};

struct Member {
  std::string key;
  Value value;
};

enum class Errc : unsigned char {
  kNone,
  kSyntax,
  kExtraData,  // a complete value, then more than white space
  kIncomplete,
  kExponentOverflow,
  kTooDeep,
  kIllegalLeadingSurrogate,
  kIllegalTrailingSurrogate,
  kExpectedHexDigit,
};

// "syntax error", "extra data", ...
std::string_view Message(Errc e);

// Arrays and objects nested deeper than this are refused; it also bounds the
// reader's own recursion.
inline constexpr int kMaxDepth = 32;

struct Options {
  // Bytes that are not well-formed UTF-8 pass into strings as they are.
  bool allowInvalidUtf8 = false;
};

struct ParseResult {
  Errc error = Errc::kNone;
  // Where the fault was seen; for kExtraData, the first byte after the value
  // and its white space.
  std::size_t offset = 0;
  // The text ended before the value did (or the fault was seen at its very
  // end): a reader fed in pieces would still be waiting for more.
  bool atEnd = false;

  explicit operator bool() const { return error != Errc::kNone; }
};

// A number as the program's earlier JSON writer spelled it in messages:
// integers in decimal, doubles as their shortest digits in the form 1.5E0,
// -1E-7, 0E0, and Infinity, -Infinity, NaN. Empty for a value that is not a
// number.
std::string NumberText(const Value& v);

// Reads one value that fills `text` (white space around it allowed) into
// out. On kExtraData out holds the value that was read.
ParseResult Parse(std::string_view text, Value& out, const Options& options = {});

}  // namespace orvex::json
