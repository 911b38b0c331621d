#include "client/mvc/mvc.h"

namespace orvex::client::mvc {

// Out of line, so each interface's vtable lives in this library only.
State::~State() = default;
Model::~Model() = default;
View::~View() = default;
Controller::~Controller() = default;

}  // namespace orvex::client::mvc
