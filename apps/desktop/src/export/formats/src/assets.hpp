// The stylesheets and scripts of the report pages, compiled in from assets/.
#pragma once

#include <string_view>

namespace corvane::report::assets {

extern const std::string_view phone_css;
extern const std::string_view phone_js;
extern const std::string_view pdf_css;
extern const std::string_view pdf_js;

}  // namespace corvane::report::assets
