#include "index/search/tokenizer.h"

#include <sqlite3.h>

#include <array>
#include <string>
#include <vector>

#include "common/text.h"
#include "index/search/fold.h"

namespace vellumark {

namespace {

enum class Kind { separator, word, mark, cjk };

bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x318F) ||
         (c >= 0x31A0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

bool is_combining_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Outside ASCII every code point is taken as a letter except the blocks of
// punctuation, symbols, emoji and format characters, which is all a search
// needs of the Unicode categories.
bool is_separator(char32_t c) {
  return (c < 0xC0 && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7 ||
         (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) ||
         (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xE0000 && c <= 0xE007F);
}

constexpr bool is_ascii_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Looked up rather than worked out: every byte of most texts is classed here.
constexpr auto kAsciiKinds = [] {
  std::array<Kind, 128> kinds{};
  for (int c = 0; c < 128; ++c) kinds[c] = is_ascii_word(static_cast<char>(c)) ? Kind::word : Kind::separator;
  return kinds;
}();

// Of a code point past ASCII.
Kind kind_of(char32_t c) {
  if (is_cjk(c)) return Kind::cjk;
  if (is_combining_mark(c)) return Kind::mark;
  return is_separator(c) ? Kind::separator : Kind::word;
}

bool is_plain_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct Part {
  std::string text;  // folded
  int start = 0, end = 0;
};

// One pass over a text: a word is gathered into its camelCase parts and
// given out when it ends; a CJK run gives its pairs as it goes.
struct Run {
  TokenizeMode mode;
  void* context;
  TokenSink sink;
  std::vector<Part> parts;
  size_t n_parts = 0;   // parts[0, n_parts) belong to the current word
  int word_start = -1;  // -1: no word open
  bool previous_upper = false, before_previous_upper = false;
  int previous_start = 0;  // where the word's last letter begins
  size_t previous_folded = 0;  // its folded bytes in the current part
  std::string whole{};         // the word's parts joined, kept for its buffer

  int emit(std::string_view token, int start, int end, bool colocated) {
    return sink(context, token, start, end, colocated);
  }

  Part& new_part(int start) {
    if (parts.size() == n_parts) parts.emplace_back();
    Part& part = parts[n_parts++];
    part.text.clear();
    part.start = part.end = start;
    return part;
  }

  void add_letter(char32_t c, int start, int end) {
    // ASCII, most of what is indexed, is folded here without a call.
    bool ascii = c < 0x80;
    bool upper = ascii ? c >= 'A' && c <= 'Z' : is_upper_letter(c);
    char32_t folded = ascii ? (upper ? c + 32 : c) : fold_code_point(c);
    bool digit = folded >= '0' && folded <= '9';
    if (word_start < 0) {
      word_start = start;
      n_parts = 0;
      new_part(start);
    } else if (upper && !previous_upper) {
      new_part(start);  // fooBar, v2Api
    } else if (!upper && !digit && previous_upper && before_previous_upper) {
      // HTTPServer: the last capital opens the next part.
      Part& last = parts[n_parts - 1];
      std::string moved = last.text.substr(last.text.size() - previous_folded);
      last.text.resize(last.text.size() - previous_folded);
      last.end = previous_start;
      new_part(previous_start).text = std::move(moved);
    }
    Part& part = parts[n_parts - 1];
    size_t before = part.text.size();
    if (folded < 0x80) part.text += static_cast<char>(folded);
    else append_utf8(part.text, folded);
    part.end = end;
    before_previous_upper = previous_upper;
    previous_upper = upper;
    previous_start = start;
    previous_folded = part.text.size() - before;
  }

  // Lowercase ASCII letters and digits after a letter that is not a capital
  // open no part (see add_letter): most of what is indexed goes this way.
  void add_plain(std::string_view letters, int end) {
    Part& part = parts[n_parts - 1];
    part.text += letters;
    part.end = end;
    before_previous_upper = false;
    previous_start = end - 1;
    previous_folded = 1;
  }

  int end_word(int end) {
    if (word_start < 0) return 0;
    int word_begin = word_start;
    word_start = -1;
    previous_upper = before_previous_upper = false;
    if (static_cast<size_t>(end - word_begin) > kLongestWord) return 0;
    whole.clear();
    if (n_parts > 1) {
      for (size_t k = 0; k < n_parts; ++k) whole += parts[k].text;
    }
    if (mode == TokenizeMode::query && n_parts > 1) return emit(whole, word_begin, end, false);
    for (size_t i = 0; i < n_parts; ++i) {
      if (int rc = emit(parts[i].text, parts[i].start, parts[i].end, false)) return rc;
      if (i == 0 && n_parts > 1) {
        if (int rc = emit(whole, word_begin, end, true)) return rc;
      }
    }
    return 0;
  }
};

}  // namespace

int tokenize_for_search(std::string_view text, TokenizeMode mode, void* context, TokenSink sink) {
  Run run{mode, context, sink, {}};
  int cjk_start = -1, cjk_end = -1;  // the last CJK character of the current run
  bool cjk_paired = false;
  int word_end = 0;
  auto end_cjk = [&]() {
    int rc = 0;
    if (cjk_start >= 0 && !cjk_paired) {
      rc = run.emit(text.substr(cjk_start, cjk_end - cjk_start), cjk_start, cjk_end, false);
    }
    cjk_start = -1;
    cjk_paired = false;
    return rc;
  };

  size_t i = 0;
  while (i < text.size()) {
    int start = static_cast<int>(i);
    char32_t c = static_cast<unsigned char>(text[i]);
    Kind kind = c < 0x80 ? (++i, kAsciiKinds[c]) : decode_one(text, i, c) ? kind_of(c) : Kind::separator;
    int end = static_cast<int>(i);
    int rc = 0;
    switch (kind) {
      case Kind::word:
        rc = end_cjk();
        run.add_letter(c, start, end);
        if (!run.previous_upper) {
          size_t plain = i;
          while (plain < text.size() && is_plain_letter(text[plain])) ++plain;
          if (plain > i) {
            run.add_plain(text.substr(i, plain - i), static_cast<int>(plain));
            i = plain;
            end = static_cast<int>(plain);
          }
        }
        word_end = end;
        break;
      case Kind::mark:
        if (run.word_start >= 0) run.parts[run.n_parts - 1].end = word_end = end;  // e and a mark: é
        break;
      case Kind::cjk:
        rc = run.end_word(word_end);
        if (rc == 0 && cjk_start >= 0) {
          rc = run.emit(text.substr(cjk_start, end - cjk_start), cjk_start, end, false);
          cjk_paired = true;
        }
        cjk_start = start;
        cjk_end = end;
        break;
      case Kind::separator:
        rc = run.end_word(word_end);
        if (rc == 0) rc = end_cjk();
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 && !is_ascii_word(text[i])) ++i;
        break;
    }
    if (rc) return rc;
  }
  if (int rc = run.end_word(word_end)) return rc;
  return end_cjk();
}

namespace {

struct Fts5Call {
  void* context;
  int (*token)(void*, int, const char*, int, int, int);
};

int to_fts5(void* context, std::string_view token, int start, int end, bool colocated) {
  auto* call = static_cast<Fts5Call*>(context);
  return call->token(call->context, colocated ? FTS5_TOKEN_COLOCATED : 0, token.data(),
                     static_cast<int>(token.size()), start, end);
}

int create(void*, const char**, int, Fts5Tokenizer** out) {
  static char instance;  // the tokenizer keeps no state; FTS5 wants a handle
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

// Auxiliary functions re-read documents (FTS5_TOKENIZE_AUX), so only a
// query is tokenized as one.
int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int n,
             int (*token)(void*, int, const char*, int, int, int)) {
  Fts5Call call{context, token};
  TokenizeMode mode = (flags & FTS5_TOKENIZE_QUERY) ? TokenizeMode::query : TokenizeMode::document;
  return tokenize_for_search(std::string_view(text, n > 0 ? n : 0), mode, &call, to_fts5);
}

}  // namespace

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

bool register_search_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr) return false;
  static fts5_tokenizer tokenizer{create, destroy, tokenize};
  return api->xCreateTokenizer(api, "vellumark", nullptr, &tokenizer, nullptr) == SQLITE_OK;
}

}  // namespace vellumark
