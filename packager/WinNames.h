#pragma once
// The names a Windows installer carries, checked before anything is written.
#include "payload/NameSet.h"
#include "platform/Types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::win {

// A record's name: the listed path without its first packRoot.size() bytes, "\" turned into "/".
std::string relativeName(const std::string& item, const std::string& packRoot);

// Throws velmora::Error naming the first listed file whose record name Windows would not keep
// as given: a component that breaks the Windows name rule, or two names in one folder that
// Windows takes as one (equal once upper-cased, or one of them both a file and a folder).
// The pump is called as the check goes.
void checkRecordNames(const std::vector<const std::string*>& files, const std::string& packRoot,
                      const Pump& pump = {});

// Throws velmora::Error when the settings' program or shortcut name would not serve as the flags
// use it, by the stub's own rule, with the stub's reason and the name; or when a shortcut or the
// run after extraction asks for a program that is none of the packed files (as Windows finds a
// file: letter case folded). The pump is called as the list is looked through.
void checkSettingsNames(const std::string& programName, const std::string& shortcutName, std::int32_t flags,
                        const std::vector<const std::string*>& files, const std::string& packRoot,
                        const Pump& pump = {});

// The simple (one-to-one) upper case of a code point, as Windows folds names.
using payload::upperCase;

} // namespace velmora::win
