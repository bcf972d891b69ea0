// corvane-bench export [--format json|html|xlsx] [--messages N] [--attachments N] [folder]: one
// conversation exported end to end through the job runner.
//
// The library holds one chat of 100,000 messages by default, 5,000 of them with a retained
// attachment file of 16 KiB, and a chat with a tenth of the messages and the same attachments. The export (media included) is timed against a floor measured in the
// same run (best of three rounds each): the same message rows read with one plain SELECT and each written as a JSON object
// with the same JSON library, plus copying and hashing the same attachment files. The line
// "ratio" is export / floor; it is the last one except for the workbook (below). Each time comes
// with its CPU seconds, which a busy machine moves less than the wall-clock ones.
//
// Memory: the export runs once more in a fresh process at a tenth of the messages and at the full
// count (with the same attachments), and the peak resident size each reads of itself is printed;
// flat figures mean that memory does not grow with the number of messages.
//
// For the workbook a second floor is printed: the same workbook (the same sheets, cells of the
// same kinds in every column, the links) written with the workbook library itself (constant
// memory), which compresses the sheets at the end whatever writes them. The workbook's ratios to
// that floor come last, the one of wall-clock seconds on the last line.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <xlsxwriter.h>

#include "bench.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/app_handle.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/store/library_file.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;

constexpr const char* kKey = "6b6579206f66207468652062656e63686d61726b206c696272617279206b6579";
constexpr std::int64_t kStartMs = 1600000000000;
constexpr std::size_t kFileBytes = 16 * 1024;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "export bench: {}\n", what);
  std::exit(1);
}

// Progress events go nowhere.
class QuietApp : public corvane::app::AppHandle {
 public:
  std::expected<fs::path, std::string> app_data_dir() const override { return std::unexpected(std::string("none")); }
  std::expected<fs::path, std::string> resource_dir() const override { return std::unexpected(std::string("none")); }
  bool emit(std::string_view, const corvane::Json&) override { return true; }
  bool show_and_focus_window(std::string_view) override { return false; }
  void request_restart() override {}
};

void exec(Connection& db, const std::string& sql) {
  if (auto done = db.exec(sql); !done) die(fmt::format("{}: {}", sql.substr(0, 80), done.error().message));
}

// Chat `chat_id` with `messages` messages, `attachments` of them evenly spread carrying a file.
void write_chat(Connection& db, const fs::path& media, std::int64_t chat_id, int messages, int attachments) {
  exec(db, fmt::format("INSERT INTO chats (id, import_id, source_chat_id, display_name, service_name, "
                       "participant_count, message_count) VALUES ({0}, 'imp', {0}, 'Chat {0}', 'iMessage', 3, {1})",
                       chat_id, messages));
  exec(db, fmt::format("INSERT INTO chat_handles (chat_id, handle_id) VALUES ({0}, 1), ({0}, 2), ({0}, 3)", chat_id));
  const std::int64_t base = chat_id * 10'000'000;
  exec(db, fmt::format("WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < {1}) "
                       "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, guid, text, "
                       "service_name, from_me, is_read, has_attachments, timestamp_utc_ms, created_at_ms) "
                       "SELECT {0} + n, 'imp', {0} + n, {2}, 1 + n % 3, 'G-' || n, "
                       "'message number ' || n || ' with a few more words to look like a real one', 'iMessage', "
                       "n % 2, 1, 0, {3} + n * 60000, 1 FROM seq",
                       base, messages, chat_id, kStartMs));
  for (int i = 0; i < attachments; ++i) {
    const std::int64_t message_id = base + 1 + static_cast<std::int64_t>(i) * (messages / attachments);
    const fs::path file = media / fmt::format("{}-{}.jpg", chat_id, i);
    if (!fs::exists(file)) {
      std::ofstream out(file, std::ios::binary);
      std::string bytes(kFileBytes, static_cast<char>('a' + i % 26));
      out << bytes;
    }
    const std::int64_t attachment_id = base + i + 1;
    exec(db, fmt::format("INSERT INTO attachments (id, import_id, source_attachment_id, original_filename, "
                         "resolved_disk_path, mime_type, total_bytes, created_at_ms) VALUES ({0}, 'imp', {0}, "
                         "'IMG_{1}.jpg', '{2}', 'image/jpeg', {3}, 1)",
                         attachment_id, i, file.string(), kFileBytes));
    exec(db, fmt::format("INSERT INTO message_attachments (message_id, attachment_id) VALUES ({}, {})", message_id,
                         attachment_id));
    exec(db, fmt::format("UPDATE messages SET has_attachments = 1 WHERE id = {}", message_id));
  }
}

