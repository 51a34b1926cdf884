// The store file's text through the reader the server starts with (OpenStore
// reads the file, decodeStore its content), then what a running server asks
// of what it read. A text the reader accepts must come back the same from the
// writer and the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto decoded = trellios::decodeStore(text);
  if (!decoded) {
    fuzz::check(!decoded.error().message.empty(), "an error without a message");
    return 0;
  }
  const std::string written = trellios::encodeStore(*decoded);
  auto again = trellios::decodeStore(written);
  fuzz::check(again.has_value(), "the written store file does not read");
  fuzz::check(trellios::encodeStore(*again) == written, "the store file changed on the way round");

  // The same text as the file a server opens.
  const std::string path = fuzz::ScratchDir::get().file("trellios.json");
  fuzz::writeFile(path, text);
  auto store = trellios::OpenStore(path);
  fuzz::check(store.has_value(), "OpenStore refuses a text decodeStore reads");
  for (const auto& [sub, user] : decoded->Users) {
    fuzz::check(user != nullptr, "a null user record");
    (void)(*store)->User(sub);
    (void)(*store)->SettingsFor(sub);
  }
  (void)(*store)->SettingsFor("nobody-has-this-subject");
  (void)(*store)->AppOrigins();
  return 0;
}
