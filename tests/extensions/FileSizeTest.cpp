/*
 * Checks fileSizeInBytes on files written into a fresh temporary directory, which each test
 * creates from a mkdtemp pattern and removes with everything in it afterwards. A missing path and
 * a directory both give 0, the same as an empty file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/FileSize.h"

namespace audrel {
namespace {

class FileSize : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "audrel-filesize-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so afterwards pattern holds the name of the
        // directory it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(const std::string& name, std::size_t bytes) {
        const auto path = dir / name;
        // The temporary stream is flushed and closed at the end of the statement, before any size
        // is read.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    }

    std::filesystem::path dir;
};

TEST_F(FileSize, IsTheFileSizeInBytesAndZeroForWhatHasNone) {
    EXPECT_EQ(fileSizeInBytes(write("some", 1234)), 1234);
    EXPECT_EQ(fileSizeInBytes(write("empty", 0)), 0);
    EXPECT_EQ(fileSizeInBytes(dir / "missing"), 0);
    EXPECT_EQ(fileSizeInBytes(dir), 0);
}

}  // namespace
}  // namespace audrel
