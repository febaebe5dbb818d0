// Shell-style pattern matching: ?, *, [classes] with ranges and !, and \ escapes.
#pragma once

namespace krevo {

// True when the whole text matches the pattern.
bool glob_match(const char* pat, const char* str);

}  // namespace krevo
