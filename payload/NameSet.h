#pragma once
// The record names of one installer as Windows compares them: the tool refuses a set that
// Windows would not keep apart before it writes an installer, and the stub before it writes a
// file. Freestanding: no exceptions; it allocates with malloc and says when memory runs out.
#include <cstddef>
#include <cstdint>

namespace velmora::payload {

// The simple (one-to-one) upper case of a code point, as Windows folds names.
char32_t upperCase(char32_t c);

// Whether Windows takes two names (UTF-8) as one: equal once upper-cased.
bool sameWindowsName(const char* a, std::size_t an, const char* b, std::size_t bn);

// Every folder and file that the names added so far bring below the extraction root, each
// folder once. Adding a name costs time in proportion to its length, whatever the set holds.
class NameSet {
public:
    enum class Clash {
        None,
        LetterCase,    // a component equals one already there once both are upper-cased
        FileAndFolder, // a path is a file of one name and a folder of another
        Twice,         // the same file again
    };
    struct Result {
        Clash clash = Clash::None;
        std::uint64_t first = 0; // the item that brought the name already there
        std::size_t end = 0;     // the clash is on the new name's first `end` bytes
        // LetterCase: the component already there (valid until the next add).
        const char* other = nullptr;
        std::size_t otherLength = 0;
    };

    NameSet() = default;
    NameSet(const NameSet&) = delete;
    NameSet& operator=(const NameSet&) = delete;
    ~NameSet();

    // Adds a RelativeName ("/" between its components; it passes relativeNameRefusal) that
    // `item` brings, unless it clashes with the set (then the set is unchanged from the clash
    // on). False only when memory runs out.
    bool add(const char* name, std::size_t length, std::uint64_t item, Result& out);

    // Room for `names` folders and files at once, so that adding them regrows nothing: a set
    // of a million names regrown in one go holds its caller for tens of ms, while memory taken
    // at once is only faulted in as it fills. False only when memory runs out.
    bool makeRoom(std::size_t names);

private:
    struct Entry {
        std::uint64_t hash;
        std::size_t parent; // entry number + 1; 0 for the extraction root
        std::size_t text;   // the component's bytes in text_
        std::size_t length;
        std::uint64_t item;
        bool folder;
    };
    std::size_t find(std::size_t parent, std::uint64_t hash, const char* component, std::size_t length) const;
    bool insert(const Entry& e, const char* component);
    bool resize(std::size_t slotCount);

    Entry* entries_ = nullptr;
    std::size_t count_ = 0, entryCapacity_ = 0;
    std::size_t* slots_ = nullptr; // entry number + 1, or 0; a power of two of them
    std::size_t slotCount_ = 0;
    char* text_ = nullptr;
    std::size_t textSize_ = 0, textCapacity_ = 0;
};

} // namespace velmora::payload
