#include "release/launchers.h"

#include "common/text.h"
#include "fs/file_reader.h"
#include "updater/catalog.h"

#include <algorithm>
#include <cstdint>

namespace kelvard {

namespace {

// A little-endian field of the head; 0 past its end.
std::uint64_t field(std::string_view head, std::uint64_t at, std::size_t bytes) {
    if (at > head.size() || head.size() - at < bytes)
        return 0;
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(head[at + i]);
    return value;
}

constexpr std::uint32_t kPeMachineX64 = 0x8664;
constexpr std::uint32_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kPeExecutableImage = 0x0002;
constexpr std::uint32_t kPeDll = 0x2000;

std::string windowsPlatform(std::string_view head, std::string& why) {
    const std::uint64_t pe = field(head, 0x3C, 4);
    if (head.substr(std::min<std::uint64_t>(pe, head.size()), 4) != std::string_view("PE\0\0", 4)) {
        why = "an MZ file without PE headers where launchers can read them";
        return {};
    }
    const std::uint64_t characteristics = field(head, pe + 22, 2);
    if (field(head, pe + 4, 2) != kPeMachineX64 || field(head, pe + 24, 2) != kPe32PlusMagic)
        why = "a Windows image, but not a PE32+ one for x86-64";
    else if ((characteristics & kPeExecutableImage) == 0 || (characteristics & kPeDll) != 0)
        why = "a Windows image, but no executable (a DLL or an object)";
    else
        return std::string(kWindowsLauncher);
    return {};
}

constexpr unsigned char kElf64 = 2;
constexpr unsigned char kElfLittleEndian = 1;
constexpr std::uint32_t kElfExecutable = 2;
constexpr std::uint32_t kElfShared = 3; // position-independent executables too
constexpr std::uint32_t kElfMachineX64 = 62;
constexpr std::uint32_t kElfInterpreter = 3; // the program header naming the dynamic loader

// Whether the program headers (in the head, where linkers put them) name a dynamic loader: a
// position-independent executable does, a shared library does not.
bool namesInterpreter(std::string_view head) {
    const std::uint64_t table = field(head, 32, 8);
    const std::uint64_t entrySize = field(head, 54, 2);
    const std::uint64_t entries = field(head, 56, 2);
    for (std::uint64_t i = 0; i < entries && entrySize >= 4; ++i) {
        if (field(head, table + i * entrySize, 4) == kElfInterpreter)
            return true;
    }
    return false;
}

std::string linuxPlatform(std::string_view head, std::string& why) {
    const std::uint64_t type = field(head, 16, 2);
    if (head.size() < 64 || static_cast<unsigned char>(head[4]) != kElf64 ||
        static_cast<unsigned char>(head[5]) != kElfLittleEndian ||
        field(head, 18, 2) != kElfMachineX64)
        why = "an ELF file, but not a 64-bit one for x86-64";
    else if (type != kElfExecutable && (type != kElfShared || !namesInterpreter(head)))
        why = "an ELF file, but no executable (an object or a shared library)";
    else
        return std::string(kLinuxLauncher);
    return {};
}

// The head of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> readHead(const std::filesystem::path& path) {
    const OpenFile file = openRegularFile(path);
    if (!file)
        return std::nullopt;
    std::string head(kLauncherHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const std::size_t read =
            readFile(*file, reinterpret_cast<unsigned char*>(head.data() + got), head.size() - got);
        if (read == 0)
            break;
        got += read;
    }
    if (readFailed(*file))
        return std::nullopt;
    head.resize(got);
    return head;
}

} // namespace

std::string launcherPlatform(std::string_view head, std::string& why) {
    if (head.starts_with("MZ"))
        return windowsPlatform(head, why);
    if (head.starts_with("\x7F"
                         "ELF"))
        return linuxPlatform(head, why);
    why = "neither a Windows nor a Linux executable";
    return {};
}

std::string_view storedLauncherName(std::string_view platform) {
    return platform == kWindowsLauncher ? "KelvardLauncher.exe" : "kelvard-launcher";
}

std::string launcherPath(std::string_view platform) {
    return "launchers/" + std::string(platform) + "/" + std::string(storedLauncherName(platform));
}

std::string launcherUrl(const PublishOptions& options, std::string_view platform) {
    return options.url + "/releases/" + options.revision + "/" + launcherPath(platform);
}

LauncherPlan planLaunchers(const std::vector<std::string>& files) {
    LauncherPlan plan;
    for (const std::string& source : files) {
        const std::optional<std::string> head = readHead(pathFromUtf8(source));
        if (!head) {
            plan.refusal = source + ": cannot be read as a regular file";
            return plan;
        }
        std::string why;
        std::string platform = launcherPlatform(*head, why);
        if (platform.empty()) {
            plan.refusal = source + ": " + why;
            return plan;
        }
        const auto same =
            std::find_if(plan.builds.begin(), plan.builds.end(),
                         [&](const LauncherFile& b) { return b.platform == platform; });
        if (same != plan.builds.end()) {
            plan.refusal = source + ": a second " + platform + " build, after " + same->source;
            return plan;
        }
        plan.builds.push_back({source, std::move(platform)});
    }
    return plan;
}

} // namespace kelvard
