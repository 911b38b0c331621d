#pragma once

// A well-formedness check of the first element of an XML document: what
// follows that element is not examined. The faults, their texts and the line
// each is reported on are the ones users of the inspector have always seen
// (those of the XML parser it used before), so that a body shows the same
// error as it did.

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
  // 1-based line of the fault's position (lines end after "\n", "\r" or "\r\n").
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
