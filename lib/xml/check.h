#pragma once

// A well-formedness check of the first element of an XML document: text
// before it is skipped and what follows it is not examined. The faults and
// their texts are the ones users of the inspector have always seen (those of
// the XML parser it used before), so that a body shows the same error as it
// did; lines are counted by "\n" alone, as the body's error offset counts
// them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::xml {

enum class Fault : std::uint8_t {
  NoMemory,
  Syntax,
  NoElements,  // the input ended: before any element, or inside the first one
  InvalidToken,
  UnclosedToken,
  PartialChar,
  TagMismatch,
  DuplicateAttribute,
  ParamEntityRef,
  UndefinedEntity,
  RecursiveEntityRef,
  AsyncEntity,
  BadCharRef,
  BinaryEntityRef,
  AttributeExternalEntityRef,
  MisplacedXmlPi,
  UnknownEncoding,
  IncorrectEncoding,
  UnclosedCdataSection,
  XmlDecl,
  PublicId,
  AmplificationLimit,
};

struct Failure {
  Fault fault;
  // 1-based line of the fault's position (lines end after each "\n"; a lone
  // "\r" ends none).
  std::int64_t line;
  // Whether the first element's start tag had been read.
  bool inElement;
};

// The text of a fault, as the former parser wrote it.
std::string_view FaultText(Fault f);

// Empty when the first element of doc is well formed. Memory and time are
// linear in doc's size: entity expansion is bounded.
std::optional<Failure> CheckFirstElement(std::string_view doc);

}  // namespace orvex::xml
