// The driver's exception family.
#include "app/config/error.h"

namespace vandrel::app {

Error::Error(ErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

Error Error::within(const std::string& place) const {
  std::string message = place;
  message.append(": ");
  message.append(what());
  return Error(kind_, message);
}

}  // namespace vandrel::app
