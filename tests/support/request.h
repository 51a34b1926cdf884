// Requests built in memory, for tests of handlers without a socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace testing_support {

// A request for method and target ("/path?query"), with header fields.
lib::http::Request makeRequest(std::string method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace testing_support
