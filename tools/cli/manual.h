// The manual's texts: --help, each command's help, the man page and the bash
// completion are all made here, from the command table (tools/cli/command_table.h),
// the script statements (tools/formats/script.h) and the sections kept in
// manual.cpp beside them. Nothing is written twice: a fact lives in one row
// or one section, and each generator renders it.
//
// The texts are written in a small markup that renders as roff and as
// terminal text:
//   - blocks are separated by an empty line;
//   - a block whose lines all begin with two blanks is shown as it is (a
//     command line, a piece of output);
//   - a block of lines beginning "- " is a list, one item a "- " line, the
//     lines below it continuing it;
//   - a block whose first line begins with "@" holds terms: each "@TERM" line,
//     then the lines that tell it;
//   - a line "### Title" heads a subsection (a block of its own);
//   - any other block is a paragraph, its lines joined;
//   - `words` in back quotes are literal: bold in the man page.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// The markup as roff (for the man page) and as text of at most `width`
// columns, each line indented by `indent` blanks.
std::string MarkupToRoff(const std::string& markup);
std::string MarkupToText(const std::string& markup, size_t indent, size_t width);

// The markup of the man page's section of this title ("SECURE BOOT"), as the
// page renders it; "" for a title it has not. Its shown blocks are what a
// user types: the tests run them.
std::string ManualSectionMarkup(const std::string& title);

}  // namespace tool
