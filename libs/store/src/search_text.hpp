// Case-insensitive matching for the review searches.
//
// The engine's own lower() folds only A to Z, so "ÉCOLE" would never find "école". Both sides of a
// search are therefore folded with Unicode full case folding: the search text here, the searched
// columns through the SQL function casefold() that ensure_search_functions registers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store::detail {

// Unicode full case folding of UTF-8 text; ill-formed bytes pass through unchanged.
std::string fold_case(std::string_view text);

// The caller's search argument trimmed of white space and folded; empty means "no search".
std::string search_key(std::optional<std::string_view> search);

// Makes casefold(x) available on this connection (once per connection).
StoreResult<void> ensure_search_functions(Connection& connection);

}  // namespace corvane::store::detail
