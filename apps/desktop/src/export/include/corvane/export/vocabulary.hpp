// The words of the reports in six languages: every text an export shows a person comes from the
// table in labels.def, by row and language. Besides the rows: the progress labels of the export
// job, the workbook headings, and the small texts several writers share (the exported period, the
// description of an attachment, de-duplication of identifiers).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export/language.hpp"
#include "corvane/export/media.hpp"
#include "corvane/export/requests.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports {

// One constant text per language.
enum class Label : std::uint16_t {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl) id,
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl)
#include "corvane/export/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// One format text per language; "{}" marks each argument, in order.
enum class LabelTemplate : std::uint16_t {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl)
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl) id,
#include "corvane/export/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

std::string_view label(Label row, ExportLanguage language);
std::string_view template_text(LabelTemplate row, ExportLanguage language);
// The template with each "{}" replaced by the next argument (missing arguments leave "").
std::string fill_template(LabelTemplate row, ExportLanguage language, std::initializer_list<std::string_view> args);

}  // namespace corvane::exports
