#include "index/digest/summaries_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "common/checksum.h"
#include "common/files.h"
#include "common/thread_group.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// The file's format, and why a checksum stands in for checking each value:
// ARCHITECTURE.md, "The cache folder".
constexpr std::string_view kHeaderFields = R"("format": "vellumark summaries", "version": 2)";

std::string summaries_path() { return CACHE_DIR + "/.summaries"; }

// The file as this process last wrote or read it.
struct LoadedSummaries {
  std::string path;
  FileMark mark;
  SummaryTable table;
};
LoadedSummaries loaded;

int64_t integer_field(std::string_view field) {
  int64_t value = -1;
  std::from_chars(field.data(), field.data() + field.size(), value);
  return value;
}

void read_summary_lines(std::string_view lines, const std::shared_ptr<const std::string>& storage,
                        SummaryTable& table) {
  constexpr size_t kFields = 6;
  for (size_t begin = 0; begin < lines.size();) {
    size_t end = std::min(lines.find('\n', begin), lines.size());
    std::string_view line = lines.substr(begin, end - begin), fields[kFields];
    begin = end + 1;
    size_t k = 0;
    for (; k + 1 < kFields; ++k) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields[k] = line.substr(0, tab);
      line = line.substr(tab + 1);
    }
    fields[k] = line;
    std::optional<std::string> id = written_json_string(fields[0]), ended = written_json_string(fields[4]);
    if (k + 1 != kFields || !id || !ended) continue;
    FileMark digest{integer_field(fields[2]), integer_field(fields[3])};
    auto summary = std::make_shared<const SessionSummary>(SessionSummary{fields[5], std::move(*ended), storage});
    table[std::move(*id)] = {std::string(fields[1]), digest, std::move(summary)};
  }
}

// The lines are read in parts, one per worker. The summaries are left
// where they lie in `storage`, which they keep.
SummaryTable read_summaries(const std::shared_ptr<const std::string>& storage, unsigned workers) {
  std::optional<std::string_view> checked = checked_lines(*storage, kHeaderFields);
  if (!checked) return {};
  std::string_view lines = *checked;
  std::vector<std::string_view> parts;
  for (unsigned left = workers; left > 0 && !lines.empty(); --left) {
    size_t cut = left == 1 ? lines.size() : std::min(lines.find('\n', lines.size() / left), lines.size());
    parts.push_back(lines.substr(0, cut));
    lines = lines.substr(std::min(cut + 1, lines.size()));
  }
  std::vector<SummaryTable> tables(parts.size());
  {
    ThreadGroup threads;
    for (size_t k = 1; k < parts.size(); ++k) threads.run([&, k] { read_summary_lines(parts[k], storage, tables[k]); });
    if (!parts.empty()) read_summary_lines(parts[0], storage, tables[0]);
  }
  SummaryTable table;
  for (SummaryTable& part : tables) table.merge(part);
  return table;
}

}  // namespace

FileMark mark_of(const std::string& file) { return mark_at(AT_FDCWD, file.c_str()); }

FileMark mark_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, 0) != 0) return {};
  timespec mtime = modified_time(st);
  return {st.st_size, mtime.tv_sec * 1000000000LL + mtime.tv_nsec};
}

const SummaryTable& load_summaries(unsigned workers) {
  std::string path = summaries_path();
  FileMark mark = mark_of(path);
  if (path == loaded.path && mark == loaded.mark) return loaded.table;
  auto text = std::make_shared<std::string>();
  loaded = {path, mark, read_whole_file(path, *text) ? read_summaries(text, workers) : SummaryTable()};
  return loaded.table;
}

void save_summaries(const std::vector<std::pair<std::string, KeptSummary>>& kept) {
  std::string lines;
  SummaryTable table;
  for (const auto& [id, entry] : kept) {
    if (!lines.empty()) lines += '\n';
    write_json_string(lines, id);
    lines += '\t' + entry.stamp + '\t' + std::to_string(entry.digest.size) + '\t' +
             std::to_string(entry.digest.mtime_ns) + '\t';
    write_json_string(lines, entry.summary->ended);
    lines += '\t';
    lines += entry.summary->text;
    table[id] = entry;
  }
  std::string path = summaries_path();
  std::string text = checked_text(kHeaderFields, lines);
  // Kept in memory even when the file cannot be written (a full or
  // read-only cache), so that the next pass here does not ask again of every
  // transcript what the file would have told it; a file changed since is
  // read instead.
  replace_file(path, text);
  loaded = {path, mark_of(path), std::move(table)};
}

}  // namespace vellumark
