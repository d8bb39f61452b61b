// Any bytes as a transcript: the parser must pass over whatever it cannot
// read, never crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "index/digest/parser.h"

namespace {

// One transcript file, rewritten for each input, in a folder of its own.
const std::string& transcript_path() {
  static const std::string path = [] {
    std::string folder = "/tmp/vellumark-fuzz-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return folder + "/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(transcript_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vellumark::parse_session(transcript_path());
  return 0;
}
