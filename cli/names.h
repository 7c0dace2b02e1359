// Names as a list holds them and as a walk builds them: "./d/x", "d/x" and
// "d//x" name one file. A list keeps a name as it was written; only the
// comparison uses the lexical form.
#pragma once

#include <string>
#include <string_view>

namespace tth::cli {

// The lexical form of a name: "." components and repeated or trailing
// separators dropped, "a/../" folded where a is a plain component (not ".."
// and not a symbolic link's doing: a lexical fold can be wrong when a is a
// link, so callers that need the truth compare identities where this
// differs). A leading "/" stays; "" and "." become ".". With
// backslash_separates, '\' separates as '/' does and the form uses '/'.
std::string lexical_name(std::string_view name, bool backslash_separates = false);

}  // namespace tth::cli
