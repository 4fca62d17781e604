// The template's bytes are put into the program by the assembler (.incbin), from the path the
// build gives as COLLECT_TEMPLATE_PATH.
#include "tools/collect/template_data.h"

#include <cstddef>

__asm__(
    ".section .rodata\n"
    ".global ostrevia_collect_template\n"
    ".type ostrevia_collect_template, @object\n"
    ".balign 16\n"
    "ostrevia_collect_template:\n"
    ".incbin \"" COLLECT_TEMPLATE_PATH
    "\"\n"
    ".global ostrevia_collect_template_end\n"
    "ostrevia_collect_template_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char ostrevia_collect_template[];
extern "C" const char ostrevia_collect_template_end[];

namespace ostrevia::collect {

std::string_view ReportTemplate() {
  return std::string_view(
      ostrevia_collect_template,
      static_cast<std::size_t>(ostrevia_collect_template_end - ostrevia_collect_template));
}

}  // namespace ostrevia::collect
