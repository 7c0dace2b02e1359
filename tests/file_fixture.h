// A directory of the test's own, removed afterwards, and files written into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace test_support {

class FileFixture : public ::testing::Test {
protected:
    explicit FileFixture(const char* stem) : stem_(stem) {}
    void SetUp() override {
        dir = make_temp_dir(stem_);
        // A fatal failure here skips the test body, but TearDown still runs, hence its own check
        // for an empty dir.
        ASSERT_FALSE(dir.empty()) << "no directory of our own";
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string write_file(const char* name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir / name).string();
        // Binary mode keeps line feed bytes unchanged on Windows. The temporary stream is
        // destroyed at the end of this statement, so the file is closed before the caller gets its
        // path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path dir;

private:
    // Only the pointer is kept, so the text must live until SetUp has used it.
    const char* stem_;
};

}  // namespace test_support
