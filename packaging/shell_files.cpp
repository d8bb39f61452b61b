// Writes the completions and the man page (app/shell_files.h) into the
// folder named by its one argument, for the build to install.
#include <cstdio>
#include <string>
#include <utility>

#include "app/shell_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_files <folder>\n");
    return 2;
  }
  std::string folder = argv[1];
  const std::pair<const char*, std::string> files[] = {
      {"vellumark.bash", vellumark::bash_completion()},
      {"_vellumark", vellumark::zsh_completion()},
      {"vellumark.fish", vellumark::fish_completion()},
      {"vellumark.1", vellumark::man_page()},
  };
  for (const auto& [name, text] : files) {
    std::FILE* out = std::fopen((folder + "/" + name).c_str(), "w");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "shell_files: cannot write %s/%s\n", folder.c_str(), name);
      return 1;
    }
  }
  return 0;
}
