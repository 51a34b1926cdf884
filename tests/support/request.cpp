/*
 * Builds a request from a target string, split at the first '?': "/a?x=1" gives rawPath "/a" and
 * rawQuery "x=1".
 */
#include "support/request.h"
#include "lib/text.h"

namespace testing_support {

lib::http::Request makeRequest(std::string method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  lib::http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  // A path that cannot be unescaped is kept as written.
  r.path = lib::text::unescapePath(r.rawPath).value_or(r.rawPath);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

}  // namespace testing_support
