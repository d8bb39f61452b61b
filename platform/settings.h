// The program's settings: fixed once at start by fix_settings() and only read
// afterwards, from any thread.
#pragma once

#include <string>

namespace vellumark {

extern std::string HOME;          // $HOME, else the account's home directory
extern std::string PROJECTS_DIR;  // HOME/.claude/projects: the transcripts
extern std::string LIVE_DIR;      // HOME/.claude/sessions: the live registry
extern std::string CACHE_DIR;     // HOME/.cache/vellumark: the digest files
extern bool PACKAGED;             // running as the installed application
extern std::string BASE_DIR;      // where the program's resources lie
extern std::string STATIC_DIR;    // BASE_DIR/static
extern std::string CLAUDE_BIN;    // the `claude` tool, located once

inline constexpr int PORT = 4747;
inline constexpr const char* URL = "http://127.0.0.1:4747";
inline constexpr int REFRESH_SECS = 30;

// Fixes the settings from the environment and the program's own location.
// CLAUDE_BIN is located separately, once CACHE_DIR exists.
void fix_settings();

// The running program's own file, symbolic links resolved (so an installed
// program started through a link still finds its resources); empty when it
// cannot be told.
std::string executable_path();

// Creates CACHE_DIR with its parents, the folder itself readable by the
// user alone (0700), and makes sure it is one the user can keep private: a
// real folder, not a symbolic link, owned by the user. A cache folder of
// ours left open to others (as earlier versions made it) is closed, with its
// files (0600). False when it cannot be had, with a sentence saying why in
// `why` when given (errno set as well).
bool create_cache_dir(std::string* why = nullptr);

}  // namespace vellumark
