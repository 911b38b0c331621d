/*
 * Lends "no error" a static empty string, so Message can return a reference.
 */
#include "lib/err/error.h"

namespace orvex::err {

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return msg_ ? *msg_ : kEmpty;
}

}  // namespace orvex::err