void write_library(const fs::path& path, const fs::path& media, int messages, int attachments) {
  auto opened = corvane::store::open_library_encrypted(path, kKey);
  if (!opened) die(opened.error().display());
  Connection& db = *opened;
  exec(db, "BEGIN");
  exec(db, fmt::format("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                       "owner_phone_number, imported_at_ms) VALUES ('imp', '/b', '/b/sms.db', 'ios17', 'ready', "
                       "'+48 600 100 200', {})",
                       kStartMs));
  exec(db, "INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, display_name) VALUES "
           "(1, 'imp', 1, '+48 601 000 001', '+48601000001', 'Anna'), "
           "(2, 'imp', 2, 'bob@example.com', 'bob@example.com', NULL), "
           "(3, 'imp', 3, '+48 600 100 200', '+48600100200', NULL)");
  write_chat(db, media, 1, messages, attachments);
  // The same attachments in a tenth of the messages: the two differ in message count only.
  write_chat(db, media, 2, messages / 10, attachments);
  exec(db, "COMMIT");
}

corvane::exports::ExportResult<corvane::exports::ExportSummaryRow> run_export(const fs::path& library,
                                                                               const fs::path& root,
                                                                               const std::string& format,
                                                                               std::int64_t chat_id) {
  QuietApp app;
  const corvane::exports::ExportJobEnvironment environment{
      .library_path = library, .library_key = kKey, .default_export_root = root, .log_path = root / "export.log",
      .app = app};
  corvane::exports::StartHtmlExportRequest html;
  html.import_id = "imp";
  html.chat_id = chat_id;
  html.owner_label = "Device owner";
  html.time_zone = "Europe/Warsaw";
  html.include_media = true;
  html.inline_images = true;
  html.include_technical_appendix = true;
  html.include_message_index_appendix = true;
  html.include_attachment_appendix = true;
  if (format == "html") return corvane::exports::generate_html_export(environment, html);
  corvane::exports::StartJsonExportRequest json;
  json.import_id = html.import_id;
  json.chat_id = chat_id;
  json.owner_label = html.owner_label;
  json.time_zone = html.time_zone;
  json.include_media = true;
  json.include_technical_appendix = true;
  json.include_attachment_appendix = true;
  if (format == "xlsx") return corvane::exports::generate_xlsx_export(environment, {json});
  if (format == "pdf") {
    corvane::exports::StartPdfExportRequest pdf;
    pdf.import_id = html.import_id;
    pdf.chat_id = chat_id;
    pdf.owner_label = html.owner_label;
    pdf.time_zone = html.time_zone;
    pdf.include_media = true;
    pdf.include_header_section = true;
    pdf.include_statistics_section = true;
    pdf.include_attachment_appendix = true;
    return corvane::exports::generate_pdf_export(environment, pdf, nullptr);
  }
  return corvane::exports::generate_json_export(environment, json);
}

// One copied attachment file, as the workbook floor lists it.
struct CopiedAttachment {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::int64_t source_message_id = 0;
  std::string filename;
  std::string mime_type;
  std::int64_t total_bytes = 0;
  std::string sha256;
  std::string relative_path;
};

// Copies and hashes the chat's attachment files into `out/media`, as an export with media does.
std::vector<CopiedAttachment> copy_attachment_files(Connection& db, const fs::path& out, std::int64_t chat_id) {
  auto files = db.prepare(
      "SELECT a.id, a.resolved_disk_path, ma.message_id, m.source_message_id, a.original_filename, a.mime_type, "
      "a.total_bytes FROM messages m JOIN message_attachments ma ON ma.message_id = m.id "
      "JOIN attachments a ON a.id = ma.attachment_id WHERE m.chat_id = ?1 ORDER BY ma.message_id, a.id");
  if (!files) die(files.error().message);
  files->bind(1, chat_id);
  fs::create_directories(out / "media");
  std::vector<char> buffer(1 << 20);
  std::vector<CopiedAttachment> copied;
  for (;;) {
    auto row = files->step();
    if (!row) die(row.error().message);
    if (!*row) break;
    CopiedAttachment attachment{.id = files->column_int64(0),
                                .message_id = files->column_int64(2),
                                .source_message_id = files->column_int64(3),
                                .filename = files->column_text(4),
                                .mime_type = files->column_text(5),
                                .total_bytes = files->column_int64(6),
                                .sha256 = {},
                                .relative_path = {}};
    attachment.relative_path = fmt::format("media/{:06}.jpg", attachment.id);
    std::ifstream in(files->column_text(1), std::ios::binary);
    std::ofstream copy(out / attachment.relative_path, std::ios::binary);
    corvane::Sha256 hash;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      const auto got = static_cast<std::size_t>(in.gcount());
      hash.update(std::string_view(buffer.data(), got));
      copy.write(buffer.data(), static_cast<std::streamsize>(got));
    }
    attachment.sha256 = hash.finish_hex();
    copied.push_back(std::move(attachment));
  }
  return copied;
}

