#include "msg/msg.h"

#include <utility>

namespace orvex::msg {

namespace {

template <std::size_t... I>
std::optional<Message> newByIndex(std::size_t index, std::index_sequence<I...>) {
  std::optional<Message> out;
  (void)((index == I ? (out.emplace(std::in_place_index<I>), true) : false) || ...);
  return out;
}

}  // namespace

std::string_view TypeName(const Message& m) { return kTypeNames[m.index()]; }

std::optional<Message> NewMessage(std::string_view typeName) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == typeName)
      return newByIndex(i, std::make_index_sequence<std::variant_size_v<Message>>{});
  }
  return std::nullopt;
}

}  // namespace orvex::msg
