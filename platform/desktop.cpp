#include "platform/desktop.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "platform/os.h"
#include "platform/shell_quote.h"

namespace vellumark {

namespace {

// A terminal emulator this layer knows, with the options that come before
// the command it is to run in its new window.
struct TerminalEmulator {
  std::string_view name;
  std::vector<std::string> options;
};

// Tried in this order, after $TERMINAL.
const TerminalEmulator kTerminals[] = {
    {"x-terminal-emulator", {"-e"}},
    {"gnome-terminal", {"--"}},
    {"konsole", {"-e"}},
    {"xfce4-terminal", {"-x"}},
    {"kitty", {}},
    {"alacritty", {"-e"}},
    {"wezterm", {"start", "--"}},
    {"xterm", {"-e"}},
};

const char kFileManager[] = "org.freedesktop.FileManager1";
const char kFileManagerPath[] = "/org/freedesktop/FileManager1";

CommandOutcome outcome_of(const ProcessResult& result, std::string_view command) {
  switch (result.outcome) {
    case ProcessResult::Outcome::not_found:
      return {false, std::string(command) + " not found"};
    case ProcessResult::Outcome::failed_to_start:
      return {false, std::string(command) + ": " + std::strerror(result.start_error)};
    default:
      return {result.succeeded(), std::string(strip_space(decode_text(result.err)))};
  }
}

CommandOutcome run_command(const std::vector<std::string>& argv) {
  return outcome_of(run_process(argv), argv[0]);
}

// The terminal's command line: the resume line, then the user's shell in
// its place, so that the window stays open when the line is done.
std::vector<std::string> terminal_argv(const std::string& program, const std::string& command_line) {
  std::string_view name = std::string_view(program).substr(program.rfind('/') + 1);
  std::vector<std::string> argv = {program};
  std::vector<std::string> options = {"-e"};  // the common convention, for one not known here
  for (const TerminalEmulator& terminal : kTerminals) {
    if (terminal.name == name) options = terminal.options;
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"sh", "-c", command_line + "; exec \"${SHELL:-sh}\""});
  return argv;
}

// Many terminal emulators (xterm, kitty, konsole...) run until their window
// closes, while others hand the window to a server and return at once. The
// request waits for the window to open, not to close: a terminal still
// running after a short grace has opened it; one that ended by then reports
// its own status and standard error. The helper utilities come from the
// system's standard search path, whatever the user's PATH holds.
constexpr char kStartTerminal[] = R"(err=$(command -p mktemp) || exit 1
"$@" </dev/null >/dev/null 2>"$err" &
pid=$!
i=0
while [ $i -lt 30 ] && kill -0 $pid 2>/dev/null; do command -p sleep 0.1; i=$((i + 1)); done
if kill -0 $pid 2>/dev/null; then status=0; else wait $pid; status=$?; command -p cat "$err" >&2; fi
command -p rm -f "$err"
exit $status)";

CommandOutcome run_in_terminal_emulator(const std::string& command_line) {
  std::vector<std::string> programs;
  if (const char* chosen = std::getenv("TERMINAL"); chosen != nullptr && *chosen != '\0') {
    programs.emplace_back(chosen);
  }
  for (const TerminalEmulator& terminal : kTerminals) programs.emplace_back(terminal.name);
  for (const std::string& program : programs) {
    std::string found = find_program(program);
    if (found.empty()) continue;
    std::vector<std::string> argv = {"/bin/sh", "-c", kStartTerminal, "sh"};
    for (std::string& arg : terminal_argv(found, command_line)) argv.push_back(std::move(arg));
    return outcome_of(run_process(argv), program);
  }
  return {false, "terminal emulator not found"};
}

// `path` made absolute against the server's working directory; the empty
// path names nothing and stays empty.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return std::filesystem::current_path().string() + "/" + path;
}

std::string containing_folder(const std::string& absolute) {
  size_t slash = absolute.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : absolute.substr(0, slash);
}

// A file: URI with every byte other than an unreserved character or "/"
// percent-encoded, so it needs no quoting inside a GVariant text and holds
// no comma to split a dbus-send array.
std::string file_uri(std::string_view absolute) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : absolute) {
    unsigned char c = ch;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += ch;
    } else {
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 0xF];
    }
  }
  return uri;
}

CommandOutcome reveal_in_file_manager(const std::string& path) {
  std::string absolute = absolute_path(path);
  if (!absolute.empty()) {
    std::string uri = file_uri(absolute);
    const std::vector<std::string> calls[] = {
        {"gdbus", "call", "--session", "--dest", kFileManager, "--object-path", kFileManagerPath,
         "--method", std::string(kFileManager) + ".ShowItems", "['" + uri + "']", ""},
        {"dbus-send", "--session", "--print-reply", std::string("--dest=") + kFileManager,
         kFileManagerPath, std::string(kFileManager) + ".ShowItems", "array:string:" + uri,
         "string:"},
    };
    for (const std::vector<std::string>& call : calls) {
      ProcessResult result = run_process(call);
      if (result.outcome == ProcessResult::Outcome::not_found) continue;
      if (result.succeeded()) return outcome_of(result, call[0]);
      break;  // no file manager answers on the bus
    }
  }
  return open_path(Desktop::freedesktop, containing_folder(absolute));
}

}  // namespace

Desktop this_desktop() {
#if VELLUMARK_MACOS
  return Desktop::macos;
#else
  return Desktop::freedesktop;
#endif
}

std::string resume_command_line(std::string_view cwd, std::string_view id, bool fork) {
  std::string line = "cd " + shquote(cwd) + " && claude --resume " + shquote(id);
  if (fork) line += " --fork-session";
  return line;
}

std::string terminal_script(std::string_view command_line) {
  std::string literal;
  for (char c : command_line) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "tell application \"Terminal\"\n  activate\n  do script \"" + literal + "\"\nend tell";
}

CommandOutcome run_in_new_terminal(Desktop desktop, const std::string& command_line) {
  if (desktop == Desktop::macos) return run_command({"osascript", "-e", terminal_script(command_line)});
  return run_in_terminal_emulator(command_line);
}

CommandOutcome reveal_path(Desktop desktop, const std::string& path) {
  if (desktop == Desktop::macos) return run_command({"open", "-R", path});
  return reveal_in_file_manager(path);
}

CommandOutcome open_path(Desktop desktop, const std::string& path) {
  return run_command({desktop == Desktop::macos ? "open" : "xdg-open", path});
}

// A browser started by the opener may inherit its output and live on for
// hours; with the output on the null device, the wait ends with the opener.
void open_in_browser(const std::string& url) {
  run_process({"/bin/sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh",
               this_desktop() == Desktop::macos ? "open" : "xdg-open", url});
}

}  // namespace vellumark
