#include "lib/error.h"

#include <cstring>

namespace lib {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or in static storage.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

}  // namespace lib
