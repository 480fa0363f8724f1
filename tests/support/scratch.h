// Test helper: a scratch folder of one test, removed when the test ends, or
// kept (and named in the output) when the test failed, to be looked at.
//
//     qortest::Scratch dir;                 // fresh and empty
//     std::string log = dir.file("agent.log");
//     fs::path out = dir / "out";
//     qortest::Scratch work{qortest::kEnter};  // also the working folder until it goes
//
// Scratch folders are made under QOR_TEST_TMP (the build's test-tmp, set by
// ctest) or else the system's temporary folder.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace qortest {

enum ScratchMode { kStay, kEnter };

class Scratch {
  public:
    explicit Scratch(ScratchMode mode = kStay) {
        namespace fs = std::filesystem;
        const char* base = std::getenv("QOR_TEST_TMP");
        fs::path root =
            base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string tmpl = (root / (testName() + ".XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a scratch folder under " << root;
            tmpl = root.string();
        }
        path_ = tmpl;
        if (mode == kEnter) {
            home_ = fs::current_path();
            fs::current_path(path_);
        }
    }
    ~Scratch() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        if (!home_.empty()) fs::current_path(home_, ignored);
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        if (info != nullptr && info->result()->Failed()) {
            std::printf("scratch folder kept: %s\n", path_.c_str());
            return;
        }
        // Folders a test made unreadable go too.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& e : fs::recursive_directory_iterator(path_, ignored))
            if (e.is_directory(ignored) && !e.is_symlink(ignored))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Names of the entries of a folder (below the scratch folder), sorted.
    std::vector<std::string> List(const std::filesystem::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    // "<suite>_<test>" of the running test, with characters a path dislikes replaced.
    static std::string testName() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info != nullptr
                               ? std::string(info->test_suite_name()) + "_" + info->name()
                               : std::string("scratch");
        for (char& c : name)
            if (c == '/' || c == ' ') c = '_';
        return name;
    }

    std::filesystem::path path_;
    std::filesystem::path home_;
};

}  // namespace qortest
