/*
 * Exercises the properties functions against a real file in a directory made for each test. A test
 * writes the whole file text, calls the functions through a handle, and compares the value
 * returned or the exact bytes left in the file. The cases cover line syntax, the order of lines
 * after a set, refused input, long lines, file mode and temporaries, prefix walks, and escaping.
 * Bare numbers compared with results are the PROPERTIES_ codes, such as 1 for not found.
 */
#include "tools/common/properties.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class PropertiesFile : public ::testing::Test {
  protected:
    // The process id and the test name keep tests that run at the same time apart; whatever an
    // earlier run left under the same name is removed first. The handle can be made before the
    // file exists, since it only stores the path.
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("properties_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / "20.props").string();
        props_.reset(CreateProperties(file_.c_str()));
        ASSERT_NE(props_, nullptr);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The value of key, or "<rc>" when not found.
    std::string get(const char* key) const {
        char buffer[4096] = "untouched";
        const int rc = getProperty(props_.get(), key, buffer, sizeof buffer);
        return rc == 0 ? std::string(buffer) : "<" + std::to_string(rc) + ">";
    }

    fs::path dir_;
    std::string file_;
    qor::UniquePtr<Properties> props_;
};

const char kSample[] =
    "# Key = commented out\n"
    "  Key  =  some value  \n"
    "Bare\n"
    "Spaced value\n"
    "\n"
    "Other=1=2\n"
    "\tTabbed\t=\tx\r\n";

TEST_F(PropertiesFile, LineSyntax) {
    write(kSample);
    struct Case {
        const char* key;
        std::string want;
    };
    // A want of "<1>" is get's form for not found, which tells an absent key from one that is
    // there with an empty value.
    const Case cases[] = {
        {"Key", "some value"},      // blanks around key and value
        {"  Key  ", "some value"},  // the key asked for is trimmed too
        {"key", "<1>"},             // case counts
        {"Bare", ""},               // no "=": a key with an empty value
        {"Spaced", "<1>"},          // "Spaced value" is the whole key
        {"Spaced value", ""},
        {"Other", "1=2"},  // the first "=" splits
        {"Tabbed", "x"},   // every blank, CR included
        {"# Key", "<1>"},  // comments are never matched
        {"", "<1>"},       // blank lines are no settings
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.key), c.want) << c.key;

    char small[5] = "----";
    EXPECT_EQ(getProperty(props_.get(), "Key", small, sizeof small), 0);
    EXPECT_STREQ(small, "some");

    qor::UniquePtr<Properties> missing{CreateProperties((dir_ / "none").c_str())};
    char buffer[8] = "same";
    EXPECT_EQ(getProperty(missing.get(), "Key", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "same");
    // One character past the 255 that a path may have.
    EXPECT_EQ(CreateProperties(std::string(256, 'p').c_str()), nullptr);
}

TEST_F(PropertiesFile, SetKeepsCommentsAndTakesTheLastPlace) {
    write("# Key = old comment\nKey = 1\nA = a\nKey=2\nB = b\n");
    // The comment names the same key and still stays. Both Key settings go, and one line comes
    // back between A and B, where Key=2 stood.
    ASSERT_EQ(setProperty(props_.get(), " Key ", "new"), 0);
    EXPECT_EQ(read(), "# Key = old comment\nA = a\nKey = new\nB = b\n");
    ASSERT_EQ(setProperty(props_.get(), "C", "c"), 0);
    EXPECT_EQ(read(), "# Key = old comment\nA = a\nKey = new\nB = b\nC = c\n");
}

TEST_F(PropertiesFile, SetCreatesAMissingFileAndAppendsOnANewLine) {
    ASSERT_EQ(setProperty(props_.get(), "Program", "/opt/collect"), 0);
    EXPECT_EQ(read(), "Program = /opt/collect\n");
    // LineReader strips newlines and rewrite puts one after each line, so an unterminated last
    // line does not run into the new setting.
    write("Last = line without newline");
    ASSERT_EQ(setProperty(props_.get(), "Next", "1"), 0);
    EXPECT_EQ(read(), "Last = line without newline\nNext = 1\n");
    EXPECT_EQ(get("Last"), "line without newline");

    // The parent directory is missing, so the file is absent and creating it fails as well.
    qor::UniquePtr<Properties> nowhere{CreateProperties((dir_ / "no/such/dir").c_str())};
    EXPECT_EQ(setProperty(nowhere.get(), "K", "v"), 3);
}

