#include "common/long_path_win32.h"

#include "fs/files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace kelvard {
namespace {

TEST(LongPath, ExtendedAndPlainForms) {
    const struct {
        const wchar_t* path;
        const wchar_t* extended;
        const wchar_t* plain; // of the extended form
    } cases[] = {
        {L"C:\\games\\Kelvard", L"\\\\?\\C:\\games\\Kelvard", L"C:\\games\\Kelvard"},
        {L"c:/games/./old/../Kelvard", L"\\\\?\\c:\\games\\Kelvard", L"c:\\games\\Kelvard"},
        {L"\\\\server\\share\\Kelvard", L"\\\\?\\UNC\\server\\share\\Kelvard",
         L"\\\\server\\share\\Kelvard"},
        {L"\\\\?\\C:\\games\\Kelvard", L"\\\\?\\C:\\games\\Kelvard", L"C:\\games\\Kelvard"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
        // No plain form: a volume by its name, a device.
        {L"\\\\?\\Volume{0a1b}\\x", L"\\\\?\\Volume{0a1b}\\x", L"\\\\?\\Volume{0a1b}\\x"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        // Relative paths depend on a current directory: left alone.
        {L"client\\data", L"client\\data", L"client\\data"},
        {L"\\games", L"\\games", L"\\games"},
        {L"C:games", L"C:games", L"C:games"},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        const std::wstring extended = extendedLengthPath(c.path);
        EXPECT_EQ(extended, c.extended) << c.path;
        // The input is the extended result, not c.path, so a path tidied on the way in stays
        // tidied: c:/games/./old/../Kelvard comes back as c:\games\Kelvard.
        EXPECT_EQ(plainPath(extended), c.plain) << c.path;
    }
}

TEST(LongPath, PlainFormOnlyWhenItFits) {
    // Three units for the drive and root plus 260 - 5 = 255 letters give 258, the longest plain
    // path expected here. One more letter and the prefix has to stay.
    const std::wstring fits = L"C:\\" + std::wstring(MAX_PATH - 5, L'a'); // 258 units
    const std::wstring tooLong = fits + L'a';
    const struct {
        std::wstring path;
        std::wstring expected;
    } cases[] = {
        {L"\\\\?\\" + fits, fits},
        {L"\\\\?\\" + tooLong, L"\\\\?\\" + tooLong},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
        {fits, fits},
        {L"client", L"client"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortEnoughPath(c.path), c.expected) << c.path.size();
}

// Wine gives every long name a short one, as NTFS does on a system volume by default.
TEST(LongPath, ShortNamesWhenThePlainFormIsTooLong) {
    test::TempDir dir;
    std::filesystem::path deep = extendedLengthPath(dir.path().native());
    // Five names of 60 units, each with its separator, add 305 units, so the path is past the 258
    // limit whatever the length of the temporary directory.
    for (const wchar_t letter : std::wstring(L"abcde"))
        deep /= std::wstring(60, letter);
    ASSERT_TRUE(makeDirectories(deep));
    test::writeFile(deep / "probe.txt", "x");

    const std::wstring shortened = shortEnoughPath(deep.native());
    EXPECT_LE(shortened.size(), MAX_PATH - 2u);
    EXPECT_EQ(plainPath(shortened), shortened);
    // The same directory under other names.
    EXPECT_EQ(test::readFile(std::filesystem::path(shortened) / "probe.txt"), "x");
}

} // namespace
} // namespace kelvard
