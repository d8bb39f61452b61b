/*
 * Keeps the sessions' usage in two places: the CACHE_DIR/.usage file, and the USAGE map in memory.
 * The file has a header naming the price table, then one tab-separated line per session: the JSON
 * id, the raw stamp, the JSON project, the JSON models array, and rows of comma-separated numbers
 * joined by semicolons. load_usage and save_usage share `loaded`, so the file is parsed again only
 * when its path or mark differs from the last read or write. The USAGE half guards its map with
 * USAGE_LOCK and bumps USAGE_VERSION on each change it makes.
 */
#include "index/digest/usage_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/checksum.h"
#include "common/files.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "index/digest/summaries_file.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// The file's format: ARCHITECTURE.md, "The cache folder".
std::string header_fields() {
  // The header carries the price table's source, so a file priced by another table no longer
  // matches the header and is read as empty.
  std::string fields = R"("format": "vellumark usage", "version": 1, "prices": )";
  write_json_string(fields, kPriceTableSource);
  return fields;
}

std::string usage_path() { return CACHE_DIR + "/.usage"; }

struct LoadedUsage {
  std::string path;
  FileMark mark;
  UsageTable table;
};
// Shared by load_usage and save_usage and not locked; only the running pass touches it.
LoadedUsage loaded;  // the file as this process last wrote or read it

template <typename Number>
bool read_number(std::string_view& text, Number& value, char end) {
  // Needs `end` right after the number, or the end of the text when `end` is '\0'. For example,
  // "12,3" with ',' gives 12 and leaves "3".
  auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(next - text.data()));
  if (text.empty()) return end == '\0';
  if (text.front() != end) return false;
  text.remove_prefix(1);
  return true;
}

// strtod, not from_chars: not every C++ library reads doubles with it yet
// (the LLVM one of older toolchains, macOS's among them). The file holds
// what write_number wrote, so a form strtod alone takes is refused.
bool read_cost(std::string_view text, double& value) {
  char digits[40];  // write_number's longest double is 24 characters
  // Refuses text too long for the buffer, and a first character strtod would skip or take as a
  // word, such as a space, '+' or "inf".
  if (text.empty() || text.size() >= sizeof digits ||
      !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
    return false;
  }
  text.copy(digits, text.size());
  digits[text.size()] = '\0';
  char* end = nullptr;
  // strtod sets errno only on a range error and never clears it, so it is cleared first.
  errno = 0;
  value = std::strtod(digits, &end);
  // The parse must use every character; trailing text refuses the cost.
  return end == digits + text.size() && errno != ERANGE;
}

// The models' JSON array as usage_line wrote it. Names without an escape
// hold no quote, so the array splits at its quotes.
bool read_models(std::string_view text, std::vector<std::string>& models) {
  // A backslash means some name was escaped, so the quote split cannot be trusted and the array is
  // parsed as JSON.
  if (text.find('\\') != std::string_view::npos) {
    std::optional<Json> array = parse_json(text);
    if (!array || !array->array()) return false;
    for (const Json& model : *array->array()) {
      if (!model.string()) return false;
      models.push_back(*model.string());
    }
    return true;
  }
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  models.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '"')) / 2);
  // Items must be quoted and separated by ", ". For `["", "m"]` the inner text `"", "m"` yields ""
  // and then "m". For "[]" the loop never runs and no models are added.
  for (bool more = !text.empty(); more;) {
    size_t close = text.size() < 2 || text.front() != '"' ? std::string_view::npos : text.find('"', 1);
    if (close == std::string_view::npos) return false;
    models.emplace_back(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    more = text.starts_with(", ");
    if (more) text.remove_prefix(2);
    else if (!text.empty()) return false;
  }
  return true;
}

template <typename Number>
void write_number(std::string& out, Number value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

bool read_rows(std::string_view text, size_t models, std::vector<UsageRow>& rows) {
  // One row per semicolon-separated part. Empty text gives no rows and succeeds.
  rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ';')) + 1);
  while (!text.empty()) {
    UsageRow row;
    TokenCounts& t = row.tokens;
    // Seven integers in usage_line's order, each followed by a comma. Then the row's model must
    // index `models`.
    bool read = read_number(text, row.hour, ',') && read_number(text, row.model, ',') &&
                read_number(text, t.input, ',') && read_number(text, t.output, ',') &&
                read_number(text, t.cache_creation, ',') && read_number(text, t.cache_creation_1h, ',') &&
                read_number(text, t.cache_read, ',');
    if (!read || row.model >= models) return false;
    // The cost runs to the next ';' or to the end of the text.
    size_t end = text.find(';');
    std::string_view cost = text.substr(0, end);
    if (!read_cost(cost, row.cost)) return false;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    rows.push_back(row);
  }
  return true;
}

}  // namespace

