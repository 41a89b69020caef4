// The name, version and path rules over any text. The input is read as NUL-separated fields:
// the Deb tab's fields (package name, version, architecture, maintainer, description, install
// directory, display name, executable, icon, category, source directory); every rule also
// takes each field and the whole input alone. The checks are the properties the builds rely
// on: what the rules let through cannot break a control file or a shell word, and the path
// functions split and join texts without losing a byte.
#include "DebBuild.h"
#include "FuzzUtil.h"
#include "platform/Paths.h"
#include "stub/StubRun.h"

#if __has_include("payload/WinName.h")
#include "payload/WinName.h"
// Defined only when the Windows name header is present, and it switches the Windows name rule on.
#define VELMORA_FUZZ_WINDOWS_NAMES 1
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>

using fuzz::quoted;
namespace deb = velmora::deb;
namespace path = velmora::path;
namespace stub = velmora::stub;

// The stub code's out-of-memory hook, defined here to end the run through fuzz::fail.
[[noreturn]] void velmora::stub::outOfMemory() { fuzz::fail("out of memory"); }

namespace {

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool has(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != s.npos; }
// Counts the space and every byte up to 0x20, plus DEL, as blank or control; bytes of 0x80 and
// above pass.
bool hasControlOrBlank(std::string_view s)
{
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// Checks only names the validator accepts, so a refusal is never a failure: the first byte must be
// alphanumeric, every byte must be in dpkg's set, and the lower-case form must be accepted too.
void packageName(const std::string& s)
{
    if (!deb::IsValidPackageName(s))
        return;
    FUZZ_CHECK(!s.empty() && alnum(s[0]), "package name " + quoted(s) + " does not begin with a letter or digit");
    for (char c : s)
        FUZZ_CHECK(alnum(c) || std::strchr("+-._", c), "package name " + quoted(s) + " holds a byte outside dpkg's set");
    FUZZ_CHECK(deb::IsValidPackageName(path::asciiLower(s)), "lower-case form of " + quoted(s) + " refused");
}

// An accepted version must be free of blanks, control bytes and shell bytes, and must have a digit
// right after the epoch: 2:1.0 leaves 1.0, and a version without ':' is checked whole.
void version(const std::string& s)
{
    if (!deb::IsValidVersion(s))
        return;
    FUZZ_CHECK(!s.empty() && !hasControlOrBlank(s) && !has(s, "\"'\\$`;|&<>()/"),
          "version " + quoted(s) + " holds a blank, control or shell byte");
    const std::size_t colon = s.find(':');
    const std::string upstream = colon == s.npos ? s : s.substr(colon + 1);
    FUZZ_CHECK(!upstream.empty() && upstream[0] >= '0' && upstream[0] <= '9',
          "version " + quoted(s) + " does not begin with a digit after its epoch");
}

#ifdef VELMORA_FUZZ_HAVE_ARCHITECTURE_RULE
void architecture(const std::string& s)
{
    if (deb::IsValidArchitecture(s))
        FUZZ_CHECK(!s.empty() && !hasControlOrBlank(s), "architecture " + quoted(s) + " holds a blank or control byte");
}
#endif

// These properties must hold for any text: a/b.txt splits into directory a/, name b.txt and
// extension .txt, and each pair joins back to the text.
void paths(const std::string& s)
{
    const std::string dir = path::directory(s), name = path::fileName(s), ext = path::extension(s);
    FUZZ_CHECK(dir + name == s, "directory + fileName of " + quoted(s) + " is not the text");
    FUZZ_CHECK(!has(name, "/\\") && (dir.empty() || path::isSeparator(dir.back())),
          "directory/fileName of " + quoted(s) + " split elsewhere than at the last separator");
    FUZZ_CHECK(path::withoutExtension(s) + ext == s, "withoutExtension + extension of " + quoted(s));
    // An extension is one dot and what follows, shorter than the name, so a name such as .bashrc
    // has none.
    FUZZ_CHECK(ext.empty() || (ext[0] == '.' && ext.find('.', 1) == ext.npos && ext.size() < name.size() &&
                          name.compare(name.size() - ext.size(), ext.size(), ext) == 0),
          "extension of " + quoted(s) + " is " + quoted(ext));
    const std::string withDelim = path::includeTrailingDelimiter(s);
    FUZZ_CHECK(path::isSeparator(withDelim.back()) &&
              (withDelim == s || withDelim == s + "/"),
          "includeTrailingDelimiter of " + quoted(s));

    // expand must give an absolute path with no backslash, no doubled slash and no . or ..
    // segment, and expanding that result again changes nothing.
    const std::string full = path::expand(s);
    FUZZ_CHECK(!full.empty() && full[0] == '/' && full.find('\\') == full.npos && full.find("//") == full.npos,
          "expand of " + quoted(s) + " is " + quoted(full));
    for (const std::string& seg : fuzz::split(full.substr(1), '/'))
        FUZZ_CHECK(seg != "." && seg != "..", "expand of " + quoted(s) + " keeps a dot segment: " + quoted(full));
    FUZZ_CHECK(path::expand(full) == full, "expand of " + quoted(full) + " changes it again");

    const std::string lower = path::asciiLower(s);
    FUZZ_CHECK(lower.size() == s.size() && !has(lower, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "asciiLower of " + quoted(s));

    // The output path begins with the text it was given and ends in .deb in any letter case.
    const std::string out = deb::DebOutputPath(s, name);
    FUZZ_CHECK(out.size() >= 4 && path::asciiLower(out.substr(out.size() - 4)) == ".deb" &&
              out.compare(0, s.size(), s) == 0,
          "DebOutputPath of " + quoted(s) + " is " + quoted(out));
}

// The stub's rules for the names it writes (RelativeName uses "/"; Windows paths "\").
void stubNames(const std::string& s)
{
    // The rejoin check holds for every text; the checks after it apply only to names refuseReason
    // accepts.
    const stub::Str text(s.data(), s.size());
    const stub::Str joined = stub::folderPart(text) + stub::fileNamePart(text);
    FUZZ_CHECK(std::string_view(joined.data(), joined.size()) == s, "folderPart + fileNamePart of " + quoted(s));
    if (stub::refuseReason(s.data(), s.size()))
        return;
    // The explicit length keeps the NUL in the set; a plain literal would end before it.
    FUZZ_CHECK(s[0] != '/' && !has(s, std::string_view("\\:\0", 3)), "accepted RelativeName " + quoted(s));
    // Empty segments, as in a//b, pass, but a segment made only of dots and spaces, like .. or ".
    // .", must have been refused.
    for (const std::string& c : fuzz::split(s, '/'))
        FUZZ_CHECK(c.empty() || c.find_first_not_of(". ") != c.npos, "accepted RelativeName " + quoted(s) + " leaves its folder");
}

#ifdef VELMORA_FUZZ_WINDOWS_NAMES
void windowsName(const std::string& s)
{
    if (velmora::payload::windowsNameRefusal(s.data(), s.size()))
        return;
    FUZZ_CHECK(!s.empty() && s != "." && s != ".." && stub::isValidUtf8(s.data(), s.size()), "Windows name " + quoted(s));
    for (unsigned char c : s)
        FUZZ_CHECK(c >= 0x20 && !std::strchr("<>:\"/\\|?*", c), "Windows name " + quoted(s) + " holds a forbidden character");
    FUZZ_CHECK(s.back() != '.' && s.back() != ' ', "Windows name " + quoted(s) + " ends in a dot or space");
    FUZZ_CHECK(!stub::refuseReason(s.data(), s.size()), "Windows name " + quoted(s) + " is a name the stub refuses");
}
#endif

// Runs every rule on one text; the rules with validators check only what they accept.
void all(const std::string& s)
{
    packageName(s);
    version(s);
#ifdef VELMORA_FUZZ_HAVE_ARCHITECTURE_RULE
    architecture(s);
#endif
    paths(s);
    stubNames(s);
#ifdef VELMORA_FUZZ_WINDOWS_NAMES
    windowsName(s);
#endif
}

// A source directory holding an icon file, made once: the input check wants the icon to exist.
char iconDirName[] = "/tmp/velmora-fuzz-XXXXXX";

// Registered with atexit; the file is removed first because remove fails on a non-empty directory.
void removeIconDir()
{
    std::remove((std::string(iconDirName) + "/icon.png").c_str());
    std::remove(iconDirName);
}

const std::string& iconDir()
{
    // Created on first use only, then reused by every input for the rest of the process.
    static const std::string dir = [] {
        if (!::mkdtemp(iconDirName))
            fuzz::fail("mkdtemp failed");
        std::FILE* icon = std::fopen((std::string(iconDirName) + "/icon.png").c_str(), "w");
        if (!icon)
            fuzz::fail("cannot create the icon");
        std::fclose(icon);
        std::atexit(removeIconDir);
        return std::string(iconDirName);
    }();
    return dir;
}

void debFields(const deb::DebFields& d, const std::string& sourceDir)
{
    // A truthy result is a refusal; only the inputs CheckDebInput passes are held to the
    // properties below.
    if (deb::CheckDebInput(d, sourceDir))
        return;
    FUZZ_CHECK(deb::IsValidPackageName(d.packageName) && deb::IsValidVersion(d.version),
          "CheckDebInput passes name " + quoted(d.packageName) + " version " + quoted(d.version));
    FUZZ_CHECK(d.packageName.size() <= deb::kMaxPackageNameBytes, "CheckDebInput passes name " + quoted(d.packageName));
    // A line break in any of these fields, once passed, fails the check.
    for (const std::string* one : {&d.version, &d.architecture, &d.maintainer, &d.appName, &d.category})
        FUZZ_CHECK(!has(*one, "\r\n"), "CheckDebInput passes a line break in " + quoted(*one));
    FUZZ_CHECK(d.installDir == "opt" || d.installDir == "home", "CheckDebInput passes install dir " + quoted(d.installDir));
}

// The whole input check: whatever CheckDebInput lets through builds a package dpkg takes. The
// fields are checked with the paths as given, and again with an icon that exists.
void debInput(const std::vector<std::string>& f)
{
    // Missing fields read as empty, so short inputs still fill the whole field set.
    auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    deb::DebFields d;
    d.packageName = field(0), d.version = field(1), d.architecture = field(2), d.maintainer = field(3);
    d.description = field(4), d.installDir = field(5), d.appName = field(6), d.exec = field(7);
    d.icon = field(8), d.category = field(9);
    debFields(d, field(10));
    // The second pass swaps in an icon and a source directory that exist, so the check is not
    // stopped by a missing icon.
    d.icon = iconDir() + "/icon.png";
    debFields(d, iconDir());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Input with no NUL splits into a single field equal to the whole input.
    const std::vector<std::string> fields = fuzz::split(input, '\0');
    all(input);
    // A single field equals the input already checked, so fields are run one by one only when
    // there are several.
    if (fields.size() > 1)
        for (const std::string& f : fields)
            all(f);
    debInput(fields);
    return 0;
}
