#pragma once
// Path texts as the tool reads them: "/" and "\" both separate directories.
#include <string>

namespace velmora::path {

bool isSeparator(char c);

// Text after the last separator; the whole text without one; empty when it ends with one.
std::string fileName(const std::string& p);
// Text up to and including the last separator; empty without one.
std::string directory(const std::string& p);
// From the last dot of the file-name part to its end; empty when there is no dot
// or the dot is the name's first character.
std::string extension(const std::string& p);
// The text with its extension removed.
std::string withoutExtension(const std::string& p);
// Unchanged when it ends in "/" or "\", else with "/" appended ("" gives "/").
std::string includeTrailingDelimiter(const std::string& p);
// Absolute form: "\" read as "/", relative taken against the current directory,
// leading "~" is $HOME, "." dropped, ".." drops the segment before it. Links untouched.
std::string expand(const std::string& p);

// ASCII A-Z lowered, all other bytes unchanged.
std::string asciiLower(std::string s);

bool directoryExists(const std::string& p); // follows links
bool fileExists(const std::string& p);      // follows links; true for non-directories

} // namespace velmora::path
