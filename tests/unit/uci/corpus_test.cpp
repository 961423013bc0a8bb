// Transcripts of the real uci binary over the corpus: every NAME.conf is shown and queried, and
// stdout, stderr and the exit code must match NAME.show / NAME.err / NAME.get exactly.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "uci_test_util.h"

namespace
{
std::string corpus(const std::string &file)
{
    return std::string(UCI_CORPUS_DIR) + "/" + file;
}

bool corpus_has(const std::string &file)
{
    struct stat st;
    return stat(corpus(file).c_str(), &st) == 0;
}

// The corpus names that have the given companion file ("" for all).
std::vector<std::string> corpus_names(const std::string &with = "")
{
    std::vector<std::string> names;
    DIR *d = opendir(UCI_CORPUS_DIR);
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) {
            std::string base = n.substr(0, n.size() - 5);
            if (with.empty() || corpus_has(base + with))
                names.push_back(base);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The expectation of one command: "!" starts an error message (exit 1, nothing on stdout);
// anything else is the single output line, and an empty one means no output at all.
run_result expected(const std::string &want)
{
    run_result r;
    if (!want.empty() && want[0] == '!') {
        r.err = want.substr(1) + "\n";
        r.code = 1;
    } else {
        r.out = want.empty() ? "" : want + "\n";
        r.code = 0;
    }
    return r;
}

void expect_same(const run_result &got, const run_result &want, const std::string &what)
{
    EXPECT_EQ(got.out, want.out) << what;
    EXPECT_EQ(got.err, want.err) << what;
    EXPECT_EQ(got.code, want.code) << what;
}

class Corpus : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override
    {
        name_ = GetParam();
        conf_ = read_text(corpus(name_ + ".conf"));
        root_.write("/etc/config/" + name_, conf_);
    }
    temp_root root_;
    std::string name_, conf_;
};

TEST_P(Corpus, ShowMatches)
{
    run_result want;
    if (corpus_has(name_ + ".show")) {
        want.out = read_text(corpus(name_ + ".show"));
        want.code = 0;
    } else {
        ASSERT_TRUE(corpus_has(name_ + ".err")) << name_ << " has neither .show nor .err";
        want.err = read_text(corpus(name_ + ".err"));
        want.code = 1;
    }
    expect_same(run_uci({"show", name_}), want, "uci show " + name_);
}

class CorpusGet : public Corpus
{
};

TEST_P(CorpusGet, GetMatches)
{
    std::istringstream lines(read_text(corpus(name_ + ".get")));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << "bad .get line: " << line;
        std::string tuple = line.substr(0, tab);
        expect_same(run_uci({"get", tuple}), expected(line.substr(tab + 1)), "uci get " + tuple);
        n++;
    }
    EXPECT_GT(n, 0);
}

// A file that does not load must not be touched, nor may changes be queued against it; the
// lenient mode still loads what it can.
class CorpusBroken : public Corpus
{
};

TEST_P(CorpusBroken, ChangesNothing)
{
    std::string err = read_text(corpus(name_ + ".err"));
    expect_same(run_uci({"set", name_ + ".lan.extra=1"}), {"", err, 1}, "set");
    expect_same(run_uci({"add", name_, "host"}), {"", err, 1}, "add");
    expect_same(run_uci({"commit", name_}), {"", err, 1}, "commit");
    EXPECT_FALSE(root_.exists("/tmp/.uci/" + name_));
    EXPECT_EQ(root_.read("/etc/config/" + name_), conf_);

    run_result lenient = run_uci({"-S", "show", name_});
    EXPECT_EQ(lenient.code, 0);
    // A reopened section of another type is no error there: its type silently changes.
    EXPECT_TRUE(lenient.err.empty() || lenient.err.compare(0, 12, "Parse error ") == 0)
        << lenient.err;
}

std::string case_name(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(corpus_names()), case_name);
INSTANTIATE_TEST_SUITE_P(Files, CorpusGet, ::testing::ValuesIn(corpus_names(".get")), case_name);
INSTANTIATE_TEST_SUITE_P(Files, CorpusBroken, ::testing::ValuesIn(corpus_names(".err")), case_name);

TEST(CorpusFiles, Present)
{
    EXPECT_GE(corpus_names(".show").size(), 10u);
    EXPECT_GE(corpus_names(".err").size(), 5u);
}
} // namespace