// The same message rows with one plain SELECT, each handed to `write_row`.
template <class WriteRow>
void select_messages(Connection& db, std::int64_t chat_id, WriteRow&& write_row) {
  auto statement = db.prepare(
      "SELECT m.id, m.source_message_id, m.timestamp_utc_ms, m.guid, m.text, m.service_name, m.from_me, m.is_read, "
      "h.display_name, h.value, h.normalized_value FROM messages m LEFT JOIN handles h ON h.id = m.handle_id "
      "WHERE m.import_id = 'imp' AND m.chat_id = ?1 ORDER BY m.timestamp_utc_ms, m.id");
  if (!statement) die(statement.error().message);
  statement->bind(1, chat_id);
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) die(row.error().message);
    if (!*row) break;
    write_row(*statement, first);
  }
}

Connection open_bench_library(const fs::path& library) {
  auto opened = corvane::store::open_existing_library_encrypted(library, kKey);
  if (!opened || !*opened) die("floor: cannot open the library");
  return std::move(**opened);
}

// The floor: each row written as a JSON object with the same JSON library; the same files copied
// and hashed.
void floor_run(const fs::path& library, const fs::path& out, std::int64_t chat_id) {
  Connection db = open_bench_library(library);
  fs::create_directories(out);
  std::ofstream report(out / "report.json", std::ios::binary);
  report << "[\n";
  select_messages(db, chat_id, [&](corvane::sqlite::Statement& row, bool first) {
    nlohmann::ordered_json message = {
        {"messageId", row.column_int64(0)},     {"sourceMessageId", row.column_int64(1)},
        {"timestampUtcMs", row.column_int64(2)}, {"guid", row.column_text(3)},
        {"text", row.column_text(4)},            {"service", row.column_text(5)},
        {"fromMe", row.column_int64(6) != 0},    {"isRead", row.column_int64(7) != 0},
        {"displayName", row.column_text(8)},     {"value", row.column_text(9)},
        {"normalizedValue", row.column_text(10)}};
    if (!first) report << ",\n";
    report << message.dump(2);
  });
  report << "\n]\n";
  copy_attachment_files(db, out, chat_id);
}

// "YYYY-MM-DD" and "HH:MM:SS" of a UTC timestamp in milliseconds.
std::pair<std::string, std::string> utc_date_and_time(std::int64_t ms) {
  using namespace std::chrono;
  const sys_seconds at{seconds(ms / 1000)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day())),
          fmt::format("{:02}:{:02}:{:02}", time.hours().count(), time.minutes().count(), time.seconds().count())};
}

