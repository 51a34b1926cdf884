// The sign-in as a browser makes it, against a server that signs in through a
// FakeProvider: login, the provider's authorization address, the callback with
// the state cookie; and what the browser keeps of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_provider.h"
#include "support/net.h"

namespace testing_support {

// The value of the first Set-Cookie for name, or nullopt.
std::optional<std::string> setCookieValue(const HttpResponse& r, std::string_view name);

struct SignInTrip {
  std::optional<HttpResponse> login, authorize, callback;
  std::string state;  // the state cookie's value
  std::string code;   // the authorization code the provider sent back

  // The redirect code of the callback: "" for "/", the code after "/?fehler=", or "?" otherwise.
  std::string outcome() const;
  // The cookies the callback set; empty when it set none.
  std::string session() const;
  std::string csrf() const;
  // "Cookie: trellios_session=...; trellios_csrf=..." as the browser sends them afterwards.
  std::string cookieHeader() const;
};

// One trip through the flow for the server on deskPort, whose public address is http://127.0.0.1:deskPort.
SignInTrip signInThrough(std::uint16_t deskPort, const FakeProvider& provider);

}  // namespace testing_support
