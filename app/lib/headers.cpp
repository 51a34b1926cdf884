/*
 * Keeps header fields in order and finds them by name without regard to ASCII case. The first
 * used_ entries of fields_ are live; those behind them are spares whose strings keep their buffers
 * for later fields. Adding takes a spare before growing the vector, and removal turns live entries
 * into spares, so code here that changes fields_ must keep used_ in step.
 */
#include "lib/headers.h"

#include <algorithm>
#include <utility>

namespace lib::http {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The result is a view into the caller's text and lives no longer than that.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// ---- Headers -------------------------------------------------------------

std::string_view Headers::get(std::string_view name) const {
  for (auto f = begin(); f != end(); ++f)
    if (equalsIgnoreCase(f->name, name)) return f->value;
  // A missing field and one with an empty value look alike here; has() tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto f = begin(); f != end(); ++f)
    if (equalsIgnoreCase(f->name, name)) out.push_back(f->value);
  return out;
}

// A reused spare still holds its old name and value, so the caller must overwrite both. Growing
// the vector may invalidate references and views into the fields.
Field& Headers::append() {
  if (used_ == fields_.size()) fields_.emplace_back();
  return fields_[used_++];
}

void Headers::add(std::string_view name, std::string_view value) {
  Field& f = append();
  f.name.assign(name);
  f.value.assign(value);
  if (name.size() + value.size() > kKeepFieldText) large_ = true;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto used = fields_.begin() + static_cast<std::ptrdiff_t>(used_);
  auto first = std::find_if(fields_.begin(), used, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
  if (first == used) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  if (value.size() > kKeepFieldText) large_ = true;
  // The first match keeps its place and its spelling of the name; later duplicates go. Setting A
  // on A, B, A leaves A, B.
  dropFrom(static_cast<std::size_t>(first - fields_.begin()) + 1, name);
}

void Headers::remove(std::string_view name) { dropFrom(0, name); }

void Headers::dropFrom(std::size_t from, std::string_view name) {
  // The fields that stay keep their order; the dropped ones move behind them
  // and stay as spares (swapped, so no text is copied and nothing allocated).
  std::size_t kept = from;
  // Removing X from A, X, B, X, C swaps B and then C forward, giving A, B, C, X, X with used_ at
  // 3.
  for (std::size_t i = from; i < used_; ++i) {
    if (equalsIgnoreCase(fields_[i].name, name)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  used_ = kept;
}

std::size_t Headers::heldBytes() const {
  std::size_t n = 0;
  // Walks the spares too, since their buffers remain allocated; strings with a capacity of 15 or
  // less are not counted.
  for (const auto& f : fields_) {
    if (f.name.capacity() > 15) n += f.name.capacity();
    if (f.value.capacity() > 15) n += f.value.capacity();
  }
  return n;
}

}  // namespace lib::http