// For the workbook, what the workbook library itself costs for the workbook the export writes:
// the same sheets (transcript, attachments with a link to each copied file, metadata), the
// transcript with a text cell for each of the export's columns and texts of the same kinds
// (dates and times twice, direction, sender, receivers joined, the attachments' names and
// paths), constant memory with the temporary files beside the report, and the same files copied
// and hashed first. Only the reading and the cells are simpler: one plain SELECT, the chat's
// handles read once, one date and time text in UTC for both pairs of columns.
void workbook_floor_run(const fs::path& library, const fs::path& out, std::int64_t chat_id) {
  Connection db = open_bench_library(library);
  fs::create_directories(out);
  const std::vector<CopiedAttachment> copied = copy_attachment_files(db, out, chat_id);
  std::map<std::int64_t, std::vector<const CopiedAttachment*>> attachments_by_message;
  for (const CopiedAttachment& attachment : copied) attachments_by_message[attachment.message_id].push_back(&attachment);

  const std::string owner = "+48 600 100 200";
  std::vector<std::string> handles;
  {
    auto statement = db.prepare(
        "SELECT h.value FROM chat_handles ch JOIN handles h ON h.id = ch.handle_id WHERE ch.chat_id = ?1 ORDER BY "
        "h.value");
    if (!statement) die(statement.error().message);
    statement->bind(1, chat_id);
    for (;;) {
      auto row = statement->step();
      if (!row) die(row.error().message);
      if (!*row) break;
      handles.push_back(statement->column_text(0));
    }
  }
  // The receivers of a message: the chat's other members, the owner among them for an incoming one.
  const auto receivers = [&](const std::string& sender, bool from_me) {
    std::string joined = from_me ? std::string() : owner;
    for (const std::string& handle : handles) {
      if (handle == sender || handle == owner) continue;
      if (!joined.empty()) joined += "; ";
      joined += handle;
    }
    return joined;
  };
  const auto join = [](const std::vector<const CopiedAttachment*>& attachments, auto field) {
    std::string joined;
    for (const CopiedAttachment* attachment : attachments) {
      if (!joined.empty()) joined += "; ";
      joined += attachment->*field;
    }
    return joined;
  };

  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  std::string temporary_folder = out.string();
  options.tmpdir = temporary_folder.data();
  const std::string path = (out / "report.xlsx").string();
  lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
  if (workbook == nullptr) die("workbook floor: cannot create the workbook");
  const auto write_row = [](lxw_worksheet* sheet, lxw_row_t row, std::span<const std::string> cells) {
    lxw_col_t column = 0;
    for (const std::string& cell : cells) {
      if (!cell.empty()) worksheet_write_string(sheet, row, column, cell.c_str(), nullptr);
      ++column;
    }
  };

  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Transcript");
  write_row(sheet, 0, std::vector<std::string>(18, "heading"));
  lxw_row_t row_number = 1;
  const std::vector<const CopiedAttachment*> none;
  select_messages(db, chat_id, [&](corvane::sqlite::Statement& row, bool) {
    const std::int64_t id = row.column_int64(0);
    const bool from_me = row.column_int64(6) != 0;
    const std::string value = row.column_text(9);
    const std::string sender = from_me ? owner : value;
    const bool apple_id = sender.find('@') != std::string::npos;
    const auto found = attachments_by_message.find(id);
    const auto& attachments = found == attachments_by_message.end() ? none : found->second;
    // The same texts serve as the local and the UTC date and time: the cells are as long.
    const auto [date, time] = utc_date_and_time(row.column_int64(2));
    const std::string name = row.column_text(8);
    const std::string cells[] = {std::to_string(row_number),
                                 date,
                                 time,
                                 date,
                                 time,
                                 from_me ? "Outgoing" : "Incoming",
                                 from_me || name.empty() ? sender : name,
                                 apple_id ? std::string() : sender,
                                 apple_id ? sender : std::string(),
                                 receivers(sender, from_me),
                                 row.column_text(5),
                                 row.column_text(4),
                                 attachments.empty() ? "No" : "Yes",
                                 std::to_string(attachments.size()),
                                 std::to_string(row.column_int64(1)),
                                 std::to_string(id),
                                 join(attachments, &CopiedAttachment::filename),
                                 join(attachments, &CopiedAttachment::relative_path)};
    write_row(sheet, row_number, cells);
    ++row_number;
  });

  sheet = workbook_add_worksheet(workbook, "Attachments");
  write_row(sheet, 0, std::vector<std::string>(15, "heading"));
  lxw_row_t attachment_row = 1;
  for (const CopiedAttachment& attachment : copied) {
    const std::string cells[] = {std::to_string(attachment.id),
                                 std::to_string(attachment.message_id),
                                 std::to_string(attachment.source_message_id),
                                 attachment.filename,
                                 attachment.mime_type,
                                 std::to_string(attachment.total_bytes),
                                 attachment.sha256,
                                 "Yes",
                                 "No",
                                 attachment.relative_path,
                                 "",
                                 "",
                                 "",
                                 "No",
                                 "No"};
    write_row(sheet, attachment_row, cells);
    worksheet_write_url_opt(sheet, attachment_row, 10, attachment.relative_path.c_str(), nullptr, "Open file",
                            nullptr);
    ++attachment_row;
  }

  sheet = workbook_add_worksheet(workbook, "Metadata");
  for (lxw_row_t metadata_row = 0; metadata_row <= 37; ++metadata_row) {
    write_row(sheet, metadata_row, std::vector<std::string>{"field", "value"});
  }
  if (workbook_close(workbook) != LXW_NO_ERROR) die("workbook floor: cannot close the workbook");
}

