// HTTP header fields as values: the list the server reads and writes and the
// client sends and receives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

struct Field {
  std::string name;
  std::string value;
};

// Header fields in order, repeated names kept; names compare without regard to
// ASCII letter case. Emptied lists keep their fields' storage for the next
// request of a connection, so that a steady connection does not allocate for
// its headers; reset() gives it back.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers& o) : fields_(o.begin(), o.end()), used_(o.used_), large_(o.large_) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) {
      fields_.assign(o.begin(), o.end());
      used_ = o.used_;
      large_ = o.large_;
    }
    return *this;
  }
  Headers(Headers&& o) noexcept : fields_(std::move(o.fields_)), used_(o.used_), large_(o.large_) { o.release(); }
  Headers& operator=(Headers&& o) noexcept {
    fields_ = std::move(o.fields_);
    used_ = o.used_;
    large_ = o.large_;
    o.release();
    return *this;
  }

  // The first value of the name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Appends a field; earlier fields of the same name stay.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name by one (at the place of the first).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  using const_iterator = std::vector<Field>::const_iterator;
  const_iterator begin() const { return fields_.cbegin(); }
  const_iterator end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(used_); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Empties the list; the fields' storage stays for reuse.
  void clear() { used_ = 0; }
  // Empties the list and gives its storage back when it holds room for more
  // than keep fields, or when a field held more than kKeepFieldText bytes.
  void reset(std::size_t keep) {
    if (fields_.size() > keep || large_) release();
    else used_ = 0;
  }
  static constexpr std::size_t kKeepFieldText = 4096;
  // Empties the list and gives all of its storage back.
  void release() {
    std::vector<Field>().swap(fields_);
    used_ = 0;
    large_ = false;
  }
  // Bytes held for field text beyond the fields themselves.
  std::size_t heldBytes() const;

 private:
  Field& append();
  // Removes the fields of the name at from and after.
  void dropFrom(std::size_t from, std::string_view name);

  std::vector<Field> fields_;  // fields_[used_..] are spare, kept for their storage
  std::size_t used_ = 0;
  bool large_ = false;  // a field's text went past kKeepFieldText
};

// ASCII letter case ignored (header names, tokens).
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The text without blanks and tabs at both ends (optional white space of HTTP).
std::string_view trimOWS(std::string_view s);

}  // namespace lib::http
