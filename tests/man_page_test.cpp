// The usage text, the man page and the README's usage table name the same
// options, so that none of them can gain or lose one alone.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "scratch.h"

namespace {

// The options the usage text names: the lines of its "Options:" part that
// begin with a '-' each name theirs first, "-x" or "--word" with any "<value>"
// after it, several separated by ", " ("-h, -?, --help print ...").
std::set<std::string> usage_options(const std::string& usage) {
    std::set<std::string> options;
    size_t start = usage.find("\nOptions:\n");
    if (start == std::string::npos) return options;
    std::istringstream lines(usage.substr(start + 10));
    std::string line;
    while (std::getline(lines, line) && !line.empty()) {
        size_t pos = line.find_first_not_of(' ');
        while (pos != std::string::npos && line[pos] == '-') {
            size_t end = line.find_first_of(" ,<", pos);
            options.insert(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
            end = line.find_first_of(" ,", pos);
            pos = end != std::string::npos && line.compare(end, 2, ", ") == 0 ? end + 2 : std::string::npos;
        }
    }
    return options;
}

// The options the man page's source names: under "# OPTIONS", each entry
// begins with its options in bold, "*-t*" or "*-o* _folder_, *-o*<folder>".
std::set<std::string> man_page_options(const std::string& page) {
    std::set<std::string> options;
    size_t start = page.find("\n# OPTIONS\n");
    if (start == std::string::npos) return options;
    size_t end = page.find("\n# ", start + 1);
    std::istringstream lines(page.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 2, "*-") != 0) continue;
        for (size_t open = line.find("*-"); open != std::string::npos; open = line.find("*-", open)) {
            size_t close = line.find('*', open + 1);
            if (close == std::string::npos) break;
            options.insert(line.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return options;
}

// The options the man page's SYNOPSIS names, each in bold: "*-i*",
// "[*--json*]", "*-s*<n>".
std::set<std::string> synopsis_options(const std::string& page) {
    std::set<std::string> options;
    size_t start = page.find("\n# SYNOPSIS\n");
    if (start == std::string::npos) return options;
    size_t end = page.find("\n# ", start + 1);
    std::string synopsis = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (size_t open = synopsis.find("*-"); open != std::string::npos; open = synopsis.find("*-", open)) {
        size_t close = synopsis.find('*', open + 1);
        if (close == std::string::npos) break;
        options.insert(synopsis.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return options;
}

// The command line the usage text shows, "Usage:  DORVANEL [options]
// <filename>...", as the README writes it: the program's name in lower
// case, one blank between words.
std::string usage_synopsis(const std::string& usage) {
    size_t start = usage.find("Usage:");
    if (start == std::string::npos) return "";
    std::istringstream words(usage.substr(start + 6, usage.find('\n', start) - start - 6));
    std::string line, word;
    while (words >> word) {
        if (word == "DORVANEL") word = "dorvanel";
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// The README's command line: the first indented line under "## Usage".
std::string readme_synopsis(const std::string& readme) {
    size_t start = readme.find("\n## Usage\n");
    if (start == std::string::npos) return "";
    size_t line = readme.find("\n    ", start);
    if (line == std::string::npos) return "";
    return readme.substr(line + 5, readme.find('\n', line + 1) - line - 5);
}

// The options the README's usage table names: under "## Usage", each row
// begins with its options in backticks, "`-t`" or "`-o <folder>`, `-o<folder>`";
// the "/?" spelling of "-?" is no option of its own.
std::set<std::string> readme_options(const std::string& readme) {
    std::set<std::string> options;
    size_t start = readme.find("\n## Usage\n");
    if (start == std::string::npos) return options;
    size_t end = readme.find("\n## ", start + 1);
    std::istringstream lines(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "| `") != 0) continue;
        size_t cell_end = line.find(" |", 2);
        for (size_t open = line.find('`'); open != std::string::npos && open < cell_end;
             open = line.find('`', open)) {
            size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            std::string name = line.substr(open + 1, close - open - 1);
            if (name.compare(0, 1, "-") == 0) options.insert(name.substr(0, name.find_first_of(" <")));
            open = close + 1;
        }
    }
    return options;
}

TEST(ManPage, NamesTheOptionsOfTheUsageText) {
    ScratchDir dir;
    RunResult help = run_dorvanel_in(dir.path, {"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> in_usage = usage_options(help.out);
    std::set<std::string> in_man_page = man_page_options(as_text(read_file(DORVANEL_MAN_PAGE_SOURCE)));
    // Neither reading may come back empty: that would be a layout the
    // readings no longer understand, not agreement.
    EXPECT_TRUE(in_usage.count("-t") == 1) << help.out;
    EXPECT_EQ(in_man_page, in_usage);
    EXPECT_EQ(readme_options(as_text(read_file(DORVANEL_README))), in_usage) << "the README's usage table";
}

TEST(ManPage, SynopsisAgreesWithTheUsageText) {
    ScratchDir dir;
    RunResult help = run_dorvanel_in(dir.path, {"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> in_usage = usage_options(help.out);
    std::set<std::string> in_synopsis = synopsis_options(as_text(read_file(DORVANEL_MAN_PAGE_SOURCE)));
    // Every option of the synopsis is one of the usage text, and every
    // option of the usage text is in the synopsis but the other spellings
    // of --help.
    std::set<std::string> unknown, left_out;
    for (const std::string& option : in_synopsis) {
        if (in_usage.count(option) == 0) unknown.insert(option);
    }
    for (const std::string& option : in_usage) {
        if (in_synopsis.count(option) == 0 && option != "-h" && option != "-?") left_out.insert(option);
    }
    EXPECT_TRUE(in_synopsis.count("--dump") == 1);
    EXPECT_EQ(unknown, std::set<std::string>{}) << "in the man page's synopsis, not in the usage text";
    EXPECT_EQ(left_out, std::set<std::string>{}) << "in the usage text, not in the man page's synopsis";
    // The README's command line is the usage text's.
    std::string synopsis = usage_synopsis(help.out);
    EXPECT_EQ(synopsis, "dorvanel [options] <filename>...");
    EXPECT_EQ(readme_synopsis(as_text(read_file(DORVANEL_README))), synopsis);
}

TEST(ManPage, ReadingsOfBothLayouts) {
    // What the readings take from each layout, so that the comparison above
    // cannot pass by reading nothing on both sides.
    const std::string usage =
        "Usage:  DORVANEL [options] <filename>...\n\nOptions:\n"
        "  -t turn on level time in bottom right corner\n"
        "  -s<n> turn on slow motion where n is the number of times to\n"
        "    duplicate each frame.\n"
        "  -o <folder> write the level demos into <folder>, made if missing\n"
        "  -h, -?, --help print this text\n"
        "  --json print a report, -x is no option here\n"
        "\n-q after the options' part counts no more.\n";
    EXPECT_EQ(usage_options(usage), (std::set<std::string>{"-t", "-s", "-o", "-h", "-?", "--help", "--json"}));
    const std::string page =
        "# SYNOPSIS\n\n*dorvanel* *-q*\n\n# OPTIONS\n\n"
        "*-t*\n\tQuake 2: the timer, see *-s*.\n\n"
        "*-o* _folder_, *-o*<folder>\n\tA folder.\n\n"
        "*-h*, *-?*, *--help*\n\tHelp.\n\n"
        "Options begin with *-* or */*.\n\n"
        "# EXIT STATUS\n\n*-z*\n";
    EXPECT_EQ(man_page_options(page), (std::set<std::string>{"-t", "-o", "-h", "-?", "--help"}));
    EXPECT_EQ(synopsis_options("# NAME\n\n*-n*\n\n# SYNOPSIS\n\n*dorvanel* [*-t*] *-s*<n> _demo_\n\n"
                               "*dorvanel* *--dump* _demo_...\n\n# DESCRIPTION\n\n*-d*\n"),
              (std::set<std::string>{"-t", "-s", "--dump"}));
    EXPECT_EQ(usage_synopsis("Usage:  DORVANEL [options]   <filename>...\n\nOptions:\n"),
              "dorvanel [options] <filename>...");
    const std::string readme =
        "# Tool\n\n| `-x` | before the usage part |\n\n## Usage\n\n    tool [options]\n\n"
        "| option | meaning |\n|---|---|\n"
        "| `-t` | the timer, not `-q` |\n"
        "| `-s<n>` | slow motion |\n"
        "| `-o <folder>`, `-o<folder>` | a folder |\n"
        "| `-h`, `/?`, `--help` | help |\n\n"
        "## Exit status\n\n| `-z` | after it |\n";
    EXPECT_EQ(readme_options(readme), (std::set<std::string>{"-t", "-s", "-o", "-h", "--help"}));
    EXPECT_EQ(readme_synopsis(readme), "tool [options]");
}

}  // namespace
