#define PCRE2_CODE_UNIT_WIDTH 8
#include "index/transcript/commit_messages.h"

#include <pcre2.h>

#include <memory>
#include <mutex>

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
    messages.emplace_back(command.substr(ovector[4], ovector[5] - ovector[4]));
    start = ovector[1];  // a match is never empty, so this always moves on
  }
  return messages;
}

}  // namespace vellumark
