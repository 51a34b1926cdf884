// A method-and-path router: exact paths, "GET /" catching what no other GET
// takes, GET answering HEAD, 405 with "Allow", 301 to the clean path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lib::http {

class Router {
 public:
  // pattern: "METHOD /path". traits tell the server the body limit and whether
  // the handler runs on a worker.
  void handle(std::string_view pattern, Handler h, RouteTraits traits = {});

  RouteTraits traits(const Request& req) const;
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    RouteTraits traits;
  };
  // The request's route. When there is none and allow is given, it is set to
  // the methods the path has (the Allow of a 405).
  const Route* match(const Request& req, std::string* allow) const;
  std::vector<Route> routes_;
};

}  // namespace lib::http
