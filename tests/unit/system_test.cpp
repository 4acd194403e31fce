#include "common/system.h"

#include "common/text.h"
#include "environment.h"
#include "fs/files.h"
#include "platform.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

TEST(LauncherDirectory, HoldsTheRunningExecutable) {
    const std::filesystem::path directory = launcherDirectory();
    // Rooted; libstdc++ reads no drive in "\\?\C:\..." and would not call it absolute.
    EXPECT_TRUE(directory.has_root_directory()) << pathToUtf8(directory);
    EXPECT_EQ(fileType(directory / KELVARD_TEST_EXECUTABLE), FileType::regular)
        << pathToUtf8(directory);
    // A runner that placed the executable itself says where, in the platform's own spelling
    // (the Wine runner uses a directory with a non-ASCII name). On Windows the launcher works
    // in the extended-length form, so that the paths below it may pass MAX_PATH.
    const std::u16string expected = environmentVariable("KELVARD_TEST_EXECUTABLE_DIRECTORY");
    if (!expected.empty()) {
        const std::string prefix = test::runningOnWindows() ? "\\\\?\\" : "";
        EXPECT_EQ(pathToUtf8(directory), prefix + utf8(expected));
    }
}

class EnvironmentVariable : public testing::Test {
  protected:
    static constexpr const char* kName = "KELVARD_TEST_VARIABLE";
    void TearDown() override { test::unsetEnvironment(kName); }
};

TEST_F(EnvironmentVariable, ValuesComeBackWhole) {
    const struct {
        std::string value;
    } cases[] = {
        {"x"},
        {"a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x8E\xAE"}, // a é … 🎮
        {std::string(1023, 'v')},
        {std::string(1024, 'v')},
        {std::string(5000, 'v') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        test::setEnvironment(kName, c.value);
        EXPECT_EQ(environmentVariable(kName), utf16(c.value)) << c.value.size();
    }
}

TEST_F(EnvironmentVariable, AbsentIsEmpty) {
    test::unsetEnvironment(kName);
    EXPECT_TRUE(environmentVariable(kName).empty());
}

} // namespace
} // namespace kelvard
