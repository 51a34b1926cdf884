// Reading back compressed forms in tests.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The bytes of a whole gzip stream of up to 1 MiB; a text in parentheses
// that no test expects when the data is not one.
std::string gunzip(std::string_view data);

}  // namespace testing_support
