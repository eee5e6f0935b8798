// Firmware packages understood by the nrfutil stand-in and its bootloader
// emulator. Real DFU packages are zip archives; ours is a short text file that
// says which firmware the device comes back with:
//
//   corvellian-test-package 1
//   kind=Corvellian
//   version=1.8
//
// A zip archive (a developer's local image, which the app checks as a zip) may
// carry that text as an entry stored without compression.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nrfutil_standin {

inline constexpr const char *kPackageMagic = "corvellian-test-package 1";

struct Package {
    std::string kind; // "Corvellian" or "Tessaline"
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

inline std::string packageText(const Package &p)
{
    std::ostringstream out;
    out << kPackageMagic << "\nkind=" << p.kind << "\nversion=" << p.major << "." << p.minor << "\n";
    return out.str();
}

inline bool writePackage(const std::string &path, const Package &p)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << packageText(p);
    return static_cast<bool>(f);
}

inline std::optional<Package> parsePackage(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kPackageMagic)
        return std::nullopt;
    Package p;
    bool haveKind = false, haveVersion = false;
    while (std::getline(in, line)) {
        if (line.rfind("kind=", 0) == 0) {
            p.kind = line.substr(5);
            haveKind = !p.kind.empty();
        } else if (line.rfind("version=", 0) == 0) {
            unsigned major = 0, minor = 0;
            char tail = 0;
            if (std::sscanf(line.c_str() + 8, "%u.%u%c", &major, &minor, &tail) != 2 || major > 0xffff
                || minor > 0xffff)
                return std::nullopt;
            p.major = static_cast<std::uint16_t>(major);
            p.minor = static_cast<std::uint16_t>(minor);
            haveVersion = true;
        }
    }
    if (!haveKind || !haveVersion)
        return std::nullopt;
    return p;
}

// The package in a file: the text itself, or a zip archive with the text stored in it.
inline std::optional<Package> parsePackageFile(const std::string &bytes)
{
    if (bytes.rfind("PK\x03\x04", 0) != 0)
        return parsePackage(bytes);
    const auto at = bytes.find(kPackageMagic);
    if (at == std::string::npos)
        return std::nullopt;
    // The stored entry ends where the zip's next header begins.
    const auto end = bytes.find("PK", at);
    return parsePackage(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// argv.log holds one line per run: the arguments after the program name,
// separated by tabs.
inline std::vector<std::vector<std::string>> readArgvLog(const std::string &stateDir)
{
    std::vector<std::vector<std::string>> runs;
    std::ifstream f(stateDir + "/argv.log");
    std::string line;
    while (std::getline(f, line)) {
        std::vector<std::string> args;
        std::string::size_type from = 0;
        for (;;) {
            const auto tab = line.find('\t', from);
            args.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        if (line.empty())
            args.clear();
        runs.push_back(args);
    }
    return runs;
}

} // namespace nrfutil_standin