TEST_F(PropertiesFile, SetRefusesLineBreaks) {
    write("A = a\n");
    for (auto [key, value] : {std::pair{"K", "one\ninjected = 1"}, std::pair{"K", "cr\r"},
                              std::pair{"K\nX", "v"}, std::pair{"K=X", "v"}, std::pair{"  ", "v"}})
        EXPECT_EQ(setProperty(props_.get(), key, value), 4) << key << " " << value;
    PropertiesSetEscaping(props_.get(), 1);
    EXPECT_EQ(setProperty(props_.get(), "K", "escaped\nstill a break"), 4);
    // The refusals come before the file is opened, so its text is unchanged.
    EXPECT_EQ(read(), "A = a\n");
}

TEST_F(PropertiesFile, LongFilesAndLongLinesSurviveARewrite) {
    // A value whose bytes from 1023 on read like a setting of its own.
    const std::string longValue =
        std::string(1023 - 7, 'v') + "Key = injected" + std::string(2000, 'w');
    // The 7 bytes of "Long = " and 1016 v's put "Key = injected" at offset 1023 of the line. Code
    // that read lines in pieces of 1023 bytes would take it for a setting and return injected
    // instead of real.
    std::string text = "Long = " + longValue + "\n";
    for (int i = 0; i < 2000; ++i)
        text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    text += "Key = real\n";
    write(text);
    EXPECT_EQ(get("Key"), "real");
    ASSERT_EQ(setProperty(props_.get(), "Key", "changed"), 0);
    // Makes the same change in the expected text, so a lost, moved or altered line among the 2000
    // would show.
    text.replace(text.rfind("Key = real"), 10, "Key = changed");
    EXPECT_EQ(read(), text);
    EXPECT_EQ(get("Long"), longValue);
}

TEST_F(PropertiesFile, RewriteKeepsTheFileModeAndLeavesNoTemporary) {
    write("Password = old\n");
    ::chmod(file_.c_str(), 0600);
    // 0600 is narrower than the 0640 passed for a new file, so the check below shows that the mode
    // was carried over.
    ASSERT_EQ(setProperty(props_.get(), "Password", "new"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file_ + ".tmp"));
    // A link planted where a fixed temporary name would be is never written
    // through, for a change and for a new key alike.
    const std::string victim = (dir_ / "victim").string();
    { std::ofstream(victim) << "keep\n"; }
    fs::create_symlink(victim, file_ + ".tmp");
    ASSERT_EQ(setProperty(props_.get(), "Password", "newer"), 0);
    ASSERT_EQ(setProperty(props_.get(), "Other", "x"), 0);
    EXPECT_EQ(read(), "Password = newer\nOther = x\n");
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    // Counting the entries also catches a temporary left under some other name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 3u);  // the file, the victim and the planted link
}

TEST_F(PropertiesFile, WalkKeysByPrefix) {
    write("_One = 1\n# _Hidden = h\nPlain = p\n  _Two=2\n_Three\n");
    std::vector<std::string> walked;
    // position goes 0, 9, 42, 49: the first match ends after 9 bytes, the second passes over the
    // comment and Plain, and the third ends with the file, where the next call finds nothing.
    long position = 0;
    char key[64], value[64];
    for (;;) {
        std::strcpy(key, "_");  // the call replaced it with the key found
        const int rc =
            getPropertyWithX(props_.get(), key, value, sizeof key, sizeof value, &position);
        if (rc != 0) {
            EXPECT_EQ(rc, 1);
            break;
        }
        walked.push_back(std::string(key) + "=" + value);
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"_One=1", "_Two=2", "_Three="}));

    std::vector<qor::Property> all;
    ASSERT_EQ(qor::PropertiesWithPrefix(props_.get(), "_", &all), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].key, "_Two");
    EXPECT_EQ(all[1].value, "2");

    qor::UniquePtr<Properties> missing{CreateProperties((dir_ / "none").c_str())};
    position = 0;
    EXPECT_EQ(getPropertyWithX(missing.get(), key, value, sizeof key, sizeof value, &position), 2);
    EXPECT_EQ(qor::PropertiesWithPrefix(missing.get(), "_", &all), 2);
}

TEST_F(PropertiesFile, EscapingRoundTrip) {
    PropertiesSetEscaping(props_.get(), 1);
    const std::string value = "a=b:c#d!e\\f\t\xe9";
    ASSERT_EQ(setProperty(props_.get(), "Path", value.c_str()), 0);
    // Seven of the 13 bytes need a backslash, so the stored value is 20 bytes long.
    EXPECT_EQ(read(), "Path = a\\=b\\:c\\#d\\!e\\\\f\\\t\\\xe9\n");
    EXPECT_EQ(get("Path"), value);
    // The switch changes how the handle reads, not the file: without it the backslashes come back
    // as they stand.
    PropertiesSetEscaping(props_.get(), 0);
    EXPECT_EQ(get("Path"), "a\\=b\\:c\\#d\\!e\\\\f\\\t\\\xe9");
}

}  // namespace
