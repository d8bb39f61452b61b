#define PCRE2_CODE_UNIT_WIDTH 8
#include "index/transcript/commit_messages.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace vellumark {

namespace {

pcre2_code* GIT_COMMIT_RE = nullptr;
std::once_flag compiled;

void compile() {
  static const char kPattern[] = R"(git\s+commit[^|;&]*?-m\s+(["'])(.+?)\1)";
  int error = 0;
  PCRE2_SIZE offset = 0;
  GIT_COMMIT_RE = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (GIT_COMMIT_RE != nullptr) pcre2_jit_compile(GIT_COMMIT_RE, PCRE2_JIT_COMPLETE);
}

// Lazy searches over long commands can go deep; give each thread a JIT stack
// larger than the default 32 KiB.
struct MatchState {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(GIT_COMMIT_RE, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchState() { pcre2_jit_stack_assign(context, nullptr, stack); }
  ~MatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

struct HereBody {
  std::string text;
  size_t end;  // just past the here-document's closing line
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The here-document that "$(cat <<WORD" at `at` opens, when it ends in the
// command. Anything else (another command in the substitution, a delimiter
// never met) is no here-document of this form: the caller keeps group 2.
std::optional<HereBody> here_document(std::string_view command, size_t at) {
  std::string_view rest = command.substr(at);
  auto skip_blanks = [&] {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  };
  if (!rest.starts_with("$(")) return std::nullopt;
  rest.remove_prefix(2);
  skip_blanks();
  if (!rest.starts_with("cat") || rest.size() < 4 || !is_blank(rest[3])) return std::nullopt;
  rest.remove_prefix(3);
  skip_blanks();
  if (!rest.starts_with("<<")) return std::nullopt;
  rest.remove_prefix(2);
  bool strip_tabs = rest.starts_with('-');
  if (strip_tabs) rest.remove_prefix(1);
  skip_blanks();
  std::string_view word;
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
    size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    word = rest.substr(1, close - 1);
  } else {
    size_t stop = rest.find_first_of(" \t\n;&|<>()'\"");
    word = rest.substr(0, stop);
  }
  if (word.empty()) return std::nullopt;
  size_t line = rest.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  size_t pos = command.size() - rest.size() + line + 1;

  std::string body;
  while (pos <= command.size()) {
    size_t stop = std::min(command.find('\n', pos), command.size());
    std::string_view text = command.substr(pos, stop - pos);
    if (strip_tabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
    if (text == word) {
      while (!body.empty() && body.back() == '\n') body.pop_back();  // as $( ) drops them
      return HereBody{std::move(body), stop};
    }
    if (stop == command.size()) break;
    body.append(text).push_back('\n');
    pos = stop + 1;
  }
  return std::nullopt;
}

}  // namespace

void build_git_commit_re() { std::call_once(compiled, compile); }

std::vector<std::string> commit_messages(std::string_view command) {
  std::vector<std::string> messages;
  // Most commands never mention a commit; skip them before the engine runs.
  if (command.find("commit") == std::string_view::npos) return messages;
  build_git_commit_re();
  if (GIT_COMMIT_RE == nullptr) return messages;
  thread_local MatchState state;

  auto subject = reinterpret_cast<PCRE2_SPTR>(command.data());
  PCRE2_SIZE start = 0;
  while (start <= command.size()) {
    int rc = pcre2_match(GIT_COMMIT_RE, subject, command.size(), start, PCRE2_NO_UTF_CHECK,
                         state.data, state.context);
    if (rc < 3) break;  // no match, or an engine limit: stop searching this command
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
    start = ovector[1];  // a match is never empty, so this always moves on
    std::optional<HereBody> here;
    if (command[ovector[2]] == '"') here = here_document(command, ovector[4]);
    if (here) {
      messages.push_back(std::move(here->text));
      start = std::max<PCRE2_SIZE>(start, here->end);
    } else {
      messages.emplace_back(command.substr(ovector[4], ovector[5] - ovector[4]));
    }
  }
  return messages;
}

}  // namespace vellumark
