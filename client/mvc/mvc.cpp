#include "client/mvc/mvc.h"

namespace orvex::client::mvc {

// Out of line, so each interface's vtable lives in this library only.
State::~State() = default;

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
