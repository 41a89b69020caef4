#pragma once
// The names of the temporaries an output is written under beside its target: one rule for the
// saves that make and sweep them and for the walks that must never pack them.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// True for the name (no directory part) of a temporary that AtomicFile names beside its target:
// "." + target name + ".velmora-tmp-" + six letters or digits. A killed build can leave one behind
// and a concurrent build's is there while it lives; neither walk packs it.
bool isOutputTemporaryName(std::string_view name);

// What the names of the temporaries of a target named targetName (no directory part) begin
// with; short enough that every such name fits in NAME_MAX (255).
std::string temporaryPrefix(std::string_view targetName);

// A new name for a temporary of the target whose temporaries begin with prefix.
std::string newTemporaryName(std::string_view prefix);

// True when name is a temporary's name of the target whose temporaries begin with prefix.
bool isTemporaryOf(std::string_view prefix, std::string_view name);

} // namespace velmora
