// Any bytes as a request's query, decoded as the file routes decode it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/query.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string path = vellumark::query_value(query, "path");
  // The value is text: always valid UTF-8, whatever escapes it held.
  if (vellumark::repair_utf8(path) != path) std::abort();
  return 0;
}
