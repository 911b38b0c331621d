#include "client/mvc/mvc.h"

namespace orvex::client::mvc {

// Out of line, so each interface's vtable lives in this library only.
State::~State() = default;

std::string PublicUrlScheme(std::string_view url) {
  const std::size_t end = url.find("://");
  return std::string(end == std::string_view::npos ? std::string_view() : url.substr(0, end));
}

std::string PublicUrlHost(std::string_view url) {
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

std::string_view StatusWords(ConnStatus status) {
  switch (status) {
    case ConnStatus::Connecting:
      return "Connecting...";
    case ConnStatus::Reconnecting:
      return "Reconnecting...";
    case ConnStatus::Online:
      return "Online";
  }
  return "Unknown";
}
Model::~Model() = default;
View::~View() = default;
Controller::~Controller() = default;

}  // namespace orvex::client::mvc
