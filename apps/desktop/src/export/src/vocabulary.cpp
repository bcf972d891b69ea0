/*
 * Builds a constant table of texts from labels.def, one row per label and one column per language,
 * and answers a lookup by using the two enum values as indexes.
 */
#include "corvane/export/vocabulary.hpp"

#include <array>
#include <cstddef>

namespace corvane::exports {
namespace {

using Row = std::array<std::string_view, 6>;

// Template entries expand to nothing here, so they take no row and do not shift the labels after
// them.
constexpr Row kLabels[] = {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl) Row{en, pl, fr, es, de, nl},
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl)
#include "corvane/export/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

}  // namespace

// Label must keep the order of the label entries in labels.def, and ExportLanguage the order en,
// pl, fr, es, de, nl; otherwise a lookup gives another text.
std::string_view label(Label row, ExportLanguage language) {
  return kLabels[static_cast<std::size_t>(row)][static_cast<std::size_t>(language)];
}

}  // namespace corvane::exports
