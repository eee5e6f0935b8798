// corvellian-device-kinds: writes what other files need to know of the device kinds, from the
// table itself, so that none of them holds a copy that could drift.
//
//   corvellian-device-kinds fill TEMPLATE OUTPUT   replaces the {{...}} lines of TEMPLATE
//   corvellian-device-kinds ids                    "name vendor product" per USB id, sysfs style
//
// Placeholders (each alone on its line; text before it indents every line it becomes):
//   {{kinds-sentence}}        the Corvellian (1915:1978), ... and their bootloader (1915:521f)
//   {{udev-tty-match}}        the rule lines that match our serial ports
//   {{udev-usb-match}}        the rule lines that match our USB devices
//   {{appstream-modaliases}}  <modalias> elements

#include "DeviceKinds.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string hex4(std::uint16_t value, bool upper)
{
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value);
    return text;
}

// sysfs writes lower case; the rule also takes upper case, as some tools write it.
std::string eitherCase(std::uint16_t value)
{
    const std::string lower = hex4(value, false);
    const std::string upper = hex4(value, true);
    return lower == upper ? lower : lower + "|" + upper;
}

std::string idText(const UsbId &id)
{
    return hex4(id.vendor, false) + ":" + hex4(id.product, false);
}

// The distinct ids, grouped by vendor in table order: one rule line per vendor.
std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> byVendor()
{
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> groups;
    for (const UsbId &id : devicekinds::allUsbIds()) {
        auto it = groups.begin();
        while (it != groups.end() && it->first != id.vendor)
            ++it;
        if (it == groups.end())
            it = groups.insert(groups.end(), { id.vendor, {} });
        it->second.push_back(id.product);
    }
    return groups;
}

std::string productAlternatives(const std::vector<std::uint16_t> &products)
{
    std::string out;
    for (const std::uint16_t product : products)
        out += (out.empty() ? "" : "|") + eitherCase(product);
    return out;
}

std::vector<std::string> kindsSentence()
{
    std::string text;
    const auto products = devicekinds::products();
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (i > 0)
            text += i + 1 == products.size() ? " and " : ", ";
        text += "the " + std::string(products[i].displayName) + " (" + idText(products[i].usb) + ")";
    }
    std::vector<std::string> bootloaders;
    for (const DeviceKind &kind : products) {
        const std::string id = idText(kind.bootloader);
        if (std::find(bootloaders.begin(), bootloaders.end(), id) == bootloaders.end())
            bootloaders.push_back(id);
    }
    text += bootloaders.size() == 1 ? ", and their bootloader (" : ", and their bootloaders (";
    for (std::size_t i = 0; i < bootloaders.size(); ++i)
        text += (i ? ", " : "") + bootloaders[i];
    return { text + ")" };
}

std::vector<std::string> udevTtyMatch()
{
    std::vector<std::string> lines;
    for (const auto &[vendor, products] : byVendor()) {
        lines.push_back("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + eitherCase(vendor)
            + "\", ATTRS{idProduct}==\"" + productAlternatives(products) + "\", \\");
        lines.push_back("  TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
    }
    return lines;
}

std::vector<std::string> udevUsbMatch()
{
    std::vector<std::string> lines;
    for (const auto &[vendor, products] : byVendor()) {
        lines.push_back("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\""
            + eitherCase(vendor) + "\", \\");
        lines.push_back(
            "  ATTR{idProduct}==\"" + productAlternatives(products) + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
    }
    return lines;
}

std::vector<std::string> appstreamModaliases()
{
    std::vector<std::string> lines;
    for (const UsbId &id : devicekinds::allUsbIds())
        lines.push_back(
            "<modalias>usb:v" + hex4(id.vendor, true) + "p" + hex4(id.product, true) + "d*</modalias>");
    return lines;
}

const std::map<std::string, std::vector<std::string> (*)()> &placeholders()
{
    static const std::map<std::string, std::vector<std::string> (*)()> all {
        { "{{kinds-sentence}}", kindsSentence },
        { "{{udev-tty-match}}", udevTtyMatch },
        { "{{udev-usb-match}}", udevUsbMatch },
        { "{{appstream-modaliases}}", appstreamModaliases },
    };
    return all;
}

// The line with its placeholder replaced, or the line as it is; false for an unknown placeholder.
bool expand(const std::string &line, std::ostream &out)
{
    const std::size_t open = line.find("{{");
    if (open == std::string::npos) {
        out << line << '\n';
        return true;
    }
    const std::size_t close = line.find("}}", open);
    const auto found = close == std::string::npos ? placeholders().end()
                                                  : placeholders().find(line.substr(open, close + 2 - open));
    if (found == placeholders().end()) {
        std::cerr << "corvellian-device-kinds: unknown placeholder in: " << line << '\n';
        return false;
    }
    const std::string before = line.substr(0, open);
    const std::string after = line.substr(close + 2);
    const std::vector<std::string> lines = found->second();
    for (std::size_t i = 0; i < lines.size(); ++i)
        out << before << lines[i] << (i + 1 == lines.size() ? after : "") << '\n';
    return true;
}

int fill(const char *templatePath, const char *outputPath)
{
    std::ifstream in(templatePath);
    if (!in) {
        std::cerr << "corvellian-device-kinds: cannot read " << templatePath << '\n';
        return 1;
    }
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) {
        if (!expand(line, text))
            return 1;
    }
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    if (!out) {
        std::cerr << "corvellian-device-kinds: cannot write " << outputPath << '\n';
        return 1;
    }
    return 0;
}

int printIds()
{
    for (const DeviceKind &kind : devicekinds::products()) {
        std::cout << kind.cliName << ' ' << hex4(kind.usb.vendor, false) << ' '
                  << hex4(kind.usb.product, false) << '\n';
    }
    std::vector<UsbId> bootloaders;
    for (const DeviceKind &kind : devicekinds::products()) {
        if (std::find(bootloaders.begin(), bootloaders.end(), kind.bootloader) != bootloaders.end())
            continue;
        bootloaders.push_back(kind.bootloader);
        std::cout << devicekinds::kBootloader.cliName << ' ' << hex4(kind.bootloader.vendor, false) << ' '
                  << hex4(kind.bootloader.product, false) << '\n';
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "fill" && argc == 4)
        return fill(argv[2], argv[3]);
    if (command == "ids" && argc == 2)
        return printIds();
    std::cerr << "usage: corvellian-device-kinds fill TEMPLATE OUTPUT | ids\n";
    return 2;
}