// The peak resident size, in KiB, of a fresh process of this program that runs one export, as the
// process itself reads it at its end (VmHWM) and writes it to its output. What wait4 would tell
// the parent is not the export's alone: when the forked child executes the program again, the
// kernel keeps the high-water mark of the forked copy, which counted this process's pages.
long child_peak_rss_kib(const fs::path& library, const fs::path& root, const std::string& format,
                        std::int64_t chat_id) {
  int output[2];
  if (::pipe(output) != 0) die("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    const std::string chat = std::to_string(chat_id);
    ::execl("/proc/self/exe", "corvane-bench", "export_child", library.c_str(), root.c_str(), format.c_str(),
            chat.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string said;
  char buffer[256];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(output[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the export in the child process failed");
  }
  return std::stol(said);
}

}  // namespace

// The child of child_peak_rss_kib: <library> <export root> <format> <chat id>. Prints its peak
// resident size, then its resident size before the export, in KiB. By hand, with the format pdf,
// it measures a PDF export of a kept library (`export --messages N folder`).
CORVANE_BENCHMARK(export_child) {
  if (args.size() != 4) die("export_child <library> <root> json|html|xlsx|pdf <chat>");
  const long resting = corvane::bench::resident_kib();
  auto summary = run_export(args[0], args[1], args[2], std::stoll(args[3]));
  if (!summary) die(summary.error().display());
  fmt::print("{} {}\n", corvane::bench::peak_rss_kib(), resting);
  return 0;
}

CORVANE_BENCHMARK(export) {
  using corvane::bench::figure;
  std::string format = "json";
  int messages = 100000;
  int attachments = 5000;
  fs::path kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format" && i + 1 < args.size()) {
      format = args[++i];
    } else if (args[i] == "--messages" && i + 1 < args.size()) {
      messages = std::stoi(args[++i]);
    } else if (args[i] == "--attachments" && i + 1 < args.size()) {
      attachments = std::stoi(args[++i]);
    } else {
      kept = args[i];
    }
  }
  if (format != "json" && format != "html" && format != "xlsx") die("--format is json, html or xlsx");

  auto temp = corvane::TempDir::create("corvane-export-bench-");
  if (!temp) die("no temporary folder");
  const fs::path base = kept.empty() ? temp->path() : kept;
  const fs::path library = base / "library.sqlite3";
  const fs::path media = base / "retained";
  fs::create_directories(media);
  if (!fs::exists(library)) {
    corvane::bench::Stopwatch writing;
    write_library(library, media, messages, attachments);
    figure("write_library_seconds", writing.seconds());
  }
  figure("format", format);
  figure("messages", static_cast<double>(messages));
  figure("attachments", static_cast<double>(attachments));

  // Best of three rounds each, alternating, so that a busy moment of the machine hits both alike.
  // The CPU seconds of each (best of three too) are what a loaded machine moves least.
  struct Best {
    double seconds = 1e9;
    double cpu_seconds = 1e9;
    void take(const corvane::bench::Stopwatch& clock, const corvane::bench::CpuClock& cpu) {
      seconds = std::min(seconds, clock.seconds());
      cpu_seconds = std::min(cpu_seconds, cpu.seconds());
    }
  };
  Best floor;
  Best workbook_floor;
  Best exported;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(base / "floor");
    fs::remove_all(base / "exports");
    {
      corvane::bench::Stopwatch clock;
      corvane::bench::CpuClock cpu;
      floor_run(library, base / "floor", 1);
      floor.take(clock, cpu);
    }
    if (format == "xlsx") {
      fs::remove_all(base / "floor");
      corvane::bench::Stopwatch clock;
      corvane::bench::CpuClock cpu;
      workbook_floor_run(library, base / "floor", 1);
      workbook_floor.take(clock, cpu);
    }

    corvane::bench::Stopwatch clock;
    corvane::bench::CpuClock cpu;
    auto summary = run_export(library, base / "exports", format, 1);
    exported.take(clock, cpu);
    if (!summary) die(summary.error().display());
    if (summary->message_count != static_cast<std::uint64_t>(messages)) die("the export lost messages");
  }
  figure("floor_seconds", floor.seconds);
  figure("floor_cpu_seconds", floor.cpu_seconds);
  if (format == "xlsx") {
    figure("workbook_library_floor_seconds", workbook_floor.seconds);
    figure("workbook_library_floor_cpu_seconds", workbook_floor.cpu_seconds);
  }
  figure("export_seconds", exported.seconds);
  figure("export_cpu_seconds", exported.cpu_seconds);

  figure(fmt::format("peak_rss_kib_at_{}_messages", messages / 10),
         static_cast<double>(child_peak_rss_kib(library, base / "rss", format, 2)));
  figure(fmt::format("peak_rss_kib_at_{}_messages", messages),
         static_cast<double>(child_peak_rss_kib(library, base / "rss", format, 1)));
  figure("ratio", exported.seconds / floor.seconds);
  // The workbook's own floor is the one it answers to: its ratios come last.
  if (format == "xlsx") {
    figure("cpu_ratio_to_workbook_library_floor", exported.cpu_seconds / workbook_floor.cpu_seconds);
    figure("ratio_to_workbook_library_floor", exported.seconds / workbook_floor.seconds);
  }
  return 0;
}
