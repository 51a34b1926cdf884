// Content codings and entity tags of stored contents: the choice by
// "Accept-Encoding", gzip compression, strong entity tags from the bytes, and
// the entity-tag comparisons of conditional requests (RFC 9110 sections 8.8.3,
// 12.5.3 and 13). Brotli forms are made only at build time (trellios_embed),
// so that the server does not link the encoder.
#pragma once

#include <string>
#include <string_view>

namespace lib::http {

enum class Coding { identity, gzip, br };

// The token of a coding in "Content-Encoding" ("gzip", "br"); empty for identity.
std::string_view codingName(Coding c);

// The coding to send for an "Accept-Encoding" value, among the stored forms
// (identity always, gzip and brotli when present): the one with the highest
// quality above zero, brotli before gzip before identity when equal; identity
// without a weight of its own (or of "*") comes after every accepted coding.
// An absent or empty value, and one that accepts no stored form, give identity.
Coding chooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBr);

// gzip (RFC 1952) at the highest level, without name or time in its header,
// so that the same bytes give the same result; empty when zlib fails.
std::string gzip(std::string_view data);

// A strong entity tag for exactly these bytes, with its quotes: 128 bits of
// their SHA-256 in base64url ("\"1B2M2Y8AsgTpgAmY7PhCfg\"").
std::string entityTag(std::string_view bytes);

// Whether an "If-None-Match" value (a list of entity tags, or "*") names tag,
// by weak comparison: W/ prefixes do not count. "*" names any tag, also an
// empty one (the content exists). Malformed members name nothing.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag);
// Whether an "If-Match" value names tag, by strong comparison: "*" names any
// existing content; a weak tag never matches; without a tag only "*" can.
bool matchNames(std::string_view ifMatch, std::string_view tag);

}  // namespace lib::http
