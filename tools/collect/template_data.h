// The application's report template (app/resources/relazione.rtf), carried inside the tool.
#pragma once

#include <string_view>

namespace ostrevia::collect {

// The template's bytes, exactly as in the application's resources.
std::string_view ReportTemplate();

}  // namespace ostrevia::collect
