// Whether a short write to a terminal may count as complete: only where the terminal's character
// set, as the locale environment names it, is a Unicode transformation format, so that a write
// the terminal took in part cannot have split a character in a way the rest would mend. The
// locale is the one in force by the usual precedence (LC_ALL, then LC_CTYPE, then LANG; an empty
// variable counts as unset), and its character set is the part of the name between the '.' and
// any '@' modifier, compared without regard to case or punctuation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr const char* locale_variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

// The three variables set for one test, and put back as they were after it.
struct PosixTerminal : ::testing::Test {
    std::optional<std::string> saved[3];
    int terminal = -1;  // the master side of a fresh pseudo-terminal, which is a terminal itself

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(locale_variables[i]);
            if (value != nullptr) saved[i] = value;
        }
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal can be made here";
        ASSERT_EQ(isatty(terminal), 1);
    }
    void TearDown() override {
        if (terminal >= 0) close(terminal);
        for (int i = 0; i < 3; ++i) set_variable(locale_variables[i], saved[i]);
    }

    static void set_variable(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST_F(PosixTerminal, AShortWriteIsCompleteOnlyWhereTheLocaleInForceNamesAUnicodeCharset) {
    const std::optional<std::string> unset;
    struct row {
        const char* name;
        std::optional<std::string> lc_all, lc_ctype, lang;
        bool complete;
    };
    const row rows[] = {
        // Which variable is in force.
        {"none set", unset, unset, unset, false},
        {"LANG alone", unset, unset, "en_US.UTF-8", true},
        {"LC_CTYPE over LANG", unset, "en_US.UTF-8", "C", true},
        {"LC_CTYPE over LANG, the other way", unset, "C", "en_US.UTF-8", false},
        {"LC_ALL over LC_CTYPE and LANG", "C", "en_US.UTF-8", "en_US.UTF-8", false},
        {"LC_ALL over LC_CTYPE and LANG, the other way", "en_US.UTF-8", "C", "C", true},
        {"an empty LC_ALL is passed over", "", "en_US.UTF-8", "C", true},
        {"an empty LC_ALL and LC_CTYPE are passed over", "", "", "en_US.UTF-8", true},
        {"an empty LC_CTYPE is passed over, the other way", unset, "", "C", false},
        {"all three empty", "", "", "", false},
        // How the character set is spelled.
        {"UTF-8", "en_US.UTF-8", unset, unset, true},
        {"utf8", "en_US.utf8", unset, unset, true},
        {"utf-8", "en_US.utf-8", unset, unset, true},
        {"mixed case", "en_US.uTf-8", unset, unset, true},
        {"other punctuation", "en_US.UTF_8", unset, unset, true},
        {"a modifier after the charset", "de_DE.UTF-8@euro", unset, unset, true},
        {"UTF-7", "en_US.UTF-7", unset, unset, true},
        {"UTF-16", "en_US.UTF-16", unset, unset, true},
        {"UTF-16LE", "en_US.UTF-16LE", unset, unset, true},
        {"UTF-16BE", "en_US.UTF-16BE", unset, unset, true},
        {"UTF-32", "en_US.UTF-32", unset, unset, true},
        {"UTF-32LE", "en_US.UTF-32LE", unset, unset, true},
        {"UTF-32BE", "en_US.UTF-32BE", unset, unset, true},
        {"a language and territory alone", "en_US", unset, unset, false},
        {"ISO-8859-1", "en_US.ISO-8859-1", unset, unset, false},
        {"ISO-8859-15 with a modifier", "de_DE.ISO-8859-15@euro", unset, unset, false},
        {"KOI8-R", "ru_RU.KOI8-R", unset, unset, false},
        {"a modifier alone that names UTF-8", "de_DE@UTF-8", unset, unset, false},
        {"C", "C", unset, unset, false},
        {"POSIX", "POSIX", unset, unset, false},
        {"C with UTF-8", "C.UTF-8", unset, unset, true},
        // A name that only begins like a Unicode charset, at each end of each range of letters
        // and digits, and one longer than any.
        {"UTF-8 and a small a", "en_US.UTF-8a", unset, unset, false},
        {"UTF-8 and a small z", "en_US.UTF-8z", unset, unset, false},
        {"UTF-8 and a capital A", "en_US.UTF-8A", unset, unset, false},
        {"UTF-8 and a capital Z", "en_US.UTF-8Z", unset, unset, false},
        {"UTF-8 and a 0", "en_US.UTF-80", unset, unset, false},
        {"UTF-8 and a 9", "en_US.UTF-89", unset, unset, false},
        {"UTF-16LE and more", "en_US.UTF-16LEX", unset, unset, false},
        {"UTF-8 repeated", "en_US.UTF-8UTF-8UTF-8UTF-8UTF-8", unset, unset, false},
        {"UTF alone", "en_US.UTF", unset, unset, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        set_variable("LC_ALL", r.lc_all);
        set_variable("LC_CTYPE", r.lc_ctype);
        set_variable("LANG", r.lang);
        EXPECT_EQ(platform::short_write_is_complete(terminal), r.complete);
    }
}

// What is not a terminal takes a write byte for byte: a short write there is never complete,
// whatever the locale.
TEST_F(PosixTerminal, AShortWriteIsNeverCompleteWhereTheStreamIsNoTerminal) {
    set_variable("LC_ALL", std::string("en_US.UTF-8"));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int null_device = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_device, 0);
    for (const int fd : {ends[1], null_device}) {
        SCOPED_TRACE(fd);
        EXPECT_FALSE(platform::short_write_is_complete(fd));
    }
    EXPECT_TRUE(platform::short_write_is_complete(terminal));
    close(null_device);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
