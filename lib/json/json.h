#pragma once

// A JSON reader. Parse reads text into a small tree of values; Check and
// Node read a document without converting anything, so that a record takes
// only the members it knows and the rest are skipped by their syntax alone.
// Verdicts, error kinds, offsets and number classes are those of the
// library the control messages and the login reply were read with before
// (see json_test.cpp and differential/), except where that library departs
// from JSON itself: nesting is bounded by kMaxDepth, not 32, and an unpaired
// surrogate escape reads as U+FFFD.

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
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes a tree apart without recursing, however deep it is.
  ~Value();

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
  std::vector<Value>& GetArray() { return array_; }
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
  void destroyTree();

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

inline Value::~Value() {
  if (!array_.empty() || !object_.empty()) destroyTree();
}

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
// The same, with the limit named where there is one: "too deep (more than
// 10000 levels of nesting)".
std::string Explain(Errc e);

// Arrays and objects nested deeper than this are refused (kTooDeep). Far
// beyond any message (a frame is at most 256 KiB); the reader keeps its
// nesting on a stack of its own, so depth never costs call stack.
inline constexpr int kMaxDepth = 10000;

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
// out. On kExtraData out holds the value that was read. A repeated key keeps
// the place of its first occurrence and the value of its last.
ParseResult Parse(std::string_view text, Value& out, const Options& options = {});

// ---- reading without converting ----

// A value inside a document that Check accepted: its text, nothing
// converted. Absent (empty text) for a member that is not there.
class Node {
 public:
  Node() = default;
  explicit Node(std::string_view text) : text_(text) {}

  bool Present() const { return !text_.empty(); }
  std::string_view Text() const { return text_; }
  bool IsNull() const { return first() == 'n'; }
  bool IsBool() const { return first() == 't' || first() == 'f'; }
  bool IsString() const { return first() == '"'; }
  bool IsArray() const { return first() == '['; }
  bool IsObject() const { return first() == '{'; }
  bool IsNumber() const { return first() == '-' || (first() >= '0' && first() <= '9'); }

 private:
  char first() const { return text_.empty() ? '\0' : text_.front(); }
  std::string_view text_;
};

// Whether text is one JSON value (white space around it allowed), by its
// syntax alone: strings are checked but not decoded, numbers are checked
// but not converted (so no number is too large here), nesting is bounded by
// kMaxDepth. The faults and their places are Parse's. On success root is
// the value.
ParseResult Check(std::string_view text, Node& root, const Options& options = {});

// One member of an object node: its key as written (quotes and escapes
// included) and its value.
struct NodeMember {
  std::string_view rawKey;
  Node value;
};

// The members of an object node in document order, repeated keys included;
// each value is passed over by its syntax, so a walk is linear in the
// object's size.
class Members {
 public:
  explicit Members(Node object);
  bool Next(NodeMember& out);

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

// The elements of an array node in document order.
class Elements {
 public:
  explicit Elements(Node array);
  bool Next(Node& out);

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

// A key's text with its escapes decoded (options as for the document).
std::string KeyText(std::string_view rawKey, const Options& options = {});
// The same without a copy where the key has no escape: a view of rawKey,
// else of scratch, which holds the decoded text.
std::string_view KeyView(std::string_view rawKey, std::string& scratch, const Options& options = {});

// A node's value as Parse reads it: a string decoded, a number in its
// class. Only this can find a number too large (kExponentOverflow).
ParseResult Convert(Node node, Value& out, const Options& options = {});

}  // namespace orvex::json
