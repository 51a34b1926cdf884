/*
 * Unpacks gzip data with one zlib call into a fixed buffer.
 */
#include "support/codings.h"

#include <zlib.h>

namespace testing_support {

std::string gunzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; the added 16 accepts only gzip framing.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(no zlib)";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Output beyond the buffer does not reach Z_STREAM_END.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not a whole gzip stream)";
}

}  // namespace testing_support
