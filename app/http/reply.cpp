/*
 * Fills a Response in place with a short plain text answer; the form without a text makes one and
 * hands it on.
 */
#include "http/reply.h"

#include <string>

namespace lib::http {

void localReply(Response& res, int status, std::string_view text) {
  res.status = status;
  // For a HEAD answer the writer passes on whatever length is set, even a stale one.
  res.headers.remove("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  res.setBody(std::move(body));
}

void localReply(Response& res, int status) {
  if (status == 501) return localReply(res, status, "Unsupported transfer encoding");
  localReply(res, status, std::to_string(status) + " " + std::string(statusText(status)));
}

}  // namespace lib::http
