/*
 * Folds text for caseless matching, on the caller's side through `fold_case` and `search_key`, and
 * inside SQL through `casefold()`. Both sides run the same two steps, an ASCII pass and then ICU
 * for text that holds other bytes, so a folded key can be compared byte by byte with a folded
 * column. `ensure_search_functions` has to run on a connection before a statement using
 * `casefold()` is prepared there.
 */
#include "search_text.hpp"

#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <cstdint>

#include "corvane/common/text.hpp"
#include "row_reader.hpp"

namespace corvane::store::detail {
namespace {

constexpr const char* kRegisteredMarker = "corvane.store.casefold";

// Folding text that is ASCII only is ASCII lowercasing; most messages are, and they skip ICU.
bool fold_ascii(const char* text, size_t size, std::string& out) {
  // The whole text is checked before `out` is touched, so a false return leaves nothing half
  // folded for the ICU step.
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  out.assign(text, size);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

bool fold_with(const UCaseMap* map, const char* text, size_t size, std::string& out) {
  // ICU counts in int32_t and folding can triple the UTF-8 length, so this bound keeps both buffer
  // sizes in range.
  if (size > static_cast<size_t>(INT32_MAX / 3)) return false;
  const auto length = static_cast<int32_t>(size);
  out.resize(size + size / 2 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), text, length, &status);
  // On overflow ICU returns the length it needs. A hundred "ΐ" are 200 bytes and get 316, but fold
  // to 600, so the second call runs with exactly 600.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(written));
    // ICU calls do nothing when handed a failing status, so it must be cleared before the retry.
    status = U_ZERO_ERROR;
    written = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), text, length, &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(written));
  return true;
}

UCaseMap* open_case_map() {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    ucasemap_close(map);
    return nullptr;
  }
  return map;
}

void casefold_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  // Read after `sqlite3_value_text`, which may convert the value to UTF-8 and so change its byte
  // count.
  const auto size = static_cast<size_t>(sqlite3_value_bytes(args[0]));
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::string folded;
  if (!fold_ascii(text, size, folded) &&
      !fold_with(static_cast<const UCaseMap*>(sqlite3_user_data(context)), text, size, folded)) {
    sqlite3_result_error(context, "casefold: Unicode case folding failed", -1);
    return;
  }
  // `folded` dies on return, so SQLite must take its own copy.
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void close_case_map(void* map) { ucasemap_close(static_cast<UCaseMap*>(map)); }

}  // namespace

std::string fold_case(std::string_view text) {
  std::string out;
  if (fold_ascii(text.data(), text.size(), out)) return out;
  UCaseMap* map = open_case_map();
  const bool folded = map != nullptr && fold_with(map, text.data(), text.size(), out);
  ucasemap_close(map);
  // If folding fails the text comes back unfolded, whereas `casefold()` raises an SQL error.
  return folded ? out : std::string(text);
}

std::string search_key(std::optional<std::string_view> search) {
  if (!search) return {};
  return fold_case(corvane::trim(*search));
}

StoreResult<void> ensure_search_functions(Connection& connection) {
  sqlite3* db = connection.handle();
  // The marker is set only after a successful registration, so a failed one is tried again at the
  // next call.
  if (sqlite3_get_clientdata(db, kRegisteredMarker) != nullptr) return {};
  UCaseMap* map = open_case_map();
  if (map == nullptr) return std::unexpected(query_error("casefold: the Unicode case map could not be opened"));
  // The engine owns `map` from here on, also when the registration fails.
  const int rc = sqlite3_create_function_v2(db, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            map, casefold_function, nullptr, nullptr, close_case_map);
  if (rc != SQLITE_OK) return std::unexpected(StoreError::sqlite(connection.last_error()));
  // Any non-null pointer marks the connection; nothing to free.
  sqlite3_set_clientdata(db, kRegisteredMarker, const_cast<char*>(kRegisteredMarker), nullptr);
  return {};
}

}  // namespace corvane::store::detail
