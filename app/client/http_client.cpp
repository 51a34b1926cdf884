#include "client/http_client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lib/text.h"
#include "sync/signal.h"

namespace lib::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as Go's client names the operation in its errors.
std::string operation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    char c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') op[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') op[i] = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

std::unexpected<Error> exchangeError(const ClientRequest& req, std::string_view cause,
                                     ErrorKind kind = ErrorKind::other) {
  return fail(Error::wrap(operation(req.method) + " " + text::quote(req.url), cause, kind));
}

// A header line or message without its line end and the blanks around it.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return trimOWS(s);
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  ClientResponse response;
  std::vector<Field> fields;  // header fields of the latest answer
  std::size_t maxBody = 0;
  bool tooLong = false;
  bool failed = false;  // out of memory in a callback
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
      t->fields.clear();
      return len;
    }
    std::string_view content = trimLine(line);
    if (content.empty()) return len;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation: appended to the previous field.
      if (!t->fields.empty()) {
        t->fields.back().value += " ";
        t->fields.back().value += content;
      }
      return len;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->fields.push_back(
        Field{std::string(trimOWS(content.substr(0, colon))), std::string(trimOWS(content.substr(colon + 1)))});
    return len;
  } catch (...) {
    t->failed = true;
    return 0;
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->response.body.size() + len > t->maxBody) {
    t->tooLong = true;
    return 0;
  }
  try {
    t->response.body.append(data, len);
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return len;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// A multi handle with one easy handle: the unit a transfer runs on. The multi
// handle keeps the connections that a transfer leaves open, so the next
// transfer on the same slot reuses them.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct Client::Impl {
  // DNS answers and TLS sessions are shared by every slot.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // most recently used last

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks[data].unlock();
  }

  // Set up on the first request: a server that never asks anything outside
  // does not initialise libcurl and its TLS library (pages it would keep).
  CURLSH* sharedHandle() {
    std::call_once(shareOnce, [this] {
      globalInit();
      share = curl_share_init();
      if (share == nullptr) return;
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }
  std::once_flag shareOnce;
  ~Impl() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    sharedHandle();  // initialises libcurl first
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Slot> s, std::size_t maxIdle) {
    std::lock_guard lock(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(s));
    // otherwise the slot and its connections close here
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

Result<ClientResponse> Client::get(std::string url, const sync::CancelToken& cancel, Headers headers) {
  ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(req, cancel);
}

Result<ClientResponse> Client::postForm(std::string url, const url::Values& form, const sync::CancelToken& cancel,
                                        Headers headers) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::encodeQuery(form);
  return send(req, cancel);
}

Result<ClientResponse> Client::send(const ClientRequest& req, const sync::CancelToken& cancel) {
  // The address is checked here so that libcurl never sees another scheme.
  auto parsed = url::parse(req.url);
  if (!parsed) return fail(Error::wrap("parse " + text::quote(req.url), parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return exchangeError(req, "unsupported protocol scheme " + text::quote(parsed->scheme));
  if (parsed->host.empty()) return exchangeError(req, "http: no Host in request URL");
  if (req.method.empty()) return exchangeError(req, "keine Methode");
  if (cancel.cancelled()) return exchangeError(req, sync::kCancelledText, ErrorKind::cancelled);

  auto slot = impl_->acquire();
  if (!slot) return exchangeError(req, "libcurl lässt sich nicht einrichten");
  CURL* e = slot->easy;
  curl_easy_reset(e);

  Transfer t;
  t.maxBody = options_.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  bool headersOK = true;
  bool userAgent = false;
  for (const auto& f : req.headers) {
    if (equalsIgnoreCase(f.name, "User-Agent")) userAgent = true;
    // "Name;" is libcurl's form of a field with an empty value.
    headersOK = headersOK && headers.add(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headersOK = headersOK && headers.add("Expect:");
  if (!headersOK) return exchangeError(req, "kein Speicher für die Kopfzeilen");

  const std::string method = req.method;
  curl_easy_setopt(e, CURLOPT_URL, parsed->withoutFragment().c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (CURLSH* share = impl_->sharedHandle()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (options_.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.maxRedirects);
  }
  if (options_.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBody));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  if (!userAgent && !options_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const bool withBody = !req.body.empty() || method == "POST" || method == "PUT";
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (withBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }

  if (CURLMcode mc = curl_multi_add_handle(slot->multi, e); mc != CURLM_OK)
    return exchangeError(req, curl_multi_strerror(mc));

  std::atomic<bool> stop{false};
  CURLM* multi = slot->multi;
  const auto callback = cancel.onCancel([&stop, multi] {
    stop.store(true);
    curl_multi_wakeup(multi);
  });

  bool done = false;
  CURLcode result = CURLE_OK;
  CURLMcode multiError = CURLM_OK;
  while (!stop.load()) {
    int running = 0;
    multiError = curl_multi_perform(multi, &running);
    if (multiError != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // Returns on socket activity, on libcurl's own timers (the time-out among
    // them) and at once on curl_multi_wakeup from the cancellation.
    multiError = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (multiError != CURLM_OK) break;
  }
  cancel.removeCallback(callback);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection: the other side sees it go.
  curl_multi_remove_handle(multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  impl_->release(std::move(slot), options_.maxIdle);

  if (!done) {
    if (stop.load() || cancel.cancelled()) return exchangeError(req, sync::kCancelledText, ErrorKind::cancelled);
    if (multiError != CURLM_OK) return exchangeError(req, curl_multi_strerror(multiError));
    return exchangeError(req, "Übertragung endete ohne Ergebnis");
  }
  if (t.failed) return exchangeError(req, "kein Speicher für die Antwort");
  if (t.tooLong || result == CURLE_FILESIZE_EXCEEDED)
    return exchangeError(req, "Antwort länger als " + std::to_string(options_.maxBody) + " Bytes");
  if (result != CURLE_OK) {
    std::string_view cause = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(result);
    return exchangeError(req, trimLine(cause));
  }
  t.response.status = static_cast<int>(status);
  for (auto& f : t.fields) t.response.headers.add(std::move(f.name), std::move(f.value));
  return std::move(t.response);
}

}  // namespace lib::http