std::string usage_line(const std::string& id, const KeptUsage& kept) {
  std::string line;
  write_json_string(line, id);
  // The stamp is written unquoted; it reads back as the text between the first and second tabs.
  line += '\t' + kept.stamp + '\t';
  write_json_string(line, kept.usage->project);
  line += '\t';
  JsonArray models(kept.usage->models.begin(), kept.usage->models.end());
  write_json(line, Json(std::move(models)));
  line += '\t';
  bool first = true;
  for (const UsageRow& row : kept.usage->rows) {
    if (!first) line += ';';
    first = false;
    const TokenCounts& t = row.tokens;
    // hour and model are widened to int64 so that one loop writes all seven integers.
    for (int64_t n : {int64_t{row.hour}, int64_t{row.model}, t.input, t.output, t.cache_creation,
                      t.cache_creation_1h, t.cache_read}) {
      write_number(line, n);
      line += ',';
    }
    write_number(line, row.cost);
  }
  return line;
}

bool read_usage_line(std::string_view line, std::string& id, KeptUsage& kept) {
  std::string_view fields[5];
  // Four tabs split off the first four fields; the rows take the rest.
  for (size_t k = 0; k < 4; ++k) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    fields[k] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[4] = line;
  std::optional<std::string> id_text = written_json_string(fields[0]), project = written_json_string(fields[2]);
  if (!id_text || !project) return false;
  // `id` and `kept` are set only after every field has parsed, so a refused line leaves them
  // untouched.
  auto usage = std::make_shared<SessionUsage>();
  usage->project = std::move(*project);
  if (!read_models(fields[3], usage->models)) return false;
  if (!read_rows(fields[4], usage->models.size(), usage->rows)) return false;
  id = std::move(*id_text);
  kept = {std::string(fields[1]), std::move(usage)};
  return true;
}

const UsageTable& load_usage() {
  std::string path = usage_path();
  FileMark mark = mark_of(path);
  // The path is compared too, so a change of CACHE_DIR reads the new folder's file.
  if (path == loaded.path && mark == loaded.mark) return loaded.table;
  UsageTable table;
  std::string text;
  if (read_whole_file(path, text)) {
    // A header that does not match gives no lines and so an empty table.
    std::string_view lines = checked_lines(text, header_fields()).value_or("");
    table.reserve(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1);
    for (size_t begin = 0; begin < lines.size();) {
      size_t end = std::min(lines.find('\n', begin), lines.size());
      std::string id;
      KeptUsage kept;
      // A refused line is skipped; a repeated id keeps its later line.
      if (read_usage_line(lines.substr(begin, end - begin), id, kept)) table[std::move(id)] = std::move(kept);
      // Also steps past the end when the last line has no newline.
      begin = end + 1;
    }
  }
  loaded = {path, mark, std::move(table)};
  return loaded.table;
}

void save_usage(const std::vector<std::pair<std::string, KeptUsage>>& kept) {
  std::string lines;
  UsageTable table;
  for (const auto& [id, entry] : kept) {
    if (!lines.empty()) lines += '\n';
    lines += usage_line(id, entry);
    table[id] = entry;
  }
  std::string path = usage_path();
  // Kept in memory even when the file cannot be written, as the summaries
  // are (save_summaries).
  replace_file(path, checked_text(header_fields(), lines));
  // The mark is taken after writing, so the next load_usage takes this write as unchanged.
  loaded = {path, mark_of(path), std::move(table)};
}

// ---- USAGE ---------------------------------------------------------------------

namespace {

Mutex USAGE_LOCK;
std::unordered_map<std::string, Usage> USAGE GUARDED_BY(USAGE_LOCK);
uint64_t USAGE_VERSION GUARDED_BY(USAGE_LOCK) = 0;

}  // namespace

void put_usage(const std::string& id, Usage usage) {
  MutexLock hold(USAGE_LOCK);
  // A warm pass puts back the very usage that is there: no change.
  Usage& in = USAGE[id];
  if (in == usage) return;
  in = std::move(usage);
  ++USAGE_VERSION;
}

void keep_usage_of(const std::unordered_set<std::string_view>& ids) {
  MutexLock hold(USAGE_LOCK);
  // The version changes only when at least one session was dropped.
  if (std::erase_if(USAGE, [&](const auto& entry) { return ids.count(entry.first) == 0; }) > 0) ++USAGE_VERSION;
  USAGE.reserve(ids.size());  // the sessions the pass goes on to put
}

Usage usage_of(const std::string& id) {
  MutexLock hold(USAGE_LOCK);
  auto it = USAGE.find(id);
  // A copy of the shared pointer, so the usage stays alive after the lock is released.
  return it == USAGE.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, Usage>> copy_usage() {
  MutexLock hold(USAGE_LOCK);
  return {USAGE.begin(), USAGE.end()};
}

uint64_t usage_version() {
  MutexLock hold(USAGE_LOCK);
  return USAGE_VERSION;
}

std::unordered_map<std::string, Usage> exchange_usage(std::unordered_map<std::string, Usage> usage) {
  MutexLock hold(USAGE_LOCK);
  // Bumped even when the new map equals the old one.
  ++USAGE_VERSION;
  return std::exchange(USAGE, std::move(usage));
}

}  // namespace vellumark
